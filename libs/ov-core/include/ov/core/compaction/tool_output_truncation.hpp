// ov/core/compaction/tool_output_truncation.hpp: shortening one oversized tool-result text
// to a byte budget. The head is kept, and the tail too when it is likely to carry the outcome
// (an error, a closing JSON bracket, a total); the text always says that content was cut.
//
//   std::string shown = truncate_tool_output_for_context(build_log, 10000);
//   // shown.size() <= 10000; a log ending in "exit code 2" keeps its last lines
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ov::core::compaction {

// "\n\n⚠️ [... middle content omitted — showing head and tail ...]\n\n" (69 bytes).
extern const std::string_view kMiddleOmittedNotice;
// "\n\n⚠️ [Content truncated — original was too large for context window. ...]" (149 bytes).
extern const std::string_view kContentTruncatedNotice;

// The text unchanged when it fits; else at most `max_bytes` bytes: a bare prefix when the
// budget cannot hold the notice, otherwise head (+ middle notice + tail) + truncation notice.
// Every cut lands on a UTF-8 character boundary. Never fails.
std::string truncate_tool_output_for_context(std::string_view text, std::size_t max_bytes);

// Where a head of at most `budget` bytes should end: a blank line, a line starting with "}",
// "]" or "```", or any line break in the last fifth of the budget, else the budget itself
// (moved back to a character boundary).
std::size_t choose_break_offset(std::string_view text, std::size_t budget);

// `offset` (clamped to the length) moved back / forward to the nearest character start.
std::size_t floor_char_boundary(std::string_view text, std::size_t offset);
std::size_t ceil_char_boundary(std::string_view text, std::size_t offset);

}  // namespace ov::core::compaction
