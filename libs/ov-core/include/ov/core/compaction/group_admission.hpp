// ov/core/compaction/group_admission.hpp: how much of each tool result of the current round
// goes into the next request. Every result is a ResultGroup of renderings (candidates), from
// the minimal legal envelope "C0" up to the exact result; admission upgrades the groups whose
// kind weighs most per token first, keeps the prefix of upgrades that fits the budget, and the
// caller's fit loop backs off upgrades until the complete request fits.
//
//   auto budget = admission_budget(window, fixed_reservation);           // or error kind 0
//   if (auto err = validate_result_groups(groups, window)) { ... }        // kinds 1 to 12
//   auto plan = plan_admission_upgrades(groups, budget->per_result_cap);
//   auto selection = fit_complete_request(groups, plan, fit_upgrade_prefix(plan, budget->budget),
//                                         window, budget->safety, count);  // or kind 13 / 14
//
// Errors are values, never exceptions. Thread safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ov::core::compaction {

// One rendering of a tool result.
struct ResultCandidate {
  std::string stable_id;           // non-empty after trimming; unique within its group
  std::uint64_t source_bytes = 0;  // length of the full result; equal for the whole group
  std::uint64_t content_bytes = 0; // length of this rendering
  std::uint64_t lower = 0;         // token bounds, lower <= estimate <= upper
  std::uint64_t estimate = 0;
  std::uint64_t upper = 0;
  bool exact = false;              // the full result: content == source bytes, last candidate
  std::uint8_t semantic_rank = 0;  // 0 for C0, strictly increasing along the list
};

// One tool result with its renderings, in the model's call order.
struct ResultGroup {
  std::string result_key;                 // non-empty, unique among the groups
  std::string call_id;                    // non-empty
  std::vector<ResultCandidate> candidates; // at least one; the first is C0
  std::uint64_t original_call_order = 0;  // must equal the group's position
  std::uint8_t kind = 0;                  // 0..4: weight 3000, 2000, 1500, 1000, 1000
};

// The weight of a result kind (kinds above 4 weigh as 4).
std::uint64_t result_kind_weight(std::uint8_t kind);

struct AdmissionBudget {
  std::uint64_t safety = 0;          // min(max(W/100, 512), W/10, 2000)
  std::uint64_t budget = 0;          // min(W/4, W - safety - F), not below 0
  std::uint64_t per_result_cap = 0;  // min(W/10, 8000)
};

// One planned step: group `group_index` moves from candidate `from` to `to`.
struct AdmissionUpgrade {
  std::size_t group_index = 0;
  std::size_t from = 0;
  std::size_t to = 0;
  std::uint64_t minimum_delta = 0;
  std::uint64_t delta = 0;
  std::uint64_t maximum_delta = 0;
  std::uint64_t cumulative_delta = 0;  // the group's total delta after this step
  std::uint64_t weight = 0;
};

// The rendering chosen for one group, in group order.
struct ResultAdmissionSelection {
  std::string result_key;
  std::string call_id;
  std::uint64_t original_call_order = 0;
  std::size_t candidate_index = 0;
  std::string candidate_stable_id;
  std::uint8_t semantic_rank = 0;
  friend bool operator==(const ResultAdmissionSelection&, const ResultAdmissionSelection&) = default;
};

// A failure of admission. `kind` is the stable number callers branch on; kind 14 is the
// terminal CurrentToolGroupOverflow (no retry, no profile or model rotation).
struct GroupAdmissionError {
  std::uint8_t kind = 0;
  std::string message;
};

inline constexpr std::uint8_t kCurrentToolGroupOverflowKind = 14;

std::variant<AdmissionBudget, GroupAdmissionError> admission_budget(std::uint64_t window,
                                                                    std::uint64_t fixed_reservation);

// The first rule the groups break (kinds 0 to 12), or nullopt when they are valid.
std::optional<GroupAdmissionError> validate_result_groups(const std::vector<ResultGroup>& groups,
                                                          std::uint64_t window);

// Greedy plan: repeatedly upgrades the group with the largest weight per cumulative token
// delta, skipping upgrades whose cumulative delta would exceed `per_result_cap`. Expects
// validated groups.
std::vector<AdmissionUpgrade> plan_admission_upgrades(const std::vector<ResultGroup>& groups,
                                                      std::uint64_t per_result_cap);

// Number of leading upgrades whose summed deltas stay within `budget`.
std::size_t fit_upgrade_prefix(const std::vector<AdmissionUpgrade>& plan, std::uint64_t budget);

// Candidate index per group after the first `count` upgrades (others at 0).
std::vector<std::size_t> apply_upgrade_prefix(std::size_t group_count, const std::vector<AdmissionUpgrade>& plan,
                                              std::size_t count);

// Saturating sum of the first min(count, plan size) deltas.
std::uint64_t sum_upgrade_deltas(const std::vector<AdmissionUpgrade>& plan, std::size_t count);

// Upper-bound tokens of a request built with a selection, split into the part that does not
// depend on the results and the results' part.
struct RequestUpperBound {
  std::uint64_t fixed_upper = 0;
  std::uint64_t results_upper = 0;
};
// Counts the request for a candidate index per group; returns the bound or the cause of a
// failure to build or count it.
using RequestCounter =
    std::function<std::variant<RequestUpperBound, std::string>(const std::vector<std::size_t>& selection)>;

// Outcome of the fit loop: the selection and the bound of the request that fits.
struct AdmissionResult {
  std::vector<ResultAdmissionSelection> selections;
  std::size_t applied_upgrades = 0;
  RequestUpperBound bound;
};

// The fit loop: starting from the first `applied` upgrades, counts the complete request and
// undoes the newest upgrade until total upper + safety <= window. Kind 13 when counting
// fails, kind 14 when even all-C0 does not fit.
std::variant<AdmissionResult, GroupAdmissionError> fit_complete_request(const std::vector<ResultGroup>& groups,
                                                                        const std::vector<AdmissionUpgrade>& plan,
                                                                        std::size_t applied, std::uint64_t window,
                                                                        std::uint64_t safety,
                                                                        const RequestCounter& count);

}  // namespace ov::core::compaction
