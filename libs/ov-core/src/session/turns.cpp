// The chat turns of sessions.db: reads, the one-active-turn guard, insertion and the once-only
// settlement.

#include "ov/core/session/turns.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <array>
#include <exception>
#include <utility>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/events/pet_activity.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core::session {
namespace detail_turns {

using ov::sqlite::bind_optional;
using ov::sqlite::optional_int;
using ov::sqlite::optional_text;

constexpr std::array<std::string_view, 14> kInterruptReasonNames = {
    "user_stop",        "shutdown",         "crash_recovery",   "tool_cancel",
    "runtime_cancel",   "no_profile",       "provider_failed",  "provider_blocked",
    "request_contract", "retry_deferred",   "current_tool_group_overflow",
    "dispatch_unknown", "compaction_failed", "unknown"};

constexpr std::array<std::string_view, 6> kUiSurfaceNames = {"main_chat",      "side_chat",   "quick_chat",
                                                             "knowledge_chat", "design_chat", "pet_chat"};

// The 13 columns of ChatTurn, in its field order.
constexpr const char* kSelectTurn =
    "SELECT id, session_id, source, status, interrupt_reason, stream_id, user_message_id,"
    " assistant_message_id, error, started_at, ended_at, updated_at, ui_surface FROM chat_turns ";

ChatTurn turn_from_row(SQLite::Statement& st) {
  ChatTurn turn;
  turn.id = st.getColumn(0).getString();
  turn.session_id = st.getColumn(1).getString();
  turn.source = st.getColumn(2).getString();
  turn.status = parse_chat_turn_status(st.getColumn(3).getString());
  if (auto reason = optional_text(st.getColumn(4))) turn.interrupt_reason = parse_turn_interrupt_reason(*reason);
  turn.stream_id = optional_text(st.getColumn(5));
  turn.user_message_id = optional_int(st.getColumn(6));
  turn.assistant_message_id = optional_int(st.getColumn(7));
  turn.error = optional_text(st.getColumn(8));
  turn.started_at = st.getColumn(9).getString();
  turn.ended_at = optional_text(st.getColumn(10));
  turn.updated_at = st.getColumn(11).getString();
  if (auto surface = optional_text(st.getColumn(12))) turn.ui_surface = parse_chat_ui_surface(*surface);
  return turn;
}

std::optional<ChatTurn> read_turn(SQLite::Database& db, const std::string& sql, std::string_view key) {
  SQLite::Statement st(db, sql);
  st.bind(1, std::string(key));
  if (!st.executeStep()) return std::nullopt;
  return turn_from_row(st);
}

std::optional<std::string> reason_text(std::optional<TurnInterruptReason> reason) {
  if (!reason) return std::nullopt;
  return std::string(to_string(*reason));
}

}  // namespace detail_turns

std::string_view stream_status_name(ChatTurnStatus status) noexcept {
  switch (status) {
    case ChatTurnStatus::Running: return "running";
    case ChatTurnStatus::Cancelling: return "cancelling";
    case ChatTurnStatus::Completed: return "completed";
    case ChatTurnStatus::Interrupted: return "interrupted";
    case ChatTurnStatus::Failed: return "failed";
  }
  return "running";
}

ChatTurnStatus parse_chat_turn_status(std::string_view text) noexcept {
  if (text == "running") return ChatTurnStatus::Running;
  if (text == "cancelling") return ChatTurnStatus::Cancelling;
  if (text == "completed") return ChatTurnStatus::Completed;
  if (text == "interrupted") return ChatTurnStatus::Interrupted;
  return ChatTurnStatus::Failed;
}

bool is_terminal_status(ChatTurnStatus status) noexcept {
  return status != ChatTurnStatus::Running && status != ChatTurnStatus::Cancelling;
}

std::string_view to_string(TurnInterruptReason reason) noexcept {
  return detail_turns::kInterruptReasonNames[static_cast<std::size_t>(reason)];
}

std::optional<TurnInterruptReason> parse_turn_interrupt_reason(std::string_view text) noexcept {
  for (std::size_t i = 0; i < detail_turns::kInterruptReasonNames.size(); ++i) {
    if (detail_turns::kInterruptReasonNames[i] == text) return static_cast<TurnInterruptReason>(i);
  }
  return std::nullopt;
}

std::string_view to_string(ChatUiSurface surface) noexcept {
  return detail_turns::kUiSurfaceNames[static_cast<std::size_t>(surface)];
}

std::optional<ChatUiSurface> parse_chat_ui_surface(std::string_view text) noexcept {
  for (std::size_t i = 0; i < detail_turns::kUiSurfaceNames.size(); ++i) {
    if (detail_turns::kUiSurfaceNames[i] == text) return static_cast<ChatUiSurface>(i);
  }
  return std::nullopt;
}

std::optional<ChatTurn> get_chat_turn(SessionDB& db, std::string_view turn_id) {
  auto writer = db.lock_writer();
  return detail_turns::read_turn(writer.db(), std::string(detail_turns::kSelectTurn) + "WHERE id = ?1", turn_id);
}

std::optional<ChatTurn> latest_chat_turn(SessionDB& db, std::string_view session_id) {
  auto writer = db.lock_writer();
  return detail_turns::read_turn(writer.db(), std::string(detail_turns::kSelectTurn) + "WHERE session_id = ?1 ORDER BY started_at DESC LIMIT 1",
                   session_id);
}

void ensure_no_active_turn(SQLite::Database& db, std::string_view session_id,
                           std::optional<std::string_view> except_turn_id) {
  const std::string session(session_id);
  {
    SQLite::Statement st(db,
                         "SELECT id, source FROM chat_turns WHERE session_id = ?1"
                         " AND status IN ('running', 'cancelling') AND (?2 IS NULL OR id <> ?2)"
                         " ORDER BY started_at ASC, id ASC LIMIT 1");
    st.bind(1, session);
    ov::sqlite::bind_optional(st, 2, except_turn_id ? std::optional<std::string>(*except_turn_id) : std::nullopt);
    if (st.executeStep()) {
      throw ov::Error(fmt::format("Session '{}' already has an active {} turn ({})", session,
                                  st.getColumn(1).getString(), st.getColumn(0).getString()));
    }
  }
  SQLite::Statement st(db,
                       "SELECT run_id, source FROM chat_stream_runs WHERE session_id = ?1"
                       " AND status = 'running' ORDER BY started_at ASC, run_id ASC LIMIT 1");
  st.bind(1, session);
  if (st.executeStep()) {
    throw ov::Error(fmt::format("Session '{}' already has an active {} stream ({})", session,
                                st.getColumn(1).getString(), st.getColumn(0).getString()));
  }
}

bool latest_turn_has_surface(SQLite::Database& db, std::string_view session_id) {
  SQLite::Statement st(db,
                       "SELECT ui_surface IS NOT NULL FROM chat_turns WHERE session_id = ?1"
                       " ORDER BY started_at DESC, id DESC LIMIT 1");
  st.bind(1, std::string(session_id));
  return st.executeStep() && st.getColumn(0).getInt() != 0;
}

ChatTurn insert_chat_turn_row(SQLite::Database& db, const NewChatTurn& turn, const std::string& now) {
  SQLite::Statement st(db,
                       "INSERT INTO chat_turns (id, session_id, source, status, interrupt_reason, stream_id,"
                       " user_message_id, assistant_message_id, error, started_at, ended_at, updated_at,"
                       " ui_surface, client_request_id, request_fingerprint)"
                       " VALUES (?1, ?2, ?3, 'running', NULL, ?4, ?5, NULL, NULL, ?6, NULL, ?6, ?7, ?8, ?9)");
  st.bind(1, turn.turn_id);
  st.bind(2, turn.session_id);
  st.bind(3, turn.source);
  ov::sqlite::bind_optional(st, 4, turn.stream_id);
  ov::sqlite::bind_optional(st, 5, turn.user_message_id);
  st.bind(6, now);
  ov::sqlite::bind_optional(st, 7, turn.ui_surface ? std::optional<std::string>(to_string(*turn.ui_surface)) : std::nullopt);
  ov::sqlite::bind_optional(st, 8, turn.client_request_id);
  ov::sqlite::bind_optional(st, 9, turn.request_fingerprint);
  st.exec();

  ChatTurn out;
  out.id = turn.turn_id;
  out.session_id = turn.session_id;
  out.source = turn.source;
  out.status = ChatTurnStatus::Running;
  out.stream_id = turn.stream_id;
  out.user_message_id = turn.user_message_id;
  out.started_at = now;
  out.updated_at = now;
  out.ui_surface = turn.ui_surface;
  return out;
}

ChatTurn insert_chat_turn(SessionDB& db, std::string_view turn_id, std::string_view session_id,
                          std::string_view source, std::optional<std::int64_t> user_message_id) {
  NewChatTurn turn;
  turn.turn_id = std::string(turn_id);
  turn.session_id = std::string(session_id);
  turn.source = std::string(source);
  turn.user_message_id = user_message_id;
  ChatTurn inserted;
  bool follows_surfaced_turn = false;
  {
    auto writer = db.lock_writer();
    ov::sqlite::in_transaction(
        writer.db(),
        [&] {
          ensure_no_active_turn(writer.db(), session_id, std::nullopt);
          follows_surfaced_turn = latest_turn_has_surface(writer.db(), session_id);
          inserted = insert_chat_turn_row(writer.db(), turn, session_timestamp_now());
        },
        ov::sqlite::TransactionMode::Immediate);
  }
  if (follows_surfaced_turn) notify_pet_activity_changed();
  return inserted;
}

FinishedChatTurn finish_chat_turn_row(SQLite::Database& db, std::string_view turn_id,
                                      const ChatTurnFinish& finish, const std::string& now) {
  if (!is_terminal_status(finish.status)) {
    throw ov::Error(
        fmt::format("finish_chat_turn_once requires terminal status, got {}", stream_status_name(finish.status)));
  }
  const std::string turn(turn_id);
  FinishedChatTurn out;
  {
    SQLite::Statement st(
        db,
        "UPDATE chat_turns SET status = ?1,"
        " interrupt_reason = COALESCE(interrupt_reason, ?2),"
        " error = ?3,"
        " assistant_message_id = COALESCE(?4, assistant_message_id),"
        " terminal_message_id = COALESCE(?7,"
        "  CASE WHEN ?1 IN ('failed', 'interrupted') THEN"
        "   (SELECT MAX(m.id) FROM messages m WHERE m.session_id = chat_turns.session_id"
        "     AND m.id >= COALESCE(chat_turns.user_message_id, 0)) END,"
        "  ?4, assistant_message_id, user_message_id),"
        " ended_at = COALESCE(ended_at, ?5),"
        " updated_at = ?5"
        " WHERE id = ?6 AND status NOT IN ('completed', 'interrupted', 'failed')");
    st.bind(1, std::string(stream_status_name(finish.status)));
    ov::sqlite::bind_optional(st, 2, detail_turns::reason_text(finish.interrupt_reason));
    ov::sqlite::bind_optional(st, 3, finish.error);
    ov::sqlite::bind_optional(st, 4, finish.assistant_message_id);
    st.bind(5, now);
    st.bind(6, turn);
    ov::sqlite::bind_optional(st, 7, finish.terminal_message_id);
    out.settled = st.exec() > 0;
  }
  if (!out.settled) return out;
  // The row is settled whatever this read does: a failure here must not report the
  // settlement as failed, or the caller would settle the turn again another way.
  try {
    SQLite::Statement st(db, "SELECT ui_surface IS NOT NULL FROM chat_turns WHERE id = ?1");
    st.bind(1, turn);
    out.notify_pet = st.executeStep() && st.getColumn(0).getInt() != 0;
  } catch (const std::exception& e) {
    OV_LOG_WARN("session", "chat_turns", "settled turn {} but could not read its UI surface: {}", turn,
                ov::error_text(e));
    out.notify_pet = true;
  }
  return out;
}

bool finish_chat_turn_once(SessionDB& db, std::string_view turn_id, ChatTurnStatus status,
                           std::optional<TurnInterruptReason> interrupt_reason,
                           const std::optional<std::string>& error,
                           std::optional<std::int64_t> assistant_message_id,
                           std::optional<std::int64_t> terminal_message_id) {
  const ChatTurnFinish finish{.status = status,
                              .interrupt_reason = interrupt_reason,
                              .error = error,
                              .assistant_message_id = assistant_message_id,
                              .terminal_message_id = terminal_message_id};
  if (!is_terminal_status(status)) {
    // Refused before the writer is taken.
    throw ov::Error(fmt::format("finish_chat_turn_once requires terminal status, got {}", stream_status_name(status)));
  }
  FinishedChatTurn finished;
  {
    auto writer = db.lock_writer();
    finished = finish_chat_turn_row(writer.db(), turn_id, finish, session_timestamp_now());
  }
  if (finished.notify_pet) notify_pet_activity_changed();
  return finished.settled;
}

bool finish_chat_turn(SessionDB& db, std::string_view turn_id, ChatTurnStatus status,
                      std::optional<TurnInterruptReason> interrupt_reason, const std::optional<std::string>& error) {
  return finish_chat_turn_once(db, turn_id, status, interrupt_reason, error, std::nullopt, std::nullopt);
}

bool mark_chat_turn_cancelling(SessionDB& db, std::string_view turn_id, TurnInterruptReason reason) {
  auto writer = db.lock_writer();
  SQLite::Statement st(writer.db(),
                       "UPDATE chat_turns SET status = 'cancelling', interrupt_reason = ?2, updated_at = ?3"
                       " WHERE id = ?1 AND status IN ('running', 'cancelling')");
  st.bind(1, std::string(turn_id));
  st.bind(2, std::string(to_string(reason)));
  st.bind(3, session_timestamp_now());
  return st.exec() > 0;
}

}  // namespace ov::core::session
