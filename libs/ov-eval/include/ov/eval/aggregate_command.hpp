// ov/eval/aggregate_command.hpp: `aggregate`, which gathers the shard results of a plan,
// proves that each belongs to the plan, and writes the release evidence and its summary.
//
//   std::string line = aggregate_command(root, command);  // writes both files
//
// It never fails because cases failed: judging the evidence is `verify-evidence`'s job.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ov/eval/command_line.hpp"

namespace ov::eval {

// Appends every file under `path` whose extension is exactly "json" (case-sensitive): a
// directory (or a link to one) is walked recursively, each real directory once, so a cycle
// of links ends; any other path is appended when its extension matches, whether or not it
// exists. A directory that cannot be listed throws ov::OsError with the system's text.
void collect_json_files(const std::filesystem::path& path, std::vector<std::filesystem::path>& out);

// package.json's top-level "version" in `root` ("reading JSON <path>" / "parsing JSON
// <path>"); throws "package.json does not contain version" when it is missing or not text.
std::string read_package_version(const std::filesystem::path& root);

// Runs `aggregate`: reads and checks the plan, accepts the shard results found under the
// inputs (skipping files that are not shard results), fills in every planned case that no
// shard reported as infra_error, checks the waiver, then writes the evidence and the Markdown
// summary, each replaced atomically. Any refused shard or waiver ends the command before
// anything is written. Returns the console line.
std::string aggregate_command(const std::filesystem::path& root, const AggregateCommand& command);

}  // namespace ov::eval
