#include "ov/eval/pending_commands.hpp"

#include "ov/eval/case_child.hpp"
#include "ov/eval/network_isolation.hpp"
#include "ov/eval/shard_run.hpp"
#include "ov/eval/shard_run_checks.hpp"

namespace ov::eval {

void run_shard_command(const std::filesystem::path& root, const RunCommand& command) {
  check_network_isolation();
  const PreparedShardRun prepared = prepare_shard_run(root, command);
  run_eval_shard(root, command.plan, prepared.plan, prepared.suite, prepared.shard.index, prepared.shard.total,
                 command.output);
}

void run_case_command(const std::filesystem::path& root, const RunCaseCommand& command) { run_case(root, command); }

}  // namespace ov::eval
