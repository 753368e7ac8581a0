// Running a shard's cases in child processes: the child's command line and environment,
// time-outs, exits without a result, the one retry, and the shard file.
//
// A small shell script stands in for the program: what it does depends on the case id, so
// each way a real case child can end is a real process here.
#include "ov/eval/shard_run.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/time.hpp"
#include "ov/eval/shard_result.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::eval {
namespace {

using ov::testing::error_of;

using ov::eval_runtime::EvalStatus;
using ov::testing::ScopedEnv;
using ov::testing::TempDir;
using ::testing::HasSubstr;

// Records its arguments and environment next to itself, then behaves as its case asks.
constexpr const char* kChildScript = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/args-$OV_EVAL_ATTEMPT"
env > "$here/env-$OV_EVAL_ATTEMPT"
while [ $# -gt 0 ]; do
  case "$1" in
    --suite) suite="$2"; shift ;;
    --case) case_id="$2"; shift ;;
    --output) output="$2"; shift ;;
  esac
  shift
done
result() {
  printf '{"suiteId":"%s","caseId":"%s","caseDigest":"child-digest","status":"%s","durationMs":5,"attempt":7,"checks":[{"name":"c","status":"%s","detail":"","advisory":false}]}' \
    "$suite" "$case_id" "$1" "$1" > "$output"
}
case "$case_id" in
  passes) result passed ;;
  hangs) exec sleep 30 ;;
  hangs-with-grandchild) sleep 1000 & echo $! > "$here/grandchild.pid"; wait ;;
  no-file) exit 0 ;;
  crashes) kill -9 $$ ;;
  malformed) printf '{"suiteId": ' > "$output" ;;
  flaky) if [ "$OV_EVAL_ATTEMPT" = 1 ]; then exit 3; fi; result failed ;;
  always-infra) result infra_error ;;
  *) exit 9 ;;
esac
)";

struct ScriptedChild {
  ScriptedChild() {
    program = dir.write("child.sh", kChildScript);
    ::chmod(program.c_str(), 0755);
  }
  CaseProcessOptions options() const { return {.program = program}; }
  std::string file(const std::string& name) const { return TempDir::read(dir / name); }
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(dir / name);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  TempDir dir;
  std::filesystem::path program;
};

PlannedCase planned(std::string id, std::uint64_t timeout_seconds = 30) {
  return PlannedCase{.id = std::move(id), .path = std::nullopt, .digest = "plan-digest", .timeout_seconds = timeout_seconds};
}

TEST(CaseChildEnvironment, WithholdsProviderSecretsByName) {
  struct Case {
    const char* entry;
    bool passed_on;
  };
  const Case cases[] = {
      {"my_api_key=1", false},        {"OPENAI_BASE_URL=http://x", false}, {"github_token=t", false},
      {"X_PROVIDER_SECRET_Y=s", false}, {"anthropic_version=1", false},    {"Mixed_Api_Key=k", false},
      {"TOKEN=t", true},              {"API_KEY=k", true},                 {"PATH=/bin", true},
      {"TOKENS_USED=3", true},        {"MY_TOKEN_FILE=f", true},           {"EMPTY=", true},
  };
  std::vector<std::string> inherited = {"OV_EVAL_NETWORK=allow", "OV_EVAL_ATTEMPT=9"};
  for (const Case& c : cases) inherited.push_back(c.entry);
  const std::vector<std::string> environment = case_child_environment(inherited, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(std::count(environment.begin(), environment.end(), c.entry), c.passed_on ? 1 : 0);
  }
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "OV_EVAL_NETWORK=deny"), 1);
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "OV_EVAL_ATTEMPT=2"), 1);
  EXPECT_EQ(std::count_if(environment.begin(), environment.end(),
                          [](const std::string& e) { return e.starts_with("OV_EVAL_"); }),
            2);
}

TEST(IsolatedCase, StartsTheChildWithItsCommandLineAndFilteredEnvironment) {
  ScriptedChild child;
  const ScopedEnv secret("SHARDRUN_TEST_API_KEY", "secret");
  const ScopedEnv openai("OPENAI_ORG", "org");
  const ScopedEnv kept("SHARDRUN_TEST_KEPT", "kept");
  const CaseResult result = run_isolated_case("/repo", "plans/plan.json", "suite-a", planned("passes"), 1, child.options());

  const std::vector<std::string> args = child.lines("args-1");
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 10),
            (std::vector<std::string>{"--root", "/repo", "_run-case", "--plan", "plans/plan.json", "--suite", "suite-a",
                                      "--case", "passes", "--output"}));
  EXPECT_EQ(std::filesystem::path(args[10]).filename(), "case-result.json");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(args[10]).parent_path()))
      << "the attempt's directory is removed";

  const std::string env = child.file("env-1");
  EXPECT_THAT(env, HasSubstr("SHARDRUN_TEST_KEPT=kept"));
  EXPECT_THAT(env, HasSubstr("OV_EVAL_NETWORK=deny"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("OPENAI_ORG")));

  // Taken as the child wrote it, except the attempt, which is the parent's.
  EXPECT_EQ(result.status, EvalStatus::Passed);
  EXPECT_EQ(result.attempt, 1);
  EXPECT_EQ(result.case_digest, "child-digest");
  EXPECT_EQ(result.duration_ms, 5u);
  ASSERT_EQ(result.checks.size(), 1u);
}

TEST(IsolatedCase, ChildThatDoesNotDeliverIsAnInfrastructureError) {
  ScriptedChild child;
  struct Case {
    const char* case_id;
    std::uint64_t timeout_seconds;
    std::string error;
  };
  const Case cases[] = {
      {"no-file", 30, "case subprocess exited with exit status: 0"},
      {"unknown", 30, "case subprocess exited with exit status: 9"},
      {"crashes", 30, "case subprocess exited with signal: 9 (SIGKILL)"},
      {"hangs", 0, "case timed out after 0 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.case_id);
    const CaseResult result =
        run_isolated_case("/repo", "plan.json", "suite-a", planned(c.case_id, c.timeout_seconds), 2, child.options());
    EXPECT_EQ(result, (CaseResult{.suite_id = "suite-a",
                                  .case_id = c.case_id,
                                  .case_digest = "plan-digest",
                                  .status = EvalStatus::InfraError,
                                  .duration_ms = result.duration_ms,
                                  .attempt = 2,
                                  .checks = {},
                                  .error = c.error}));
  }
}

TEST(IsolatedCase, HangingChildIsKilledAtItsTimeOut) {
  ScriptedChild child;
  const auto start = std::chrono::steady_clock::now();
  const CaseResult result = run_isolated_case("/repo", "plan.json", "s", planned("hangs", 1), 1, child.options());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.error, "case timed out after 1 seconds");
  EXPECT_GE(elapsed, std::chrono::seconds(1));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  EXPECT_GE(result.duration_ms, 1000u);
}

// Whether `pid` is still the running `sleep` the scripted case started. A zombie counts as
// gone (it is dead, only not yet reaped by whoever adopted it), and so does a process of
// another name, should the pid have been reused.
bool is_running_sleep(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return stat.substr(open + 1, close - open - 1) == "sleep" && state != 'Z' && state != 'X';
}

// A case whose command starts a process of its own and then waits for it: killing only the
// case's child would leave that grandchild running, adopted by another process.
class HangingCaseWithGrandchild : public ::testing::Test {
 protected:
  void TearDown() override {
    // Only when the time-out missed it: the exact pid the script recorded, still that sleep.
    if (grandchild_ > 1 && is_running_sleep(grandchild_)) ::kill(grandchild_, SIGKILL);
  }

  ScriptedChild child_;
  pid_t grandchild_ = 0;
};

TEST_F(HangingCaseWithGrandchild, TimeOutKillsEverythingTheCaseStarted) {
  const CaseResult result =
      run_isolated_case("/repo", "plan.json", "s", planned("hangs-with-grandchild", 2), 1, child_.options());
  EXPECT_EQ(result.error, "case timed out after 2 seconds");

  const std::vector<std::string> recorded = child_.lines("grandchild.pid");
  ASSERT_EQ(recorded.size(), 1u) << "the case did not start its grandchild before the time-out";
  grandchild_ = static_cast<pid_t>(std::stol(recorded[0]));
  ASSERT_GT(grandchild_, 1);

  // SIGKILL is delivered at once, but the process is torn down asynchronously.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (is_running_sleep(grandchild_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(is_running_sleep(grandchild_)) << "the grandchild " << grandchild_ << " outlived the time-out";
}

TEST(IsolatedCase, MalformedResultFileIsAnErrorOfTheRun) {
  ScriptedChild child;
  const std::string error =
      error_of([&] { run_isolated_case("/repo", "plan.json", "s", planned("malformed"), 1, child.options()); });
  EXPECT_THAT(error, ::testing::StartsWith("parsing JSON "));
  EXPECT_THAT(error, HasSubstr("case-result.json"));
}

TEST(IsolatedCase, ProgramThatCannotStartIsAnErrorOfTheRun) {
  ScriptedChild child;
  const std::string error = error_of([&] {
    run_isolated_case("/repo", "plan.json", "s", planned("passes"), 1, {.program = child.dir / "missing"});
  });
  EXPECT_THAT(error, ::testing::StartsWith("spawning isolated eval case"));
}

struct ShardFixture {
  EvalPlan plan{.schema_version = "eval-plan.v1",
                .reference = "0123456789abcdef0123456789abcdef01234567",
                .tier = EvalTier::Weekly,
                .policy_id = "p",
                .policy_version = "1",
                .policy_digest = "pd",
                .runner_digest = "rd",
                .suites = {}};
  PlannedSuite suite{.id = "suite-a", .version = "1", .capability = "c", .digest = "sd", .shards = 1, .cases = {}};
  ScriptedChild child;
  std::filesystem::path output = child.dir / "out" / "nested" / "shard.json";

  ShardResult run(std::uint16_t index = 1, std::uint16_t total = 1) {
    run_eval_shard("/repo", "plan.json", plan, suite, index, total, output, child.options());
    return ov::json::read_file_as<ShardResult>(output);
  }
};

TEST(ShardRun, RetriesAnInfrastructureErrorOnceAndKeepsTheSecondResult) {
  ShardFixture shard;
  shard.suite.cases = {planned("passes"), planned("flaky"), planned("no-file"), planned("hangs", 0),
                       planned("always-infra")};
  const ShardResult result = shard.run();

  EXPECT_EQ(result.schema_version, "eval-shard-result.v1");
  EXPECT_EQ(result.reference, shard.plan.reference);
  EXPECT_EQ(result.runner_digest, "rd");
  EXPECT_EQ(result.suite_id, "suite-a");
  EXPECT_EQ(result.suite_digest, "sd");
  EXPECT_EQ(result.duration_ms,
            ov::wall_clock_duration_ms(ov::parse_eval_timestamp(result.started_at, "s"),
                                       ov::parse_eval_timestamp(result.completed_at, "c")));
  struct Expected {
    const char* case_id;
    EvalStatus status;
    std::uint8_t attempt;
    std::optional<std::string> error;
  };
  const Expected expected[] = {
      {"passes", EvalStatus::Passed, 1, std::nullopt},
      {"flaky", EvalStatus::Failed, 2, std::nullopt},
      {"no-file", EvalStatus::InfraError, 2, "case subprocess exited with exit status: 0"},
      {"hangs", EvalStatus::InfraError, 2, "case timed out after 0 seconds"},
      {"always-infra", EvalStatus::InfraError, 2, std::nullopt},
  };
  ASSERT_EQ(result.cases.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].case_id);
    EXPECT_EQ(result.cases[i].case_id, expected[i].case_id);
    EXPECT_EQ(result.cases[i].status, expected[i].status);
    EXPECT_EQ(result.cases[i].attempt, expected[i].attempt);
    EXPECT_EQ(result.cases[i].error, expected[i].error);
  }
  // The retry ran with attempt 2 in its environment.
  EXPECT_THAT(shard.child.file("env-2"), HasSubstr("OV_EVAL_ATTEMPT=2"));
}

TEST(ShardRun, RunsOnlyTheCasesOfItsShard) {
  ShardFixture shard;
  shard.suite.shards = 3;
  for (const char* id : {"passes", "unknown", "no-file", "flaky", "always-infra"}) shard.suite.cases.push_back(planned(id));
  // Worked out apart from the code under test, with `printf %s <id> | sha256sum` and bc: the
  // first 8 bytes of the id's SHA-256 read big-endian, mod 3, plus 1.
  //   passes        2c28ec094b830e09 -> 1    unknown       b23a6a8439c0dde5 -> 1
  //   flaky         bdbb9deb8e394404 -> 2
  //   no-file       7d1cec6daf8e7c41 -> 3    always-infra  107c57e0480f1b3d -> 3
  // Each shard keeps the plan's order of its cases.
  const std::vector<std::string> expected[] = {
      {"passes", "unknown"},
      {"flaky"},
      {"no-file", "always-infra"},
  };
  for (std::uint16_t index = 1; index <= 3; ++index) {
    SCOPED_TRACE(index);
    const ShardResult result = shard.run(index, 3);
    std::vector<std::string> ran;
    for (const CaseResult& c : result.cases) ran.push_back(c.case_id);
    EXPECT_EQ(ran, expected[index - 1]);
    EXPECT_EQ(result.shard_index, index);
    EXPECT_EQ(result.shard_total, 3);
  }
}

TEST(ShardRun, ErrorOfAnAttemptWritesNoShardFile) {
  ShardFixture shard;
  shard.child.dir.write("out/nested/shard.json", "earlier");
  shard.suite.cases = {planned("passes"), planned("malformed")};
  EXPECT_THAT(error_of([&] { shard.run(); }), ::testing::StartsWith("parsing JSON "));
  EXPECT_EQ(TempDir::read(shard.output), "earlier");
}

}  // namespace
}  // namespace ov::eval
