// ov/core/session/live_transcript.hpp: the per-session file `transcript.jsonl` that hooks read:
// one JSON line per stored message, appended as messages are written.
//
//   append_live_transcript(*db, session_id, id, message, timestamp);   // never throws
//   TranscriptLine line = build_transcript_line(stored, "/home/me/project");
//   std::string text = transcript_line_json(line);                     // no trailing newline
//
// The file holds the whole conversation, so it is created readable by its owner only (0600).
// It is written only when something could read it: never for incognito or private research
// sessions, and only while hooks are configured (see runtime/hook_presence.hpp).
// Thread safety: every function may be called from any thread; two appends for one session
// may land in either order, each line whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace ov::core::session {

class SessionDB;
struct NewMessage;
struct SessionMessage;

// {"type": "text", "text": ...}
struct TranscriptText {
  std::string text;
  friend bool operator==(const TranscriptText&, const TranscriptText&) = default;
};
// {"type": "tool_result", "tool_use_id": ..., "content": ..., "is_error": ...}
struct TranscriptToolResult {
  std::string tool_use_id;  // empty when the message has no tool call id
  std::string content;      // empty when the message has no tool result
  bool is_error = false;
  friend bool operator==(const TranscriptToolResult&, const TranscriptToolResult&) = default;
};
using TranscriptContent = std::variant<TranscriptText, TranscriptToolResult>;

struct TranscriptMessage {
  std::string role;           // "user", "assistant", "system" or "tool"
  TranscriptContent content;  // written as an array with this one object
  friend bool operator==(const TranscriptMessage&, const TranscriptMessage&) = default;
};

// One line of transcript.jsonl; keys in the order "type", "message", "timestamp", "uuid",
// "sessionId", "cwd", "version".
struct TranscriptLine {
  std::string type;  // "user", "assistant", "system" or "tool_result"
  TranscriptMessage message;
  std::string timestamp;
  std::string uuid;  // "msg_" + the message's row id
  std::string session_id;
  std::string cwd;  // the session's resolved working directory, or empty
  std::string version = "1";
  friend bool operator==(const TranscriptLine&, const TranscriptLine&) = default;
};

// The line of a stored message.
TranscriptLine build_transcript_line(const SessionMessage& message, std::string_view cwd);
// The line of a message just written with row id `message_id` and stored timestamp `timestamp`.
TranscriptLine build_transcript_line(std::string_view session_id, std::int64_t message_id,
                                     const NewMessage& message, std::string_view timestamp,
                                     std::string_view cwd);
// Compact JSON text of the line, without a newline.
std::string transcript_line_json(const TranscriptLine& line);

// {data}/sessions/{session id}/transcript.jsonl; the id must be one path component.
std::filesystem::path live_transcript_path(std::string_view session_id);

// Appends the line of a just-written message when hooks could read it. Takes a reader and
// then the writer of `db` itself: call it holding neither. Never throws: a failure is logged
// (warn, "hooks", "transcript") and the caller's write stands.
void append_live_transcript(SessionDB& db, std::string_view session_id, std::int64_t message_id,
                            const NewMessage& message, std::string_view timestamp);

}  // namespace ov::core::session
