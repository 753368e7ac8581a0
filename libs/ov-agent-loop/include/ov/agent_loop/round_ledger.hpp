// ov/agent_loop/round_ledger.hpp: the round ledger of one turn and its checkpoint states.
//
// The round loop keeps one RoundLedger per turn. Every phase of a round checks that the
// ledger is where it expects it (the open round, its final-round mark and the state) before
// it moves the state on, so a phase that runs out of order fails the turn instead of
// silently skipping or repeating work.
//
//   RoundLedger ledger = RoundLedger::with_limit(3);
//   while (ledger.open_round()) {
//     RoundView view = ledger.view();
//     ... send the request (tools disabled when view.final_round == 1) ...
//     if (complete_response(ledger, view, has_tool_calls) == ResponseOutcome::RunTools) {
//       expect_state(ledger, view, LoopState::ToolsRequested);
//       ledger.state = LoopState::ToolsRunning;
//       ...
//     }
//   }
//
// Thread safety: a ledger belongs to the one thread running its turn's loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ov/base/error.hpp"

namespace ov::agent_loop {

// Checkpoint states of the loop, with their stored codes.
enum class LoopState : std::uint8_t {
  Ready = 0,             // between rounds; a round may start
  AwaitingResponse = 1,  // a round is open and its provider response is outstanding
  ToolsRequested = 2,    // the response asked for tools
  ToolsRunning = 3,      // the round's tool calls are executing
  ToolsSettled = 4,      // the round's tool results are admitted
  Finished = 5,          // answered, limit reached, or stopped by a hook
  Cancelled = 6,         // the turn was cancelled after a response
  Failed = 7,            // the provider asked for tools on the final round
};

// "Ready", "AwaitingResponse", ... as in the enum.
std::string_view to_string(LoopState state);

// `final_round` values: the open round is not the last allowed one, is, or no round is open.
inline constexpr std::uint8_t kNotFinalRound = 0;
inline constexpr std::uint8_t kFinalRound = 1;
inline constexpr std::uint8_t kNoOpenRound = 2;

// An unlimited round limit.
inline constexpr std::uint32_t kUnlimitedRounds = 0xFFFF'FFFFu;

inline constexpr std::string_view kOutOfOrderMessage = "loop checkpoint transition is out of order";
inline constexpr std::string_view kToolsOnFinalRoundMessage =
    "provider requested tools on the final tools-disabled round";
inline constexpr std::string_view kRoundOutsideReadyMessage = "round started outside the ready checkpoint";

// A checkpoint failure: one of the three messages above and the state when it was detected.
class LoopCheckpointError : public ov::Error {
 public:
  LoopCheckpointError(std::string_view message, LoopState state)
      : ov::Error(std::string(message)), state_(state) {}
  LoopState state() const noexcept { return state_; }

 private:
  LoopState state_;
};

// The caller's view of the open round.
struct RoundView {
  std::uint32_t round = 0;
  std::uint8_t final_round = kNoOpenRound;
  friend bool operator==(const RoundView&, const RoundView&) = default;
};

// One turn's round ledger. Counter additions saturate at kUnlimitedRounds.
struct RoundLedger {
  std::uint32_t round = 0;                 // the open round, from 0
  std::uint8_t final_round = kNoOpenRound;
  std::uint32_t configured_limit = 0;      // the agent's maxToolRounds; 0 = no limit
  std::uint32_t next_round = 0;
  std::uint32_t round_limit = kUnlimitedRounds;
  std::uint32_t rounds_started = 0;        // highest round started + 1
  bool answered = false;
  bool limit_extended = false;
  LoopState state = LoopState::Ready;

  // A fresh ledger for a configured limit (0 = unlimited).
  static RoundLedger with_limit(std::uint32_t configured_limit);

  RoundView view() const { return RoundView{round, final_round}; }

  // The loop top. Throws LoopCheckpointError (kRoundOutsideReadyMessage) outside Ready.
  // Opens round `next_round` and returns true while it is under the limit; otherwise moves
  // to Finished and returns false.
  bool open_round();

  // The one extra round granted per turn when a round changed the tool set; only for a
  // limited turn. Returns whether the limit grew.
  bool extend_limit_once();

  // After a settled round: checks ToolsSettled, then moves to the next round (Ready).
  void advance_after_tools(const RoundView& view);

  // Closes the open round as cancelled (after a response).
  void cancel_round();

  // The image-rejection retry: checks AwaitingResponse and returns to Ready with the same
  // next round.
  void retry_round(const RoundView& view);
};

// Succeeds when the ledger is in `expected` with the caller's open round; otherwise throws
// LoopCheckpointError (kOutOfOrderMessage) with the current state. Changes nothing.
void expect_state(const RoundLedger& ledger, const RoundView& view, LoopState expected);

enum class ResponseOutcome : std::uint8_t {
  Answered,  // no tool calls: the loop is finished
  RunTools,  // tool calls: the state is ToolsRequested
};

// The end of a response (expects AwaitingResponse). Without tool calls the turn is answered
// and Finished; with tool calls on the final round the state becomes Failed and
// LoopCheckpointError (kToolsOnFinalRoundMessage, state AwaitingResponse) is thrown;
// otherwise the state becomes ToolsRequested.
ResponseOutcome complete_response(RoundLedger& ledger, const RoundView& view, bool has_tool_calls);

// A hook or a closed execution stopped the loop after the round's tools were settled.
void finish_after_stop(RoundLedger& ledger, const RoundView& view);

}  // namespace ov::agent_loop
