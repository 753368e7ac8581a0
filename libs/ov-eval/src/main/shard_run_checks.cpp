#include "ov/eval/shard_run_checks.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "ov/base/error.hpp"

namespace ov::eval {

PreparedShardRun prepare_shard_run(const std::filesystem::path& root, const RunCommand& command) {
  PreparedShardRun prepared;
  prepared.plan = read_eval_plan(command.plan);
  check_eval_plan(root, prepared.plan);
  const auto found = std::find_if(prepared.plan.suites.begin(), prepared.plan.suites.end(),
                                  [&](const PlannedSuite& suite) { return suite.id == command.suite; });
  if (found == prepared.plan.suites.end()) {
    throw Error(fmt::format("suite {} is not in plan", command.suite));
  }
  prepared.suite = *found;
  prepared.shard = parse_shard_selector(command.shard);
  check_shard_total(prepared.shard, prepared.suite.shards);
  return prepared;
}

}  // namespace ov::eval
