// ov/core/session/turn_source.hpp: where a chat turn came from, and its stored text form.
//
// The names below are what the `source` columns of the turn tables hold:
//
//   std::string_view name = ov::core::chat_source_name(ov::core::ChatSource::Cron);  // "cron"
//   ov::core::ChatSource back = ov::core::parse_chat_turn_source(name);              // Cron
//
// Thread safety: pure functions, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace ov::core {

// The origin of a turn. The numeric values are fixed; Desktop is also the fallback of the
// parser.
enum class ChatSource : std::uint8_t {
  Desktop = 0,
  Http = 1,
  Channel = 2,
  Subagent = 3,
  ParentInjection = 4,
  AssistantResearch = 5,
  SessionTool = 6,
  Cron = 7,
  Eval = 8,
  Acp = 9,
};

// The stored name of `source` ("desktop", "http", "channel", "subagent", "parent_injection",
// "assistant_research", "session_tool", "cron", "eval", "acp"): a static text, nothing
// allocated.
std::string_view chat_source_name(ChatSource source) noexcept;

// The source whose name equals `text` exactly (byte for byte, case-sensitive). Never fails:
// any other text, "desktop" and the empty text included, reads back as Desktop, so a stored
// row with an unknown or damaged source still loads.
ChatSource parse_chat_turn_source(std::string_view text) noexcept;

}  // namespace ov::core
