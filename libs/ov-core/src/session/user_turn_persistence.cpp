// The persistence of an admitted user turn.
#include "ov/core/session/user_turn_persistence.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/assistant/assistant_items.hpp"
#include "ov/core/assistant/assistant_research.hpp"
#include "ov/core/evaluation/evaluation_context.hpp"
#include "ov/core/events/pet_activity.hpp"
#include "ov/core/session/assistant_guards.hpp"
#include "ov/core/session/live_transcript.hpp"
#include "ov/core/session/record_checks.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_kinds.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/turn_queue.hpp"

namespace ov::core::session {
namespace detail_user_turn {

using Kind = AssistantAdmissionErrorKind;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_desktop_or_http(std::string_view source) { return source == "desktop" || source == "http"; }

bool flag(SQLite::Database& db, const char* sql, const std::string& id) {
  SQLite::Statement st(db, sql);
  st.bind(1, id);
  st.executeStep();
  return st.getColumn(0).getInt() != 0;
}

// Step 3: a messaging view runs only the turns of owner commands, as channel turns.
void check_restricted_im_context(SQLite::Database& db, const PersistUserTurnRequest& request) {
  if (!flag(db, "SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?1 AND kind='personal_assistant_im')",
            request.session_id)) {
    return;
  }
  if (request.source != "channel" || request.message.source != std::optional<std::string>("channel"))
    throw ov::Error("Restricted IM context requires a paired channel source");
  assistant::check_im_command_turn(db, request.session_id, request.turn_id);
}

// What a cross-session sender is, read inside the transaction.
struct SourceSession {
  bool incognito = false;
  std::optional<std::string> title;
  std::optional<std::string> side_parent;  // forked_from_session_id of a side session
  std::string kind;
};

std::optional<SourceSession> read_source_session(SQLite::Database& db, const std::string& id) {
  SQLite::Statement st(db,
                       "SELECT incognito, title, CASE WHEN kind = 'side' THEN forked_from_session_id END,"
                       " COALESCE(kind, 'regular') FROM sessions WHERE id = ?1");
  st.bind(1, id);
  if (!st.executeStep()) return std::nullopt;
  return SourceSession{st.getColumn(0).getInt64() != 0, ov::sqlite::optional_text(st.getColumn(1)),
                       ov::sqlite::optional_text(st.getColumn(2)), st.getColumn(3).getString()};
}

// Step 5: claims the personal-assistant request that the message delivers to this session.
void claim_assistant_request(SQLite::Database& db, const PersistUserTurnRequest& request,
                             const std::optional<std::string>& attachments_meta, std::int64_t now) {
  std::string request_id;
  try {
    const nlohmann::json meta = attachments_meta ? nlohmann::json::parse(*attachments_meta) : nlohmann::json();
    if (meta.is_object() && meta.contains("personal_assistant_request_id") &&
        meta.at("personal_assistant_request_id").is_string()) {
      request_id = meta.at("personal_assistant_request_id").get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    request_id.clear();
  }
  if (request_id.empty()) throw ov::Error("personal assistant request identity is required");

  const std::optional<AssistantRequest> view = load_assistant_request_view(db, request_id);
  if (!view || view->target_session_id != request.session_id) throw AssistantAdmissionError(Kind::Unavailable);
  if (view->status != "queued") throw AssistantAdmissionError(Kind::Conflict);

  std::string home;
  std::string source_turn;
  std::int64_t source_epoch = 0;
  std::int64_t target_epoch = 0;
  {
    SQLite::Statement st(db,
                         "SELECT home_session_id, source_turn_id, source_stop_epoch, target_stop_epoch"
                         " FROM personal_assistant_requests WHERE id = ?1");
    st.bind(1, request_id);
    if (!st.executeStep()) throw AssistantAdmissionError(Kind::Unavailable);
    home = st.getColumn(0).getString();
    source_turn = st.getColumn(1).getString();
    source_epoch = st.getColumn(2).getInt64();
    target_epoch = st.getColumn(3).getInt64();
  }
  if (flag(db,
           "SELECT EXISTS(SELECT 1 FROM chat_turns t JOIN sessions s ON s.id = t.session_id"
           " WHERE t.id = ?1 AND s.kind = 'personal_assistant_im')",
           source_turn)) {
    assistant::check_im_request_source(db, source_turn, request.session_id, now);
  }

  ensure_not_stopped_since(db, home, view->global_stop_epoch);
  ensure_not_stopped_since(db, request.session_id, view->global_stop_epoch);
  if (count_autonomy_pauses(db, home) != source_epoch ||
      count_autonomy_pauses(db, request.session_id) != target_epoch) {
    throw AssistantAdmissionError(Kind::Stopped);
  }

  {
    // The request's row must head the session's queue, and no direct turn may hold it.
    SQLite::Statement st(
        db,
        "SELECT EXISTS(SELECT 1 FROM queued_turn_user_messages q"
        " WHERE q.session_id = ?1 AND q.request_id = ?2 AND q.source = 'personal_assistant'"
        " AND q.status = 'queued'"
        " AND q.id = (SELECT MIN(h.id) FROM queued_turn_user_messages h WHERE h.session_id = ?1"
        "   AND h.status IN ('queued', 'fallback_after_reply', 'waiting_tool_boundary', 'inserting', 'dispatching'))"
        " AND NOT EXISTS(SELECT 1 FROM direct_turn_admissions d WHERE d.session_id = ?1))");
    st.bind(1, request.session_id);
    st.bind(2, request_id);
    st.executeStep();
    if (st.getColumn(0).getInt() == 0) throw AssistantAdmissionError(Kind::Busy);
  }

  {
    SQLite::Statement st(db,
                         "UPDATE personal_assistant_requests SET status = 'running', turn_id = ?1, updated_at = ?2"
                         " WHERE id = ?3 AND status = 'queued'");
    st.bind(1, request.turn_id);
    st.bind(2, session_timestamp_now());
    st.bind(3, request_id);
    if (st.exec() != 1) throw AssistantAdmissionError(Kind::Conflict);
  }
  {
    SQLite::Statement st(db, "INSERT OR IGNORE INTO personal_assistant_private_sessions (session_id) VALUES (?1)");
    st.bind(1, request.session_id);
    st.exec();
  }
  {
    SQLite::Statement st(
        db, "DELETE FROM queued_turn_user_messages WHERE request_id = ?1 AND source = 'personal_assistant'");
    st.bind(1, request_id);
    st.exec();
  }

  std::optional<std::string> item_id;
  {
    SQLite::Statement st(db,
                         "SELECT COALESCE((SELECT id FROM assistant_items WHERE request_id = ?1),"
                         " (SELECT item_id FROM assistant_followups WHERE request_id = ?1))");
    st.bind(1, request_id);
    st.executeStep();
    item_id = ov::sqlite::optional_text(st.getColumn(0));
  }
  if (!item_id) return;

  check_item_stop_state(db, *item_id, now);
  if (assistant::item_has_pending_question(db, *item_id)) throw AssistantAdmissionError(Kind::Busy);

  const std::int64_t owner_turns = assistant::count_owner_turns_since(db, now);
  std::int64_t tool_reservations = 0;
  std::int64_t reserved_seconds = 0;
  {
    SQLite::Statement st(db,
                         "SELECT COALESCE(SUM(kind = 'tool'), 0),"
                         " COALESCE(SUM(COALESCE(charged_seconds, reserved_seconds)), 0)"
                         " FROM assistant_budget_reservations WHERE started_at >= ?1");
    st.bind(1, now - assistant::kOwnerAllowanceWindowSeconds);
    st.executeStep();
    tool_reservations = st.getColumn(0).getInt64();
    reserved_seconds = st.getColumn(1).getInt64();
  }
  const assistant::OwnerAllowance allowance = assistant::sum_budget_grants_since(db, now);
  {
    SQLite::Statement st(db,
                         "UPDATE assistant_items SET turns_used = turns_used + 1"
                         " WHERE id = ?1 AND state IN ('open', 'waiting')"
                         " AND turns_used < turn_limit AND tools_used < tool_limit"
                         " AND active_seconds < active_seconds_limit"
                         " AND ?2 < ?3 AND ?4 < ?5 AND ?6 < ?7");
    st.bind(1, *item_id);
    st.bind(2, owner_turns);
    st.bind(3, allowance.turns);
    st.bind(4, tool_reservations);
    st.bind(5, allowance.tools);
    st.bind(6, reserved_seconds);
    st.bind(7, allowance.seconds);
    if (st.exec() == 0) throw AssistantAdmissionError(Kind::LimitReached);
  }
  SQLite::Statement st(db, "INSERT INTO assistant_owner_turns (execution_id, started_at) VALUES (?1, ?2)");
  st.bind(1, request.turn_id);
  st.bind(2, now);
  st.exec();
}

// Step 4: the rules of a message that comes from another session. Returns the message's
// attachment metadata as it is stored.
std::optional<std::string> check_cross_session(SQLite::Database& db, const PersistUserTurnRequest& request,
                                               std::optional<std::string> attachments_meta, std::int64_t now) {
  const CrossSessionTurn& cross = *request.cross_session;
  if (current_global_stop_epoch(db) != cross.observed_global_stop_epoch)
    throw ov::Error("Global Stop began before the cross-session turn was persisted");

  if (cross.source_session_id) {
    const std::string& source_id = *cross.source_session_id;
    const std::optional<SourceSession> source = read_source_session(db, source_id);
    if (!source) throw ov::Error(fmt::format("Source session '{}' no longer exists", source_id));
    if (source->incognito) throw ov::Error("Refusing cross-session messaging from an incognito session");
    if (source->kind != "personal_assistant") {
      nlohmann::json marker = nlohmann::json::object();
      marker["sessionId"] = source_id;
      marker["title"] = source->title ? nlohmann::json(*source->title) : nlohmann::json(nullptr);
      marker["sideParentSessionId"] =
          source->side_parent ? nlohmann::json(*source->side_parent) : nlohmann::json(nullptr);
      attachments_meta = merge_attachment_metadata(nlohmann::json{{"session_message", marker}}, attachments_meta);
    } else {
      claim_assistant_request(db, request, attachments_meta, now);
      // The request id was used by the claim; nothing of the sender's metadata stays.
      attachments_meta = nlohmann::json{{"personal_assistant", true}}.dump();
    }
  }

  {
    SQLite::Statement st(db, "SELECT incognito FROM sessions WHERE id = ?1");
    st.bind(1, request.session_id);
    if (!st.executeStep())
      throw ov::Error(fmt::format("Target session '{}' no longer exists", request.session_id));
    if (st.getColumn(0).getInt64() != 0)
      throw ov::Error(fmt::format("Refusing to send to incognito session '{}'", request.session_id));
  }
  if (lineage_has_open_pause(db, request.session_id)) {
    throw ov::Error(fmt::format("Target session '{}' is paused; use Continue before delegating another turn",
                                request.session_id));
  }
  return attachments_meta;
}

// Step 14: the personal-assistant work that the turn now runs.
void link_assistant_work(SQLite::Database& db, const std::string& turn_id, std::int64_t now) {
  SQLite::Statement st(db,
                       "INSERT INTO assistant_item_runs (turn_id, item_id, request_id, continuation_owner, started_at)"
                       " SELECT ?1, i.id, r.id, 'worker', ?2 FROM personal_assistant_requests r"
                       " JOIN assistant_items i ON i.request_id = r.id WHERE r.turn_id = ?1"
                       " UNION ALL"
                       " SELECT ?1, f.item_id, r.id, 'worker', ?2 FROM personal_assistant_requests r"
                       " JOIN assistant_followups f ON f.request_id = r.id WHERE r.turn_id = ?1");
  st.bind(1, turn_id);
  st.bind(2, now);
  st.exec();
}

// Step 17: an owner turn of the assistant's home session records, for every open pause of an
// ordinary session, the Stop state under which the owner may continue it.
void record_continue_receipts(SQLite::Database& db, const PersistUserTurnRequest& request,
                              const PersistenceRun& run) {
  const bool owner_turn = flag(
      db,
      "SELECT EXISTS(SELECT 1 FROM chat_turns t"
      " JOIN sessions s ON s.id = t.session_id AND s.kind = 'personal_assistant' AND s.incognito = 0"
      "   AND s.archived_at IS NULL"
      " JOIN messages m ON m.id = t.user_message_id AND m.session_id = t.session_id"
      " WHERE t.id = ?1 AND t.status = 'running' AND t.source IN ('desktop', 'http')"
      " AND m.role = 'user' AND (m.source IS NULL OR m.source IN ('desktop', 'http')))",
      request.turn_id);
  if (!owner_turn || evaluation::evaluation_context_of(request.session_id)) return;

  const StopFenceView admitted = stop_fence_view(run.admission, request.session_id);
  const std::int64_t global = to_sqlite_integer("global_stop_epoch", admitted.global_stop_epoch);
  const std::int64_t source_admitted =
      to_sqlite_integer("admitted_source_stop_epoch", admitted.lineage_pause_count);
  const std::int64_t receipts_admitted =
      to_sqlite_integer("admitted_global_receipt_count", admitted.lineage_global_stop_pause_count);
  const std::int64_t home_epoch = count_autonomy_pauses(db, request.session_id);

  struct OpenPause {
    std::string id;
    std::string session_id;
  };
  std::vector<OpenPause> pauses;
  {
    SQLite::Statement st(db,
                         "SELECT id, session_id FROM session_autonomy_pauses WHERE resumed_at IS NULL"
                         " ORDER BY created_at, id");
    while (st.executeStep()) pauses.push_back({st.getColumn(0).getString(), st.getColumn(1).getString()});
  }
  SQLite::Statement insert(db,
                           "INSERT INTO personal_assistant_continue_receipts (source_turn_id, target_session_id,"
                           " pause_id, source_stop_epoch, target_stop_epoch, global_stop_epoch,"
                           " admitted_source_stop_epoch, admitted_global_receipt_count)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  for (const OpenPause& pause : pauses) {
    // A database error of the check ends the call; only its refusal skips the pause.
    if (!ordinary_session_flag(db, pause.session_id)) continue;
    insert.bind(1, request.turn_id);
    insert.bind(2, pause.session_id);
    insert.bind(3, pause.id);
    insert.bind(4, home_epoch);
    insert.bind(5, count_autonomy_pauses(db, pause.session_id));
    insert.bind(6, global);
    insert.bind(7, source_admitted);
    insert.bind(8, receipts_admitted);
    insert.exec();
    insert.reset();
  }
}

// What the announcements after the commit need.
struct Committed {
  PersistedUserTurn result;
  NewSessionMessage message;  // as stored
  std::string timestamp;
  bool notify_pet = false;
};

}  // namespace detail_user_turn

PersistedUserTurn persist_user_turn(SessionDB& db, const PersistUserTurnRequest& request) {
  namespace d = detail_user_turn;
  if (request.client_request_id.has_value() != request.request_fingerprint.has_value())
    throw ov::Error("UI chat dispatch identity requires both client_request_id and request_fingerprint");
  check_identifier("turn_id", request.turn_id);
  check_identifier("session_id", request.session_id);
  if (request.client_request_id) {
    check_identifier("client_request_id", *request.client_request_id);
    check_identifier("request_fingerprint", *request.request_fingerprint);
  }

  d::Committed done;
  {
    auto writer = db.lock_writer();
    SQLite::Database& conn = writer.db();
    ov::sqlite::in_transaction(
        conn,
        [&] {
          const std::int64_t now_unix = d::unix_now();
          NewSessionMessage message = request.message;

          d::check_restricted_im_context(conn, request);
          if (request.cross_session)
            message.attachments_meta =
                d::check_cross_session(conn, request, message.attachments_meta, now_unix);

          ensure_no_active_turn(conn, request.session_id, std::nullopt);
          if (request.admission_stop_fence &&
              !admission_survives_stop_fence(conn, request.session_id, *request.admission_stop_fence)) {
            throw ov::Error("foreground request crossed a durable Stop fence");
          }
          if (!message.queue_request_id &&
              !consume_direct_turn_admission(conn, request.session_id, request.turn_id, request.source) &&
              d::is_desktop_or_http(request.source)) {
            throw ov::Error("direct turn lost its durable admission");
          }

          const std::string now = session_timestamp_now();
          const std::string timestamp = message.timestamp.empty() ? now : message.timestamp;
          const bool notify_pet = request.ui_surface.has_value() || latest_turn_has_surface(conn, request.session_id);

          const std::int64_t message_id = insert_message(conn, request.session_id, message, timestamp);
          {
            SQLite::Statement touch(conn, "UPDATE sessions SET updated_at = ?1 WHERE id = ?2");
            touch.bind(1, now);
            touch.bind(2, request.session_id);
            touch.exec();
          }
          NewChatTurn turn;
          turn.turn_id = request.turn_id;
          turn.session_id = request.session_id;
          turn.source = request.source;
          turn.stream_id = request.stream_id;
          turn.user_message_id = message_id;
          turn.ui_surface = request.ui_surface;
          turn.client_request_id = request.client_request_id;
          turn.request_fingerprint = request.request_fingerprint;
          ChatTurn inserted = insert_chat_turn_row(conn, turn, now);

          d::link_assistant_work(conn, request.turn_id, now_unix);

          if (message.queue_request_id) {
            SQLite::Statement st(conn,
                                 "DELETE FROM queued_turn_user_messages WHERE session_id = ?1 AND request_id = ?2"
                                 " AND turn_id = ?3 AND status = 'dispatching'");
            st.bind(1, request.session_id);
            st.bind(2, *message.queue_request_id);
            st.bind(3, request.turn_id);
            if (st.exec() != 1) throw ov::Error("queued message dispatch was not owned by this turn");
          }

          std::optional<PersistenceRun> run;
          if (request.stream_run) {
            StreamRunRequest run_request = *request.stream_run;
            run_request.session_id = request.session_id;
            run_request.turn_id = request.turn_id;
            run = create_stream_run(conn, run_request, request.admission_stop_fence);
            if (run->persistent && d::is_desktop_or_http(request.source))
              d::record_continue_receipts(conn, request, *run);
          }

          done.result = PersistedUserTurn{message_id, std::move(inserted), std::move(run)};
          done.message = std::move(message);
          done.timestamp = timestamp;
          done.notify_pet = notify_pet;
        },
        ov::sqlite::TransactionMode::Immediate);
  }

  append_live_transcript(db, request.session_id, done.result.user_message_id, done.message, done.timestamp);
  if (done.message.queue_request_id)
    emit_turn_queue_changed(request.session_id, std::string_view(*done.message.queue_request_id), "dispatched");
  if (done.notify_pet) notify_pet_activity_changed();
  return std::move(done.result);
}

BasicPersistedUserTurn persist_user_turn_basic(SessionDB& db, const std::string& turn_id,
                                               const std::string& session_id, const std::string& source,
                                               const NewSessionMessage& message,
                                               const std::optional<StopFence>& admission_stop_fence) {
  PersistUserTurnRequest request;
  request.turn_id = turn_id;
  request.session_id = session_id;
  request.source = source;
  request.message = message;
  request.admission_stop_fence = admission_stop_fence;
  PersistedUserTurn persisted = persist_user_turn(db, request);
  return BasicPersistedUserTurn{persisted.user_message_id, std::move(persisted.turn)};
}

}  // namespace ov::core::session
