#include "ov/core/compaction/group_admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov::core::compaction {
namespace {

ResultCandidate candidate(std::string id, std::uint64_t tokens, std::uint8_t rank) {
  ResultCandidate c;
  c.stable_id = std::move(id);
  c.source_bytes = 8192;
  c.content_bytes = tokens;
  c.lower = c.estimate = c.upper = tokens;
  c.semantic_rank = rank;
  return c;
}

// An error result (kind 0) and a snapshot result (kind 3), each with C0 and a richer rendering.
std::vector<ResultGroup> two_groups() {
  return {
      ResultGroup{"result-error", "call-error", {candidate("error-c0", 50, 0), candidate("error-rich", 150, 1)}, 0, 0},
      ResultGroup{"result-snapshot",
                  "call-snapshot",
                  {candidate("snapshot-c0", 50, 0), candidate("snapshot-rich", 120, 1)},
                  1,
                  3},
  };
}

// Counts a request whose non-result part is `rest` and whose results are the selected uppers.
RequestCounter counter_with_rest(const std::vector<ResultGroup>& groups, std::uint64_t rest) {
  return [&groups, rest](const std::vector<std::size_t>& selection) -> std::variant<RequestUpperBound, std::string> {
    RequestUpperBound b{rest, 0};
    for (std::size_t k = 0; k < selection.size(); ++k) {
      b.results_upper += groups[k].candidates[selection[k]].upper;
    }
    return b;
  };
}

TEST(GroupAdmissionTest, BudgetFollowsTheWindow) {
  struct Case {
    std::uint64_t window, fixed, safety, budget, cap;
  };
  const Case cases[] = {
      {100000, 20000, 1000, 25000, 8000},
      {10000, 0, 512, 2500, 1000},
      {1000, 0, 100, 250, 100},
      {1000000, 0, 2000, 250000, 8000},
      {10000, 9800, 512, 0, 1000},  // the reservation eats the window: budget stops at 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    const auto b = std::get<AdmissionBudget>(admission_budget(c.window, c.fixed));
    EXPECT_EQ(b.safety, c.safety);
    EXPECT_EQ(b.budget, c.budget);
    EXPECT_EQ(b.per_result_cap, c.cap);
  }
  const auto zero = std::get<GroupAdmissionError>(admission_budget(0, 0));
  EXPECT_EQ(zero.kind, 0);
  EXPECT_EQ(zero.message, "invalid zero context window");
}

TEST(GroupAdmissionTest, ValidationNamesTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(std::vector<ResultGroup>&)> mutate;
    std::uint8_t kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no groups", [](auto& g) { g.clear(); }, 1, "tool result group is empty"},
      {"empty key", [](auto& g) { g[1].result_key.clear(); }, 2, "result 1 has an empty result key"},
      {"empty call id", [](auto& g) { g[0].call_id.clear(); }, 3, "result 0 has an empty call id"},
      {"duplicate key", [](auto& g) { g[1].result_key = "result-error"; }, 4, "duplicate result key: result-error"},
      {"call order", [](auto& g) { g[1].original_call_order = 7; }, 5, "result 1 has model call ordinal 7, expected 1"},
      {"no candidates", [](auto& g) { g[0].candidates.clear(); }, 6, "result 0 has no C0 candidate"},
      {"first rank not zero", [](auto& g) { g[0].candidates[0].semantic_rank = 1; }, 6, "result 0 has no C0 candidate"},
      {"blank stable id", [](auto& g) { g[1].candidates[1].stable_id = "  "; }, 7,
       "result 1 candidate 1 has an empty stable id"},
      {"estimate above upper", [](auto& g) { g[0].candidates[1].upper = 5, g[0].candidates[1].estimate = 10; }, 8,
       "result 0 candidate 1 has invalid token bounds"},
      {"rank repeats", [](auto& g) { g[0].candidates[1].semantic_rank = 0; }, 9,
       "result 0 candidate 1 is not a monotone upgrade"},
      {"estimate falls", [](auto& g) { g[1].candidates[1] = candidate("snapshot-rich", 40, 1); }, 9,
       "result 1 candidate 1 is not a monotone upgrade"},
      {"duplicate candidate id", [](auto& g) { g[0].candidates[1].stable_id = "error-c0"; }, 10,
       "result 0 has duplicate candidate id error-c0"},
      {"source bytes differ", [](auto& g) { g[0].candidates[1].source_bytes = 9; }, 11,
       "result 0 candidate 1 has source bytes 9, expected 8192"},
      {"exact but shorter", [](auto& g) { g[0].candidates[1].exact = true; }, 12,
       "result 0 candidate 1 violates the exact-result contract"},
      {"exact but not last", [](auto& g) {
         g[0].candidates[0].exact = true;
         g[0].candidates[0].content_bytes = 8192;
       },
       12, "result 0 candidate 0 violates the exact-result contract"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto groups = two_groups();
    c.mutate(groups);
    const auto err = validate_result_groups(groups, 1000);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind, c.kind);
    EXPECT_EQ(err->message, c.message);
  }
  EXPECT_FALSE(validate_result_groups(two_groups(), 1000).has_value());
  EXPECT_EQ(validate_result_groups(two_groups(), 0)->kind, 0);
}

TEST(GroupAdmissionTest, PlanUpgradesHeavierKindsPerTokenFirst) {
  const auto groups = two_groups();
  const auto plan = plan_admission_upgrades(groups, 1000);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].group_index, 0u);  // 3000 per 100 tokens beats 1000 per 70
  EXPECT_EQ(plan[0].delta, 100u);
  EXPECT_EQ(plan[0].weight, 3000u);
  EXPECT_EQ(plan[1].group_index, 1u);
  EXPECT_EQ(plan[1].delta, 70u);
  EXPECT_EQ(plan[1].cumulative_delta, 70u);
  EXPECT_EQ(fit_upgrade_prefix(plan, 1000), 2u);
  EXPECT_EQ(fit_upgrade_prefix(plan, 169), 1u);
  EXPECT_EQ(fit_upgrade_prefix(plan, 99), 0u);
  EXPECT_EQ(sum_upgrade_deltas(plan, 9), 170u);
  EXPECT_EQ(apply_upgrade_prefix(2, plan, 1), (std::vector<std::size_t>{1, 0}));

  // A cap below a group's cumulative delta drops that upgrade from the plan.
  const auto capped = plan_admission_upgrades(groups, 80);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].group_index, 1u);
}

TEST(GroupAdmissionTest, CumulativeCostDecidesLaterSteps) {
  // Group a (kind 3) has two steps of 10 tokens; group b (kind 0) one step of `b_step`.
  // After a's first step its cost is cumulative (20), so its ratio halves.
  struct Case {
    const char* name;
    std::uint64_t b_step;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {"b overtakes a once a's cost accumulates", 40, {0, 1, 0}},  // 100 > 75, then 75 > 50
      {"equal ratios keep the earlier group", 60, {0, 0, 1}},      // 100 > 50, then 50 == 50
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResultGroup> groups = {
        ResultGroup{"a", "ca", {candidate("a0", 10, 0), candidate("a1", 20, 1), candidate("a2", 30, 2)}, 0, 3},
        ResultGroup{"b", "cb", {candidate("b0", 10, 0), candidate("b1", 10 + c.b_step, 1)}, 1, 0},
    };
    const auto plan = plan_admission_upgrades(groups, 1000);
    std::vector<std::size_t> order;
    for (const auto& step : plan) {
      order.push_back(step.group_index);
    }
    EXPECT_EQ(order, c.order);
  }
}

TEST(GroupAdmissionTest, FitLoopBacksOffUntilTheCompleteRequestFits) {
  const auto groups = two_groups();
  const auto plan = plan_admission_upgrades(groups, 1000);
  const std::size_t prefix = fit_upgrade_prefix(plan, 1000);

  const auto fits = fit_complete_request(groups, plan, prefix, 1000, 50, counter_with_rest(groups, 750));
  const auto& result = std::get<AdmissionResult>(fits);
  ASSERT_EQ(result.selections.size(), 2u);
  EXPECT_EQ(result.selections[0].candidate_stable_id, "error-rich");
  EXPECT_EQ(result.selections[1].candidate_stable_id, "snapshot-c0");
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(result.selections[k].original_call_order, k);
  }
  EXPECT_EQ(result.bound.fixed_upper + result.bound.results_upper, 950u);
  EXPECT_EQ(result.applied_upgrades, 1u);

  const auto overflow = fit_complete_request(groups, plan, prefix, 1000, 50, counter_with_rest(groups, 950));
  const auto& err = std::get<GroupAdmissionError>(overflow);
  EXPECT_EQ(err.kind, kCurrentToolGroupOverflowKind);
  EXPECT_EQ(err.message, "current tool group C0 request does not fit: total_upper=1050, safety=50, window=1000");

  const RequestCounter failing = [](const std::vector<std::size_t>&) -> std::variant<RequestUpperBound, std::string> {
    return std::string("serialize failed");
  };
  const auto failed = std::get<GroupAdmissionError>(fit_complete_request(groups, plan, prefix, 1000, 50, failing));
  EXPECT_EQ(failed.kind, 13);
  EXPECT_EQ(failed.message, "final request capacity evaluation failed at prefix 2: serialize failed");
}

}  // namespace
}  // namespace ov::core::compaction
