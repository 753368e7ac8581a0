// The bridge from the core's compaction conformance cases to case results.
#include "ov/eval/adapters/context_compaction_adapter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ov/base/error.hpp"
#include "ov/core/compaction/compaction_conformance.hpp"

namespace ov::eval::adapters {
namespace {

using ov::eval_runtime::EvalStatus;
using ov::eval_spec::EvalAdapterKind;

PlannedCase planned(std::string id) {
  return PlannedCase{.id = std::move(id), .path = std::nullopt, .digest = "d", .timeout_seconds = 30};
}

TEST(ContextCompactionAdapter, EveryConformanceCaseBecomesAResultWithTheRunnersChecks) {
  const PlannedSuite suite{.id = "context-compaction-contract", .adapter = EvalAdapterKind::ContextCompactionContract};
  for (const std::string_view id : ov::core::compaction::conformance_case_ids()) {
    SCOPED_TRACE(id);
    const auto report = ov::core::compaction::compaction_projection_conformance(id);
    const CaseResult result = run_context_compaction_case(suite, planned(std::string(id)));
    EXPECT_EQ(result.suite_id, suite.id);
    EXPECT_EQ(result.case_id, id);
    EXPECT_EQ(result.status, report.passed ? EvalStatus::Passed : EvalStatus::Failed);
    ASSERT_EQ(result.checks.size(), report.checks.size());
    for (std::size_t i = 0; i < report.checks.size(); ++i) {
      EXPECT_EQ(result.checks[i].name, report.checks[i].id);
      EXPECT_EQ(result.checks[i].detail, report.checks[i].detail);
      EXPECT_EQ(result.checks[i].metric, report.checks[i].value);
      EXPECT_EQ(result.checks[i].status, report.checks[i].passed ? EvalStatus::Passed : EvalStatus::Failed);
      EXPECT_FALSE(result.checks[i].advisory);
    }
  }
}

TEST(ContextCompactionAdapter, IdsWrittenDifferentlyAreUnknown) {
  const PlannedSuite suite{.id = "s", .adapter = EvalAdapterKind::ContextCompactionContract};
  for (const char* id : {"TIER0-request-projection", "tier0_request_projection", ""}) {
    SCOPED_TRACE(id);
    try {
      run_context_compaction_case(suite, planned(id));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(ov::error_text(e), std::string("unknown context compaction eval case ") + id);
    }
  }
}

}  // namespace
}  // namespace ov::eval::adapters
