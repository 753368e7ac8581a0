// ov/core/session/user_turn_persistence.hpp: the birth of a chat turn in sessions.db — an
// admitted user turn made durable all at once.
//
// Before persistence a turn exists only in memory and in the running-turn registry. The turn
// kernel (and the session tools' cross-session delivery) then calls persist_user_turn, which
// re-checks under the writer, in one "BEGIN IMMEDIATE" transaction, everything that may have
// changed since admission (a restricted messaging view, cross-session rules, a Stop, another
// active turn, the ownership of the queued message or of the direct admission, a delegated
// personal-assistant request's claim and budget) and writes the user message, the "running"
// chat turn, the turn's stream run and what links them. Either everything is written or
// nothing is:
//
//   PersistUserTurnRequest request{.turn_id = "turn-1", .session_id = sid, .source = "desktop",
//                                  .message = user_message};
//   PersistedUserTurn done = persist_user_turn(*db, request);   // throws on any refusal
//
// The live transcript line, the queue announcement and the desktop pet's notice follow the
// commit, with the writer released. Blocking: asynchronous callers run it through run_blocking.
// Thread safety: may be called from any thread; the writer serialises concurrent calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ov/core/session/messages.hpp"
#include "ov/core/session/stop_fence.hpp"
#include "ov/core/session/stream_runs.hpp"
#include "ov/core/session/turns.hpp"

namespace ov::core::session {

class SessionDB;

// The user message a turn inserts: every stored field of a message but its id and session,
// with the `messages` row's own `source`, `queue_request_id` and `logical_block_seq`. An empty
// timestamp is filled with the persistence time.
using NewSessionMessage = NewMessage;

// A message delivered from another session (or by a sender outside any session).
struct CrossSessionTurn {
  // The global Stop epoch the sender observed when it decided to send.
  std::uint64_t observed_global_stop_epoch = 0;
  // The sending session, when there is one.
  std::optional<std::string> source_session_id;
};

// Everything persist_user_turn is given.
struct PersistUserTurnRequest {
  std::string turn_id;
  std::string session_id;
  std::string source;  // the turn source name ("desktop", "http", "channel", ...)
  std::optional<std::string> stream_id;
  NewSessionMessage message;
  std::optional<ChatUiSurface> ui_surface;
  // The desktop's dispatch identity: both or neither.
  std::optional<std::string> client_request_id;
  std::optional<std::string> request_fingerprint;
  // The Stop state captured when the turn was admitted.
  std::optional<StopFence> admission_stop_fence;
  // The turn's persistence run; its session and turn are always this turn's.
  std::optional<StreamRunRequest> stream_run;
  std::optional<CrossSessionTurn> cross_session;
};

// What a persisted turn is.
struct PersistedUserTurn {
  std::int64_t user_message_id = 0;
  // "running", no reason, no assistant message, no error, started_at = updated_at = the
  // persistence time, no ended_at; the given stream id and surface.
  ChatTurn turn;
  // The run created for the turn, when one was asked for (not persistent for an incognito
  // session: then no row was written).
  std::optional<PersistenceRun> stream_run;
};

// Persists an admitted user turn, in this order; any refusal rolls everything back and is
// thrown as ov::Error (the personal-assistant claim's refusals as AssistantAdmissionError,
// the messaging link's as assistant::AssistantImError, SQLite's errors unchanged):
//   "UI chat dispatch identity requires both client_request_id and request_fingerprint"
//     (before anything else), then the identifier checks of turn_id, session_id and the
//     dispatch identity (" must contain 1..=512 non-NUL UTF-8 bytes");
//   under the writer: "Restricted IM context requires a paired channel source" and the link's
//   refusal for a messaging view; for a cross-session message "Global Stop began before the
//   cross-session turn was persisted", "Source session '<id>' no longer exists", "Refusing
//   cross-session messaging from an incognito session", the claim of a personal-assistant
//   request ("personal assistant request identity is required", Unavailable, Conflict,
//   Stopped, Busy, "Assistant delegation expired", LimitReached, the link's refusal),
//   "Target session '<id>' no longer exists", "Refusing to send to incognito session '<id>'",
//   "Target session '<id>' is paused; use Continue before delegating another turn";
//   then ensure_no_active_turn's two refusals, "foreground request crossed a durable Stop
//   fence", "direct turn lost its durable admission" (a desktop or http turn without a queued
//   message whose direct admission is gone), "direct turn does not own the durable admission",
//   "queued message dispatch was not owned by this turn", create_stream_run's refusals.
// A cross-session message from an ordinary session carries {"session_message": {"sessionId",
// "sideParentSessionId", "title"}} merged into its attachment metadata; one that delivers a
// personal-assistant request carries {"personal_assistant": true} only.
PersistedUserTurn persist_user_turn(SessionDB& db, const PersistUserTurnRequest& request);

// The persisted message and turn of persist_user_turn_basic.
struct BasicPersistedUserTurn {
  std::int64_t user_message_id = 0;
  ChatTurn turn;
};

// persist_user_turn with no stream id, surface, dispatch identity, stream run or
// cross-session context: what the channel worker and the scheduled-job executor persist.
BasicPersistedUserTurn persist_user_turn_basic(SessionDB& db, const std::string& turn_id,
                                               const std::string& session_id, const std::string& source,
                                               const NewSessionMessage& message,
                                               const std::optional<StopFence>& admission_stop_fence);

}  // namespace ov::core::session
