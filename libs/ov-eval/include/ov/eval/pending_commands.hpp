// ov/eval/pending_commands.hpp: the entries through which the dispatch reaches the shard
// commands: `run` (network isolation, the pre-run checks of shard_run_checks.hpp, then the
// shard run of shard_run.hpp) and the per-case child `_run-case` (case_child.hpp).
//
// Each takes the canonical repository root and its parsed command and throws the command's
// error.
#pragma once

#include <filesystem>

#include "ov/eval/command_line.hpp"

namespace ov::eval {

void run_shard_command(const std::filesystem::path& root, const RunCommand& command);
void run_case_command(const std::filesystem::path& root, const RunCaseCommand& command);

}  // namespace ov::eval
