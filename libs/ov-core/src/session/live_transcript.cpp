#include "ov/core/session/live_transcript.hpp"

#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/paths.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/events/hook_presence.hpp"
#include "ov/core/session/messages.hpp"
#include "ov/core/session/research_guard.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_lookup.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core::session {
namespace {

namespace fs = std::filesystem;

// The transcript holds the whole conversation: only its owner may read it.
constexpr mode_t kTranscriptMode = 0600;

struct LineFields {
  std::string_view session_id;
  std::int64_t id;
  MessageRole role;
  std::string_view content;
  std::string_view timestamp;
  const std::optional<std::string>& tool_call_id;
  const std::optional<std::string>& tool_result;
  const std::optional<bool>& is_error;
};

TranscriptLine build_line(const LineFields& f, std::string_view cwd) {
  TranscriptLine line;
  switch (f.role) {
    case MessageRole::User:
      line.type = "user";
      line.message.role = "user";
      break;
    case MessageRole::Assistant:
    case MessageRole::TextBlock:
    case MessageRole::ThinkingBlock:
      line.type = "assistant";
      line.message.role = "assistant";
      break;
    case MessageRole::Event:
      line.type = "system";
      line.message.role = "system";
      break;
    case MessageRole::Tool:
      line.type = "tool_result";
      line.message.role = "tool";
      break;
  }
  if (f.role == MessageRole::Tool) {
    line.message.content = TranscriptToolResult{f.tool_call_id.value_or(""), f.tool_result.value_or(""),
                                                f.is_error.value_or(false)};
  } else {
    line.message.content = TranscriptText{std::string(f.content)};
  }
  line.timestamp = f.timestamp;
  line.uuid = "msg_" + std::to_string(f.id);
  line.session_id = f.session_id;
  line.cwd = cwd;
  return line;
}

void write_line(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kTranscriptMode);
  if (fd < 0) ov::throw_last_os_error();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw ov::OsError(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) ov::throw_last_os_error();
}

// The working directory the line reports, or nothing when the line must not be written.
std::optional<std::string> transcript_cwd(SessionDB& db, std::string_view session_id,
                                          const AppConfig& config, bool user_hooks) {
  const std::optional<SessionMeta> meta = db.get_session(session_id);
  if (!meta || meta->incognito) return std::nullopt;
  const std::optional<fs::path> dir = session_working_dir(*meta);
  if (user_hooks) return dir ? dir->string() : std::string();
  if (!dir || !dir_hooks_present(config, *dir)) return std::nullopt;
  return dir->string();
}

}  // namespace

TranscriptLine build_transcript_line(const SessionMessage& m, std::string_view cwd) {
  return build_line({m.session_id, m.id, m.role, m.content, m.timestamp, m.tool_call_id, m.tool_result,
                     m.is_error},
                    cwd);
}

TranscriptLine build_transcript_line(std::string_view session_id, std::int64_t message_id,
                                     const NewMessage& m, std::string_view timestamp, std::string_view cwd) {
  return build_line({session_id, message_id, m.role, m.content, timestamp, m.tool_call_id, m.tool_result,
                     m.is_error},
                    cwd);
}

std::string transcript_line_json(const TranscriptLine& line) {
  nlohmann::ordered_json block;
  if (const auto* tool = std::get_if<TranscriptToolResult>(&line.message.content)) {
    block["type"] = "tool_result";
    block["tool_use_id"] = tool->tool_use_id;
    block["content"] = tool->content;
    block["is_error"] = tool->is_error;
  } else {
    block["type"] = "text";
    block["text"] = std::get<TranscriptText>(line.message.content).text;
  }
  nlohmann::ordered_json out;
  out["type"] = line.type;
  out["message"]["role"] = line.message.role;
  out["message"]["content"] = nlohmann::ordered_json::array({block});
  out["timestamp"] = line.timestamp;
  out["uuid"] = line.uuid;
  out["sessionId"] = line.session_id;
  out["cwd"] = line.cwd;
  out["version"] = line.version;
  // Invalid UTF-8 in stored text must not cost the line: it is replaced, not thrown on.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

fs::path live_transcript_path(std::string_view session_id) {
  return ov::session_dir(session_id) / "transcript.jsonl";
}

void append_live_transcript(SessionDB& db, std::string_view session_id, std::int64_t message_id,
                            const NewMessage& message, std::string_view timestamp) {
  try {
    auto reader = db.acquire_reader();
    if (is_research_session(reader.db(), session_id)) return;
  } catch (const std::exception&) {
    // Unsure whether the session is private: write nothing.
    return;
  }
  try {
    const ConfigSnapshot config = cached_config();
    const bool user_hooks = user_hooks_present(*config);
    if (!user_hooks && (config->hook_workspace_trusts.empty() || config->disable_all_hooks)) return;
    const std::optional<std::string> cwd = transcript_cwd(db, session_id, *config, user_hooks);
    if (!cwd) return;
    const std::string text =
        transcript_line_json(build_transcript_line(session_id, message_id, message, timestamp, *cwd)) + "\n";
    const fs::path path = live_transcript_path(session_id);
    fs::create_directories(path.parent_path());
    write_line(path, text);
  } catch (const std::exception& e) {
    OV_LOG_WARN("hooks", "transcript", "live transcript append failed for session {}: {}", session_id,
                ov::error_text(e));
  }
}

}  // namespace ov::core::session
