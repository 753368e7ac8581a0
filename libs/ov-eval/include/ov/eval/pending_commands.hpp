// ov/eval/pending_commands.hpp: the deterministic commands whose implementations are
// not part of this build yet: `run` (after its pre-run checks) and the per-case child
// `_run-case`.
//
// Each takes the canonical repository root and its parsed command and, for now, fails
// with "the {name} command is not available in this build" so that no caller mistakes a
// missing implementation for a result. `run` makes its plan, suite and shard checks
// (shard_run_checks.hpp) first and fails with their message when one fails.
#pragma once

#include <filesystem>

#include "ov/eval/command_line.hpp"

namespace ov::eval {

void run_shard_command(const std::filesystem::path& root, const RunCommand& command);
void run_case_command(const std::filesystem::path& root, const RunCaseCommand& command);

}  // namespace ov::eval
