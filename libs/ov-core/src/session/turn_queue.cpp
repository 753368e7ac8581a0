// The queue of user messages that wait for a turn of their session.

#include "ov/core/session/turn_queue.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/base/log.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/active_turns.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stop_fence.hpp"

namespace ov::core::session {
namespace {

using ov::sqlite::bind_optional;
using ov::sqlite::optional_text;

// The 17 columns of the record, in order.
constexpr const char* kSelectRow =
    "SELECT request_id, session_id, turn_id, message, display_text, attachments_json, "
    "is_plan_trigger, goal_trigger, plan_comment_json, options_json, source, source_ref, "
    "channel_origin_json, mode, status, created_at, updated_at FROM queued_turn_user_messages";

const std::string kSelectBySessionAndRequest =
    std::string(kSelectRow) + " WHERE session_id = ?1 AND request_id = ?2";
const std::string kSelectByRequest = std::string(kSelectRow) + " WHERE request_id = ?1";
const std::string kSelectScheduled =
    std::string(kSelectRow) + " WHERE source = 'scheduled' AND source_ref = ?1";
const std::string kSelectSession = std::string(kSelectRow) + " WHERE session_id = ?1 ORDER BY id ASC";

constexpr std::string_view kScheduledSessionRefusal =
    "scheduled turns require an active regular non-Channel session";
constexpr std::string_view kIdempotencyConflict = "queued message idempotency conflict";

void bind_text(SQLite::Statement& st, int index, std::string_view value) {
  st.bind(index, std::string(value));
}

QueuedTurnUserMessage row_from(SQLite::Statement& st) {
  QueuedTurnUserMessage row;
  row.request_id = st.getColumn(0).getString();
  row.session_id = st.getColumn(1).getString();
  row.turn_id = optional_text(st.getColumn(2));
  row.message = st.getColumn(3).getString();
  row.display_text = optional_text(st.getColumn(4));
  row.attachments_json = st.getColumn(5).getString();
  row.is_plan_trigger = st.getColumn(6).getInt64() != 0;
  row.goal_trigger = st.getColumn(7).getInt64() != 0;
  row.plan_comment_json = optional_text(st.getColumn(8));
  row.options_json = optional_text(st.getColumn(9));
  ov::with_context("reading queued message " + row.request_id, [&] {
    row.source = parse_queued_message_source(st.getColumn(10).getString());
    row.mode = parse_queued_message_mode(st.getColumn(13).getString());
    row.status = parse_queued_message_status(st.getColumn(14).getString());
  });
  row.source_ref = optional_text(st.getColumn(11));
  row.channel_origin_json = optional_text(st.getColumn(12));
  row.created_at = st.getColumn(15).getString();
  row.updated_at = st.getColumn(16).getString();
  return row;
}

std::optional<QueuedTurnUserMessage> read_one(SQLite::Database& db, const std::string& sql,
                                              std::string_view first,
                                              std::optional<std::string_view> second = std::nullopt) {
  SQLite::Statement st(db, sql);
  bind_text(st, 1, first);
  if (second) bind_text(st, 2, *second);
  if (!st.executeStep()) return std::nullopt;
  return row_from(st);
}

bool query_flag(SQLite::Database& db, const char* sql, std::string_view session_id) {
  SQLite::Statement st(db, sql);
  bind_text(st, 1, session_id);
  return st.executeStep() && st.getColumn(0).getInt64() != 0;
}

struct Hooks {
  std::mutex m;
  QueuedAttachmentCleanup attachment_cleanup;  // guarded by m
};

Hooks& hooks() {
  static Hooks instance;
  return instance;
}

// The reasons sessions.db knows of, in the order of SessionBusyReason.
std::optional<SessionBusyReason> stored_busy_reason(SQLite::Database& db, std::string_view session_id) {
  if (query_flag(db,
                 "SELECT EXISTS(SELECT 1 FROM chat_turns WHERE session_id = ?1 "
                 "AND status IN ('running', 'cancelling'))",
                 session_id)) {
    return SessionBusyReason::TurnRunning;
  }
  if (query_flag(db, "SELECT EXISTS(SELECT 1 FROM direct_turn_admissions WHERE session_id = ?1)", session_id)) {
    return SessionBusyReason::DirectAdmission;
  }
  if (query_flag(db,
                 "SELECT EXISTS(SELECT 1 FROM queued_turn_user_messages WHERE session_id = ?1 "
                 "AND status IN ('queued', 'fallback_after_reply', 'waiting_tool_boundary', "
                 "'inserting', 'dispatching'))",
                 session_id)) {
    return SessionBusyReason::QueuedAhead;
  }
  return std::nullopt;
}

// A Stop whose cancellations are still running holds new turns of its session back.
bool stop_gate_holds(std::string_view session_id) { return session_stop_gate_held(session_id); }

bool is_hex_fingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The typed turn in its wire form, keys in the order the wire declares them.
ov::json::Ordered typed_turn_wire(const IncomingTurnWire& turn) {
  ov::json::Ordered mentions = ov::json::Ordered::array();
  for (const MentionBindingWire& m : turn.mentions) {
    ov::json::Ordered anchor;
    if (const auto* inline_anchor = std::get_if<InlineAnchor>(&m.source_anchor)) {
      anchor["type"] = "inline";
      anchor["inputItemId"] = inline_anchor->input_item_id;
      anchor["canonicalTextDigest"] = inline_anchor->canonical_text_digest;
      anchor["startUtf8"] = inline_anchor->start_utf8;
      anchor["endUtf8"] = inline_anchor->end_utf8;
    } else {
      const auto& part = std::get<AdjacentContentPartAnchor>(m.source_anchor);
      anchor["type"] = "adjacent_content_part";
      anchor["inputItemId"] = part.input_item_id;
      anchor["partId"] = part.part_id;
      anchor["ordinal"] = part.ordinal;
    }
    ov::json::Ordered mention;
    mention["id"] = m.id;
    mention["kind"] = std::string(to_string(m.kind));
    mention["targetId"] = m.target_id;
    mention["displayLabel"] = m.display_label;
    mention["origin"] = std::string(to_string(m.origin));
    mention["sourceAnchor"] = std::move(anchor);
    mentions.push_back(std::move(mention));
  }
  ov::json::Ordered input;
  input["inputItemId"] = turn.user_input.input_item_id;
  input["canonicalizationVersion"] = turn.user_input.canonicalization_version;
  input["text"] = turn.user_input.text;
  input["digest"] = turn.user_input.digest;
  ov::json::Ordered out;
  out["promptContractVersion"] = turn.prompt_contract_version;
  out["mentionWireVersion"] = turn.mention_wire_version;
  out["userInput"] = std::move(input);
  out["mentions"] = std::move(mentions);
  return out;
}

// Sidecar attachments of typed resources must pair off with the distinct File and Plan
// targets of the typed turn: one "mention" attachment per file, one "plan_mention" per plan.
void validate_typed_resources(const NewQueuedTurnUserMessage& m) {
  validate_typed_turn(m.message, m.typed_turn ? &*m.typed_turn : nullptr);
  std::set<std::string> files, plans;
  if (m.typed_turn) {
    for (const MentionBindingWire& mention : m.typed_turn->mentions) {
      if (mention.kind == MentionKind::File) files.insert(mention.target_id);
      if (mention.kind == MentionKind::Plan) plans.insert(mention.target_id);
    }
  }
  std::size_t file_sidecars = 0, plan_sidecars = 0;
  for (const Attachment& a : m.attachments) {
    if (a.source == "mention") ++file_sidecars;
    if (a.source == "plan_mention") ++plan_sidecars;
  }
  if (file_sidecars != files.size() || plan_sidecars != plans.size()) {
    throw ov::Error("typed resource attachments do not exactly match the unique File/Plan sidecar targets");
  }
}

// Steps 8 to 10 of the enqueue: the session must exist, must not be an imported conversation
// and, for a scheduled message, must be an ordinary conversation of the user.
void check_target_session(SQLite::Database& db, std::string_view session_id, QueuedMessageSource source) {
  const bool scheduled = source == QueuedMessageSource::Scheduled;
  if (!query_flag(db, "SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)", session_id)) {
    throw ov::Error(scheduled ? std::string(kScheduledSessionRefusal) : "session does not exist");
  }
  if (query_flag(db, "SELECT EXISTS(SELECT 1 FROM session_import_sources WHERE session_id = ?1)",
                 session_id)) {
    throw ov::Error(scheduled ? std::string(kScheduledSessionRefusal) : "imported session is read-only");
  }
  if (!scheduled) return;
  const bool ordinary = query_flag(db,
      "SELECT EXISTS(SELECT 1 FROM sessions s WHERE s.id = ?1 AND s.is_cron = 0 "
      "AND s.parent_session_id IS NULL AND s.incognito = 0 AND s.kind = 'regular' "
      "AND s.archived_at IS NULL "
      "AND NOT EXISTS(SELECT 1 FROM session_import_sources i WHERE i.session_id = s.id))",
      session_id);
  const bool channel_bound =
      table_exists(db, "channel_conversations") &&
      query_flag(db, "SELECT EXISTS(SELECT 1 FROM channel_conversations WHERE session_id = ?1)", session_id);
  if (!ordinary || channel_bound) throw ov::Error(std::string(kScheduledSessionRefusal));
}

// Step 11: an earlier row under the same request id (or the same scheduled run) makes this
// call a replay, which must repeat that row's identity exactly.
std::optional<QueuedTurnUserMessage> find_replay(SQLite::Database& db, const NewQueuedTurnUserMessage& m,
                                                 const std::optional<std::string>& source_ref) {
  SQLite::Statement st(db,
      "SELECT request_id, session_id, source, source_ref, message, "
      "CASE WHEN json_valid(options_json) THEN json_extract(options_json, '$.uiDispatchFingerprint') END "
      "FROM queued_turn_user_messages "
      "WHERE request_id = ?1 OR (?2 IS NOT NULL AND source = 'scheduled' AND source_ref = ?2) "
      "ORDER BY CASE WHEN request_id = ?1 THEN 0 ELSE 1 END LIMIT 1");
  bind_text(st, 1, m.request_id);
  bind_optional(st, 2, source_ref);
  if (!st.executeStep()) return std::nullopt;
  const auto fingerprint_column = st.getColumn(5);
  const std::optional<std::string> stored_fingerprint =
      fingerprint_column.isText() ? std::optional<std::string>(fingerprint_column.getString()) : std::nullopt;
  const bool same = st.getColumn(0).getString() == m.request_id &&
                    st.getColumn(1).getString() == m.session_id &&
                    st.getColumn(2).getString() == to_string(m.source) &&
                    optional_text(st.getColumn(3)) == source_ref && stored_fingerprint == m.ui_dispatch_fingerprint &&
                    (m.source != QueuedMessageSource::Scheduled || st.getColumn(4).getString() == m.message);
  if (!same) throw ov::Error(std::string(kIdempotencyConflict));
  st.reset();
  auto row = read_one(db, kSelectByRequest, m.request_id);
  if (!row) throw ov::Error("queued message disappeared during idempotent enqueue");
  return row;
}

// Steps 8 to 16 of the enqueue, inside the caller's "BEGIN IMMEDIATE" transaction.
EnqueueOutcome enqueue_in_transaction(SQLite::Database& db, const NewQueuedTurnUserMessage& m,
                                      const std::string& attachments_json,
                                      const std::optional<std::string>& source_ref,
                                      const StopFence* stop_admission) {
  check_target_session(db, m.session_id, m.source);
  if (auto replay = find_replay(db, m, source_ref)) return EnqueueOutcome{std::move(*replay), false};
  if (stop_admission != nullptr && !admission_survives_stop_fence(db, m.session_id, *stop_admission)) {
    throw ov::Error("foreground request crossed a durable Stop fence");
  }
  {
    SQLite::Statement count(db, "SELECT COUNT(*) FROM queued_turn_user_messages WHERE session_id = ?1");
    bind_text(count, 1, m.session_id);
    count.executeStep();
    if (count.getColumn(0).getInt64() >= kMaxQueuedMessagesPerSession) {
      throw ov::Error(fmt::format("message queue is full (maximum {} items per session)",
                                  kMaxQueuedMessagesPerSession));
    }
  }
  const std::string now = session_timestamp_now();
  SQLite::Statement insert(db,
      "INSERT INTO queued_turn_user_messages (request_id, session_id, turn_id, message, display_text, "
      "attachments_json, is_plan_trigger, goal_trigger, plan_comment_json, options_json, source, "
      "source_ref, channel_origin_json, mode, status, created_at, updated_at) "
      "VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'queue', 'queued', ?13, ?13) "
      "ON CONFLICT(request_id) DO NOTHING");
  bind_text(insert, 1, m.request_id);
  bind_text(insert, 2, m.session_id);
  bind_text(insert, 3, m.message);
  bind_optional(insert, 4, m.display_text);
  bind_text(insert, 5, attachments_json);
  insert.bind(6, m.is_plan_trigger ? 1 : 0);
  insert.bind(7, m.goal_trigger ? 1 : 0);
  bind_optional(insert, 8, m.plan_comment ? std::optional<std::string>(ov::json::dump(*m.plan_comment)) : std::nullopt);
  bind_text(insert, 9, queued_options_json(m));
  bind_text(insert, 10, to_string(m.source));
  bind_optional(insert, 11, source_ref);
  bind_optional(insert, 12,
           m.channel_origin ? std::optional<std::string>(ov::json::dump(*m.channel_origin)) : std::nullopt);
  bind_text(insert, 13, now);
  const bool inserted = insert.exec() > 0;
  auto row = read_one(db, kSelectByRequest, m.request_id);
  if (!row) throw ov::Error("failed to read queued message after insert");
  return EnqueueOutcome{std::move(*row), inserted};
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Names

std::string_view to_string(QueuedMessageSource source) { return ov::json::enum_name(source); }
QueuedMessageSource parse_queued_message_source(std::string_view text) {
  return ov::json::parse_enum<QueuedMessageSource>(text);
}
std::string_view to_string(QueuedMessageMode mode) { return ov::json::enum_name(mode); }
QueuedMessageMode parse_queued_message_mode(std::string_view text) {
  return ov::json::parse_enum<QueuedMessageMode>(text);
}
std::string_view to_string(QueuedMessageStatus status) { return ov::json::enum_name(status); }
QueuedMessageStatus parse_queued_message_status(std::string_view text) {
  return ov::json::parse_enum<QueuedMessageStatus>(text);
}
bool is_active_status(QueuedMessageStatus status) { return status != QueuedMessageStatus::HeldAfterStop; }

std::string_view to_string(SessionBusyReason reason) {
  switch (reason) {
    case SessionBusyReason::TurnRunning: return "turn_running";
    case SessionBusyReason::DirectAdmission: return "direct_admission";
    case SessionBusyReason::QueuedAhead: return "queued_ahead";
    case SessionBusyReason::StopHold: return "stop_hold";
  }
  return "turn_running";
}

// ---------------------------------------------------------------------------------------
// Attachments

void to_json(ov::json::Ordered& out, const Attachment& a) {
  out = ov::json::Ordered::object();
  out["name"] = a.name;
  out["mime_type"] = a.mime_type;
  if (a.source) out["source"] = *a.source;
  if (a.data) out["data"] = *a.data;
  if (a.file_path) out["file_path"] = *a.file_path;
  if (a.upload_id) out["upload_id"] = *a.upload_id;
  if (a.quote_lines) out["quote_lines"] = *a.quote_lines;
  if (a.quote_revealable) out["quote_revealable"] = *a.quote_revealable;
  if (a.quote_project_root) {
    ov::json::Ordered root;
    root["index"] = a.quote_project_root->index;
    root["path"] = a.quote_project_root->path;
    out["quote_project_root"] = std::move(root);
  }
  if (a.quote_worktree_root) out["quote_worktree_root"] = *a.quote_worktree_root;
  if (a.quote_role) out["quote_role"] = *a.quote_role;
}

void from_json(const ov::json::Value& in, QuoteProjectRoot& value) {
  ov::json::ObjectReader r(in, "QuoteProjectRoot", {"index", "path"});
  r.allow_unknown_fields();
  r.required("index", value.index);
  r.required("path", value.path);
  r.finish();
}

void from_json(const ov::json::Value& in, Attachment& value) {
  ov::json::ObjectReader r(in, "Attachment",
                           {"name", "mime_type", "source", "data", "file_path", "upload_id", "quote_lines",
                            "quote_revealable", "quote_project_root", "quote_worktree_root", "quote_role"});
  r.allow_unknown_fields();
  r.required("name", value.name);
  r.required("mime_type", value.mime_type);
  r.optional("source", value.source);
  r.optional("data", value.data);
  r.optional("file_path", value.file_path);
  r.optional("upload_id", value.upload_id);
  r.optional("quote_lines", value.quote_lines);
  r.optional("quote_revealable", value.quote_revealable);
  r.optional("quote_project_root", value.quote_project_root);
  r.optional("quote_worktree_root", value.quote_worktree_root);
  r.optional("quote_role", value.quote_role);
  r.finish();
}

std::vector<Attachment> queued_attachments(const QueuedTurnUserMessage& row) {
  return ov::with_context("reading the attachments of queued message " + row.request_id, [&] {
    std::vector<Attachment> out;
    ov::json::read_value(ov::json::parse(row.attachments_json), out);
    return out;
  });
}

// ---------------------------------------------------------------------------------------
// Enqueue

std::string queued_options_json(const NewQueuedTurnUserMessage& m) {
  ov::json::Ordered options;
  options["planMode"] = m.plan_mode ? ov::json::Ordered(*m.plan_mode) : ov::json::Ordered();
  options["workflowMode"] = m.workflow_mode ? ov::json::Ordered(*m.workflow_mode) : ov::json::Ordered();
  options["incomingTurn"] = m.typed_turn ? typed_turn_wire(*m.typed_turn) : ov::json::Ordered();
  options["skillAllowedTools"] = m.skill_allowed_tools;
  options["uiDispatchFingerprint"] =
      m.ui_dispatch_fingerprint ? ov::json::Ordered(*m.ui_dispatch_fingerprint) : ov::json::Ordered();
  return ov::json::dump(options);
}

std::string validate_queued_message(const NewQueuedTurnUserMessage& m) {
  validate_typed_resources(m);
  if (m.source == QueuedMessageSource::Channel && !m.channel_origin) {
    throw ov::Error("Channel-managed queued message requires routing origin");
  }
  const bool origin_refused = m.source == QueuedMessageSource::Desktop || m.source == QueuedMessageSource::Http ||
                              m.source == QueuedMessageSource::Scheduled;
  if (origin_refused && m.channel_origin) throw ov::Error("non-Channel queued message cannot carry routing origin");
  if (m.ui_dispatch_fingerprint &&
      (m.source != QueuedMessageSource::Http || !is_hex_fingerprint(*m.ui_dispatch_fingerprint))) {
    throw ov::Error("invalid queued UI dispatch fingerprint");
  }
  if (m.message.size() > kMaxQueuedMessageBytes ||
      (m.display_text && m.display_text->size() > kMaxQueuedMessageBytes)) {
    throw ov::Error("queued message is too large");
  }
  if (m.attachments.size() > kMaxQueuedAttachments) {
    throw ov::Error(fmt::format("too many queued attachments (maximum {})", kMaxQueuedAttachments));
  }
  ov::json::Ordered array = ov::json::Ordered::array();
  for (const Attachment& a : m.attachments) array.push_back(a);
  std::string attachments_json = ov::json::dump(array);
  if (attachments_json.size() > kMaxQueuedAttachmentJsonBytes) {
    throw ov::Error("queued attachment metadata is too large");
  }
  return attachments_json;
}

EnqueueOutcome enqueue_turn_user_message(SessionDB& db, const NewQueuedTurnUserMessage& message,
                                         const std::optional<std::string>& source_ref,
                                         const StopFence* stop_admission) {
  const std::string attachments_json = validate_queued_message(message);
  EnqueueOutcome outcome;
  {
    auto writer = db.lock_writer();
    SQLite::Transaction tx(writer.db(), SQLite::TransactionBehavior::IMMEDIATE);
    outcome = enqueue_in_transaction(writer.db(), message, attachments_json, source_ref, stop_admission);
    tx.commit();
  }
  if (outcome.inserted) emit_turn_queue_changed(message.session_id, message.request_id, "enqueued");
  return outcome;
}

// ---------------------------------------------------------------------------------------
// Reads and removal

std::optional<QueuedTurnUserMessage> load_queued_turn_user_message(SessionDB& db, std::string_view session_id,
                                                                   std::string_view request_id) {
  auto reader = db.acquire_reader();
  return read_one(reader.db(), kSelectBySessionAndRequest, session_id, request_id);
}

std::vector<QueuedTurnUserMessage> list_queued_turn_user_messages(SessionDB& db, std::string_view session_id) {
  auto reader = db.acquire_reader();
  SQLite::Statement st(reader.db(), kSelectSession);
  bind_text(st, 1, session_id);
  std::vector<QueuedTurnUserMessage> rows;
  while (st.executeStep()) rows.push_back(row_from(st));
  return rows;
}

std::optional<QueuedTurnUserMessage> find_scheduled_queued_message(SessionDB& db, std::string_view source_ref) {
  validate_scheduled_source_ref(source_ref);
  auto reader = db.acquire_reader();
  return read_one(reader.db(), kSelectScheduled, source_ref);
}

void remove_queued_turn_user_message(SessionDB& db, std::string_view session_id, std::string_view request_id) {
  // Only the attachments are read: a row whose other columns no longer read back must still
  // be removable.
  std::optional<std::string> attachments_json;
  {
    auto writer = db.lock_writer();
    SQLite::Transaction tx(writer.db());
    {
      SQLite::Statement read(writer.db(),
          "SELECT attachments_json FROM queued_turn_user_messages WHERE session_id = ?1 AND request_id = ?2");
      bind_text(read, 1, session_id);
      bind_text(read, 2, request_id);
      if (read.executeStep()) attachments_json = read.getColumn(0).getString();
    }
    SQLite::Statement del(writer.db(),
                          "DELETE FROM queued_turn_user_messages WHERE session_id = ?1 AND request_id = ?2");
    bind_text(del, 1, session_id);
    bind_text(del, 2, request_id);
    del.exec();
    tx.commit();
  }
  if (attachments_json) {
    QueuedAttachmentCleanup cleanup;
    {
      std::lock_guard lock(hooks().m);
      cleanup = hooks().attachment_cleanup;
    }
    if (cleanup) {
      // The row is gone whatever happens to its files: a row whose attachment list cannot be
      // read leaves its files behind, which is logged rather than failing the removal.
      try {
        QueuedTurnUserMessage removed;
        removed.request_id = std::string(request_id);
        removed.attachments_json = *attachments_json;
        cleanup(session_id, request_id, queued_attachments(removed));
      } catch (const std::exception& e) {
        OV_LOG_WARN("session", "turn_queue", "Failed to release attachments of removed queued message {}: {}",
                    request_id, ov::error_text(e));
      }
    }
  }
  emit_turn_queue_changed(session_id, request_id, "removed");
}

void validate_scheduled_source_ref(std::string_view source_ref) {
  const std::optional<std::uint64_t> id = parse_u64_decimal(source_ref);
  if (!id || *id == 0) throw ov::Error("scheduled source_ref must be a positive decimal run log id");
  if (std::to_string(*id) != source_ref) {
    throw ov::Error("scheduled source_ref must be a canonical decimal run log id");
  }
}

void emit_turn_queue_changed(std::string_view session_id, std::optional<std::string_view> request_id,
                             std::string_view operation) {
  try {
    ov::json::Value payload = ov::json::Value::object();
    payload["sessionId"] = std::string(session_id);
    payload["requestId"] = request_id ? ov::json::Value(std::string(*request_id)) : ov::json::Value();
    payload["operation"] = std::string(operation);
    emit_event(kTurnQueueChangedEvent, payload);
  } catch (const std::exception& e) {
    // An announcement is advisory; the change it reports has already committed.
    OV_LOG_WARN("session", "turn_queue", "Failed to announce queue change {}: {}", operation, e.what());
  }
}

void emit_turn_released(std::string_view session_id) {
  emit_turn_queue_changed(session_id, std::nullopt, "turn_released");
}

std::optional<ov::LockFile> lock_session_key_file(const std::filesystem::path& dir, std::string_view key) {
  return ov::try_lock_file(turn_lock_file_in(dir, key));
}

void enqueue_personal_assistant_request_message(SQLite::Database& db, std::string_view request_id,
                                                std::string_view session_id, std::string_view message) {
  {
    SQLite::Statement count(db, "SELECT COUNT(*) FROM queued_turn_user_messages WHERE session_id = ?1");
    bind_text(count, 1, session_id);
    count.executeStep();
    if (count.getColumn(0).getInt64() >= kMaxQueuedMessagesPerSession) {
      throw ov::Error("target message queue is full");
    }
  }
  SQLite::Statement insert(db,
      "INSERT INTO queued_turn_user_messages (request_id, session_id, message, attachments_json, "
      "is_plan_trigger, goal_trigger, options_json, source, source_ref, mode, status, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, '[]', 0, 0, '{}', 'personal_assistant', ?1, 'queue', 'queued', ?4, ?4)");
  bind_text(insert, 1, request_id);
  bind_text(insert, 2, session_id);
  bind_text(insert, 3, message);
  bind_text(insert, 4, session_timestamp_now());
  insert.exec();
}

bool consume_direct_turn_admission(SQLite::Database& db, std::string_view session_id, std::string_view turn_id,
                                   std::string_view source) {
  {
    SQLite::Statement read(db, "SELECT turn_id, source FROM direct_turn_admissions WHERE session_id = ?1");
    bind_text(read, 1, session_id);
    if (!read.executeStep()) return false;
    if (read.getColumn(0).getString() != turn_id || read.getColumn(1).getString() != source) {
      throw ov::Error("direct turn does not own the durable admission");
    }
  }
  SQLite::Statement del(db,
      "DELETE FROM direct_turn_admissions WHERE session_id = ?1 AND turn_id = ?2 AND source = ?3");
  bind_text(del, 1, session_id);
  bind_text(del, 2, turn_id);
  bind_text(del, 3, source);
  return del.exec() == 1;
}

// ---------------------------------------------------------------------------------------
// Transitions

namespace {

// The head guard of a claim, over the row being updated (named by its table; the subqueries
// alias theirs): it is the oldest active row of its session, and nothing else holds the
// session's turn.
constexpr const char* kHeadGuard =
    " AND queued_turn_user_messages.id = (SELECT MIN(h.id) FROM queued_turn_user_messages h"
    " WHERE h.session_id = queued_turn_user_messages.session_id"
    " AND h.status IN ('queued', 'fallback_after_reply', 'waiting_tool_boundary', 'inserting', 'dispatching'))"
    " AND NOT EXISTS (SELECT 1 FROM direct_turn_admissions d"
    " WHERE d.session_id = queued_turn_user_messages.session_id)"
    " AND NOT EXISTS (SELECT 1 FROM chat_turns t WHERE t.session_id = queued_turn_user_messages.session_id"
    " AND t.status IN ('running', 'cancelling'))"
    " AND NOT EXISTS (SELECT 1 FROM queued_turn_user_messages b"
    " WHERE b.session_id = queued_turn_user_messages.session_id AND b.status IN ('inserting', 'dispatching'))";

const std::string kClaimChannel =
    "UPDATE queued_turn_user_messages SET mode = 'queue', status = 'dispatching', turn_id = ?3, updated_at = ?4 "
    "WHERE session_id = ?1 AND request_id = ?2 AND source = 'channel' "
    "AND status IN ('queued', 'fallback_after_reply')" + std::string(kHeadGuard);

const std::string kClaimScheduled =
    "UPDATE queued_turn_user_messages SET status = 'dispatching', turn_id = ?3, updated_at = ?4 "
    "WHERE request_id = ?1 AND source = 'scheduled' AND source_ref = ?2 "
    "AND status IN ('queued', 'fallback_after_reply')" + std::string(kHeadGuard) + " RETURNING session_id";

// Runs `sql` (binding ?1.. to `params`, then the current time as the next parameter when
// `with_time`) and collects the first column of every returned row.
std::vector<std::string> run_returning(SQLite::Database& db, const std::string& sql,
                                       const std::vector<std::string_view>& params, bool with_time) {
  SQLite::Statement st(db, sql);
  int index = 1;
  for (std::string_view p : params) bind_text(st, index++, p);
  if (with_time) bind_text(st, index, session_timestamp_now());
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(st.getColumn(0).getString());
  return out;
}

// One event for a change: with the request id when one row changed, null for several, none
// when nothing changed.
void emit_for_rows(std::string_view session_id, const std::vector<std::string>& request_ids,
                   std::string_view operation) {
  if (request_ids.empty()) return;
  emit_turn_queue_changed(session_id,
                          request_ids.size() == 1 ? std::optional<std::string_view>(request_ids.front())
                                                  : std::nullopt,
                          operation);
}

}  // namespace

std::optional<std::string> undecodable_queued_field(const QueuedTurnUserMessage& row) {
  auto fails = [](auto&& read) {
    try {
      read();
      return false;
    } catch (const std::exception&) {
      return true;
    }
  };
  if (fails([&] { queued_attachments(row); })) return "attachments_json";
  if (row.options_json && fails([&] {
        const ov::json::Value options = ov::json::parse(*row.options_json);
        if (!options.is_object()) throw ov::Error("options are not an object");
        std::optional<std::string> text;
        for (const char* key : {"planMode", "workflowMode", "uiDispatchFingerprint"}) {
          if (options.contains(key)) ov::json::read_value(options.at(key), text);
        }
        std::vector<std::string> tools;
        if (options.contains("skillAllowedTools")) ov::json::read_value(options.at("skillAllowedTools"), tools);
        std::optional<IncomingTurnWire> turn;
        if (options.contains("incomingTurn")) ov::json::read_value(options.at("incomingTurn"), turn);
      })) {
    return "options_json";
  }
  if (row.plan_comment_json && fails([&] { ov::json::parse(*row.plan_comment_json); })) return "plan_comment_json";
  if (row.channel_origin_json && fails([&] { ov::json::parse(*row.channel_origin_json); })) {
    return "channel_origin_json";
  }
  return std::nullopt;
}

QueueClaim claim_channel_queue_head(SessionDB& db, std::string_view session_id, std::string_view request_id,
                                    std::string_view turn_id) {
  QueueClaim result = QueueClaim::NotClaimed;
  {
    auto writer = db.lock_writer();
    SQLite::Database& conn = writer.db();
    SQLite::Transaction tx(conn, SQLite::TransactionBehavior::IMMEDIATE);
    const auto row = read_one(conn, kSelectBySessionAndRequest, session_id, request_id);
    const bool waiting = row && row->source == QueuedMessageSource::Channel &&
                         (row->status == QueuedMessageStatus::Queued ||
                          row->status == QueuedMessageStatus::FallbackAfterReply);
    const std::optional<std::string> bad_field = waiting ? undecodable_queued_field(*row) : std::nullopt;
    if (bad_field) {
      OV_LOG_WARN("channel", "turn_queue", "queued message sidecar cannot be safely decoded: {} (request {})",
                  *bad_field, request_id);
      SQLite::Statement hold(conn,
          "UPDATE queued_turn_user_messages SET mode = 'queue', status = 'held_after_stop', turn_id = NULL, "
          "updated_at = ?3 WHERE session_id = ?1 AND request_id = ?2 AND source = 'channel' "
          "AND status IN ('queued', 'fallback_after_reply')");
      bind_text(hold, 1, session_id);
      bind_text(hold, 2, request_id);
      bind_text(hold, 3, session_timestamp_now());
      if (hold.exec() > 0) result = QueueClaim::HeldUndecodable;
    } else if (waiting) {
      SQLite::Statement claim(conn, kClaimChannel);
      bind_text(claim, 1, session_id);
      bind_text(claim, 2, request_id);
      bind_text(claim, 3, turn_id);
      bind_text(claim, 4, session_timestamp_now());
      if (claim.exec() > 0) result = QueueClaim::Claimed;
    }
    tx.commit();
  }
  if (result == QueueClaim::Claimed) emit_turn_queue_changed(session_id, request_id, "dispatching");
  if (result == QueueClaim::HeldUndecodable) emit_turn_queue_changed(session_id, request_id, "sidecar_decode_failed");
  return result;
}

bool claim_scheduled_queued_message(SessionDB& db, std::string_view request_id, std::string_view source_ref,
                                    std::string_view turn_id) {
  validate_scheduled_source_ref(source_ref);
  std::vector<std::string> sessions;
  {
    auto writer = db.lock_writer();
    sessions = run_returning(writer.db(), kClaimScheduled, {request_id, source_ref, turn_id}, true);
  }
  if (sessions.empty()) return false;
  emit_turn_queue_changed(sessions.front(), request_id, "dispatching");
  return true;
}

std::optional<std::string> queued_sidecar_decode_error(const QueuedTurnUserMessage& row) {
  if (!row.options_json) return std::nullopt;
  ov::json::Value options;
  try {
    options = ov::json::parse(*row.options_json);
  } catch (const std::exception&) {
    return "options_json is not a JSON object";
  }
  if (!options.is_object()) return "options_json is not a JSON object";
  if (auto it = options.find("incomingTurn"); it != options.end() && !it->is_null()) {
    try {
      IncomingTurnWire turn;
      ov::json::read_value(*it, turn);
    } catch (const std::exception&) {
      return "incomingTurn is not a supported typed turn";
    }
  }
  if (auto it = options.find("skillAllowedTools"); it != options.end() && !it->is_null()) {
    const bool strings = it->is_array() && std::all_of(it->begin(), it->end(), [](const auto& v) { return v.is_string(); });
    if (!strings) return "skillAllowedTools must be an array containing only strings";
  }
  return std::nullopt;
}

bool queued_message_needs_own_turn(const QueuedTurnUserMessage& row) {
  if (!row.options_json || queued_sidecar_decode_error(row)) return false;
  const ov::json::Value options = ov::json::parse(*row.options_json);
  auto set = [&](const char* key) {
    auto it = options.find(key);
    return it != options.end() && !it->is_null() && !(it->is_array() && it->empty());
  };
  return set("incomingTurn") || set("skillAllowedTools") || set("planMode") || set("workflowMode");
}

namespace {

// What the database step of steering a queued channel message did.
enum class SteerResult {
  Armed,          // now waits for the running turn's next tool boundary
  NotInsertable,  // not the waiting head of its queue (any more): nothing changed
  OwnTurn,        // needs a turn of its own: set back to "fallback_after_reply"
  Held,           // cannot be decoded: parked "held_after_stop"
};

struct SteerStep {
  SteerResult result = SteerResult::NotInsertable;
  std::string held_reason;  // for Held
};

// The registry's refusal of a steering into `turn_id`, or nothing when the turn takes it.
std::optional<std::string> steer_refusal(const std::optional<RunningTurnState>& running, std::string_view turn_id) {
  if (!running) return "no active turn for session";
  if (running->turn_id != turn_id) return "active turn id does not match";
  if (running->cancelling) return "active turn is cancelling";
  if (running->finishing) return "active turn is finishing";
  if (!running->supports_insertion) return "active turn source does not support insertion";
  return std::nullopt;
}

// The waiting channel row of (session, request) when it heads its session's queue.
const std::string kSelectSteerableHead =
    std::string(kSelectRow) +
    " WHERE session_id = ?1 AND request_id = ?2 AND source = 'channel'"
    " AND status IN ('queued', 'fallback_after_reply')"
    " AND id = (SELECT MIN(h.id) FROM queued_turn_user_messages h WHERE h.session_id = ?1"
    " AND h.status IN ('queued', 'fallback_after_reply', 'waiting_tool_boundary', 'inserting', 'dispatching'))";

// Sets the waiting channel row of (session, request) back to mode "queue" with `status`.
bool park_waiting_channel_row(SQLite::Database& db, std::string_view session_id, std::string_view request_id,
                              std::string_view status) {
  SQLite::Statement st(db,
      "UPDATE queued_turn_user_messages SET mode = 'queue', status = ?3, turn_id = NULL, updated_at = ?4 "
      "WHERE session_id = ?1 AND request_id = ?2 AND source = 'channel' "
      "AND status IN ('queued', 'fallback_after_reply')");
  bind_text(st, 1, session_id);
  bind_text(st, 2, request_id);
  bind_text(st, 3, status);
  bind_text(st, 4, session_timestamp_now());
  return st.exec() > 0;
}

// The database step of a steering: one IMMEDIATE transaction under the writer. Announces
// nothing; announce_steer does that once every lock is released.
SteerStep steer_queue_head(SessionDB& db, std::string_view session_id, std::string_view request_id,
                           std::string_view turn_id) {
  SteerStep step;
  auto writer = db.lock_writer();
  SQLite::Database& conn = writer.db();
  SQLite::Transaction tx(conn, SQLite::TransactionBehavior::IMMEDIATE);
  if (const auto head = read_one(conn, kSelectSteerableHead, session_id, request_id)) {
    std::optional<std::string> undecodable = queued_sidecar_decode_error(*head);
    if (!undecodable) undecodable = undecodable_queued_field(*head);
    if (undecodable) {
      if (park_waiting_channel_row(conn, session_id, request_id, "held_after_stop")) {
        step = {SteerResult::Held, *undecodable};
      }
      tx.commit();
      return step;
    }
    if (queued_message_needs_own_turn(*head)) {
      if (park_waiting_channel_row(conn, session_id, request_id, "fallback_after_reply")) {
        step.result = SteerResult::OwnTurn;
      }
      tx.commit();
      return step;
    }
  }
  SQLite::Statement arm(conn,
      "UPDATE queued_turn_user_messages SET mode = 'force_insert', status = 'waiting_tool_boundary', "
      "turn_id = ?3, updated_at = ?4 WHERE session_id = ?1 AND request_id = ?2 AND source = 'channel' "
      "AND status IN ('queued', 'fallback_after_reply') "
      "AND id = (SELECT MIN(h.id) FROM queued_turn_user_messages h WHERE h.session_id = ?1 "
      "AND h.status IN ('queued', 'fallback_after_reply', 'waiting_tool_boundary', 'inserting', 'dispatching'))");
  bind_text(arm, 1, session_id);
  bind_text(arm, 2, request_id);
  bind_text(arm, 3, turn_id);
  bind_text(arm, 4, session_timestamp_now());
  if (arm.exec() > 0) step.result = SteerResult::Armed;
  tx.commit();
  return step;
}

constexpr std::string_view kSidecarUndecodable = "queued message sidecar cannot be safely decoded: ";
constexpr std::string_view kNoLongerInsertable = "queued message is no longer insertable";

// The announcement of a steering step, and its error for a held row.
void announce_steer(std::string_view session_id, std::string_view request_id, const SteerStep& step) {
  switch (step.result) {
    case SteerResult::Armed: emit_turn_queue_changed(session_id, request_id, "waiting_tool_boundary"); break;
    case SteerResult::OwnTurn: emit_turn_queue_changed(session_id, request_id, "fallback_after_reply"); break;
    case SteerResult::Held:
      emit_turn_queue_changed(session_id, request_id, "sidecar_decode_failed");
      throw ov::Error(std::string(kSidecarUndecodable) + step.held_reason);
    case SteerResult::NotInsertable: break;
  }
}

// Gives the session's rows bound to `turn_id` that wait for or are in insertion back to the
// queue; returns their request ids.
std::vector<std::string> give_back_turn_rows(SessionDB& db, std::string_view session_id, std::string_view turn_id) {
  auto writer = db.lock_writer();
  return run_returning(writer.db(),
      "UPDATE queued_turn_user_messages SET mode = 'queue', status = 'fallback_after_reply', turn_id = NULL, "
      "updated_at = ?3 WHERE session_id = ?1 AND turn_id = ?2 "
      "AND status IN ('waiting_tool_boundary', 'inserting') RETURNING request_id",
      {session_id, turn_id}, true);
}

}  // namespace

void arm_queued_message_for_insertion(SessionDB& db, std::string_view session_id, std::string_view request_id,
                                      std::string_view turn_id, const std::optional<RunningTurnState>& running) {
  if (auto refusal = steer_refusal(running, turn_id)) throw ov::Error(*refusal);
  const SteerStep step = steer_queue_head(db, session_id, request_id, turn_id);
  announce_steer(session_id, request_id, step);
  if (step.result != SteerResult::Armed) throw ov::Error(std::string(kNoLongerInsertable));
}

ForceInsertOutcome force_insert_queued_channel_message(SessionDB& db, std::string_view session_id,
                                                       std::string_view turn_id, std::string_view request_id) {
  ForceInsertOutcome outcome;
  outcome.request_id = std::string(request_id);
  std::optional<SteerStep> step;
  {
    // Lock order: the registry, then (inside steer_queue_head) the writer. Holding the registry
    // across the transaction keeps the turn from being released or cancelled between the check
    // and the arming.
    auto turns = active_turns();
    std::optional<RunningTurnState> running;
    if (const ActiveTurnEntry* entry = turns.find(session_id)) {
      running = RunningTurnState{.turn_id = entry->turn_id,
                                 .cancelling = entry->cancel_requested->load(),
                                 .finishing = entry->insert_open == 0 || entry->finishing,
                                 .supports_insertion = entry->source == ov::core::ChatSource::Channel};
    }
    outcome.reason = steer_refusal(running, turn_id);
    if (!outcome.reason) step = steer_queue_head(db, session_id, request_id, turn_id);
  }
  if (step) {
    announce_steer(session_id, request_id, *step);  // throws for a held row
    outcome.accepted = step->result == SteerResult::Armed;
    if (!outcome.accepted) outcome.reason = std::string(kNoLongerInsertable);
  }
  outcome.row = load_queued_turn_user_message(db, session_id, request_id);
  return outcome;
}

void fall_back_force_inserts_after_reply(std::string_view session_id, std::string_view turn_id) {
  if (std::shared_ptr<SessionDB> db = session_db_if_published()) {
    fall_back_force_inserts_after_reply(*db, session_id, turn_id);
  } else {
    close_turn_insertion_window(session_id, turn_id);
  }
}

void fall_back_force_inserts_after_reply(SessionDB& db, std::string_view session_id, std::string_view turn_id) {
  close_turn_insertion_window(session_id, turn_id);
  try {
    if (!give_back_turn_rows(db, session_id, turn_id).empty()) {
      emit_turn_queue_changed(session_id, std::nullopt, "fallback_after_reply");
    }
  } catch (const std::exception& e) {
    // Best effort: the rows stay bound to the ended turn, and the turn-end release gives them
    // back later.
    OV_LOG_WARN("session", "turn_queue", "fallback of steered messages after the reply failed for session {}: {}",
                session_id, ov::error_text(e));
  }
}

std::vector<std::string> begin_queued_insertion(SessionDB& db, std::string_view session_id,
                                                std::string_view turn_id) {
  std::vector<std::string> moved;
  {
    auto writer = db.lock_writer();
    SQLite::Database& conn = writer.db();
    SQLite::Transaction tx(conn, SQLite::TransactionBehavior::IMMEDIATE);
    // Read first: the loop inserts the rows in FIFO order, and RETURNING promises no order.
    moved = run_returning(conn,
        "SELECT request_id FROM queued_turn_user_messages "
        "WHERE session_id = ?1 AND turn_id = ?2 AND status = 'waiting_tool_boundary' ORDER BY id ASC",
        {session_id, turn_id}, false);
    run_returning(conn,
        "UPDATE queued_turn_user_messages SET status = 'inserting', updated_at = ?3 "
        "WHERE session_id = ?1 AND turn_id = ?2 AND status = 'waiting_tool_boundary'",
        {session_id, turn_id}, true);
    tx.commit();
  }
  emit_for_rows(session_id, moved, "inserting");
  return moved;
}

bool return_uninserted_queued_message(SessionDB& db, std::string_view session_id, std::string_view request_id,
                                      std::string_view turn_id, QueuedMessageStatus to) {
  if (to != QueuedMessageStatus::FallbackAfterReply && to != QueuedMessageStatus::HeldAfterStop) {
    throw ov::Error("invalid status for an uninserted queued message: " + std::string(to_string(to)));
  }
  std::vector<std::string> changed;
  {
    auto writer = db.lock_writer();
    changed = run_returning(writer.db(),
        "UPDATE queued_turn_user_messages SET mode = 'queue', status = ?4, turn_id = NULL, updated_at = ?5 "
        "WHERE session_id = ?1 AND request_id = ?2 AND turn_id = ?3 AND status = 'waiting_tool_boundary' "
        "RETURNING request_id",
        {session_id, request_id, turn_id, to_string(to)}, true);
  }
  emit_for_rows(session_id, changed, to_string(to));
  return !changed.empty();
}

std::size_t release_turn_queued_messages(SessionDB& db, std::string_view session_id, std::string_view turn_id) {
  const std::vector<std::string> released = give_back_turn_rows(db, session_id, turn_id);
  emit_for_rows(session_id, released, "fallback_after_reply");
  return released.size();
}

bool release_queued_dispatch(SessionDB& db, const std::string& session_id, const std::string& request_id,
                             const std::string& turn_id) {
  bool changed = false;
  {
    auto writer = db.lock_writer();
    ov::sqlite::in_transaction(
        writer.db(),
        [&] {
          SQLite::Statement written(writer.db(),
                                    "SELECT EXISTS(SELECT 1 FROM messages WHERE session_id = ?1 AND queue_request_id = ?2)");
          written.bind(1, session_id);
          written.bind(2, request_id);
          written.executeStep();
          if (written.getColumn(0).getInt64() != 0) {
            SQLite::Statement drop(writer.db(),
                                   "DELETE FROM queued_turn_user_messages WHERE session_id = ?1 AND request_id = ?2");
            drop.bind(1, session_id);
            drop.bind(2, request_id);
            changed = drop.exec() > 0;
            return;
          }
          SQLite::Statement back(writer.db(),
                                 "UPDATE queued_turn_user_messages SET status = 'queued', turn_id = NULL, updated_at = ?4"
                                 " WHERE session_id = ?1 AND request_id = ?2 AND turn_id = ?3 AND status = 'dispatching'");
          back.bind(1, session_id);
          back.bind(2, request_id);
          back.bind(3, turn_id);
          back.bind(4, session_timestamp_now());
          changed = back.exec() > 0;
        },
        ov::sqlite::TransactionMode::Immediate);
  }
  if (changed) emit_turn_queue_changed(session_id, std::string_view(request_id), "queued");
  return changed;
}

std::size_t resume_held_channel_queue(SessionDB& db, std::string_view session_id) {
  std::vector<std::string> resumed;
  {
    auto writer = db.lock_writer();
    resumed = run_returning(writer.db(),
        "UPDATE queued_turn_user_messages SET status = 'queued', updated_at = ?2 "
        "WHERE session_id = ?1 AND source = 'channel' AND status = 'held_after_stop' RETURNING request_id",
        {session_id}, true);
  }
  if (!resumed.empty()) emit_turn_queue_changed(session_id, std::nullopt, "resumed_after_stop");
  return resumed.size();
}

// ---------------------------------------------------------------------------------------
// Hooks

void set_queued_attachment_cleanup(QueuedAttachmentCleanup cleanup) {
  std::lock_guard lock(hooks().m);
  hooks().attachment_cleanup = std::move(cleanup);
}

// ---------------------------------------------------------------------------------------
// Turn admission

std::optional<SessionBusyReason> session_busy_reason(SQLite::Database& db, std::string_view session_id) {
  if (auto reason = stored_busy_reason(db, session_id)) return reason;
  if (stop_gate_holds(session_id)) return SessionBusyReason::StopHold;
  return std::nullopt;
}

TurnAdmission admit_turn_user_message(SessionDB& db, const NewQueuedTurnUserMessage& message,
                                      std::string_view turn_id, const StopFence* stop_admission) {
  if (message.source == QueuedMessageSource::Scheduled ||
      message.source == QueuedMessageSource::PersonalAssistant) {
    throw ov::Error("Scheduled-managed messages require the typed scheduled enqueue");
  }
  if (turn_id.empty()) throw ov::Error("turn id must not be empty");
  const std::string attachments_json = validate_queued_message(message);
  // Another process (or another turn of this one) that runs the session's turn holds this
  // lock; taking it first also keeps two admissions from both finding the session free.
  std::optional<ov::LockFile> turn_lock = lock_session_key_file(db.turn_locks_dir(), message.session_id);
  // The gate's owner takes its own locks: ask it before holding the writer, never under it.
  const bool gated = stop_gate_holds(message.session_id);

  TurnAdmission admission;
  {
    auto writer = db.lock_writer();
    SQLite::Database& conn = writer.db();
    SQLite::Transaction tx(conn, SQLite::TransactionBehavior::IMMEDIATE);
    if (!query_flag(conn, "SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)", message.session_id)) {
      throw ov::Error("session does not exist");
    }
    if (!turn_lock) {
      admission.busy = SessionBusyReason::TurnRunning;
    } else if (auto stored = stored_busy_reason(conn, message.session_id)) {
      admission.busy = stored;
    } else if (gated) {
      admission.busy = SessionBusyReason::StopHold;
    }
    if (admission.busy) {
      admission.queued = enqueue_in_transaction(conn, message, attachments_json, std::nullopt, stop_admission);
      if (!admission.queued->inserted) admission.busy.reset();
    } else {
      check_target_session(conn, message.session_id, message.source);
      SQLite::Statement insert(conn,
          "INSERT INTO direct_turn_admissions (session_id, turn_id, source, created_at) VALUES (?1, ?2, ?3, ?4)");
      bind_text(insert, 1, message.session_id);
      bind_text(insert, 2, turn_id);
      bind_text(insert, 3, to_string(message.source));
      bind_text(insert, 4, session_timestamp_now());
      insert.exec();
      admission.direct = DirectTurnAdmission{message.session_id, std::string(turn_id),
                                             std::string(to_string(message.source)), std::move(*turn_lock)};
    }
    tx.commit();
  }
  if (admission.queued && admission.queued->inserted) {
    emit_turn_queue_changed(message.session_id, message.request_id, "enqueued");
  }
  return admission;
}

void release_direct_turn_admission(SessionDB& db, DirectTurnAdmission& admission) {
  {
    auto writer = db.lock_writer();
    ov::sqlite::in_transaction(writer.db(), [&] {
      consume_direct_turn_admission(writer.db(), admission.session_id, admission.turn_id, admission.source);
    });
  }
  admission.turn_lock.release();
}

}  // namespace ov::core::session
