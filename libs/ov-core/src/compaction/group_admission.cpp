// Tool-result group admission: validation, the greedy upgrade plan and the fit loop.

#include "ov/core/compaction/group_admission.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "ov/base/text.hpp"
#include "compaction/token_math.hpp"

namespace ov::core::compaction {
namespace {

GroupAdmissionError error(std::uint8_t kind, std::string message) {
  return GroupAdmissionError{kind, std::move(message)};
}

}  // namespace

std::uint64_t result_kind_weight(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return 3000;
    case 1:
      return 2000;
    case 2:
      return 1500;
    default:
      return 1000;
  }
}

std::variant<AdmissionBudget, GroupAdmissionError> admission_budget(std::uint64_t window,
                                                                    std::uint64_t fixed_reservation) {
  if (window == 0) {
    return error(0, "invalid zero context window");
  }
  AdmissionBudget b;
  b.safety = std::min({std::max<std::uint64_t>(window / 100, 512), window / 10, std::uint64_t{2000}});
  b.budget = std::min(window / 4, sat_sub(sat_sub(window, b.safety), fixed_reservation));
  b.per_result_cap = std::min<std::uint64_t>(window / 10, 8000);
  return b;
}

std::optional<GroupAdmissionError> validate_result_groups(const std::vector<ResultGroup>& groups,
                                                          std::uint64_t window) {
  if (window == 0) {
    return error(0, "invalid zero context window");
  }
  if (groups.empty()) {
    return error(1, "tool result group is empty");
  }
  std::set<std::string_view> keys;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const ResultGroup& g = groups[k];
    if (g.result_key.empty()) {
      return error(2, fmt::format("result {} has an empty result key", k));
    }
    if (g.call_id.empty()) {
      return error(3, fmt::format("result {} has an empty call id", k));
    }
    if (!keys.insert(g.result_key).second) {
      return error(4, "duplicate result key: " + g.result_key);
    }
    if (g.original_call_order != k) {
      return error(5, fmt::format("result {} has model call ordinal {}, expected {}", k, g.original_call_order, k));
    }
    if (g.candidates.empty() || g.candidates.front().semantic_rank != 0) {
      return error(6, fmt::format("result {} has no C0 candidate", k));
    }
    std::set<std::string_view> ids;
    for (std::size_t i = 0; i < g.candidates.size(); ++i) {
      const ResultCandidate& c = g.candidates[i];
      if (is_ascii_blank(c.stable_id)) {
        return error(7, fmt::format("result {} candidate {} has an empty stable id", k, i));
      }
      if (c.estimate < c.lower || c.estimate > c.upper) {
        return error(8, fmt::format("result {} candidate {} has invalid token bounds", k, i));
      }
      if (!ids.insert(c.stable_id).second) {
        return error(10, fmt::format("result {} has duplicate candidate id {}", k, c.stable_id));
      }
      const std::uint64_t expected = g.candidates.front().source_bytes;
      if (c.source_bytes != expected) {
        return error(11, fmt::format("result {} candidate {} has source bytes {}, expected {}", k, i, c.source_bytes,
                                     expected));
      }
      if (c.exact && (c.content_bytes != c.source_bytes || i + 1 != g.candidates.size())) {
        return error(12, fmt::format("result {} candidate {} violates the exact-result contract", k, i));
      }
      if (i > 0) {
        const ResultCandidate& prev = g.candidates[i - 1];
        if (c.semantic_rank <= prev.semantic_rank || c.estimate < prev.estimate) {
          return error(9, fmt::format("result {} candidate {} is not a monotone upgrade", k, i));
        }
      }
    }
  }
  return std::nullopt;
}

std::vector<AdmissionUpgrade> plan_admission_upgrades(const std::vector<ResultGroup>& groups,
                                                      std::uint64_t per_result_cap) {
  std::vector<std::size_t> current(groups.size(), 0);
  std::vector<std::uint64_t> cumulative(groups.size(), 0);
  std::vector<AdmissionUpgrade> plan;
  for (;;) {
    std::optional<std::size_t> best;
    std::uint64_t best_cost = 0;
    std::uint64_t best_weight = 0;
    for (std::size_t k = 0; k < groups.size(); ++k) {
      const auto& candidates = groups[k].candidates;
      if (current[k] + 1 >= candidates.size()) {
        continue;
      }
      const ResultCandidate& from = candidates[current[k]];
      const ResultCandidate& to = candidates[current[k] + 1];
      const std::uint64_t cost = sat_add(cumulative[k], sat_sub(to.estimate, from.estimate));
      if (cost > per_result_cap) {
        continue;
      }
      const std::uint64_t weight = result_kind_weight(groups[k].kind);
      // weight / cost > best_weight / best_cost, exactly; a zero cost is an infinite ratio,
      // which only a strictly larger ratio could beat, so the earlier zero-cost group stays.
      const bool better = !best || static_cast<unsigned __int128>(weight) * best_cost >
                                       static_cast<unsigned __int128>(best_weight) * cost;
      if (better) {
        best = k;
        best_cost = cost;
        best_weight = weight;
      }
    }
    if (!best) {
      return plan;
    }
    const std::size_t k = *best;
    const ResultCandidate& from = groups[k].candidates[current[k]];
    const ResultCandidate& to = groups[k].candidates[current[k] + 1];
    AdmissionUpgrade step;
    step.group_index = k;
    step.from = current[k];
    step.to = current[k] + 1;
    step.minimum_delta = sat_sub(to.lower, from.upper);
    step.delta = sat_sub(to.estimate, from.estimate);
    step.maximum_delta = sat_sub(to.upper, from.lower);
    step.cumulative_delta = best_cost;
    step.weight = best_weight;
    plan.push_back(step);
    current[k] = step.to;
    cumulative[k] = best_cost;
  }
}

std::size_t fit_upgrade_prefix(const std::vector<AdmissionUpgrade>& plan, std::uint64_t budget) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    sum = sat_add(sum, plan[i].delta);
    if (sum > budget) {
      return i;
    }
  }
  return plan.size();
}

std::vector<std::size_t> apply_upgrade_prefix(std::size_t group_count, const std::vector<AdmissionUpgrade>& plan,
                                              std::size_t count) {
  std::vector<std::size_t> selection(group_count, 0);
  for (std::size_t i = 0; i < std::min(count, plan.size()); ++i) {
    if (plan[i].group_index < group_count) {
      selection[plan[i].group_index] = plan[i].to;
    }
  }
  return selection;
}

std::uint64_t sum_upgrade_deltas(const std::vector<AdmissionUpgrade>& plan, std::size_t count) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < std::min(count, plan.size()); ++i) {
    sum = sat_add(sum, plan[i].delta);
  }
  return sum;
}

std::variant<AdmissionResult, GroupAdmissionError> fit_complete_request(const std::vector<ResultGroup>& groups,
                                                                        const std::vector<AdmissionUpgrade>& plan,
                                                                        std::size_t applied, std::uint64_t window,
                                                                        std::uint64_t safety,
                                                                        const RequestCounter& count) {
  applied = std::min(applied, plan.size());
  for (;;) {
    const std::vector<std::size_t> selection = apply_upgrade_prefix(groups.size(), plan, applied);
    auto counted = count(selection);
    if (const auto* cause = std::get_if<std::string>(&counted)) {
      return error(13, fmt::format("final request capacity evaluation failed at prefix {}: {}", applied, *cause));
    }
    const RequestUpperBound bound = std::get<RequestUpperBound>(counted);
    const std::uint64_t total = sat_add(bound.fixed_upper, bound.results_upper);
    if (sat_add(total, safety) <= window) {
      AdmissionResult result;
      result.applied_upgrades = applied;
      result.bound = bound;
      for (std::size_t k = 0; k < groups.size(); ++k) {
        const ResultGroup& g = groups[k];
        if (g.candidates.empty()) {
          return error(6, fmt::format("result {} has no C0 candidate", k));
        }
        const std::size_t index = std::min(selection[k], g.candidates.size() - 1);
        const ResultCandidate& c = g.candidates[index];
        result.selections.push_back(
            {g.result_key, g.call_id, g.original_call_order, index, c.stable_id, c.semantic_rank});
      }
      return result;
    }
    if (applied == 0) {
      return error(kCurrentToolGroupOverflowKind,
                   fmt::format("current tool group C0 request does not fit: total_upper={}, safety={}, window={}",
                               total, safety, window));
    }
    --applied;
  }
}

}  // namespace ov::core::compaction
