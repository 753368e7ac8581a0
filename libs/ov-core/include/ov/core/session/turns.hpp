// ov/core/session/turns.hpp: the chat turns of sessions.db — one `chat_turns` row per turn of a
// conversation, whatever started it, settled exactly once.
//
// A row is born "running" (insert_chat_turn, or the persistence of an admitted user turn), may
// move to "cancelling" when a Stop reaches it (mark_chat_turn_cancelling), and is settled once
// into "completed", "interrupted" or "failed" by finish_chat_turn_once:
//
//   ChatTurn turn = insert_chat_turn(db, "turn-1", sid, "eval", std::nullopt);
//   bool settled = finish_chat_turn_once(db, "turn-1", ChatTurnStatus::Completed, {}, {}, 42, {});
//   // settled: this call wrote the terminal state; a second call returns false
//
// Functions that take a SessionDB take its writer themselves (reads included, so they see the
// latest write) and announce to the desktop pet after the writer is released. Functions that
// take a connection run on the caller's connection inside its transaction and announce
// nothing: they report what the caller must announce after its commit.
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

class SessionDB;

// The statuses of a chat turn, in this order. Running and Cancelling are active, the other
// three terminal.
enum class ChatTurnStatus : std::uint8_t { Running, Cancelling, Completed, Interrupted, Failed };

// "running", "cancelling", "completed", "interrupted", "failed".
std::string_view stream_status_name(ChatTurnStatus status) noexcept;
// The four texts "running", "cancelling", "completed", "interrupted" read exactly; every other
// stored text reads as Failed.
ChatTurnStatus parse_chat_turn_status(std::string_view text) noexcept;
bool is_terminal_status(ChatTurnStatus status) noexcept;

// Why a turn ended without completing, in this order.
enum class TurnInterruptReason : std::uint8_t {
  UserStop,
  Shutdown,
  CrashRecovery,
  ToolCancel,
  RuntimeCancel,
  NoProfile,
  ProviderFailed,
  ProviderBlocked,
  RequestContract,
  RetryDeferred,
  CurrentToolGroupOverflow,
  DispatchUnknown,
  CompactionFailed,
  Unknown,
};
// "user_stop", "shutdown", "crash_recovery", "tool_cancel", "runtime_cancel", "no_profile",
// "provider_failed", "provider_blocked", "request_contract", "retry_deferred",
// "current_tool_group_overflow", "dispatch_unknown", "compaction_failed", "unknown".
std::string_view to_string(TurnInterruptReason reason) noexcept;
// Exactly those texts; any other text is no reason.
std::optional<TurnInterruptReason> parse_turn_interrupt_reason(std::string_view text) noexcept;

// The desktop window a turn was started from, in this order. The desktop pet follows turns
// that have one.
enum class ChatUiSurface : std::uint8_t { MainChat, SideChat, QuickChat, KnowledgeChat, DesignChat, PetChat };
// "main_chat", "side_chat", "quick_chat", "knowledge_chat", "design_chat", "pet_chat".
std::string_view to_string(ChatUiSurface surface) noexcept;
// Exactly those texts; any other text is no surface.
std::optional<ChatUiSurface> parse_chat_ui_surface(std::string_view text) noexcept;

// One `chat_turns` row as read back: 13 of its 16 columns, in table order (the terminal message
// id and the client request identity are written and used in SQL only).
struct ChatTurn {
  std::string id;
  std::string session_id;
  std::string source;  // as stored
  ChatTurnStatus status = ChatTurnStatus::Running;
  std::optional<TurnInterruptReason> interrupt_reason;
  std::optional<std::string> stream_id;
  std::optional<std::int64_t> user_message_id;
  std::optional<std::int64_t> assistant_message_id;
  std::optional<std::string> error;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string updated_at;
  std::optional<ChatUiSurface> ui_surface;

  friend bool operator==(const ChatTurn&, const ChatTurn&) = default;
};

// The turn of that id, or nothing. Read on the writer.
std::optional<ChatTurn> get_chat_turn(SessionDB& db, std::string_view turn_id);
// The session's turn with the greatest `started_at` (of two with the same time, either), or
// nothing. Read on the writer.
std::optional<ChatTurn> latest_chat_turn(SessionDB& db, std::string_view session_id);

// Refuses a second active turn or stream of a session, on the caller's connection inside its
// transaction. Throws ov::Error
//   "Session '<id>' already has an active <source> turn (<turn id>)" for the oldest (by
//   `started_at`, then id) `chat_turns` row in "running" or "cancelling" other than
//   `except_turn_id`, else
//   "Session '<id>' already has an active <source> stream (<run id>)" for the oldest running
//   `chat_stream_runs` row (the excepted turn plays no part there).
// SQLite errors pass through.
void ensure_no_active_turn(SQLite::Database& db, std::string_view session_id,
                           std::optional<std::string_view> except_turn_id);

// Whether the session's most recent turn (by `started_at`, then id, both descending) has a UI
// surface; no turn counts as none. On the caller's connection.
bool latest_turn_has_surface(SQLite::Database& db, std::string_view session_id);

// A new "running" row as the insertion writes it. Every optional value is NULL when absent.
struct NewChatTurn {
  std::string turn_id;
  std::string session_id;
  std::string source;
  std::optional<std::string> stream_id;
  std::optional<std::int64_t> user_message_id;
  std::optional<ChatUiSurface> ui_surface;
  std::optional<std::string> client_request_id;
  std::optional<std::string> request_fingerprint;
};

// Inserts the row of `turn` on the caller's connection inside its transaction, with status
// "running", no reason, no assistant message, no error, no `ended_at` and `started_at` =
// `updated_at` = `now`; returns the ChatTurn built from the inputs. Checks nothing first (the
// caller runs ensure_no_active_turn in the same transaction); a duplicate turn id or client
// request id is SQLite's constraint error.
ChatTurn insert_chat_turn_row(SQLite::Database& db, const NewChatTurn& turn, const std::string& now);

// The plain insertion of a running turn with no stream, surface or client identity (evaluation
// fixtures use it): under the writer, one "BEGIN IMMEDIATE" transaction runs
// ensure_no_active_turn (its refusal rolls back and is thrown) and the insertion. When the
// session's previous turn had a surface, the pet is told after the writer is released.
ChatTurn insert_chat_turn(SessionDB& db, std::string_view turn_id, std::string_view session_id,
                          std::string_view source, std::optional<std::int64_t> user_message_id);

// How a turn is settled.
struct ChatTurnFinish {
  ChatTurnStatus status = ChatTurnStatus::Completed;    // terminal only
  std::optional<TurnInterruptReason> interrupt_reason;  // kept when one is already stored
  std::optional<std::string> error;                     // replaces the stored one, NULL included
  std::optional<std::int64_t> assistant_message_id;
  std::optional<std::int64_t> terminal_message_id;
};

// What a settlement on a caller's connection found.
struct FinishedChatTurn {
  bool settled = false;  // this call moved the row to its terminal status
  // Whether the caller must tell the desktop pet after its commit: the settled turn has a UI
  // surface, or whether it has one could not be read (a spare notice only makes the pet look
  // again; a missing one would leave it showing the turn as running).
  bool notify_pet = false;
};

// Settles the turn on the caller's connection inside its transaction: one guarded UPDATE that
// changes only a row not yet terminal. `status` = the given one; `interrupt_reason` keeps a
// stored reason (a Stop's "user_stop") and otherwise takes the given one; `error` = the given
// one; `assistant_message_id` takes the given id when there is one; `ended_at` keeps a stored
// time; `updated_at` = `now`. `terminal_message_id` (the last message of the turn) is the first
// of: the given terminal id; for "failed" and "interrupted", the greatest message id of the
// session at or above the turn's user message id (the whole session without one); the given
// assistant id; the stored assistant id; the stored user message id.
// Throws ov::Error "finish_chat_turn_once requires terminal status, got <status>" for an active
// status, before anything runs. A failed read of the surface after the row was settled is
// logged and reported as settled (with notify_pet).
FinishedChatTurn finish_chat_turn_row(SQLite::Database& db, std::string_view turn_id,
                                      const ChatTurnFinish& finish, const std::string& now);

// finish_chat_turn_row under the writer (no explicit transaction: one statement and one read);
// returns whether this call settled the turn, and then tells the pet after the writer is
// released when finish_chat_turn_row says so. An unknown or already settled turn gives false
// and changes nothing. The status check comes before the writer is taken.
bool finish_chat_turn_once(SessionDB& db, std::string_view turn_id, ChatTurnStatus status,
                           std::optional<TurnInterruptReason> interrupt_reason,
                           const std::optional<std::string>& error,
                           std::optional<std::int64_t> assistant_message_id,
                           std::optional<std::int64_t> terminal_message_id);

// finish_chat_turn_once without message ids.
bool finish_chat_turn(SessionDB& db, std::string_view turn_id, ChatTurnStatus status,
                      std::optional<TurnInterruptReason> interrupt_reason,
                      const std::optional<std::string>& error);

// A Stop's mark on a turn: a row still "running" or "cancelling" becomes "cancelling" with
// `interrupt_reason` = `reason` and `updated_at` = now. Returns whether a row changed. Under
// the writer.
bool mark_chat_turn_cancelling(SessionDB& db, std::string_view turn_id, TurnInterruptReason reason);

}  // namespace ov::core::session
