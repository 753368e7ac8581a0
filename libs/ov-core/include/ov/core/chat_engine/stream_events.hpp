// ov/core/chat_engine/stream_events.hpp: the text of a turn's stream events and the small
// facts the chat engine keeps about them: which source streams how, the status and reason
// texts that stream ends carry, and two readers over lists of events.
//
// An event is one compact JSON object with sorted keys whose `type` names its kind
// ("text_delta", "tool_call", "usage", ...); the agent's event builders (agent_events.hpp)
// write them. Consumers that only classify an event look for the exact characters
// "type":"<kind>" instead of parsing it:
//
//   stream_event_is(R"({"content":"hi","type":"text_delta"})", "text_delta")   // true
//   stream_event_is(R"({"type": "text_delta"})", "text_delta")                  // false
//   trailing_answer_text({text("A"), tool_call(), text("B"), text("C")})       // "BC"
//
// Thread safety: pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/session/turn_source.hpp"
#include "ov/core/session/turns.hpp"

namespace ov::core::chat_engine {

// The four fixed flags of a turn's source.
struct ChatSourceFlags {
  // Read by stream coordinator creation and the streaming loop.
  bool foreground = false;
  // Without a live coordinator, the turn's events are numbered and published to clients;
  // without this flag they go to the turn's sink as produced, unnumbered and unpublished.
  bool client_sequenced = false;
  // Admission registers a stream id for the session before the turn runs.
  bool registers_stream = false;
  // The turn raises the stop signal of a live sub-agent run of its session when it starts.
  bool signals_subagents = false;

  friend bool operator==(const ChatSourceFlags&, const ChatSourceFlags&) = default;
};

// The flags of `source`, from a fixed table:
//   desktop, http: all four; channel, acp: all but client-sequenced; subagent: none;
//   parent_injection: client-sequenced and registers a stream; assistant_research, eval:
//   registers a stream only; session_tool, cron: all but foreground.
ChatSourceFlags chat_source_flags(ChatSource source) noexcept;

// The characters a consumer looks for to classify an event of `kind`: "type":"<kind>".
std::string stream_event_type_marker(std::string_view kind);
// Whether `event` contains "type":"<kind>" exactly (no space around the colon).
bool stream_event_is(std::string_view event, std::string_view kind) noexcept;

// The text of an optional turn status or interrupt reason: nothing when absent (JSON null
// where a payload carries it).
std::optional<std::string_view> turn_status_text(std::optional<session::ChatTurnStatus> status) noexcept;
std::optional<std::string_view> interrupt_reason_text(std::optional<session::TurnInterruptReason> reason) noexcept;

// The visible answer that follows the last tool call or reasoning piece of `events`: a
// "tool_call" or "thinking_delta" empties the text, a "text_delta" with a string `content`
// appends it; events that do not parse or have no string `type` are skipped.
std::string trailing_answer_text(const std::vector<std::string>& events);

// Whether `events` hold any answer or reasoning text: a "text_delta" or "thinking_delta"
// whose `content` is a non-empty string.
bool has_visible_output(const std::vector<std::string>& events);

}  // namespace ov::core::chat_engine
