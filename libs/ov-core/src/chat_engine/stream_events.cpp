// The text of stream events: source flags, classification and the readers over event lists.

#include "ov/core/chat_engine/stream_events.hpp"

#include <array>
#include <exception>

#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"

namespace ov::core::chat_engine {
namespace {

// Indexed by the ChatSource value: foreground, client-sequenced, registers a stream,
// signals sub-agents.
constexpr std::array<ChatSourceFlags, 10> kStreamEventSourceFlags = {{
    {true, true, true, true},     // desktop
    {true, true, true, true},     // http
    {true, false, true, true},    // channel
    {false, false, false, false}, // subagent
    {false, true, true, false},   // parent_injection
    {false, false, true, false},  // assistant_research
    {false, true, true, true},    // session_tool
    {false, true, true, true},    // cron
    {false, false, true, false},  // eval
    {true, false, true, true},    // acp
}};

// The event parsed, or nothing when it is not JSON (such events are skipped by the readers).
std::optional<nlohmann::json> stream_event_parse(const std::string& event) {
  try {
    return ov::json::parse(event);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const std::string* stream_event_string_field(const nlohmann::json& event, const char* key) {
  if (!event.is_object()) return nullptr;
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

ChatSourceFlags chat_source_flags(ChatSource source) noexcept {
  const auto index = static_cast<std::size_t>(source);
  return index < kStreamEventSourceFlags.size() ? kStreamEventSourceFlags[index] : kStreamEventSourceFlags[0];
}

std::string stream_event_type_marker(std::string_view kind) {
  std::string marker;
  marker.reserve(kind.size() + 10);
  marker.append("\"type\":\"").append(kind).push_back('"');
  return marker;
}

bool stream_event_is(std::string_view event, std::string_view kind) noexcept {
  // Searches for "type":"<kind>" without building the marker.
  constexpr std::string_view prefix = "\"type\":\"";
  std::size_t from = 0;
  while ((from = event.find(prefix, from)) != std::string_view::npos) {
    const std::size_t at = from + prefix.size();
    if (event.size() >= at + kind.size() + 1 && event.compare(at, kind.size(), kind) == 0 &&
        event[at + kind.size()] == '"') {
      return true;
    }
    from = at;
  }
  return false;
}

std::optional<std::string_view> turn_status_text(std::optional<session::ChatTurnStatus> status) noexcept {
  if (!status) return std::nullopt;
  return session::stream_status_name(*status);
}

std::optional<std::string_view> interrupt_reason_text(std::optional<session::TurnInterruptReason> reason) noexcept {
  if (!reason) return std::nullopt;
  return session::to_string(*reason);
}

std::string trailing_answer_text(const std::vector<std::string>& events) {
  std::string text;
  for (const std::string& raw : events) {
    const auto event = stream_event_parse(raw);
    if (!event) continue;
    const std::string* type = stream_event_string_field(*event, "type");
    if (type == nullptr) continue;
    if (*type == "tool_call" || *type == "thinking_delta") {
      text.clear();
    } else if (*type == "text_delta") {
      if (const std::string* content = stream_event_string_field(*event, "content")) text += *content;
    }
  }
  return text;
}

bool has_visible_output(const std::vector<std::string>& events) {
  for (const std::string& raw : events) {
    const auto event = stream_event_parse(raw);
    if (!event) continue;
    const std::string* type = stream_event_string_field(*event, "type");
    if (type == nullptr || (*type != "text_delta" && *type != "thinking_delta")) continue;
    const std::string* content = stream_event_string_field(*event, "content");
    if (content != nullptr && !content->empty()) return true;
  }
  return false;
}

}  // namespace ov::core::chat_engine
