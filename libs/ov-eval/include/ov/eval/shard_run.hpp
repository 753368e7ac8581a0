// ov/eval/shard_run.hpp: running the cases of one suite shard, each in a child process of
// its own, and writing the shard's result file.
//
//   run_eval_shard(root, plan_path, plan, suite, 2, 4, "out/shard.json");
//
// Each case runs as `<program> --root <root> _run-case --plan P --suite S --case C --output
// <tmp>/case-result.json` with OV_EVAL_NETWORK=deny, OV_EVAL_ATTEMPT and without provider
// secrets in its environment. A case whose child times out, dies, fails or writes no file is
// "infra_error" and gets one more attempt; the second result replaces the first.
//
// Thread safety: one shard per call; the calls block the calling thread while a child runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/eval/eval_plan.hpp"
#include "ov/eval_runtime/deterministic_records.hpp"

namespace ov::eval {

using ov::eval_runtime::CaseResult;

// Whether an inherited variable is kept from a case child: its name, ASCII letters
// upper-cased, ends with "_API_KEY" or "_TOKEN" or contains "OPENAI", "ANTHROPIC" or
// "PROVIDER_SECRET". (TOKEN and API_KEY alone are passed on.)
bool is_withheld_variable(std::string_view name);

// The child's environment built from `inherited` ("NAME=value" entries): the withheld
// variables removed (by their unchanged name), OV_EVAL_NETWORK=deny and
// OV_EVAL_ATTEMPT=<attempt> set.
std::vector<std::string> case_child_environment(const std::vector<std::string>& inherited,
                                                std::uint8_t attempt);

// How the case children are started.
struct CaseProcessOptions {
  // The program to start; nullopt: this process's own executable.
  std::optional<std::filesystem::path> program;
};

// Runs one attempt of one case in a child. Time-out ("case timed out after <n> seconds"),
// an unsuccessful exit or a missing result file ("case subprocess exited with <status>")
// give a synthesized "infra_error" result. Throws (the attempt cannot be judged at all) when
// the temporary directory cannot be created ("creating case subprocess directory"), the
// executable not found ("resolving eval executable"), the child not started ("spawning
// isolated eval case") or waited for ("polling eval case"), or its result file is unreadable
// or malformed ("reading JSON <path>" / "parsing JSON <path>"). The result's attempt is
// always `attempt`.
CaseResult run_isolated_case(const std::filesystem::path& root, const std::filesystem::path& plan_path,
                             std::string_view suite_id, const PlannedCase& planned_case, std::uint8_t attempt,
                             const CaseProcessOptions& options = {});

// The cases of shard `shard_index`/`shard_total` of `suite`, in plan order, each run with
// run_isolated_case (a second attempt after "infra_error"), written as one ShardResult to
// `output` (parents created; "creating directory <dir>" / "writing JSON <path>"). The first
// error of an attempt ends the run before anything is written. Prints nothing.
void run_eval_shard(const std::filesystem::path& root, const std::filesystem::path& plan_path, const EvalPlan& plan,
                    const PlannedSuite& suite, std::uint16_t shard_index, std::uint16_t shard_total,
                    const std::filesystem::path& output, const CaseProcessOptions& options = {});

}  // namespace ov::eval
