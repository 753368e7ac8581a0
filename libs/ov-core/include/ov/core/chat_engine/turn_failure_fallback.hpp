// ov/core/chat_engine/turn_failure_fallback.hpp: settling a turn that failed before or during
// its run — whatever of it is still open (a running chat turn, a running stream run, the
// session's running-turn entry and stream registration) ends terminal and released, and
// whatever another writer settled first is left alone.
//
//   TurnFailureFallback fallback = TurnFailureFallback::from_request(request);
//   try { ... } catch (const ChatTurnError& e) { std::move(fallback).converge(e); throw; }
//
// Only the caller whose write ended the chat turn announces the stream end and releases the
// running-turn entry, so a turn already settled by the agent runtime, a Stop or recovery gets
// no second announcement.
// Thread safety: a fallback belongs to one caller; converge may run on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ov/core/chat_engine/turn_admission.hpp"
#include "ov/core/session/turns.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::core::chat_engine {

// The terminal status and interrupt reason a turn error settles to.
struct TurnTerminalOutcome {
  session::ChatTurnStatus status = session::ChatTurnStatus::Failed;  // Interrupted or Failed
  session::TurnInterruptReason reason = session::TurnInterruptReason::Unknown;
  friend bool operator==(const TurnTerminalOutcome&, const TurnTerminalOutcome&) = default;
};

// stopped: interrupted/user_stop; provider: failed/provider_failed; blocked by sub-kind 0, 1,
// 2, 11, 12: provider_blocked, request_contract, retry_deferred,
// current_tool_group_overflow, dispatch_unknown (any other: unknown); rejected and panicked:
// failed/unknown.
TurnTerminalOutcome terminal_outcome_of(const ChatTurnError& error);

class TurnFailureFallback {
 public:
  // Built from a request before admission or from the admitted parameters after it; the
  // session store handle is shared.
  static TurnFailureFallback from_request(const TurnRequest& request);
  static TurnFailureFallback from_admitted(const AdmittedTurnParams& params);

  // Settles the turn with `error` and never fails: the stream run (when persisted) and the
  // chat turn are ended on the blocking pool; when this call ended the chat turn, the stream
  // end is announced for the sources that broadcast their stream and the running-turn entry
  // is released with its announcement; the stream registration is released on every path
  // when it still carries this stream id.
  void converge(const ChatTurnError& error) &&;

  std::string session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> stream_id;
  std::optional<std::string> stream_run_id;
  bool run_persisted = false;
  std::shared_ptr<session::SessionDB> db;
  ChatSource source = ChatSource::Desktop;
};

}  // namespace ov::core::chat_engine
