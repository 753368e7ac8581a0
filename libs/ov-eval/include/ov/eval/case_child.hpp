// ov/eval/case_child.hpp: the hidden `_run-case` command, the child process in which `run`
// evaluates one planned case.
//
//   run_case(root, command);  // writes exactly one case-result file, or throws
//
// The child checks the network policy, finds its case in the plan, runs the suite's adapter
// in a private temporary directory (OV_DATA_DIR = its "runtime" subdirectory) and writes the
// CaseResult. An adapter failure is recorded as "infra_error" and the command succeeds; a
// failure before the adapter starts or while writing the file is the command's error, and
// then no file is written.
//
// Thread safety: changes the process environment (OV_DATA_DIR); one case per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ov/eval/command_line.hpp"
#include "ov/eval_runtime/deterministic_records.hpp"

namespace ov::eval {

// The variables through which `run` instructs its case children.
inline constexpr const char* kEvalNetworkVariable = "OV_EVAL_NETWORK";  // must be "deny"
inline constexpr const char* kEvalAttemptVariable = "OV_EVAL_ATTEMPT";  // "1" or "2"

// The attempt number OV_EVAL_ATTEMPT gives: an optional '+' and digits, 0 to 255; anything
// else (unset, empty, a lone '+', a sign, a non-digit, above 255) gives 1.
std::uint8_t parse_case_attempt(std::optional<std::string_view> value);

// The `_run-case` command, in order: network isolation (network_isolation.hpp),
// OV_EVAL_NETWORK == "deny" ("isolated eval case requires OV_EVAL_NETWORK=deny"), the plan
// read and checked against the repository, the first suite with the id ("suite <s> is not
// in plan") and its first case with the id ("case <c> is not in suite <s>"); then the
// adapter step, timed, and the result written to command.output (write_case_result).
void run_case(const std::filesystem::path& root, const RunCaseCommand& command);

// The adapter step with the clock already running: re-checks OV_EVAL_NETWORK ("deterministic
// adapter requires network deny policy"), creates the private directory ("creating isolated
// adapter directory"), points OV_DATA_DIR at its "runtime", wires the features, runs the
// adapter and removes the directory. Throws the first failure.
ov::eval_runtime::CaseResult run_case_adapter_step(const std::filesystem::path& root,
                                                   const ov::eval_runtime::PlannedSuite& suite,
                                                   const ov::eval_runtime::PlannedCase& planned_case);

}  // namespace ov::eval
