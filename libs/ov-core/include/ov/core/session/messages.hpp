// ov/core/session/messages.hpp: the messages of a conversation — how one is written
// (insert_message inside a caller's transaction, append_message on its own), how a stored row
// is read back and exported, and how the visible history of a session is loaded and paged.
//
//   NewMessage m{.role = MessageRole::User, .content = "hello"};
//   std::int64_t id = append_message(*db, session_id, m);         // timestamp: now
//   HistoryPage page = load_latest_history_page(*db, session_id, 50);
//   MessagesAfterPage next = load_messages_after(*db, session_id, page.messages.back().id, 50);
//   TurnTail tail = load_turn_tail(*db, session_id, /*reason=*/0);   // what a stopped turn left
//
// History reads go through the view assistant_visible_messages (the messages of private
// research sessions never appear) on a pool reader; writes run on the writer.
// Thread safety: every function may be called from any thread. Functions that take a
// SessionDB lock what they need themselves; those that take a connection run on it as given
// (the caller holds the writer or a reader, inside its transaction when it has one).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace ov::core::session {

class SessionDB;

// The role of a message, stored as its text in `messages.role`.
enum class MessageRole {
  User,           // "user"
  Assistant,      // "assistant": a whole assistant reply
  Event,          // "event": a system or runtime event shown in the conversation
  Tool,           // "tool": a tool call with its result
  TextBlock,      // "text_block": a text block of a streamed reply
  ThinkingBlock,  // "thinking_block": a thinking block of a streamed reply
};
std::string_view to_string(MessageRole role);
// Any text other than the six role names reads as User: rows written by other versions
// stay readable.
MessageRole parse_message_role(std::string_view text);

// A message to be written. Everything but role and content is optional.
struct NewMessage {
  MessageRole role = MessageRole::User;
  std::string content;
  std::string timestamp;  // may be empty: append_message then stores the current time
  std::optional<std::string> attachments_meta;
  std::optional<std::string> model;
  std::optional<std::int64_t> tokens_in;
  std::optional<std::int64_t> tokens_out;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_arguments;
  std::optional<std::string> tool_result;
  std::optional<std::int64_t> tool_duration_ms;
  std::optional<bool> is_error;  // stored as 0 or 1, NULL when absent
  std::optional<std::string> thinking;
  std::optional<std::int64_t> ttft_ms;
  std::optional<std::int64_t> tokens_in_last;
  std::optional<std::int64_t> tokens_cache_creation;
  std::optional<std::int64_t> tokens_cache_read;
  std::optional<std::string> tool_metadata;
  std::optional<std::string> stream_status;
  std::optional<std::string> source;
  std::optional<std::string> queue_request_id;
  std::optional<std::string> persistence_run_id;
  std::optional<std::int64_t> logical_block_seq;
  friend bool operator==(const NewMessage&, const NewMessage&) = default;
};

// One stored message as clients see it (camelCase keys, see to_json).
struct SessionMessage {
  std::int64_t id = 0;
  std::string session_id;
  MessageRole role = MessageRole::User;
  std::string content;
  std::string timestamp;
  std::optional<std::string> attachments_meta;
  std::optional<std::string> model;
  std::optional<std::int64_t> tokens_in;
  std::optional<std::int64_t> tokens_out;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_arguments;
  std::optional<std::string> tool_result;
  std::optional<std::int64_t> tool_duration_ms;
  std::optional<bool> is_error;
  std::optional<std::string> thinking;
  std::optional<std::int64_t> ttft_ms;
  std::optional<std::int64_t> tokens_in_last;
  std::optional<std::int64_t> tokens_cache_creation;
  std::optional<std::int64_t> tokens_cache_read;
  std::optional<std::string> tool_metadata;
  std::optional<std::string> stream_status;
  std::optional<std::string> persistence_run_id;
  friend bool operator==(const SessionMessage&, const SessionMessage&) = default;
};
// {"id", "sessionId", "role", "content", "timestamp", "attachmentsMeta", "model", "tokensIn",
// "tokensOut", "reasoningEffort", "toolCallId", "toolName", "toolArguments", "toolResult",
// "toolDurationMs", "isError", "thinking", "ttftMs", "tokensInLast", "tokensCacheCreation",
// "tokensCacheRead", "toolMetadata", "streamStatus", "persistenceRunId"}, in this order; an
// absent value leaves its key out (an isError of false is written).
void to_json(nlohmann::ordered_json& out, const SessionMessage& message);

// The two switches of a conversation export.
struct MessageExportOptions {
  bool thinking = false;  // keep thinking blocks and the `thinking` key
  bool tools = false;     // keep tool messages and tool keys, with JSON texts expanded
};

// One message as the export writes it, or nothing when the export leaves it out: "event"
// messages always, "thinking_block" messages without the thinking switch, "tool" messages
// without the tools switch. Without the thinking switch the `thinking` key is removed. With
// the tools switch, `toolArguments`, `toolMetadata` and `attachmentsMeta` texts that parse
// as JSON become that JSON (other texts stay texts); without it the six tool keys
// (`toolCallId`, `toolName`, `toolArguments`, `toolResult`, `toolDurationMs`,
// `toolMetadata`) are removed and `attachmentsMeta` stays a text.
std::optional<nlohmann::ordered_json> export_message_json(const SessionMessage& message,
                                                          MessageExportOptions options);

// export_message_json of each message in order, handed to `sink` one at a time as it is
// built, so that a long conversation never exists twice in memory.
void export_messages_json(const std::vector<SessionMessage>& messages, MessageExportOptions options,
                          const std::function<void(nlohmann::ordered_json&&)>& sink);

// Nothing for an empty list, else the texts joined with "\n\n".
std::optional<std::string> join_paragraphs(const std::vector<std::string>& parts);

// What an interrupted turn had produced after its user message (see load_turn_tail).
struct TurnTailToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const TurnTailToolCall&, const TurnTailToolCall&) = default;
};
struct TurnTailToolResult {
  std::string id;
  std::string name;
  std::string arguments;
  std::string result;
  bool is_error = false;
  friend bool operator==(const TurnTailToolResult&, const TurnTailToolResult&) = default;
};
struct TurnTail {
  bool has_assistant_reply = false;            // an "assistant" row follows the last user message
  std::int64_t last_assistant_message_id = 0;  // meaningful only with has_assistant_reply
  std::vector<TurnTailToolCall> tool_calls;     // row order
  std::vector<TurnTailToolResult> tool_results; // row order, one per finished call
  std::optional<std::string> user_content;     // the last user message's content
  std::optional<std::string> assistant_text;   // trimmed assistant and text-block texts
  std::optional<std::string> thinking_text;    // trimmed thinking-block texts
  std::uint8_t reason = 0;                     // the caller's settlement reason, as passed
};

// The tail of the session's current turn, for start-up recovery and the Stop watchdog: the
// last visible user message, then every visible message after it (every visible message when
// there is no user message), each read under the writer in its own short lock.
//   "assistant" rows set has_assistant_reply and last_assistant_message_id and add their
//   trimmed non-empty content to the assistant texts; "text_block" rows add theirs there too;
//   "thinking_block" rows add to the thinking texts; a "tool" row with a toolCallId adds a
//   call (name and arguments "" when absent) and, once it has a toolDurationMs, a result
//   (result "" and is_error false when absent). The texts are joined with join_paragraphs.
// Never throws: a read that fails is logged and counts as no user message or no rows, so
// recovery can always proceed. Blocking; callers run it on the blocking pool.
TurnTail load_turn_tail(SessionDB& db, std::string_view session_id, std::uint8_t reason);

// The 24 columns session_message_from_row reads, in its order. Prefix a FROM clause:
//   std::string sql = std::string(kSessionMessageColumns) + " FROM messages WHERE id = ?1";
inline constexpr std::string_view kSessionMessageColumns =
    "SELECT id, session_id, role, content, timestamp, attachments_meta, model, tokens_in, "
    "tokens_out, reasoning_effort, tool_call_id, tool_name, tool_arguments, tool_result, "
    "tool_duration_ms, is_error, thinking, ttft_ms, tokens_in_last, tokens_cache_creation, "
    "tokens_cache_read, tool_metadata, stream_status, persistence_run_id";

// Maps the current row of a statement that selects kSessionMessageColumns. `is_error`: any
// non-zero value is true, zero false, NULL absent. The last three columns are lenient: a
// statement without them, or a value of another type, gives absent values. Every other
// column must convert (NULL where a value is required, or text where a number is, is an
// ov::Error naming the column).
SessionMessage session_message_from_row(SQLite::Statement& row);

// Inserts one message row with the 26 values in column order and returns its id. Runs on the
// connection as given (inside the caller's transaction); SQLite errors are thrown.
std::int64_t insert_message(SQLite::Database& db, std::string_view session_id,
                            const NewMessage& message, std::string_view timestamp);

// Writes one message of a conversation and returns its id. Under the writer: refuses a
// private research session ("Private research messages require sealed stream persistence"),
// inserts the message (an empty timestamp becomes the current time), sets the session's
// updated_at to the current time and, for an "assistant" message, classifies the session for
// the unread announcement. After releasing the writer: emits "session:unread_changed" (unless
// the domain is none) and appends the live transcript line. SQLite errors are thrown; when the
// updated_at touch fails the message row stays.
std::int64_t append_message(SessionDB& db, std::string_view session_id, const NewMessage& message);

// Every visible message of the session in ascending id order. A row that fails to map fails
// the whole call.
std::vector<SessionMessage> load_session_messages(SessionDB& db, std::string_view session_id);

struct HistoryPage {
  std::vector<SessionMessage> messages;  // ascending ids, starting at a user message if any
  std::int32_t total_count = 0;          // visible messages of the session
  bool has_older = false;
};
// The newest `limit` visible messages, extended back to the user message that starts their
// turn.
HistoryPage load_latest_history_page(SessionDB& db, std::string_view session_id, std::int64_t limit);

struct MessagesAfterPage {
  std::vector<SessionMessage> messages;  // ascending ids
  bool has_newer = false;
};
// Up to `limit` visible messages after `after_id`, extended forward to end just before the
// next user message.
MessagesAfterPage load_messages_after(SessionDB& db, std::string_view session_id,
                                      std::int64_t after_id, std::int64_t limit);

// Puts in front of `page` the visible messages from the user message that starts the turn of
// its first message (or, with no earlier user message, from the first visible message). An
// empty page or one that begins with a user message is left alone.
void align_user_boundary(SQLite::Database& db, std::string_view session_id,
                         std::vector<SessionMessage>& page);

// Appends to a non-empty `page` the visible messages after its last one up to the next user
// message (exclusive), or to the session's last message when no user message follows.
void extend_page_forward(SQLite::Database& db, std::string_view session_id,
                         std::vector<SessionMessage>& page);

}  // namespace ov::core::session
