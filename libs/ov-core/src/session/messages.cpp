#include "ov/core/session/messages.hpp"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/base/text.hpp"
#include "ov/core/session/live_transcript.hpp"
#include "ov/core/session/research_guard.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core::session {
namespace {

using ov::sqlite::bind_optional;

constexpr std::array<std::pair<MessageRole, std::string_view>, 6> kRoleNames{{
    {MessageRole::User, "user"},
    {MessageRole::Assistant, "assistant"},
    {MessageRole::Event, "event"},
    {MessageRole::Tool, "tool"},
    {MessageRole::TextBlock, "text_block"},
    {MessageRole::ThinkingBlock, "thinking_block"},
}};

// Pages wider than this after alignment are worth a line in the log: the turn was long.
constexpr std::size_t kLoggedExtension = 200;

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

[[noreturn]] void bad_column(SQLite::Statement& row, int index, std::string_view expected) {
  throw ov::Error(fmt::format("invalid message row: column {} ({}) holds {}, expected {}", index,
                              row.getColumnName(index), type_name(row.getColumn(index).getType()),
                              expected));
}

std::string required_text(SQLite::Statement& row, int index) {
  SQLite::Column column = row.getColumn(index);
  if (column.getType() != SQLITE_TEXT) bad_column(row, index, "text");
  return column.getString();
}

std::optional<std::string> optional_text(SQLite::Statement& row, int index) {
  SQLite::Column column = row.getColumn(index);
  if (column.isNull()) return std::nullopt;
  if (column.getType() != SQLITE_TEXT) bad_column(row, index, "text or null");
  return column.getString();
}

std::int64_t required_integer(SQLite::Statement& row, int index) {
  SQLite::Column column = row.getColumn(index);
  if (column.getType() != SQLITE_INTEGER) bad_column(row, index, "integer");
  return column.getInt64();
}

std::optional<std::int64_t> optional_integer(SQLite::Statement& row, int index) {
  SQLite::Column column = row.getColumn(index);
  if (column.isNull()) return std::nullopt;
  if (column.getType() != SQLITE_INTEGER) bad_column(row, index, "integer or null");
  return column.getInt64();
}

// The trailing columns came later: a statement may not select them, and a value of an
// unexpected type reads as absent rather than failing the whole history.
std::optional<std::string> lenient_text(SQLite::Statement& row, int index) {
  if (index >= row.getColumnCount()) return std::nullopt;
  SQLite::Column column = row.getColumn(index);
  if (column.getType() != SQLITE_TEXT) return std::nullopt;
  return column.getString();
}

std::vector<SessionMessage> read_messages(SQLite::Statement& st) {
  std::vector<SessionMessage> out;
  while (st.executeStep()) out.push_back(session_message_from_row(st));
  return out;
}

std::string select_visible(std::string_view where) {
  return fmt::format("{} FROM assistant_visible_messages AS messages {}", kSessionMessageColumns, where);
}

bool visible_exists(SQLite::Database& db, std::string_view session_id, std::int64_t id, bool after) {
  SQLite::Statement st(db, after ? "SELECT EXISTS(SELECT 1 FROM assistant_visible_messages AS messages "
                                   "WHERE session_id = ?1 AND id > ?2)"
                                 : "SELECT EXISTS(SELECT 1 FROM assistant_visible_messages AS messages "
                                   "WHERE session_id = ?1 AND id < ?2)");
  st.bind(1, std::string(session_id));
  st.bind(2, id);
  st.executeStep();
  return st.getColumn(0).getInt() != 0;
}

template <class T>
void put_optional(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// The keys of a message's tool call, removed from an export without the tools switch.
constexpr std::array<const char*, 6> kExportToolKeys{"toolCallId", "toolName", "toolArguments",
                                                     "toolResult", "toolDurationMs", "toolMetadata"};
// Keys whose text holds JSON, expanded in an export with the tools switch.
constexpr std::array<const char*, 3> kExportJsonTextKeys{"toolArguments", "toolMetadata", "attachmentsMeta"};

void expand_json_text(nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return;
  try {
    *it = ov::json::parse_ordered(it->get_ref<const std::string&>());
  } catch (const ov::json::JsonError&) {
    // Not JSON: the export keeps the text as it was stored.
  }
}

// Runs one read of load_turn_tail; a failure is logged and gives `fallback`.
template <class T, class F>
T turn_tail_read(std::string_view session_id, std::string_view what, T fallback, F&& read) {
  try {
    return read();
  } catch (const std::exception& e) {
    OV_LOG_WARN("session", "load_turn_tail", "reading the {} of session {} failed: {}", what, session_id,
                ov::error_text(e));
    return fallback;
  }
}

void add_trimmed(std::vector<std::string>& texts, std::string_view content) {
  const std::string_view trimmed = ov::trim_ascii_space(content);
  if (!trimmed.empty()) texts.emplace_back(trimmed);
}

}  // namespace

std::string_view to_string(MessageRole role) {
  for (const auto& [value, name] : kRoleNames) {
    if (value == role) return name;
  }
  return "user";
}

MessageRole parse_message_role(std::string_view text) {
  for (const auto& [value, name] : kRoleNames) {
    if (name == text) return value;
  }
  return MessageRole::User;
}

void to_json(nlohmann::ordered_json& out, const SessionMessage& m) {
  out = nlohmann::ordered_json::object();
  out["id"] = m.id;
  out["sessionId"] = m.session_id;
  out["role"] = to_string(m.role);
  out["content"] = m.content;
  out["timestamp"] = m.timestamp;
  put_optional(out, "attachmentsMeta", m.attachments_meta);
  put_optional(out, "model", m.model);
  put_optional(out, "tokensIn", m.tokens_in);
  put_optional(out, "tokensOut", m.tokens_out);
  put_optional(out, "reasoningEffort", m.reasoning_effort);
  put_optional(out, "toolCallId", m.tool_call_id);
  put_optional(out, "toolName", m.tool_name);
  put_optional(out, "toolArguments", m.tool_arguments);
  put_optional(out, "toolResult", m.tool_result);
  put_optional(out, "toolDurationMs", m.tool_duration_ms);
  put_optional(out, "isError", m.is_error);
  put_optional(out, "thinking", m.thinking);
  put_optional(out, "ttftMs", m.ttft_ms);
  put_optional(out, "tokensInLast", m.tokens_in_last);
  put_optional(out, "tokensCacheCreation", m.tokens_cache_creation);
  put_optional(out, "tokensCacheRead", m.tokens_cache_read);
  put_optional(out, "toolMetadata", m.tool_metadata);
  put_optional(out, "streamStatus", m.stream_status);
  put_optional(out, "persistenceRunId", m.persistence_run_id);
}

std::optional<nlohmann::ordered_json> export_message_json(const SessionMessage& message,
                                                          MessageExportOptions options) {
  if (message.role == MessageRole::Event) return std::nullopt;
  if (message.role == MessageRole::ThinkingBlock && !options.thinking) return std::nullopt;
  if (message.role == MessageRole::Tool && !options.tools) return std::nullopt;
  nlohmann::ordered_json out = message;
  if (!options.thinking) out.erase("thinking");
  if (options.tools) {
    for (const char* key : kExportJsonTextKeys) expand_json_text(out, key);
  } else {
    for (const char* key : kExportToolKeys) out.erase(key);
  }
  return out;
}

void export_messages_json(const std::vector<SessionMessage>& messages, MessageExportOptions options,
                          const std::function<void(nlohmann::ordered_json&&)>& sink) {
  for (const SessionMessage& message : messages) {
    if (std::optional<nlohmann::ordered_json> json = export_message_json(message, options)) sink(std::move(*json));
  }
}

std::optional<std::string> join_paragraphs(const std::vector<std::string>& parts) {
  if (parts.empty()) return std::nullopt;
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    out += "\n\n";
    out += parts[i];
  }
  return out;
}

SessionMessage session_message_from_row(SQLite::Statement& row) {
  SessionMessage m;
  m.id = required_integer(row, 0);
  m.session_id = required_text(row, 1);
  m.role = parse_message_role(required_text(row, 2));
  m.content = required_text(row, 3);
  m.timestamp = required_text(row, 4);
  m.attachments_meta = optional_text(row, 5);
  m.model = optional_text(row, 6);
  m.tokens_in = optional_integer(row, 7);
  m.tokens_out = optional_integer(row, 8);
  m.reasoning_effort = optional_text(row, 9);
  m.tool_call_id = optional_text(row, 10);
  m.tool_name = optional_text(row, 11);
  m.tool_arguments = optional_text(row, 12);
  m.tool_result = optional_text(row, 13);
  m.tool_duration_ms = optional_integer(row, 14);
  if (std::optional<std::int64_t> is_error = optional_integer(row, 15)) m.is_error = *is_error != 0;
  m.thinking = optional_text(row, 16);
  m.ttft_ms = optional_integer(row, 17);
  m.tokens_in_last = optional_integer(row, 18);
  m.tokens_cache_creation = optional_integer(row, 19);
  m.tokens_cache_read = optional_integer(row, 20);
  m.tool_metadata = lenient_text(row, 21);
  m.stream_status = lenient_text(row, 22);
  m.persistence_run_id = lenient_text(row, 23);
  return m;
}

std::int64_t insert_message(SQLite::Database& db, std::string_view session_id, const NewMessage& m,
                            std::string_view timestamp) {
  SQLite::Statement st(
      db,
      "INSERT INTO messages (session_id, role, content, timestamp, attachments_meta, model, tokens_in, "
      "tokens_out, reasoning_effort, tool_call_id, tool_name, tool_arguments, tool_result, "
      "tool_duration_ms, is_error, thinking, ttft_ms, tokens_in_last, tokens_cache_creation, "
      "tokens_cache_read, tool_metadata, stream_status, source, queue_request_id, persistence_run_id, "
      "logical_block_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
      "?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26)");
  st.bind(1, std::string(session_id));
  st.bind(2, std::string(to_string(m.role)));
  st.bind(3, m.content);
  st.bind(4, std::string(timestamp));
  bind_optional(st, 5, m.attachments_meta);
  bind_optional(st, 6, m.model);
  bind_optional(st, 7, m.tokens_in);
  bind_optional(st, 8, m.tokens_out);
  bind_optional(st, 9, m.reasoning_effort);
  bind_optional(st, 10, m.tool_call_id);
  bind_optional(st, 11, m.tool_name);
  bind_optional(st, 12, m.tool_arguments);
  bind_optional(st, 13, m.tool_result);
  bind_optional(st, 14, m.tool_duration_ms);
  bind_optional(st, 15, m.is_error);
  bind_optional(st, 16, m.thinking);
  bind_optional(st, 17, m.ttft_ms);
  bind_optional(st, 18, m.tokens_in_last);
  bind_optional(st, 19, m.tokens_cache_creation);
  bind_optional(st, 20, m.tokens_cache_read);
  bind_optional(st, 21, m.tool_metadata);
  bind_optional(st, 22, m.stream_status);
  bind_optional(st, 23, m.source);
  bind_optional(st, 24, m.queue_request_id);
  bind_optional(st, 25, m.persistence_run_id);
  bind_optional(st, 26, m.logical_block_seq);
  st.exec();
  return db.getLastInsertRowid();
}

std::int64_t append_message(SessionDB& db, std::string_view session_id, const NewMessage& message) {
  std::int64_t id = 0;
  std::string timestamp;
  {
    auto writer = db.lock_writer();
    if (is_research_session(writer.db(), session_id)) {
      throw ov::Error("Private research messages require sealed stream persistence");
    }
    const std::string now = session_timestamp_now();
    timestamp = message.timestamp.empty() ? now : message.timestamp;
    id = insert_message(writer.db(), session_id, message, timestamp);
    // A separate statement on purpose: when the touch fails the message is already stored.
    SQLite::Statement touch(writer.db(), "UPDATE sessions SET updated_at = ?1 WHERE id = ?2");
    touch.bind(1, now);
    touch.bind(2, std::string(session_id));
    touch.exec();
  }
  if (message.role == MessageRole::Assistant) {
    // The classification takes the writer itself, so it runs right after the insert's lock is
    // released; a failure to classify announces nothing.
    UnreadDomain domain = UnreadDomain::None;
    try {
      domain = session_unread_domain(db, session_id);
    } catch (const std::exception&) {
      domain = UnreadDomain::None;
    }
    emit_session_unread_changed(session_id, domain);
  }
  append_live_transcript(db, session_id, id, message, timestamp);
  return id;
}

std::vector<SessionMessage> load_session_messages(SessionDB& db, std::string_view session_id) {
  auto reader = db.acquire_reader();
  SQLite::Statement st(reader.db(), select_visible("WHERE session_id = ?1 ORDER BY id ASC"));
  st.bind(1, std::string(session_id));
  return read_messages(st);
}

void align_user_boundary(SQLite::Database& db, std::string_view session_id,
                         std::vector<SessionMessage>& page) {
  if (page.empty() || page.front().role == MessageRole::User) return;
  const std::int64_t first = page.front().id;
  std::optional<std::int64_t> start;
  {
    SQLite::Statement prev(db,
                           "SELECT id FROM assistant_visible_messages AS messages WHERE session_id = ?1 "
                           "AND id < ?2 AND role = 'user' ORDER BY id DESC LIMIT 1");
    prev.bind(1, std::string(session_id));
    prev.bind(2, first);
    if (prev.executeStep()) start = prev.getColumn(0).getInt64();
  }
  if (!start) {
    SQLite::Statement min(db,
                          "SELECT MIN(id) FROM assistant_visible_messages AS messages WHERE session_id = ?1 "
                          "AND id < ?2");
    min.bind(1, std::string(session_id));
    min.bind(2, first);
    if (min.executeStep() && !min.getColumn(0).isNull()) start = min.getColumn(0).getInt64();
  }
  if (!start || *start >= first) return;
  SQLite::Statement st(db, select_visible("WHERE session_id = ?1 AND id >= ?2 AND id < ?3 ORDER BY id ASC"));
  st.bind(1, std::string(session_id));
  st.bind(2, *start);
  st.bind(3, first);
  std::vector<SessionMessage> before = read_messages(st);
  const std::size_t added = before.size();
  page.insert(page.begin(), std::make_move_iterator(before.begin()), std::make_move_iterator(before.end()));
  if (added > kLoggedExtension) {
    OV_LOG_INFO("session", "db::align_user_boundary", "extended window by {} rows (session: {})", added,
                session_id);
  }
}

void extend_page_forward(SQLite::Database& db, std::string_view session_id,
                         std::vector<SessionMessage>& page) {
  if (page.empty()) return;
  const std::int64_t last = page.back().id;
  // The page ends just before the next user message; with none after it, the rest of the
  // session (its last message included) belongs to the page's turn.
  std::int64_t bound = 0;
  SQLite::Statement next(db,
                         "SELECT id FROM assistant_visible_messages AS messages WHERE session_id = ?1 "
                         "AND id > ?2 AND role = 'user' ORDER BY id ASC LIMIT 1");
  next.bind(1, std::string(session_id));
  next.bind(2, last);
  if (next.executeStep()) {
    bound = next.getColumn(0).getInt64();
  } else {
    SQLite::Statement max(db,
                          "SELECT COALESCE(MAX(id), 0) FROM assistant_visible_messages AS messages "
                          "WHERE session_id = ?1");
    max.bind(1, std::string(session_id));
    max.executeStep();
    const std::int64_t max_id = max.getColumn(0).getInt64();
    bound = max_id == std::numeric_limits<std::int64_t>::max() ? max_id : max_id + 1;
  }
  if (bound <= last + 1) return;
  SQLite::Statement st(db, select_visible("WHERE session_id = ?1 AND id > ?2 AND id < ?3 ORDER BY id ASC"));
  st.bind(1, std::string(session_id));
  st.bind(2, last);
  st.bind(3, bound);
  while (st.executeStep()) page.push_back(session_message_from_row(st));
}

HistoryPage load_latest_history_page(SessionDB& db, std::string_view session_id, std::int64_t limit) {
  auto reader = db.acquire_reader();
  HistoryPage page;
  {
    SQLite::Statement count(reader.db(),
                            "SELECT COUNT(*) FROM assistant_visible_messages AS messages WHERE session_id = ?1");
    count.bind(1, std::string(session_id));
    count.executeStep();
    page.total_count = static_cast<std::int32_t>(
        std::min<std::int64_t>(count.getColumn(0).getInt64(), std::numeric_limits<std::int32_t>::max()));
  }
  {
    SQLite::Statement st(reader.db(), select_visible("WHERE session_id = ?1 ORDER BY id DESC LIMIT ?2"));
    st.bind(1, std::string(session_id));
    st.bind(2, limit);
    page.messages = read_messages(st);
  }
  std::reverse(page.messages.begin(), page.messages.end());
  align_user_boundary(reader.db(), session_id, page.messages);
  page.has_older = !page.messages.empty() && visible_exists(reader.db(), session_id, page.messages.front().id, false);
  return page;
}

MessagesAfterPage load_messages_after(SessionDB& db, std::string_view session_id, std::int64_t after_id,
                                      std::int64_t limit) {
  auto reader = db.acquire_reader();
  MessagesAfterPage page;
  {
    SQLite::Statement st(reader.db(), select_visible("WHERE session_id = ?1 AND id > ?2 ORDER BY id ASC LIMIT ?3"));
    st.bind(1, std::string(session_id));
    st.bind(2, after_id);
    st.bind(3, limit);
    page.messages = read_messages(st);
  }
  if (page.messages.empty()) return page;
  extend_page_forward(reader.db(), session_id, page.messages);
  page.has_newer = visible_exists(reader.db(), session_id, page.messages.back().id, true);
  return page;
}

TurnTail load_turn_tail(SessionDB& db, std::string_view session_id, std::uint8_t reason) {
  TurnTail tail;
  tail.reason = reason;
  const std::optional<SessionMessage> user =
      turn_tail_read(session_id, "last user message", std::optional<SessionMessage>(), [&] {
        auto writer = db.lock_writer();
        SQLite::Statement st(writer.db(),
                             select_visible("WHERE session_id = ?1 AND role = 'user' ORDER BY id DESC LIMIT 1"));
        st.bind(1, std::string(session_id));
        return st.executeStep() ? std::optional<SessionMessage>(session_message_from_row(st)) : std::nullopt;
      });
  if (user) tail.user_content = user->content;
  // The bound is read again rather than taken from the first read: without a user message
  // the whole visible session is the tail.
  const std::vector<SessionMessage> rows =
      turn_tail_read(session_id, "messages after the last user message", std::vector<SessionMessage>(), [&] {
        auto writer = db.lock_writer();
        SQLite::Statement st(writer.db(), select_visible(R"(WHERE session_id = ?1
  AND id > COALESCE(
    (SELECT MAX(id) FROM assistant_visible_messages AS messages
     WHERE session_id = ?1 AND role = 'user'),
    0
  )
ORDER BY id ASC)"));
        st.bind(1, std::string(session_id));
        return read_messages(st);
      });
  std::vector<std::string> assistant_texts;
  std::vector<std::string> thinking_texts;
  for (const SessionMessage& m : rows) {
    switch (m.role) {
      case MessageRole::Assistant:
        tail.has_assistant_reply = true;
        tail.last_assistant_message_id = m.id;
        add_trimmed(assistant_texts, m.content);
        break;
      case MessageRole::TextBlock:
        add_trimmed(assistant_texts, m.content);
        break;
      case MessageRole::ThinkingBlock:
        add_trimmed(thinking_texts, m.content);
        break;
      case MessageRole::Tool:
        if (!m.tool_call_id) break;
        tail.tool_calls.push_back({*m.tool_call_id, m.tool_name.value_or(""), m.tool_arguments.value_or("")});
        if (m.tool_duration_ms) {
          tail.tool_results.push_back({*m.tool_call_id, m.tool_name.value_or(""), m.tool_arguments.value_or(""),
                                       m.tool_result.value_or(""), m.is_error.value_or(false)});
        }
        break;
      case MessageRole::User:
      case MessageRole::Event:
        break;
    }
  }
  tail.assistant_text = join_paragraphs(assistant_texts);
  tail.thinking_text = join_paragraphs(thinking_texts);
  return tail;
}

}  // namespace ov::core::session
