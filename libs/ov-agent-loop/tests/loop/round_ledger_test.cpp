#include "ov/agent_loop/round_ledger.hpp"

#include <gtest/gtest.h>

namespace ov::agent_loop {
namespace {

// Runs a turn whose model asks for tools on every round until the ledger stops it.
std::uint32_t run_tool_rounds(RoundLedger& ledger, std::uint32_t max_rounds) {
  std::uint32_t rounds = 0;
  while (rounds < max_rounds && ledger.open_round()) {
    ++rounds;
    RoundView view = ledger.view();
    if (view.final_round == kFinalRound) return rounds;
    EXPECT_EQ(complete_response(ledger, view, true), ResponseOutcome::RunTools);
    expect_state(ledger, view, LoopState::ToolsRequested);
    ledger.state = LoopState::ToolsRunning;
    expect_state(ledger, view, LoopState::ToolsRunning);
    ledger.state = LoopState::ToolsSettled;
    ledger.advance_after_tools(view);
  }
  return rounds;
}

TEST(RoundLedger, LimitedTurnMarksItsLastRoundFinalAndRefusesToolsThere) {
  RoundLedger ledger = RoundLedger::with_limit(3);
  EXPECT_EQ(run_tool_rounds(ledger, 10), 3u);
  EXPECT_EQ(ledger.round, 2u);
  EXPECT_EQ(ledger.rounds_started, 3u);
  try {
    complete_response(ledger, ledger.view(), true);
    FAIL() << "tools on the final round were accepted";
  } catch (const LoopCheckpointError& error) {
    EXPECT_EQ(std::string_view(error.what()), kToolsOnFinalRoundMessage);
    EXPECT_EQ(error.state(), LoopState::AwaitingResponse);
  }
  EXPECT_EQ(ledger.state, LoopState::Failed);
}

TEST(RoundLedger, AnswerOnTheFinalRoundFinishesTheTurn) {
  RoundLedger ledger = RoundLedger::with_limit(1);
  ASSERT_TRUE(ledger.open_round());
  EXPECT_EQ(ledger.final_round, kFinalRound);
  EXPECT_EQ(complete_response(ledger, ledger.view(), false), ResponseOutcome::Answered);
  EXPECT_TRUE(ledger.answered);
  EXPECT_EQ(ledger.state, LoopState::Finished);
  EXPECT_EQ(ledger.final_round, kNoOpenRound);
}

TEST(RoundLedger, UnlimitedTurnNeverMarksAFinalRound) {
  RoundLedger ledger = RoundLedger::with_limit(0);
  EXPECT_EQ(ledger.round_limit, kUnlimitedRounds);
  EXPECT_EQ(run_tool_rounds(ledger, 20), 20u);
  EXPECT_EQ(ledger.final_round, kNoOpenRound);
  EXPECT_FALSE(ledger.extend_limit_once()) << "an unlimited turn has nothing to extend";
}

TEST(RoundLedger, ExhaustedLimitFinishesAtTheLoopTop) {
  RoundLedger ledger = RoundLedger::with_limit(2);
  ledger.next_round = 2;
  EXPECT_FALSE(ledger.open_round());
  EXPECT_EQ(ledger.state, LoopState::Finished);
}

TEST(RoundLedger, LimitGrowsOncePerTurn) {
  RoundLedger ledger = RoundLedger::with_limit(2);
  EXPECT_TRUE(ledger.extend_limit_once());
  EXPECT_FALSE(ledger.extend_limit_once());
  EXPECT_EQ(ledger.round_limit, 3u);
  EXPECT_EQ(run_tool_rounds(ledger, 10), 3u);
}

TEST(RoundLedger, OutOfOrderTransitionsFail) {
  struct Case {
    const char* name;
    LoopState state;
    RoundView view;
    LoopState expected;
  };
  const Case cases[] = {
      {"wrong state", LoopState::ToolsRunning, {0, kNotFinalRound}, LoopState::ToolsSettled},
      {"other round", LoopState::ToolsSettled, {1, kNotFinalRound}, LoopState::ToolsSettled},
      {"other final mark", LoopState::ToolsSettled, {0, kFinalRound}, LoopState::ToolsSettled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundLedger ledger = RoundLedger::with_limit(0);
    ASSERT_TRUE(ledger.open_round());
    ledger.state = c.state;
    try {
      expect_state(ledger, c.view, c.expected);
      FAIL() << "accepted";
    } catch (const LoopCheckpointError& error) {
      EXPECT_EQ(std::string_view(error.what()), kOutOfOrderMessage);
      EXPECT_EQ(error.state(), c.state);
    }
  }
  RoundLedger closed = RoundLedger::with_limit(0);
  EXPECT_THROW(expect_state(closed, closed.view(), LoopState::Ready), LoopCheckpointError)
      << "no open round";
}

TEST(RoundLedger, RoundStartOutsideReadyFails) {
  RoundLedger ledger = RoundLedger::with_limit(0);
  ASSERT_TRUE(ledger.open_round());
  try {
    ledger.open_round();
    FAIL() << "a second round opened";
  } catch (const LoopCheckpointError& error) {
    EXPECT_EQ(std::string_view(error.what()), kRoundOutsideReadyMessage);
    EXPECT_EQ(error.state(), LoopState::AwaitingResponse);
  }
}

TEST(RoundLedger, ImageRetryReopensTheSameRound) {
  RoundLedger ledger = RoundLedger::with_limit(2);
  ASSERT_TRUE(ledger.open_round());
  ledger.retry_round(ledger.view());
  EXPECT_EQ(ledger.state, LoopState::Ready);
  ASSERT_TRUE(ledger.open_round());
  EXPECT_EQ(ledger.round, 0u);
  EXPECT_EQ(ledger.rounds_started, 1u);
}

TEST(RoundLedger, HookStopFinishesASettledRound) {
  RoundLedger ledger = RoundLedger::with_limit(0);
  ASSERT_TRUE(ledger.open_round());
  RoundView view = ledger.view();
  complete_response(ledger, view, true);
  ledger.state = LoopState::ToolsSettled;
  finish_after_stop(ledger, view);
  EXPECT_EQ(ledger.state, LoopState::Finished);
  EXPECT_EQ(ledger.final_round, kNoOpenRound);
}

TEST(RoundLedger, CountersSaturate) {
  RoundLedger ledger = RoundLedger::with_limit(kUnlimitedRounds);
  ledger.next_round = kUnlimitedRounds - 1;
  ASSERT_TRUE(ledger.open_round());
  EXPECT_EQ(ledger.rounds_started, kUnlimitedRounds);
  EXPECT_EQ(ledger.final_round, kFinalRound);
  EXPECT_TRUE(ledger.extend_limit_once());
  EXPECT_EQ(ledger.round_limit, kUnlimitedRounds);
}

}  // namespace
}  // namespace ov::agent_loop
