#include "ov/core/session/turn_source.hpp"

#include <array>
#include <utility>

namespace ov::core {
namespace {

// Every source with its name, in value order; the parser tries all but Desktop.
constexpr std::array<std::pair<ChatSource, std::string_view>, 10> kNames = {{
    {ChatSource::Desktop, "desktop"},
    {ChatSource::Http, "http"},
    {ChatSource::Channel, "channel"},
    {ChatSource::Subagent, "subagent"},
    {ChatSource::ParentInjection, "parent_injection"},
    {ChatSource::AssistantResearch, "assistant_research"},
    {ChatSource::SessionTool, "session_tool"},
    {ChatSource::Cron, "cron"},
    {ChatSource::Eval, "eval"},
    {ChatSource::Acp, "acp"},
}};

}  // namespace

std::string_view chat_source_name(ChatSource source) noexcept {
  const auto index = static_cast<std::size_t>(source);
  // A value outside the enumeration can only come from a cast; name it as the fallback.
  return index < kNames.size() ? kNames[index].second : kNames[0].second;
}

ChatSource parse_chat_turn_source(std::string_view text) noexcept {
  for (std::size_t i = 1; i < kNames.size(); ++i) {
    if (kNames[i].second == text) {
      return kNames[i].first;
    }
  }
  return ChatSource::Desktop;
}

}  // namespace ov::core
