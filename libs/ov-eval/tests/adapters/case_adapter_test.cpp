// The shared steps of the deterministic adapters: the result constructor, fixture loading
// with its provider refusal, check conversion and the dispatch of adapters not built here.
#include "ov/eval/adapters/case_adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::eval::adapters {
namespace {

using ov::eval_runtime::EvalStatus;
using ov::eval_spec::EvalAdapterKind;
using ov::testing::TempDir;
using ov::testing::error_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;

PlannedCase case_at(std::optional<std::string> path) {
  return PlannedCase{.id = "c1", .path = std::move(path), .digest = "dig", .timeout_seconds = 5};
}

TEST(CaseAdapterFrame, BuildsResultsWithThePlannedIdentity) {
  const CaseResult passed = build_case_result("s", case_at(std::nullopt), true, {});
  EXPECT_EQ(passed, (CaseResult{.suite_id = "s",
                                .case_id = "c1",
                                .case_digest = "dig",
                                .status = EvalStatus::Passed,
                                .duration_ms = 0,
                                .attempt = 1,
                                .checks = {},
                                .error = std::nullopt}));
  const std::vector<CheckOutcome> outcomes = {{"a", "fine", true}, {"b", "off by one", false}};
  const CaseResult failed = build_case_result("s", case_at(std::nullopt), all_passed(outcomes),
                                              checks_from_outcomes(outcomes), "why");
  EXPECT_EQ(failed.status, EvalStatus::Failed);
  EXPECT_EQ(failed.error, "why");
  ASSERT_EQ(failed.checks.size(), 2u);
  EXPECT_EQ(failed.checks[1], (EvalCheck{.name = "b", .status = EvalStatus::Failed, .detail = "off by one",
                                         .metric = std::nullopt, .advisory = false}));
  EXPECT_TRUE(all_passed({}));
}

TEST(CaseAdapterFrame, LoadsFixturesOnlyFromInsideTheSuiteAndWithoutModels) {
  TempDir root;
  root.write("evals/suites/s/cases/good.json", R"({"steps": [{"mode": "fixture_patch", "model": ""}]})");
  root.write("evals/suites/s/cases/model.json", R"({"steps": [{"model": "gpt"}]})");
  root.write("evals/suites/s/cases/text.txt", "not json");
  root.write("evals/outside.json", "{}");
  const PlannedSuite suite{.id = "s", .adapter = EvalAdapterKind::DreamingGolden};

  EXPECT_EQ(load_case_fixture(root.path(), suite, case_at("cases/good.json")).at("steps").size(), 1u);
  struct Case {
    std::optional<std::string> path;
    std::string error_start;
  };
  const Case cases[] = {
      {std::nullopt, "suite s case c1 has no asset path"},
      {"cases/model.json", "deterministic eval rejects model/provider field at $.steps[0].model"},
      {"cases/text.txt", "parsing JSON "},
      {"../../outside.json", "eval asset path may not contain parent/root components"},
      {"cases/missing.json", "canonicalizing eval asset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("(none)"));
    EXPECT_THAT(error_of([&] { load_case_fixture(root.path(), suite, case_at(c.path)); }), StartsWith(c.error_start));
  }
}

TEST(CaseAdapterFrame, AdaptersNotInThisBuildFailAfterTheirSharedSteps) {
  TempDir root;
  root.write("evals/suites/s/cases/model.json", R"({"provider": "p"})");
  root.write("evals/suites/s/cases/plain.json", R"({})");
  struct Case {
    EvalAdapterKind kind;
    std::optional<std::string> path;
    std::string error;
  };
  const Case cases[] = {
      {EvalAdapterKind::CodingFixturePatch, "cases/model.json",
       "deterministic eval rejects model/provider field at $.provider"},
      {EvalAdapterKind::KnowledgeRetrievalEvidence, std::nullopt, "suite s case c1 has no asset path"},
      {EvalAdapterKind::DreamingGolden, "cases/plain.json", "the dreaming_golden adapter is not available in this build"},
      {EvalAdapterKind::MemoryRetrievalScale, std::nullopt,
       "the memory_retrieval_scale adapter is not available in this build"},
      {EvalAdapterKind::ContextCompactionContract, std::nullopt, "unknown context compaction eval case c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ov::eval_spec::to_string(c.kind));
    const PlannedSuite suite{.id = "s", .adapter = c.kind};
    EXPECT_EQ(error_of([&] { run_case_adapter(root.path(), root.path(), suite, case_at(c.path)); }), c.error);
  }
}

}  // namespace
}  // namespace ov::eval::adapters
