// The store-side checks of the personal assistant's actions.
#include "ov/core/session/assistant_guards.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <string>

#include "ov/base/sqlite.hpp"
#include "ov/core/evaluation/evaluation_context.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/session_queries.hpp"
#include "ov/core/session/stop_fence.hpp"

namespace ov::core::session {
namespace {

using Kind = AssistantAdmissionErrorKind;

// The global Stop epoch as stored, for comparison with recorded values inside a query.
#define OV_GUARD_CURRENT_GLOBAL_EPOCH "(SELECT epoch FROM runtime_control_epochs WHERE key = 'global_stop')"

constexpr const char* kGuardOrdinarySession =
    "SELECT EXISTS(SELECT 1 FROM sessions s WHERE s.id = ?1 AND s.kind = 'regular' AND s.incognito = 0"
    " AND s.archived_at IS NULL AND s.is_cron = 0 AND s.parent_session_id IS NULL"
    " AND NOT EXISTS(SELECT 1 FROM session_import_sources i WHERE i.session_id = s.id))";

constexpr const char* kGuardOwnerTurn =
    "SELECT t.session_id, t.user_message_id FROM chat_turns t"
    " JOIN sessions s ON s.id = t.session_id AND s.kind = 'personal_assistant' AND s.incognito = 0"
    " JOIN messages m ON m.id = t.user_message_id AND m.session_id = t.session_id"
    " WHERE t.id = ?1 AND t.status = 'running' AND t.source IN ('desktop', 'http')"
    " AND m.role = 'user' AND COALESCE(m.source, 'desktop') IN ('desktop', 'http')";

constexpr const char* kGuardRequestView =
    "SELECT r.id, r.source_turn_id, r.source_message_id, r.item_key, r.target_session_id, target.title,"
    " r.instruction,"
    " CASE WHEN ct.status IN ('completed', 'failed') THEN ct.status"
    "      WHEN ct.status = 'interrupted' AND r.status = 'cancellation_requested' THEN 'cancelled'"
    "      WHEN ct.status = 'interrupted' THEN 'interrupted'"
    "      ELSE r.status END,"
    " r.turn_id,"
    " COALESCE(ct.terminal_message_id, ct.assistant_message_id, r.result_message_id),"
    " CASE WHEN ct.status = 'completed' THEN"
    "   (SELECT substr(m.content, 1, 2000) FROM messages m WHERE m.id = ct.assistant_message_id"
    "      AND m.session_id = r.target_session_id AND m.role = 'assistant') END,"
    " CASE WHEN ct.status = 'failed' THEN 'execution_failed' ELSE r.error END,"
    " r.global_stop_epoch, r.created_at,"
    " CASE WHEN ct.id IS NOT NULL THEN ct.updated_at ELSE r.updated_at END"
    " FROM personal_assistant_requests r"
    " JOIN sessions target ON target.id = r.target_session_id"
    " JOIN sessions home ON home.id = r.home_session_id AND home.kind = 'personal_assistant' AND home.incognito = 0"
    " LEFT JOIN chat_turns ct ON ct.id = r.turn_id AND ct.session_id = r.target_session_id"
    " WHERE r.id = ?1";

constexpr const char* kGuardResearchRun =
    "SELECT r.query_id FROM assistant_research_runs r"
    " JOIN sessions rs ON rs.id = r.session_id AND rs.kind = 'personal_assistant_research' AND rs.incognito = 0"
    " JOIN sessions home ON home.id = r.home_session_id AND home.kind = 'personal_assistant' AND home.incognito = 0"
    " JOIN assistant_policy_gate g ON g.singleton = 1"
    " WHERE r.id = ?1 AND r.state IN ('pending', 'running', 'reported') AND r.instance_id = ?2"
    " AND r.global_stop_epoch = " OV_GUARD_CURRENT_GLOBAL_EPOCH
    " AND r.home_stop_epoch = (SELECT COUNT(*) FROM session_autonomy_pauses p WHERE p.session_id = r.home_session_id)"
    " AND NOT EXISTS(SELECT 1 FROM session_autonomy_pauses p WHERE p.session_id = r.home_session_id"
    "                AND p.resumed_at IS NULL)"
    " AND g.failed = 0 AND g.requested_revision = g.applied_revision AND r.policy_revision = g.applied_revision"
    " AND json_extract(g.applied_json, '$.paused') = 0"
    " AND (r.kind = 'owner_query' OR json_extract(g.applied_json, '$.researchEnabled') = 1)";

constexpr const char* kGuardSourceSession =
    "SELECT a.session_id FROM assistant_sources a"
    " JOIN sessions home ON home.id = a.home_session_id AND home.kind = 'personal_assistant' AND home.incognito = 0"
    " JOIN assistant_policy_gate g ON g.singleton = 1"
    " WHERE a.id = ?1 AND a.state = 'active' AND a.expires_at > ?2"
    " AND a.global_stop_epoch = " OV_GUARD_CURRENT_GLOBAL_EPOCH
    " AND a.home_stop_epoch = (SELECT COUNT(*) FROM session_autonomy_pauses p WHERE p.session_id = a.home_session_id)"
    " AND NOT EXISTS(SELECT 1 FROM session_autonomy_pauses p WHERE p.session_id = a.home_session_id"
    "                AND p.resumed_at IS NULL)"
    " AND json_extract(g.requested_json, '$.paused') = 0"
    " AND json_extract(g.requested_json, '$.researchEnabled') = 1";

constexpr const char* kGuardHomeHandoff =
    "SELECT EXISTS(SELECT 1 FROM sessions s WHERE s.id=?1 AND s.kind='personal_assistant' AND s.incognito=0"
    " AND ?2 = " OV_GUARD_CURRENT_GLOBAL_EPOCH
    " AND ?3 = (SELECT COUNT(*) FROM session_autonomy_pauses p WHERE p.session_id = s.id)"
    " AND NOT EXISTS(SELECT 1 FROM session_autonomy_pauses p WHERE p.session_id = s.id AND p.resumed_at IS NULL))";

constexpr const char* kGuardAnyHomePaused =
    "SELECT EXISTS(SELECT 1 FROM session_autonomy_pauses p JOIN sessions s ON s.id = p.session_id"
    " WHERE s.kind = 'personal_assistant' AND p.resumed_at IS NULL)";

constexpr const char* kGuardLiveImView =
    "SELECT EXISTS(SELECT 1 FROM assistant_im_views v"
    " JOIN sessions s ON s.id = v.session_id AND s.kind = 'personal_assistant_im' AND s.archived_at IS NULL"
    " JOIN sessions home ON home.id = v.home_session_id AND home.kind = 'personal_assistant'"
    "   AND home.archived_at IS NULL"
    " WHERE v.session_id = ?1 AND v.connection_id = ?2 AND v.generation = ?3)";

#undef OV_GUARD_CURRENT_GLOBAL_EPOCH

bool guard_flag(SQLite::Database& db, const char* sql, std::string_view id) {
  SQLite::Statement st(db, sql);
  st.bind(1, std::string(id));
  st.executeStep();
  return st.getColumn(0).getInt() != 0;
}

// A recorded unsigned number that is compared with a stored integer.
std::int64_t guard_signed(std::uint64_t value) {
  if (value > ov::sqlite::kMaxInteger) throw ov::Error("out of range integral type conversion attempted");
  return static_cast<std::int64_t>(value);
}

std::string_view assistant_admission_code(Kind kind) {
  switch (kind) {
    case Kind::Unavailable: return "unavailable";
    case Kind::InvalidInput: return "invalid_input";
    case Kind::Conflict: return "conflict";
    case Kind::Busy: return "busy";
    case Kind::Stopped: return "stopped";
    case Kind::LimitReached: return "limit_reached";
  }
  return "unavailable";
}

template <class T>
nlohmann::json guard_json_optional(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view assistant_admission_error_text(Kind kind) noexcept {
  switch (kind) {
    case Kind::Unavailable: return "Personal assistant source or target is unavailable";
    case Kind::InvalidInput: return "Invalid personal assistant request";
    case Kind::Conflict: return "Personal assistant request identity was already used differently";
    case Kind::Busy: return "Personal assistant target is awaiting an earlier turn";
    case Kind::Stopped: return "Personal assistant request was superseded by Stop";
    case Kind::LimitReached: return "Personal assistant active item limit reached";
  }
  return "Personal assistant source or target is unavailable";
}

std::string_view assistant_admission_error_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Unavailable: return "Unavailable";
    case Kind::InvalidInput: return "InvalidInput";
    case Kind::Conflict: return "Conflict";
    case Kind::Busy: return "Busy";
    case Kind::Stopped: return "Stopped";
    case Kind::LimitReached: return "LimitReached";
  }
  return "Unavailable";
}

AssistantAdmissionError::AssistantAdmissionError(Kind kind)
    : CodedError(std::string(assistant_admission_code(kind)), std::string(assistant_admission_error_text(kind))),
      kind_(kind) {}

std::optional<Kind> assistant_admission_kind_of(const std::exception& e) {
  if (const auto* refusal = dynamic_cast<const AssistantAdmissionError*>(&e)) return refusal->kind();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return assistant_admission_kind_of(inner);
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<Kind> assistant_admission_kind_of(const std::exception_ptr& e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& error) {
    return assistant_admission_kind_of(error);
  } catch (...) {
  }
  return std::nullopt;
}

void is_ordinary_session(SQLite::Database& db, std::string_view session_id) {
  if (!guard_flag(db, kGuardOrdinarySession, session_id)) throw AssistantAdmissionError(Kind::Unavailable);
  if (table_exists(db, "channel_conversations") &&
      guard_flag(db, "SELECT EXISTS(SELECT 1 FROM channel_conversations WHERE session_id = ?1)", session_id)) {
    throw AssistantAdmissionError(Kind::Unavailable);
  }
}

bool ordinary_session_flag(SQLite::Database& db, std::string_view session_id) {
  try {
    is_ordinary_session(db, session_id);
    return true;
  } catch (const AssistantAdmissionError&) {
    return false;
  }
}

void ensure_not_stopped_since(SQLite::Database& db, std::string_view session_id,
                              std::uint64_t expected_global_epoch) {
  if (expected_global_epoch > ov::sqlite::kMaxInteger) throw AssistantAdmissionError(Kind::InvalidInput);
  // Both reads first: a database error wins over a refusal.
  const std::int64_t stored = stored_global_stop_epoch(db);
  const bool paused = guard_flag(
      db, "SELECT EXISTS(SELECT 1 FROM session_autonomy_pauses WHERE session_id = ?1 AND resumed_at IS NULL)",
      session_id);
  if (stored != static_cast<std::int64_t>(expected_global_epoch) || paused)
    throw AssistantAdmissionError(Kind::Stopped);
}

OwnerTurn load_owner_turn(SQLite::Database& db, std::string_view turn_id, std::uint64_t expected_global_epoch) {
  if (assistant::is_assistant_paused(db)) throw AssistantAdmissionError(Kind::Stopped);
  OwnerTurn owner;
  {
    SQLite::Statement st(db, kGuardOwnerTurn);
    st.bind(1, std::string(turn_id));
    if (!st.executeStep()) throw AssistantAdmissionError(Kind::Unavailable);
    owner.home_session_id = st.getColumn(0).getString();
    owner.user_message_id = st.getColumn(1).getInt64();
  }
  if (evaluation::evaluation_context_of(owner.home_session_id)) {
    try {
      throw AssistantAdmissionError(Kind::InvalidInput);
    } catch (...) {
      ov::rethrow_with_context("Personal assistant delegation requires durable evaluation provenance");
    }
  }
  ensure_not_stopped_since(db, owner.home_session_id, expected_global_epoch);
  return owner;
}

void check_item_stop_state(SQLite::Database& db, std::string_view item_id, std::int64_t now) {
  if (assistant::is_assistant_paused(db)) throw AssistantAdmissionError(Kind::Stopped);
  std::string home;
  std::string target;
  std::string source_turn;
  std::int64_t global_epoch = 0;
  std::int64_t source_epoch = 0;
  std::int64_t target_epoch = 0;
  std::string state;
  std::int64_t expires_at = 0;
  {
    SQLite::Statement st(db,
                         "SELECT r.home_session_id, r.target_session_id, r.global_stop_epoch, r.source_stop_epoch,"
                         " r.target_stop_epoch, i.state, i.expires_at, r.source_turn_id"
                         " FROM assistant_items i JOIN personal_assistant_requests r ON r.id = i.request_id"
                         " WHERE i.id = ?1");
    st.bind(1, std::string(item_id));
    if (!st.executeStep()) throw AssistantAdmissionError(Kind::Unavailable);
    home = st.getColumn(0).getString();
    target = st.getColumn(1).getString();
    global_epoch = st.getColumn(2).getInt64();
    source_epoch = st.getColumn(3).getInt64();
    target_epoch = st.getColumn(4).getInt64();
    state = st.getColumn(5).getString();
    expires_at = st.getColumn(6).getInt64();
    source_turn = st.getColumn(7).getString();
  }
  if (state == "stopped") throw AssistantAdmissionError(Kind::Stopped);
  if (now >= expires_at) throw ov::Error("Assistant delegation expired");
  is_ordinary_session(db, target);
  ensure_not_stopped_since(db, home, ov::sqlite::non_negative(global_epoch));
  ensure_not_stopped_since(db, target, ov::sqlite::non_negative(global_epoch));
  if (count_autonomy_pauses(db, home) != source_epoch || count_autonomy_pauses(db, target) != target_epoch)
    throw AssistantAdmissionError(Kind::Stopped);
  if (guard_flag(db,
                 "SELECT EXISTS(SELECT 1 FROM chat_turns t JOIN sessions s ON s.id = t.session_id"
                 " WHERE t.id = ?1 AND s.kind = 'personal_assistant_im')",
                 source_turn)) {
    assistant::check_im_request_source(db, source_turn, target, now);
  }
}

void to_json(nlohmann::json& out, const AssistantRequest& r) {
  out = nlohmann::json::object();
  out["id"] = r.id;
  out["sourceTurnId"] = r.source_turn_id;
  out["sourceMessageId"] = r.source_message_id;
  out["itemKey"] = r.item_key;
  out["targetSessionId"] = r.target_session_id;
  out["targetTitle"] = guard_json_optional(r.target_title);
  out["instruction"] = r.instruction;
  out["status"] = r.status;
  out["turnId"] = guard_json_optional(r.turn_id);
  out["resultMessageId"] = guard_json_optional(r.result_message_id);
  out["resultPreview"] = guard_json_optional(r.result_preview);
  out["error"] = guard_json_optional(r.error);
  out["pendingInteractionCount"] = r.pending_interaction_count;
  out["globalStopEpoch"] = r.global_stop_epoch;
  out["createdAt"] = r.created_at;
  out["updatedAt"] = r.updated_at;
}

std::optional<AssistantRequest> load_assistant_request_view(SQLite::Database& db, std::string_view request_id) {
  AssistantRequest r;
  {
    SQLite::Statement st(db, kGuardRequestView);
    st.bind(1, std::string(request_id));
    if (!st.executeStep()) return std::nullopt;
    r.id = st.getColumn(0).getString();
    r.source_turn_id = st.getColumn(1).getString();
    r.source_message_id = st.getColumn(2).getInt64();
    r.item_key = st.getColumn(3).getString();
    r.target_session_id = st.getColumn(4).getString();
    r.target_title = ov::sqlite::optional_text(st.getColumn(5));
    r.instruction = st.getColumn(6).getString();
    r.status = st.getColumn(7).getString();
    r.turn_id = ov::sqlite::optional_text(st.getColumn(8));
    r.result_message_id = ov::sqlite::optional_int(st.getColumn(9));
    r.result_preview = ov::sqlite::optional_text(st.getColumn(10));
    r.error = ov::sqlite::optional_text(st.getColumn(11));
    r.global_stop_epoch = ov::sqlite::non_negative(st.getColumn(12).getInt64());
    r.created_at = st.getColumn(13).getString();
    r.updated_at = st.getColumn(14).getString();
  }
  if (!ordinary_session_flag(db, r.target_session_id)) return std::nullopt;
  return r;
}

void emit_personal_assistant_changed() { emit_event("personal_assistant:changed", nlohmann::json::object()); }

std::int64_t count_personal_assistant_pauses(SQLite::Database& db) {
  SQLite::Statement st(db,
                       "SELECT count(*) FROM session_autonomy_pauses p JOIN sessions s ON s.id = p.session_id"
                       " WHERE s.kind = 'personal_assistant'");
  st.executeStep();
  return st.getColumn(0).getInt64();
}

bool research_run_still_current(SQLite::Database& db, std::string_view run_id, std::int64_t now) {
  std::optional<std::string> query_id;
  {
    SQLite::Statement st(db, kGuardResearchRun);
    st.bind(1, std::string(run_id));
    st.bind(2, assistant::research_instance_id());
    if (!st.executeStep()) return false;
    query_id = ov::sqlite::optional_text(st.getColumn(0));
  }
  if (query_id && !assistant::research_query_still_current(db, *query_id, now)) return false;
  return assistant::research_inputs_current(db, run_id, now);
}

std::optional<std::string> assistant_source_session(SQLite::Database& db, std::string_view source_id,
                                                    std::int64_t now) {
  std::string session_id;
  {
    SQLite::Statement st(db, kGuardSourceSession);
    st.bind(1, std::string(source_id));
    st.bind(2, now);
    if (!st.executeStep()) return std::nullopt;
    session_id = st.getColumn(0).getString();
  }
  if (!ordinary_session_flag(db, session_id)) return std::nullopt;
  return session_id;
}

bool home_handoff_still_live(SQLite::Database& db, const AssistantHomeHandoff& handoff, std::int64_t now) {
  if (now >= handoff.expires_at) return false;
  // A recorded number beyond SQLite's range cannot equal a stored one.
  if (handoff.global_stop_epoch > ov::sqlite::kMaxInteger || handoff.home_stop_epoch > ov::sqlite::kMaxInteger)
    return false;
  SQLite::Statement st(db, kGuardHomeHandoff);
  st.bind(1, handoff.home_session_id);
  st.bind(2, static_cast<std::int64_t>(handoff.global_stop_epoch));
  st.bind(3, static_cast<std::int64_t>(handoff.home_stop_epoch));
  st.executeStep();
  return st.getColumn(0).getInt() != 0;
}

bool im_command_stop_epochs_current(SQLite::Database& db, const AssistantImCommand& command) {
  SQLite::Statement any_paused(db, kGuardAnyHomePaused);
  any_paused.executeStep();
  const bool home_paused = any_paused.getColumn(0).getInt() != 0;
  if (command.source_view_id) {
    SQLite::Statement view(db, kGuardLiveImView);
    view.bind(1, *command.source_view_id);
    view.bind(2, command.connection_id);
    view.bind(3, guard_signed(command.generation));
    view.executeStep();
    if (view.getColumn(0).getInt() == 0) return false;
    const std::int64_t view_pauses = count_autonomy_pauses(db, *command.source_view_id);
    const std::int64_t recorded_view = guard_signed(command.view_stop_epoch);
    if (home_paused || view_pauses != recorded_view) return false;
  } else if (home_paused) {
    return false;
  }
  if (guard_signed(command.global_stop_epoch) != stored_global_stop_epoch(db)) return false;
  return guard_signed(command.home_stop_epoch) == count_personal_assistant_pauses(db);
}

void reset_im_connection_pairing(assistant::ImConnection& connection) {
  connection.generation += 1;
  connection.user_id.reset();
  connection.chat_id.reset();
  connection.notifications_paused = true;
  connection.state = assistant::ImConnectionState::Unpaired;
  connection.pair_hash.reset();
  connection.activation_hash.reset();
  connection.pair_attempts = 0;
}

}  // namespace ov::core::session
