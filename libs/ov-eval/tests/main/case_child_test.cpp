// The `_run-case` child: its attempt number, the network preconditions, the refusals before
// any case runs, and the result file of a case run in the real program.
#include "ov/eval/case_child.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/eval_repository.hpp"
#include "ov/base/error.hpp"
#include "ov/eval/network_isolation.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::eval {
namespace {

using ov::testing::error_of;

using ::testing::HasSubstr;
using testing::EvalRepository;
using testing::kCommit;
using testing::ProgramOptions;
using testing::run_program;
using testing::TempDir;

TEST(CaseAttempt, ParsesAnUnsignedByteOrFallsBackToOne) {
  struct Case {
    std::optional<std::string_view> value;
    int attempt;
  };
  const Case cases[] = {{std::nullopt, 1}, {"0", 0},  {"2", 2},  {"+7", 7},  {"255", 255}, {"007", 7},
                        {"256", 1},        {"-1", 1}, {"+", 1},  {"", 1},    {" 3", 1},    {"3x", 1},
                        {"++3", 1},        {"99999999999999999999", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("(unset)")));
    EXPECT_EQ(parse_case_attempt(c.value), c.attempt);
  }
}

TEST(NetworkIsolation, RequiresOnlyLoopbackWhenAskedFor) {
  TempDir interfaces;
  interfaces.write("lo", "");
  interfaces.write("eth0", "");
  TempDir loopback_only;
  loopback_only.write("lo", "");
  TempDir none;
  struct Case {
    const char* name;
    std::optional<std::string> flag;
    std::filesystem::path dir;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"unset", std::nullopt, interfaces.path(), ""},
      {"true is not 1", "true", interfaces.path(), ""},
      {"yes is not 1", "yes", interfaces.path(), ""},
      {"eth0 and lo, sorted",
       "1",
       interfaces.path(),
       "networkPolicy=deny requires a network namespace with only loopback; found eth0, lo"},
      {"only lo", "1", loopback_only.path(), ""},
      {"no interfaces at all", "1", none.path(), ""},
      {"no directory: the plain system error", "1", none.path() / "missing", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_of([&] { check_network_isolation(c.flag, c.dir); });
    EXPECT_EQ(error, c.error);
  }
}

// The test repository with a third suite whose adapter starts the agent core, planned for
// the weekly tier, and a scratch TMPDIR so that nothing the child leaves behind goes unseen.
struct CaseChildRepository {
  CaseChildRepository() {
    nlohmann::json weekly = repo.read_json("evals/policy/weekly.json");
    weekly["allowedAdapters"].push_back("domain_trace_fixture");
    weekly["suites"].push_back({{"id", "gamma"}});
    repo.write_json("evals/policy/weekly.json", weekly);
    repo.write_json("evals/suites/gamma/suite.json", {{"schemaVersion", "eval-suite.v1"},
                                                      {"id", "gamma"},
                                                      {"version", "1"},
                                                      {"capability", "domain"},
                                                      {"adapter", "domain_trace_fixture"},
                                                      {"tiers", {"weekly"}},
                                                      {"runnerClass", "hosted_linux"},
                                                      {"networkPolicy", "deny"},
                                                      {"shards", 1},
                                                      {"cases", {{{"id", "g1"}}}}});
    repo.lock_current_content();
    ProgramOptions planning;
    planning.args = {"plan", "--root", repo.root().string(), "--tier", "weekly", "--ref", kCommit, "--output",
                     plan.string()};
    EXPECT_EQ(run_program(planning).status, 0);
  }

  testing::ProgramRun run_case(const std::string& suite, const std::string& case_id,
                               std::map<std::string, std::optional<std::string>> environment) const {
    ProgramOptions options;
    options.args = {"--root", repo.root().string(), "_run-case", "--plan", plan.string(), "--suite", suite,
                    "--case", case_id, "--output", output.string()};
    environment.emplace("TMPDIR", scratch.path().string());
    environment.emplace("OV_EVAL_REQUIRE_NETWORK_ISOLATION", std::nullopt);
    options.environment = std::move(environment);
    return run_program(options);
  }

  bool scratch_is_empty() const { return std::filesystem::is_empty(scratch.path()); }

  EvalRepository repo;
  std::filesystem::path plan = repo.root() / "out" / "plan.json";
  std::filesystem::path output = repo.root() / "results" / "deep" / "case-result.json";
  TempDir scratch;
};

TEST(CaseChild, RefusesBeforeAnyCaseRunsAndWritesNoFile) {
  CaseChildRepository repo;
  struct Case {
    const char* name;
    std::string suite;
    std::string case_id;
    std::map<std::string, std::optional<std::string>> environment;
    std::string error;
  };
  const Case cases[] = {
      {"no network policy", "beta", "b1", {{"OV_EVAL_NETWORK", std::nullopt}},
       "Error: isolated eval case requires OV_EVAL_NETWORK=deny\n"},
      {"policy in capitals", "beta", "b1", {{"OV_EVAL_NETWORK", "DENY"}},
       "Error: isolated eval case requires OV_EVAL_NETWORK=deny\n"},
      {"policy with a trailing blank", "beta", "b1", {{"OV_EVAL_NETWORK", "deny "}},
       "Error: isolated eval case requires OV_EVAL_NETWORK=deny\n"},
      {"isolation required on this host's network", "beta", "b1",
       {{"OV_EVAL_NETWORK", "deny"}, {"OV_EVAL_REQUIRE_NETWORK_ISOLATION", "1"}},
       "Error: networkPolicy=deny requires a network namespace with only loopback; found "},
      {"suite not planned", "nope", "b1", {{"OV_EVAL_NETWORK", "deny"}}, "Error: suite nope is not in plan\n"},
      {"case of another suite", "beta", "a1", {{"OV_EVAL_NETWORK", "deny"}}, "Error: case a1 is not in suite beta\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name).starts_with("isolation") && std::filesystem::is_empty("/sys/class/net")) continue;
    auto environment = c.environment;
    const auto run = repo.run_case(c.suite, c.case_id, environment);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.standard_error, HasSubstr(c.error));
    EXPECT_FALSE(std::filesystem::exists(repo.output));
    EXPECT_TRUE(repo.scratch_is_empty());
  }
}

TEST(CaseChild, AdapterFailureIsRecordedAndTheCommandSucceeds) {
  CaseChildRepository repo;
  // The parent's data directory must stay untouched: the child uses its own.
  const std::filesystem::path shared_data = repo.scratch.path().parent_path() / "shared-data-must-not-appear";
  struct Case {
    std::string suite;
    std::string case_id;
    std::optional<std::string> attempt;
    int expected_attempt;
    std::string error;
  };
  const Case cases[] = {
      {"beta", "b1", "+7", 7, "the memory_retrieval_scale adapter is not available in this build"},
      {"alpha", "a1", "0", 0, "parsing JSON "},
      // Starts the agent core in the case's private data directory first.
      {"gamma", "g1", std::nullopt, 1, "the domain_trace_fixture adapter is not available in this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    repo.repo.write("results/deep/case-result.json", "an earlier result");
    const auto run = repo.run_case(c.suite, c.case_id,
                                   {{"OV_EVAL_NETWORK", "deny"}, {"OV_EVAL_ATTEMPT", c.attempt},
                                    {"OV_DATA_DIR", shared_data.string()}});
    EXPECT_EQ(run.status, 0) << run.standard_error;
    const nlohmann::json result = repo.repo.read_json("results/deep/case-result.json");
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("suiteId", "caseId", "caseDigest", "status", "durationMs",
                                                      "attempt", "checks", "error"));
    EXPECT_EQ(result.at("suiteId"), c.suite);
    EXPECT_EQ(result.at("caseId"), c.case_id);
    EXPECT_EQ(result.at("status"), "infra_error");
    EXPECT_EQ(result.at("attempt"), c.expected_attempt);
    EXPECT_EQ(result.at("checks"), nlohmann::json::array());
    EXPECT_THAT(result.at("error").get<std::string>(), ::testing::StartsWith(c.error));
    EXPECT_TRUE(repo.scratch_is_empty()) << "the private directory is removed";
    EXPECT_FALSE(std::filesystem::exists(shared_data));
  }
}

TEST(CaseChild, RunWritesTheShardOfRetriedCases) {
  CaseChildRepository repo;
  ProgramOptions options;
  const std::filesystem::path shard = repo.repo.root() / "shards" / "gamma.json";
  options.args = {"run",     "--root", repo.repo.root().string(), "--plan",   repo.plan.string(), "--suite",
                  "gamma", "--shard", "1/1",                     "--output", shard.string()};
  options.environment = {{"TMPDIR", repo.scratch.path().string()}, {"OV_EVAL_REQUIRE_NETWORK_ISOLATION", std::nullopt}};
  const auto run = run_program(options);
  ASSERT_EQ(run.status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "");
  const nlohmann::json result = repo.repo.read_json("shards/gamma.json");
  ASSERT_EQ(result.at("cases").size(), 1u);
  EXPECT_EQ(result.at("cases")[0].at("attempt"), 2);
  EXPECT_EQ(result.at("cases")[0].at("status"), "infra_error");
  EXPECT_EQ(result.at("shardIndex"), 1);
  EXPECT_TRUE(repo.scratch_is_empty());
}

TEST(CaseChild, RunChecksNetworkIsolationBeforeItsPlan) {
  if (std::filesystem::is_empty("/sys/class/net")) GTEST_SKIP() << "this host has no network interfaces to refuse";
  EvalRepository repo;
  ProgramOptions options;
  const std::filesystem::path shard = repo.root() / "shard.json";
  options.args = {"run",  "--root",  repo.root().string(), "--plan",   (repo.root() / "missing-plan.json").string(),
                  "--suite", "beta", "--shard",            "1/3",      "--output", shard.string()};
  options.environment = {{"OV_EVAL_REQUIRE_NETWORK_ISOLATION", "1"}};
  const auto run = run_program(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.standard_error,
              ::testing::StartsWith("Error: networkPolicy=deny requires a network namespace with only loopback; found "));
  EXPECT_FALSE(std::filesystem::exists(shard));
}

}  // namespace
}  // namespace ov::eval
