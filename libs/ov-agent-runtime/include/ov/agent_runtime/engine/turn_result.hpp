// ov/agent_runtime/engine/turn_result.hpp: what a finalised turn hands back to the executor,
// and the completion callback a turn reports its end to.
//
//   TurnResult result = finalise_successful_turn(turn);   // or finalise_failed_turn(failed)
//   return to_agent_turn_outcome(std::move(result));      // throws ChatTurnError on failure
//
// Thread safety: plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "ov/core/agent/failure_kind.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/core/chat_engine/turn_admission.hpp"
#include "ov/core/chat_engine/turn_kernel.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::agent_runtime::engine {

// The kind of a successful result: 0 completed, 1 interrupted (a cancelled turn), 2 any other
// status (a turn another owner finished).
enum class TurnOutcomeKind : std::uint8_t { Completed = 0, Interrupted = 1, Other = 2 };

struct TurnSucceeded {
  std::string final_text;
  std::optional<std::string> provider_id;  // the chain entry that answered
  std::optional<std::string> model_id;
  core::chat_engine::StreamUsage usage;
  TurnOutcomeKind kind = TurnOutcomeKind::Completed;
};

// The failure class orders the kernel's error kinds: 0 provider, 1 blocked, 2 stopped,
// 3 rejected (core::chat_engine::ChatTurnErrorKind).
struct TurnFailed {
  std::string message;
  bool codex_expired = false;
  std::uint8_t failure_class = 3;
  std::optional<core::FailureKind> failure_reason;
};

using TurnResult = std::variant<TurnSucceeded, TurnFailed>;

// The kernel's error of `failed`: kind from the class, sub-kind the reason's byte (or
// kChatTurnNoSubKind).
core::chat_engine::ChatTurnError to_chat_turn_error(const TurnFailed& failed);

// The outcome of a successful result (`model_used` the model id); throws to_chat_turn_error
// of a failed one.
core::chat_engine::AgentTurnOutcome to_agent_turn_outcome(TurnResult result);

// What a turn's completion callback learns at its end: the final text, or the failure.
struct TurnCompletion {
  bool succeeded = false;
  std::string text;  // the final text, or the error text
};
using TurnCompletionCallback = std::function<void(const TurnCompletion&)>;

// The visible reply text that the durable journal of run `run_id` holds for attempt
// `attempt_no` (the answer after the attempt's last tool call or thinking piece); "" when the
// attempt streamed none. Reads on a pool reader; SQLite errors are thrown.
std::string attempt_reply_text(core::session::SessionDB& db, const std::string& run_id, std::uint32_t attempt_no);

}  // namespace ov::agent_runtime::engine
