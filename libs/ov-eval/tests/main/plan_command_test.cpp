// The plan command on a small repository: plan content, refusals and output forms.
#include "ov/eval/plan_command.hpp"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/eval_repository.hpp"
#include "ov/base/error.hpp"
#include "ov/eval/commit_reference.hpp"
#include "ov/eval/eval_policy.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::eval {
namespace {

using ov::testing::error_of;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::EvalRepository;
using testing::kCommit;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PlanCommandTest : public ::testing::Test {
 protected:
  PlanCommand command(EvalTier tier, PlanFormat format, std::optional<std::filesystem::path> output) {
    PlanCommand c;
    c.tier = tier;
    c.reference = kCommit;
    c.format = format;
    c.output = std::move(output);
    return c;
  }
  EvalRepository repo_;
};

TEST_F(PlanCommandTest, PlansEveryPolicySuiteWithItsCasesAndTimeouts) {
  const EvalPlan plan = build_eval_plan(repo_.root(), EvalTier::Weekly, kCommit);
  EXPECT_EQ(plan.schema_version, "eval-plan.v1");
  EXPECT_EQ(plan.reference, kCommit);
  EXPECT_EQ(plan.tier, EvalTier::Weekly);
  EXPECT_EQ(plan.policy_id, "weekly-policy");
  EXPECT_EQ(plan.policy_version, "1");
  ASSERT_EQ(plan.suites.size(), 2u);

  const PlannedSuite& alpha = plan.suites[0];
  EXPECT_EQ(alpha.id, "alpha");
  EXPECT_EQ(alpha.version, "1");
  EXPECT_EQ(alpha.capability, "coding");
  EXPECT_EQ(alpha.adapter, SuiteAdapter::CodingFixturePatch);
  EXPECT_EQ(alpha.shards, 2);
  ASSERT_EQ(alpha.cases.size(), 2u);
  EXPECT_EQ(alpha.cases[0].id, "a1");
  EXPECT_EQ(alpha.cases[0].path, "cases/a1.txt");
  EXPECT_EQ(alpha.cases[0].timeout_seconds, 120u);  // its own
  EXPECT_EQ(alpha.cases[1].timeout_seconds, 600u);  // the suite's

  const PlannedSuite& beta = plan.suites[1];
  EXPECT_EQ(beta.id, "beta");
  EXPECT_EQ(beta.adapter, SuiteAdapter::MemoryRetrievalScale);
  ASSERT_EQ(beta.cases.size(), 1u);
  EXPECT_EQ(beta.cases[0].path, std::nullopt);
  EXPECT_EQ(beta.cases[0].timeout_seconds, 180u);  // the manifest default
}

TEST_F(PlanCommandTest, AssetChangeMovesOnlyItsCaseAndSuiteDigests) {
  const EvalPlan before = build_eval_plan(repo_.root(), EvalTier::Weekly, kCommit);
  repo_.write("evals/suites/alpha/cases/a2.txt", "second fixture, edited\n");
  const EvalPlan after = build_eval_plan(repo_.root(), EvalTier::Weekly, kCommit);
  EXPECT_EQ(after.suites[0].cases[0].digest, before.suites[0].cases[0].digest);
  EXPECT_NE(after.suites[0].cases[1].digest, before.suites[0].cases[1].digest);
  EXPECT_NE(after.suites[0].digest, before.suites[0].digest);
  EXPECT_EQ(after.suites[1].digest, before.suites[1].digest);
  EXPECT_EQ(after.policy_digest, before.policy_digest);
}

TEST_F(PlanCommandTest, ReferenceIsKeptAsTypedBlanksIncluded) {
  const std::string padded = " " + kCommit + "\t";
  const EvalPlan plan = build_eval_plan(repo_.root(), EvalTier::Release, padded);
  EXPECT_EQ(plan.reference, padded);
  EXPECT_EQ(plan.runner_digest, runner_digest(padded));
  EXPECT_NE(plan.runner_digest, runner_digest(kCommit));
}

TEST_F(PlanCommandTest, RefusesWhatCannotBePlanned) {
  struct Case {
    const char* name;
    std::function<void(EvalRepository&)> change;
    EvalTier tier;
    std::string reference;
    std::string message;
  };
  const Case cases[] = {
      {"39-character reference, checked before the policy is read",
       [](EvalRepository& r) { std::filesystem::remove(r.root() / "evals/policy/weekly.json"); },
       EvalTier::Weekly, kCommit.substr(1), "eval ref must be an exact 40- or 64-character commit SHA"},
      {"41-character reference", [](EvalRepository&) {}, EvalTier::Weekly, kCommit + "0",
       "eval ref must be an exact 40- or 64-character commit SHA"},
      {"suite without the tier",
       [](EvalRepository& r) {
         auto p = r.read_json("evals/policy/release.json");
         p["suites"].push_back({{"id", "beta"}});
         r.write_json("evals/policy/release.json", p);
       },
       EvalTier::Release, kCommit, "suite beta does not support release tier"},
      {"adapter outside the policy",
       [](EvalRepository& r) {
         auto p = r.read_json("evals/policy/weekly.json");
         p["allowedAdapters"] = {"coding_fixture_patch"};
         r.write_json("evals/policy/weekly.json", p);
       },
       EvalTier::Weekly, kCommit, "policy weekly-policy does not allow suite adapter"},
      {"suite directory missing",
       [](EvalRepository& r) { std::filesystem::remove_all(r.root() / "evals/suites/beta"); },
       EvalTier::Weekly, kCommit, "reading JSON"},
      {"case asset missing",
       [](EvalRepository& r) { std::filesystem::remove(r.root() / "evals/suites/alpha/cases/a1.txt"); },
       EvalTier::Weekly, kCommit, "a1.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvalRepository repo;
    c.change(repo);
    PlanCommand command;
    command.tier = c.tier;
    command.reference = c.reference;
    command.output = repo.root() / "out" / "plan.json";
    EXPECT_THAT(error_of([&] { plan_command(repo.root(), command); }), HasSubstr(c.message));
    EXPECT_FALSE(std::filesystem::exists(repo.root() / "out")) << "nothing is written on failure";
  }
}

TEST_F(PlanCommandTest, OutputFormsWithAndWithoutAFile) {
  const std::filesystem::path file = repo_.root() / "deep" / "er" / "plan.json";
  const std::string matrix =
      R"({"include":[)"
      R"({"profile":"debug","shard":"1/2","shardIndex":1,"shardTotal":2,"suite":"alpha"},)"
      R"({"profile":"debug","shard":"2/2","shardIndex":2,"shardTotal":2,"suite":"alpha"},)"
      R"({"profile":"release","shard":"1/3","shardIndex":1,"shardTotal":3,"suite":"beta"},)"
      R"({"profile":"release","shard":"2/3","shardIndex":2,"shardTotal":3,"suite":"beta"},)"
      R"({"profile":"release","shard":"3/3","shardIndex":3,"shardTotal":3,"suite":"beta"}]})"
      "\n";

  // File and json: the file only, pretty, no trailing line feed, parents created.
  EXPECT_EQ(plan_command(repo_.root(), command(EvalTier::Weekly, PlanFormat::Json, file)), "");
  const std::string written = file_text(file);
  EXPECT_THAT(written, ::testing::StartsWith("{\n  \"schemaVersion\": \"eval-plan.v1\",\n  \"reference\": "));
  EXPECT_NE(written.back(), '\n');

  // No file and json: the same text on standard output, with a line feed.
  EXPECT_EQ(plan_command(repo_.root(), command(EvalTier::Weekly, PlanFormat::Json, std::nullopt)), written + "\n");

  // github: the matrix, with or without the file.
  EXPECT_EQ(plan_command(repo_.root(), command(EvalTier::Weekly, PlanFormat::Github, std::nullopt)), matrix);
  std::filesystem::remove(file);
  EXPECT_EQ(plan_command(repo_.root(), command(EvalTier::Weekly, PlanFormat::Github, file)), matrix);
  EXPECT_EQ(file_text(file), written);
}

TEST_F(PlanCommandTest, OutputBelowAFileFailsWithTheDirectoryNamed) {
  repo_.write("blocker", "a file where a directory is needed");
  const std::filesystem::path file = repo_.root() / "blocker" / "plan.json";
  EXPECT_THAT(error_of([&] { plan_command(repo_.root(), command(EvalTier::Weekly, PlanFormat::Json, file)); }),
              HasSubstr("creating directory " + (repo_.root() / "blocker").string()));
}

TEST_F(PlanCommandTest, ProgramWritesByteIdenticalPlansForTheSameCommit) {
  std::vector<std::string> texts;
  for (const char* name : {"first.json", "second.json"}) {
    testing::ProgramOptions options;
    options.args = {"plan", "--tier", "weekly", "--ref", kCommit, "--output", (repo_.root() / name).string(),
                    "--root", repo_.root().string()};
    const auto run = testing::run_program(options);
    ASSERT_EQ(run.status, 0) << run.standard_error;
    EXPECT_EQ(run.standard_output, "");
    texts.push_back(file_text(repo_.root() / name));
  }
  EXPECT_FALSE(texts[0].empty());
  EXPECT_EQ(texts[0], texts[1]);
}

}  // namespace
}  // namespace ov::eval
