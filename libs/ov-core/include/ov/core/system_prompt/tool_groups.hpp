// ov/core/system_prompt/tool_groups.hpp: the four tool groups to which a restricted context
// narrows the tools that may run.
//
//   tool_in_group(2, "sessions_send");  // true: the assistant's messaging view may send
//
// Group 0 is the knowledge view (note tools, session_to_note, knowledge_recall and the
// memory readers and writers), group 1 the creative and research view (design, web, media
// generation, memory readers, knowledge_recall), group 2 the assistant's restricted
// messaging view and group 3 the assistant's research report. Groups 0 and 1 also hold the
// common set: skill, tool_search, ask_user_question, runtime_cancel, session_continue,
// job_status, read_context_resource.
//
// Thread safety: pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace ov::core::system_prompt {

inline constexpr std::uint8_t kToolGroupCount = 4;

// Whether `tool` belongs to `group` (0 to 3); false for any other group number.
bool tool_in_group(std::uint8_t group, std::string_view tool);

}  // namespace ov::core::system_prompt
