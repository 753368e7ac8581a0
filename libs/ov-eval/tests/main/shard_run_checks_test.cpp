// The checks of `run` before a shard runs: plan, repository, suite and shard, in order.
#include "ov/eval/shard_run_checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/eval_repository.hpp"
#include "ov/base/error.hpp"
#include "ov/eval/plan_command.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::eval {
namespace {

using ov::testing::error_of;

using ::testing::HasSubstr;
using testing::EvalRepository;
using testing::kCommit;

// The test repository with its weekly plan written to out/plan.json.
struct PlannedShardRun {
  PlannedShardRun() {
    PlanCommand plan;
    plan.tier = EvalTier::Weekly;
    plan.reference = kCommit;
    plan.output = plan_file;
    plan_command(repo.root(), plan);
  }
  RunCommand run(std::string suite, std::string shard) const {
    return RunCommand{plan_file, std::move(suite), std::move(shard), repo.root() / "shard.json"};
  }
  EvalRepository repo;
  std::filesystem::path plan_file = repo.root() / "out" / "plan.json";
};

TEST(ShardRunChecks, FindsThePlannedSuiteAndShard) {
  PlannedShardRun planned;
  const PreparedShardRun prepared = prepare_shard_run(planned.repo.root(), planned.run("beta", "3/3"));
  EXPECT_EQ(prepared.plan.policy_id, "weekly-policy");
  EXPECT_EQ(prepared.suite.id, "beta");
  EXPECT_EQ(prepared.shard, (ShardSelector{3, 3}));
}

TEST(ShardRunChecks, RefusesInTheOrderOfTheChecks) {
  const auto unchanged = [](PlannedShardRun&) {};
  struct Case {
    const char* name;
    std::function<void(PlannedShardRun&)> change;
    std::string suite;
    std::string shard;
    std::string message;
  };
  const Case cases[] = {
      {"plan file missing", [](PlannedShardRun& p) { std::filesystem::remove(p.plan_file); }, "nope", "x",
       "reading JSON "},
      {"stale plan, before the unknown suite",
       [](PlannedShardRun& p) { p.repo.write("evals/suites/alpha/cases/a1.txt", "edited\n"); }, "nope", "x",
       "planned suite alpha digest/version is stale"},
      {"unknown suite, before the bad shard", unchanged, "nope", "x", "suite nope is not in plan"},
      {"suite id matched exactly", unchanged, "Alpha", "1/2", "suite Alpha is not in plan"},
      {"shard without a slash", unchanged, "alpha", "2", "shard must use i/n form"},
      {"shard total not a number", unchanged, "alpha", "1/2/3", "parsing shard total: invalid digit found in string"},
      {"shard outside its total", unchanged, "alpha", "3/2", "shard must satisfy 1 <= i <= n"},
      {"shard total other than planned", unchanged, "alpha", "2/4", "shard total 4 does not match planned 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlannedShardRun planned;
    c.change(planned);
    EXPECT_THAT(error_of([&] { prepare_shard_run(planned.repo.root(), planned.run(c.suite, c.shard)); }),
                HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace ov::eval
