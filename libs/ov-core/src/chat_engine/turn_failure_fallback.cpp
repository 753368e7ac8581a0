#include "ov/core/chat_engine/turn_failure_fallback.hpp"

#include <exception>
#include <string>

#include "ov/base/runtime.hpp"
#include "ov/core/session/active_turns.hpp"
#include "ov/core/session/stream_runs.hpp"
#include "ov/core/chat_engine/stream_broadcast.hpp"
#include "ov/core/chat_engine/stream_seq.hpp"

namespace ov::core::chat_engine {

namespace {

using session::ChatTurnStatus;
using session::TurnInterruptReason;

TurnFailureFallback fallback_from_turn(const TurnRequest& turn) {
  TurnFailureFallback fallback;
  fallback.session_id = turn.session_id;
  fallback.turn_id = turn.turn_id;
  if (turn.stream_registration) {
    fallback.stream_id = turn.stream_registration->stream_id;
    fallback.stream_run_id = turn.stream_registration->run.run_id;
    fallback.run_persisted = turn.stream_registration->run.persistent;
  }
  fallback.db = turn.db;
  fallback.source = turn.source;
  return fallback;
}

// The sources whose stream is broadcast to clients, and so whose end is announced here.
bool fallback_announces_stream_end(ChatSource source) {
  switch (source) {
    case ChatSource::Desktop:
    case ChatSource::Http:
    case ChatSource::ParentInjection:
    case ChatSource::SessionTool:
    case ChatSource::Cron:
      return true;
    default:
      return false;
  }
}

}  // namespace

TurnTerminalOutcome terminal_outcome_of(const ChatTurnError& error) {
  switch (error.kind()) {
    case ChatTurnErrorKind::Stopped:
      return {ChatTurnStatus::Interrupted, TurnInterruptReason::UserStop};
    case ChatTurnErrorKind::Provider:
      return {ChatTurnStatus::Failed, TurnInterruptReason::ProviderFailed};
    case ChatTurnErrorKind::Blocked:
      switch (error.sub_kind()) {
        case 0: return {ChatTurnStatus::Failed, TurnInterruptReason::ProviderBlocked};
        case 1: return {ChatTurnStatus::Failed, TurnInterruptReason::RequestContract};
        case 2: return {ChatTurnStatus::Failed, TurnInterruptReason::RetryDeferred};
        case 11: return {ChatTurnStatus::Failed, TurnInterruptReason::CurrentToolGroupOverflow};
        case 12: return {ChatTurnStatus::Failed, TurnInterruptReason::DispatchUnknown};
        default: return {ChatTurnStatus::Failed, TurnInterruptReason::Unknown};
      }
    case ChatTurnErrorKind::Rejected:
    case ChatTurnErrorKind::Panicked:
      break;
  }
  return {ChatTurnStatus::Failed, TurnInterruptReason::Unknown};
}

TurnFailureFallback TurnFailureFallback::from_request(const TurnRequest& request) { return fallback_from_turn(request); }

TurnFailureFallback TurnFailureFallback::from_admitted(const AdmittedTurnParams& params) {
  return fallback_from_turn(params.turn);
}

void TurnFailureFallback::converge(const ChatTurnError& error) && {
  const TurnTerminalOutcome outcome = terminal_outcome_of(error);
  const std::string error_text = error.what();
  bool turn_changed = false;
  bool settled_ok = false;
  if (db) {
    try {
      turn_changed = ov::run_blocking("ov::core::chat_engine::TurnFailureFallback::converge", [&] {
        // The chat turn first: ending the run also ends the run's turn, and a turn ended that
        // way would look settled by someone else, so that its stream end and its running-turn
        // entry would never be released.
        bool changed = false;
        std::exception_ptr finish_failure;
        if (turn_id) {
          try {
            changed = session::finish_chat_turn(*db, *turn_id, outcome.status, outcome.reason, error_text);
          } catch (...) {
            finish_failure = std::current_exception();
          }
        }
        if (stream_run_id && run_persisted) {
          try {
            session::interrupt_stream_run(*db, *stream_run_id, outcome.status, std::string(to_string(outcome.reason)),
                                          error_text);
          } catch (const std::exception&) {
            // Already ended by another writer: nothing of the run is left to settle here.
          }
        }
        if (finish_failure) std::rethrow_exception(finish_failure);
        return changed;
      });
      settled_ok = true;
    } catch (const std::exception&) {
      // The caller reports its own error; the stream registration is still released below.
    }
  }
  if (settled_ok && turn_changed && turn_id) {
    try {
      if (fallback_announces_stream_end(source)) {
        finalize_chat_stream(db, StreamEndRequest{.session_id = session_id,
                                                   .stream_id = stream_id,
                                                   .turn_id = turn_id,
                                                   .status = outcome.status,
                                                   .interrupt_reason = outcome.reason,
                                                   .error = error_text});
      }
      session::active_turn_matches(session_id, *turn_id);
    } catch (const std::exception&) {
      // Announcements are best effort; the stored turn is settled.
    }
  }
  if (stream_id) end_stream(session_id, *stream_id);
}

}  // namespace ov::core::chat_engine
