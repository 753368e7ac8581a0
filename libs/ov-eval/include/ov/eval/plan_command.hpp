// ov/eval/plan_command.hpp: `plan`, the immutable execution plan of one tier and commit.
//
//   EvalPlan plan = build_eval_plan(root, EvalTier::Weekly, sha);
//   std::string printed = plan_command(root, command);  // writes --output, returns stdout text
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ov/eval/command_line.hpp"
#include "ov/eval/eval_plan.hpp"

namespace ov::eval {

// Builds the plan of `tier` for the commit `reference` (kept exactly as given). Throws:
// the commit-reference message before anything is read; the policy loader's and suite
// loader's errors; "suite {id} does not support {tier} tier"; "policy {id} does not allow
// suite adapter"; digest errors of cases and suites.
EvalPlan build_eval_plan(const std::filesystem::path& root, EvalTier tier, std::string_view reference);

// The planned form of a loaded suite manifest: its cases with their digests and time-outs
// (capped at kMaxPlannedCaseTimeoutSeconds) and the suite digest. Admits nothing: the
// tier and adapter checks of build_eval_plan are the caller's. Throws the digest errors.
PlannedSuite planned_suite_from_manifest(const std::filesystem::path& root,
                                         const ov::eval_spec::SuiteManifest& manifest);

// Runs `plan`: builds the plan, writes it to --output when given (pretty JSON, no trailing
// line feed; "creating directory {}" / "writing JSON {}"), and returns what goes to
// standard output: the pretty plan and a line feed (format json, no --output), the
// compact shard matrix and a line feed (format github), or nothing.
std::string plan_command(const std::filesystem::path& root, const PlanCommand& command);

}  // namespace ov::eval
