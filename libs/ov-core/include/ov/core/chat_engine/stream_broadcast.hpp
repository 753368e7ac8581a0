// ov/core/chat_engine/stream_broadcast.hpp: the one closing event of a turn's stream,
// "chat:stream_end", and what it tells clients they may rely on.
//
// Every road that ends a turn calls finalize_chat_stream after it settled the turn (the
// callers release the stream registration and the running-turn entry themselves). It changes
// no stored state: it reads the session's live coordinator, its latest stream run, its row
// and the turn's row, and publishes
//
//   {"assistantMessageId":7,"durableSeq":42,"error":null,"finalSeq":42,
//    "interruptReason":null,"persistenceStatus":"committed","sessionId":"…",
//    "status":"completed","streamId":"…","turnId":"…"}
//
// persistenceStatus is "committed" (everything the stream accepted is stored and settled),
// "recovered" (settled by recovery from its journal or spool) or "pending" (neither can be
// said); a completed turn whose persistence is not committed is announced as failed.
//
// Thread safety: any thread; database reads run on the calling thread, no lock is held while
// the event is published.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/session/turns.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::core::chat_engine {

inline constexpr std::string_view kStreamEndEvent = "chat:stream_end";

// What the caller knows of the ended stream.
struct StreamEndRequest {
  std::string session_id;
  std::optional<std::string> stream_id;
  std::optional<std::string> turn_id;
  std::optional<session::ChatTurnStatus> status;
  std::optional<session::TurnInterruptReason> interrupt_reason;
  std::optional<std::string> error;
};

// The "chat:stream_end" payload for `request`, read from the session's live coordinator and
// from `db` (nullptr: no database; every read that fails counts as finding nothing). Never
// throws for a database problem.
nlohmann::json stream_end_payload(const std::shared_ptr<session::SessionDB>& db, const StreamEndRequest& request);

// Publishes the payload as "chat:stream_end" when the event bus is installed; otherwise does
// nothing at all. The first form reads the process's published session database.
void finalize_chat_stream(const StreamEndRequest& request);
void finalize_chat_stream(const std::shared_ptr<session::SessionDB>& db, const StreamEndRequest& request);

}  // namespace ov::core::chat_engine
