#include "ov/agent_loop/round_ledger.hpp"

#include <algorithm>

namespace ov::agent_loop {
namespace {

std::uint32_t saturating_increment(std::uint32_t value) {
  return value == kUnlimitedRounds ? value : value + 1;
}

}  // namespace

std::string_view to_string(LoopState state) {
  switch (state) {
    case LoopState::Ready: return "Ready";
    case LoopState::AwaitingResponse: return "AwaitingResponse";
    case LoopState::ToolsRequested: return "ToolsRequested";
    case LoopState::ToolsRunning: return "ToolsRunning";
    case LoopState::ToolsSettled: return "ToolsSettled";
    case LoopState::Finished: return "Finished";
    case LoopState::Cancelled: return "Cancelled";
    case LoopState::Failed: return "Failed";
  }
  return "Unknown";
}

RoundLedger RoundLedger::with_limit(std::uint32_t configured_limit) {
  RoundLedger ledger;
  ledger.configured_limit = configured_limit;
  ledger.round_limit = configured_limit == 0 ? kUnlimitedRounds : configured_limit;
  return ledger;
}

bool RoundLedger::open_round() {
  if (state != LoopState::Ready) throw LoopCheckpointError(kRoundOutsideReadyMessage, state);
  if (next_round >= round_limit) {
    state = LoopState::Finished;
    return false;
  }
  round = next_round;
  final_round = next_round == round_limit - 1 ? kFinalRound : kNotFinalRound;
  rounds_started = std::max(rounds_started, saturating_increment(next_round));
  state = LoopState::AwaitingResponse;
  return true;
}

bool RoundLedger::extend_limit_once() {
  if (limit_extended || configured_limit == 0) return false;
  limit_extended = true;
  round_limit = saturating_increment(round_limit);
  return true;
}

void RoundLedger::advance_after_tools(const RoundView& view) {
  expect_state(*this, view, LoopState::ToolsSettled);
  next_round = saturating_increment(next_round);
  state = LoopState::Ready;
  final_round = kNoOpenRound;
}

void RoundLedger::cancel_round() {
  state = LoopState::Cancelled;
  final_round = kNoOpenRound;
}

void RoundLedger::retry_round(const RoundView& view) {
  expect_state(*this, view, LoopState::AwaitingResponse);
  state = LoopState::Ready;
  final_round = kNoOpenRound;
}

void expect_state(const RoundLedger& ledger, const RoundView& view, LoopState expected) {
  if (ledger.state != expected || ledger.final_round == kNoOpenRound || ledger.final_round != view.final_round ||
      ledger.round != view.round) {
    throw LoopCheckpointError(kOutOfOrderMessage, ledger.state);
  }
}

ResponseOutcome complete_response(RoundLedger& ledger, const RoundView& view, bool has_tool_calls) {
  expect_state(ledger, view, LoopState::AwaitingResponse);
  if (!has_tool_calls) {
    ledger.answered = true;
    ledger.state = LoopState::Finished;
    ledger.final_round = kNoOpenRound;
    return ResponseOutcome::Answered;
  }
  if (ledger.final_round == kFinalRound) {
    ledger.state = LoopState::Failed;
    throw LoopCheckpointError(kToolsOnFinalRoundMessage, LoopState::AwaitingResponse);
  }
  ledger.state = LoopState::ToolsRequested;
  return ResponseOutcome::RunTools;
}

void finish_after_stop(RoundLedger& ledger, const RoundView& view) {
  expect_state(ledger, view, LoopState::ToolsSettled);
  ledger.state = LoopState::Finished;
  ledger.final_round = kNoOpenRound;
}

}  // namespace ov::agent_loop
