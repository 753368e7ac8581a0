// ov/eval/adapters/case_adapter.hpp: the frame every deterministic suite adapter runs in,
// and the dispatch from a planned suite's adapter kind to its adapter.
//
//   CaseResult r = run_case_adapter(root, isolated_dir, suite, planned_case);
//
// An adapter receives the repository root, the case's private directory (its databases go
// there; OV_DATA_DIR points at its "runtime" subdirectory), the planned suite and case, and
// returns a result built by build_case_result, or throws. An error never carries a partial
// result: the case child records it as "infra_error".
//
// Thread safety: run_case_adapter and ensure_eval_runtime change process-wide state (the
// core runtime); one case per process. The other functions are pure or read files only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/eval_runtime/deterministic_records.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::eval::adapters {

using ov::eval_runtime::CaseResult;
using ov::eval_runtime::EvalCheck;
using ov::eval_runtime::PlannedCase;
using ov::eval_runtime::PlannedSuite;

// suiteId, caseId and caseDigest from the plan; status "passed" or "failed" by `passed`;
// durationMs 0 and attempt 1 (the case child sets both).
CaseResult build_case_result(std::string_view suite_id, const PlannedCase& planned_case, bool passed,
                             std::vector<EvalCheck> checks, std::optional<std::string> error = std::nullopt);

// The fixture file of a file-based case: the case's `path` inside
// <root>/evals/suites/<suite id>, which it may not leave (resolve_eval_asset_path's
// messages). A case without `path`: "suite <suite> case <case> has no asset path".
std::filesystem::path case_fixture_path(const std::filesystem::path& root, const PlannedSuite& suite,
                                        const PlannedCase& planned_case);

// The shared fixture loading: case_fixture_path, the whole file as one JSON value
// ("reading JSON <path>" / "parsing JSON <path>"), then find_forbidden_provider_key from
// "$", whose text becomes the error. The adapter reads its record from the returned value.
nlohmann::json load_case_fixture(const std::filesystem::path& root, const PlannedSuite& suite,
                                 const PlannedCase& planned_case);

// One pass/fail record of an adapter's underlying evaluation.
struct CheckOutcome {
  std::string name;
  std::string detail;
  bool passed = false;
};
// The records as checks, in order: status by `passed`, no metric, not advisory.
std::vector<EvalCheck> checks_from_outcomes(const std::vector<CheckOutcome>& outcomes);
// Whether every outcome passed (true for none).
bool all_passed(const std::vector<CheckOutcome>& outcomes);

// The core runtime for adapters that need the agent core's stores: wire_all_features, then
// init_runtime("eval") in the data directory OV_DATA_DIR names, then the process session
// database. Throws "eval runtime did not initialize SessionDB" when start-up left it unset.
std::shared_ptr<ov::core::session::SessionDB> ensure_eval_runtime();

// Runs the adapter the suite names. Throws the adapter's error.
CaseResult run_case_adapter(const std::filesystem::path& root, const std::filesystem::path& isolated_dir,
                            const PlannedSuite& suite, const PlannedCase& planned_case);

}  // namespace ov::eval::adapters
