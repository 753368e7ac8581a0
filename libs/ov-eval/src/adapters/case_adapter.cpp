#include "ov/eval/adapters/case_adapter.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/core/runtime/init_runtime.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/eval/adapters/context_compaction_adapter.hpp"
#include "ov/eval/adapters/forbidden_provider_key.hpp"
#include "ov/eval/feature_wiring.hpp"
#include "ov/eval_spec/asset_path.hpp"

namespace ov::eval::adapters {
namespace {

using ov::eval_runtime::EvalStatus;
using ov::eval_spec::EvalAdapterKind;

// An adapter whose evaluation is not part of this build: the case cannot be judged, which
// the case child records as "infra_error" rather than as a verdict.
[[noreturn]] void adapter_not_available(EvalAdapterKind kind) {
  throw Error(fmt::format("the {} adapter is not available in this build", ov::eval_spec::to_string(kind)));
}

}  // namespace

CaseResult build_case_result(std::string_view suite_id, const PlannedCase& planned_case, bool passed,
                             std::vector<EvalCheck> checks, std::optional<std::string> error) {
  CaseResult result;
  result.suite_id = std::string(suite_id);
  result.case_id = planned_case.id;
  result.case_digest = planned_case.digest;
  result.status = passed ? EvalStatus::Passed : EvalStatus::Failed;
  result.duration_ms = 0;
  result.attempt = 1;
  result.checks = std::move(checks);
  result.error = std::move(error);
  return result;
}

std::filesystem::path case_fixture_path(const std::filesystem::path& root, const PlannedSuite& suite,
                                        const PlannedCase& planned_case) {
  if (!planned_case.path) {
    throw Error(fmt::format("suite {} case {} has no asset path", suite.id, planned_case.id));
  }
  return ov::eval_spec::resolve_eval_asset_path(root / "evals" / "suites" / suite.id, *planned_case.path);
}

nlohmann::json load_case_fixture(const std::filesystem::path& root, const PlannedSuite& suite,
                                 const PlannedCase& planned_case) {
  const std::filesystem::path path = case_fixture_path(root, suite, planned_case);
  nlohmann::json value = ov::json::read_file_as<ov::json::Value>(path);
  if (auto refusal = find_forbidden_provider_key(value, "$")) throw Error(*refusal);
  return value;
}

std::vector<EvalCheck> checks_from_outcomes(const std::vector<CheckOutcome>& outcomes) {
  std::vector<EvalCheck> checks;
  checks.reserve(outcomes.size());
  for (const CheckOutcome& outcome : outcomes) {
    checks.push_back(EvalCheck{.name = outcome.name,
                               .status = outcome.passed ? EvalStatus::Passed : EvalStatus::Failed,
                               .detail = outcome.detail,
                               .metric = std::nullopt,
                               .advisory = false});
  }
  return checks;
}

bool all_passed(const std::vector<CheckOutcome>& outcomes) {
  return std::all_of(outcomes.begin(), outcomes.end(), [](const CheckOutcome& o) { return o.passed; });
}

std::shared_ptr<ov::core::session::SessionDB> ensure_eval_runtime() {
  wire_all_features();
  ov::core::init_runtime("eval");
  std::shared_ptr<ov::core::session::SessionDB> db;
  try {
    db = ov::core::session::session_db();
  } catch (const std::exception&) {
    // Unset after start-up returned: reported below in the runtime's own words.
  }
  if (!db) throw Error("eval runtime did not initialize SessionDB");
  return db;
}

CaseResult run_case_adapter(const std::filesystem::path& root, const std::filesystem::path& /*isolated_dir*/,
                            const PlannedSuite& suite, const PlannedCase& planned_case) {
  // Each adapter does the shared steps its own evaluation starts with (fixture loading and
  // its provider refusal, or the core runtime) before the evaluation itself, so a case is
  // refused for the same reason whether or not its evaluation is built.
  switch (suite.adapter) {
    case EvalAdapterKind::CodingFixturePatch:
    case EvalAdapterKind::DreamingGolden:
    case EvalAdapterKind::KnowledgeRetrievalEvidence:
      load_case_fixture(root, suite, planned_case);
      adapter_not_available(suite.adapter);
    case EvalAdapterKind::CodingGoldFixturePatch:
    case EvalAdapterKind::DomainTraceFixture:
      ensure_eval_runtime();
      adapter_not_available(suite.adapter);
    case EvalAdapterKind::ContextCompactionContract:
      return run_context_compaction_case(suite, planned_case);
    case EvalAdapterKind::MemoryRetrievalScale:
      adapter_not_available(suite.adapter);
  }
  adapter_not_available(suite.adapter);
}

}  // namespace ov::eval::adapters
