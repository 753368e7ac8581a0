#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "formats/temp_repository.hpp"
#include "ov/base/error.hpp"
#include "ov/eval/commit_reference.hpp"
#include "ov/eval/eval_plan.hpp"
#include "ov/eval/eval_policy.hpp"
#include "ov/eval/repository.hpp"
#include "ov/eval_spec/suite_digest.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::eval {
namespace {

using ov::testing::error_of;

using testing::TempRepository;

constexpr std::string_view kReference = "0123456789abcdef0123456789abcdef01234567";

constexpr std::string_view kPolicy = R"({
  "schemaVersion": "eval-policy.v1", "id": "weekly-default", "version": "7", "tier": "weekly",
  "mode": "advisory", "allowedAdapters": ["dreaming_golden"], "suites": [{"id": "dreaming"}]
})";

constexpr std::string_view kSuite = R"({
  "schemaVersion": "eval-suite.v1", "id": "dreaming", "version": "1", "capability": "memory",
  "adapter": "dreaming_golden", "tiers": ["weekly"], "runnerClass": "hosted_linux",
  "networkPolicy": "deny", "shards": 2, "timeoutSeconds": 60, "thresholds": {},
  "cases": [{"id": "merge", "path": "cases/merge.json", "tags": []}, {"id": "plain", "tags": []}]
})";

// A repository with one weekly policy and one suite, and the plan made from it.
class CheckEvalPlanTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // Writes the repository's files afresh and makes the plan from them.
  void reset() {
    repo_.add_markers();
    repo_.write("evals/policy/weekly.json", kPolicy);
    repo_.write("evals/suites/dreaming/suite.json", kSuite);
    repo_.write("evals/suites/dreaming/cases/merge.json", R"({"memories": []})");
    plan_ = make_plan();
  }

  EvalPlan make_plan() const {
    const EvalPolicy policy = load_eval_policy(repo_.root(), EvalTier::Weekly);
    const ov::eval_spec::SuiteManifest manifest = load_suite_manifest(repo_.root(), "dreaming");
    const std::filesystem::path dir = suite_dir(repo_.root(), "dreaming");
    PlannedSuite suite{.id = manifest.id,
                       .version = manifest.version,
                       .capability = manifest.capability,
                       .adapter = manifest.adapter,
                       .digest = ov::eval_spec::suite_digest(manifest, dir),
                       .shards = manifest.shards};
    for (const auto& spec : manifest.cases) {
      suite.cases.push_back(PlannedCase{.id = spec.id,
                                        .path = spec.path,
                                        .digest = ov::eval_spec::case_digest(spec, dir),
                                        .timeout_seconds = manifest.timeout_seconds});
    }
    return EvalPlan{.schema_version = "eval-plan.v1",
                    .reference = std::string(kReference),
                    .tier = EvalTier::Weekly,
                    .policy_id = policy.id,
                    .policy_version = policy.version,
                    .policy_digest = policy_digest(policy),
                    .runner_digest = runner_digest(kReference),
                    .suites = {suite}};
  }

  std::string check_error(const EvalPlan& plan) const {
    return error_of([&] { check_eval_plan(repo_.root(), plan); });
  }

  TempRepository repo_;
  EvalPlan plan_;
};

TEST_F(CheckEvalPlanTest, FreshPlanAndPlanWithoutSuitesPass) {
  EXPECT_EQ(check_error(plan_), "");
  EvalPlan empty = plan_;
  empty.suites.clear();
  EXPECT_EQ(check_error(empty), "");
}

TEST_F(CheckEvalPlanTest, RefusesAPlanThatNoLongerMatches) {
  struct Case {
    const char* name;
    void (*edit_plan)(EvalPlan&);
    void (*edit_repository)(const TempRepository&);
    std::string message;
  };
  const auto no_change = [](const TempRepository&) {};
  const Case cases[] = {
      {"schema version", [](EvalPlan& p) { p.schema_version = "eval-plan.v2"; }, no_change,
       "unsupported plan schemaVersion"},
      {"short reference, checked before the policy is read",
       [](EvalPlan& p) { p.reference.pop_back(); },
       [](const TempRepository& r) { std::filesystem::remove(r.root() / "evals/policy/weekly.json"); },
       "eval ref must be an exact 40- or 64-character commit SHA"},
      {"policy error passes through", [](EvalPlan&) {},
       [](const TempRepository& r) {
         std::string text(kPolicy);
         text.replace(text.find("\"weekly\""), 8, "\"release\"");
         r.write("evals/policy/weekly.json", text);
       },
       "policy weekly-default tier does not match file name"},
      {"policy version", [](EvalPlan& p) { p.policy_version = std::string("6"); }, no_change,
       "plan policy digest/version does not match the repository"},
      {"policy gained a suite with id and version unchanged", [](EvalPlan&) {},
       [](const TempRepository& r) {
         std::string text(kPolicy);
         text.replace(text.find("[{\"id\": \"dreaming\"}]"), 20,
                      "[{\"id\": \"dreaming\"}, {\"id\": \"other\"}]");
         r.write("evals/policy/weekly.json", text);
       },
       "plan policy digest/version does not match the repository"},
      {"runner digest", [](EvalPlan& p) { p.runner_digest = runner_digest(p.reference + " "); },
       no_change, "plan runner digest does not match ref"},
      {"suite version", [](EvalPlan& p) { p.suites[0].version = std::string("0"); }, no_change,
       "planned suite dreaming digest/version is stale"},
      {"case asset changed", [](EvalPlan&) {},
       [](const TempRepository& r) { r.write("evals/suites/dreaming/cases/merge.json", "{}"); },
       "planned suite dreaming digest/version is stale"},
      {"manifest gained a case", [](EvalPlan&) {},
       [](const TempRepository& r) {
         std::string text(kSuite);
         text.replace(text.find("{\"id\": \"plain\""), 0, "{\"id\": \"extra\", \"tags\": []}, ");
         r.write("evals/suites/dreaming/suite.json", text);
       },
       "planned suite dreaming digest/version is stale"},
      {"planned case gone from the manifest",
       [](EvalPlan& p) { p.suites[0].cases.push_back(PlannedCase{.id = "ghost", .digest = "x"}); },
       no_change, "planned case ghost no longer exists"},
      {"planned case digest", [](EvalPlan& p) { p.suites[0].cases[1].digest = std::string(64, '0'); },
       no_change, "planned case plain digest is stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    EvalPlan plan = plan_;
    c.edit_plan(plan);
    c.edit_repository(repo_);
    EXPECT_EQ(check_error(plan), c.message);
  }
}

TEST_F(CheckEvalPlanTest, MissingSuitePassesTheLoaderErrorThrough) {
  EvalPlan plan = plan_;
  plan.suites[0].id = "vanished";
  EXPECT_THAT(check_error(plan),
              ::testing::StartsWith("reading JSON " +
                                    (repo_.root() / "evals/suites/vanished/suite.json").string()));
}

}  // namespace
}  // namespace ov::eval
