#include "ov/eval/adapters/context_compaction_adapter.hpp"

#include "ov/core/compaction/compaction_conformance.hpp"

namespace ov::eval::adapters {

CaseResult run_context_compaction_case(const PlannedSuite& suite, const PlannedCase& planned_case) {
  const ov::core::compaction::ConformanceCaseResult report =
      ov::core::compaction::compaction_projection_conformance(planned_case.id);
  std::vector<EvalCheck> checks;
  checks.reserve(report.checks.size());
  for (const ov::core::compaction::ConformanceCheck& check : report.checks) {
    checks.push_back(EvalCheck{.name = check.id,
                               .status = check.passed ? ov::eval_runtime::EvalStatus::Passed
                                                      : ov::eval_runtime::EvalStatus::Failed,
                               .detail = check.detail,
                               .metric = check.value,
                               .advisory = false});
  }
  // The report's own verdict decides the status; it is not recomputed from the checks.
  return build_case_result(suite.id, planned_case, report.passed, std::move(checks));
}

}  // namespace ov::eval::adapters
