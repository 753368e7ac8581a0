#include "ov/eval/pending_commands.hpp"

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/eval/shard_run_checks.hpp"

namespace ov::eval {
namespace {

[[noreturn]] void not_available(std::string_view name) {
  throw Error(fmt::format("the {} command is not available in this build", name));
}

}  // namespace

void run_shard_command(const std::filesystem::path& root, const RunCommand& command) {
  // The plan, suite and shard are checked now, so a bad invocation is told what is wrong
  // with it; the network-isolation precondition and the per-case runs belong to the shard
  // runner, which this build does not have.
  prepare_shard_run(root, command);
  not_available("run");
}

void run_case_command(const std::filesystem::path&, const RunCaseCommand&) { not_available("_run-case"); }

}  // namespace ov::eval
