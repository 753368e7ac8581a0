// ov/eval/shard_run_checks.hpp: the checks `run` makes before it runs any case of a shard.
//
//   PreparedShardRun prepared = prepare_shard_run(root, command);  // throws on the first failure
//   // prepared.suite is the planned suite, prepared.shard its i/n
#pragma once

#include <filesystem>

#include "ov/eval/command_line.hpp"
#include "ov/eval/eval_plan.hpp"
#include "ov/eval/shard_selector.hpp"

namespace ov::eval {

// A plan proven against the repository, the planned suite named by --suite and the shard.
struct PreparedShardRun {
  EvalPlan plan;
  PlannedSuite suite;
  ShardSelector shard;
};

// In this order: reads the --plan file ("reading JSON {}" / "parsing JSON {}"), checks it
// against the repository (check_eval_plan), finds the first planned suite whose id is
// --suite exactly ("suite {} is not in plan"), parses --shard (parse_shard_selector) and
// requires its total to equal the suite's planned shards ("shard total {} does not match
// planned {}"). Reads files only.
PreparedShardRun prepare_shard_run(const std::filesystem::path& root, const RunCommand& command);

}  // namespace ov::eval
