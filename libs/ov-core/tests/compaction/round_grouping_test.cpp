#include "ov/core/compaction/round_grouping.hpp"
#include "compaction/conversation_builders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ov::core::compaction {
namespace {

using test::user;
using test::assistant;
using test::call;
using test::result;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

json marked(json msg, const std::string& marker) {
  msg["_ov_round"] = marker;
  return msg;
}

// user, then `n` rounds of "assistant answer" each opened by its own user message.
json alternating(std::size_t n) {
  json messages = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    messages.push_back(user(fmt::format("q{}", i)));
    messages.push_back(assistant(fmt::format("a{}", i)));
  }
  return messages;
}

TEST(RoundGroupingTest, CallsReachTheirResultsAndFollowingResultsJoin) {
  const json messages = json::array({user("go"), call("c1"), assistant("thinking aloud"), result("c1"), result("c1"),
                                     user("next")});
  const std::vector<ContextRound> rounds = group_context_rounds(messages);
  ASSERT_EQ(rounds.size(), 3U);
  EXPECT_EQ(rounds[0], (ContextRound{std::nullopt, 0, 0, 1, false, false, RoundKind::User}));
  // The call reaches the last message answering it (index 4, since a later answer wins).
  EXPECT_EQ(rounds[1].start, 1U);
  EXPECT_EQ(rounds[1].end, 5U);
  EXPECT_EQ(rounds[1].kind, RoundKind::Execution);
  EXPECT_TRUE(rounds[1].has_tool_calls);
  EXPECT_TRUE(rounds[1].has_tool_results);
  EXPECT_EQ(rounds[2].owner_user_index, 5U);

  // The round of call A reaches A's result and so holds call B too; B's result, right after
  // that round, joins it instead of opening a round of its own.
  const json joined = json::array({user("go"), call("A"), call("B"), result("A"), result("B"), user("next")});
  const auto joined_rounds = group_context_rounds(joined);
  ASSERT_EQ(joined_rounds.size(), 3U);
  EXPECT_EQ(joined_rounds[1].start, 1U);
  EXPECT_EQ(joined_rounds[1].end, 5U);
  EXPECT_EQ(joined_rounds[1].kind, RoundKind::Execution);
}

TEST(RoundGroupingTest, MarkedRunsFormRoundsAndRecoveredOnesAreNotEligible) {
  const json messages = json::array({marked(user("old"), "recovered-1"), marked(result("x"), "recovered-1"),
                                     user("q"), marked(call("c"), "r1"), marked(result("c"), "r1"),
                                     marked(assistant("done"), "r2")});
  const RoundGrouping g = build_round_grouping(messages, 0);
  ASSERT_EQ(g.rounds.size(), 4U);
  EXPECT_EQ(g.rounds[0].kind, RoundKind::Recovered);
  EXPECT_EQ(g.rounds[0].marker, "recovered-1");
  EXPECT_EQ(g.rounds[2].kind, RoundKind::Execution);
  EXPECT_EQ(g.rounds[2].owner_user_index, 2U);
  EXPECT_EQ(g.rounds[3].kind, RoundKind::Assistant);
  EXPECT_THAT(g.eligible, ElementsAre(1, 2, 3));
  EXPECT_EQ(g.preserve, 1U) << "a preserve count of 0 behaves as 1";
}

TEST(RoundGroupingTest, BoundaryPerModeWithTooFewRounds) {
  // user, assistant, user, assistant: four eligible rounds, preserve 4.
  const json messages = alternating(2);
  const RoundGrouping g = build_round_grouping(messages, 4);
  struct Case {
    BoundaryMode mode;
    std::size_t boundary;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {BoundaryMode::Prune, 0, {"not_enough_rounds_for_prunable_prefix"}},
      // The latest eligible round starts at 3 but the latest user request (2) stays protected.
      {BoundaryMode::Summary,
       2,
       {"not_enough_rounds_for_prunable_prefix", "summary_boundary_relaxed_to_latest_round",
        "summary_boundary_preserved_latest_user_request"}},
      {BoundaryMode::Emergency,
       2,
       {"not_enough_rounds_for_prunable_prefix", "emergency_boundary_kept_latest_round",
        "emergency_boundary_preserved_latest_user_request"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const BoundaryChoice choice = compaction_boundary(g, messages, c.mode);
    EXPECT_EQ(choice.boundary, c.boundary);
    EXPECT_EQ(choice.reasons, c.reasons);
  }
  EXPECT_EQ(compaction_boundary(g, json::array(), BoundaryMode::Summary).boundary, 0U);
  EXPECT_THAT(compaction_boundary(g, json::array(), BoundaryMode::Summary).reasons, IsEmpty());
}

TEST(RoundGroupingTest, ProtectedTailGrowsBackToTheUserMessageUnlessTheTurnHadEarlierWork) {
  // Six rounds: q0 a0 q1 a1 q2 a2. preserve 1: protected round is a2 (index 5), owner 4.
  const json simple = alternating(3);
  const BoundaryChoice grow = compaction_boundary(build_round_grouping(simple, 1), simple, BoundaryMode::Prune);
  EXPECT_EQ(grow.boundary, 4U);
  EXPECT_THAT(grow.reasons, IsEmpty());

  // The turn of "q2" already holds an execution round before the protected one.
  const json busy = json::array({user("q0"), assistant("a0"), user("q2"), call("c"), result("c"), assistant("a2")});
  const BoundaryChoice limited = compaction_boundary(build_round_grouping(busy, 1), busy, BoundaryMode::Prune);
  EXPECT_EQ(limited.boundary, 5U);
  EXPECT_THAT(limited.reasons, ElementsAre("user_turn_expansion_limited_by_prior_execution_rounds"));
  // Summary mode keeps the latest user request in the tail.
  const BoundaryChoice summary = compaction_boundary(build_round_grouping(busy, 1), busy, BoundaryMode::Summary);
  EXPECT_EQ(summary.boundary, 2U);
  EXPECT_THAT(summary.reasons, ElementsAre("user_turn_expansion_limited_by_prior_execution_rounds",
                                           "summary_boundary_preserved_latest_user_request"));
}

TEST(RoundGroupingTest, RecoveredRoundIsNeverTheProtectedRound) {
  // Eligible rounds: q0, a0, q1; the trailing recovered round is skipped when counting.
  const json messages = json::array({user("q0"), assistant("a0"), user("q1"),
                                     marked(assistant("restored"), "recovered-9")});
  const RoundGrouping g = build_round_grouping(messages, 1);
  const BoundaryChoice choice = compaction_boundary(g, messages, BoundaryMode::Prune);
  EXPECT_EQ(choice.boundary, 2U) << "protected round is q1, not the recovered one";
}

TEST(RoundGroupingTest, BoundaryNeverSplitsAMarkedRun) {
  const json messages = json::array({user("a"), marked(assistant("x"), "r3"), marked(assistant("y"), "r3"),
                                     marked(assistant("z"), "r3"), user("b")});
  struct Case {
    std::size_t index;
    std::size_t snapped;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 4}, {5, 5}, {99, 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(snap_to_round_start(messages, c.index), c.snapped);
  }
  const json from_start = json::array({marked(user("a"), "r1"), marked(assistant("b"), "r1")});
  EXPECT_EQ(snap_to_round_start(from_start, 1), 0U);
}

}  // namespace
}  // namespace ov::core::compaction
