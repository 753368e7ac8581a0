// Membership of the tool groups of restricted contexts.

#include "ov/core/system_prompt/tool_groups.hpp"

#include <algorithm>
#include <array>

namespace ov::core::system_prompt {

namespace {

constexpr std::array<std::string_view, 7> kToolGroupCommon = {
    "skill", "tool_search", "ask_user_question", "runtime_cancel", "session_continue", "job_status",
    "read_context_resource",
};
constexpr std::array<std::string_view, 6> kToolGroupKnowledge = {
    "session_to_note", "knowledge_recall", "recall_memory", "save_memory", "update_memory", "memory_get",
};
constexpr std::array<std::string_view, 8> kToolGroupCreative = {
    "design", "web_search", "web_fetch", "image_generate", "audio_generate", "recall_memory", "memory_get",
    "knowledge_recall",
};
constexpr std::array<std::string_view, 5> kToolGroupMessaging = {
    "sessions_list", "session_status", "sessions_send", "runtime_cancel", "tool_search",
};

template <std::size_t N>
bool tool_group_holds(const std::array<std::string_view, N>& names, std::string_view tool) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

}  // namespace

bool tool_in_group(std::uint8_t group, std::string_view tool) {
  switch (group) {
    case 0:
      return tool.starts_with("note_") || tool_group_holds(kToolGroupKnowledge, tool) ||
             tool_group_holds(kToolGroupCommon, tool);
    case 1:
      return tool_group_holds(kToolGroupCreative, tool) || tool_group_holds(kToolGroupCommon, tool);
    case 2:
      return tool_group_holds(kToolGroupMessaging, tool);
    case 3:
      return tool == "assistant_research_report";
    default:
      return false;
  }
}

}  // namespace ov::core::system_prompt
