// ov/core/compaction/recent_files.hpp: the files a run of conversation items worked on, read
// from the items' tool calls, so that work on them can be picked up again (after a compaction,
// or to show their diagnostics first).
//
//   std::vector<std::string> files = recover_recent_files_after_compaction(items);
//
// Thread safety: pure function over caller-owned values.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core::compaction {

// The paths named by the file tools' calls ("read", "write", "edit": their "path" or
// "file_path" argument) in the items, in the order of their latest use (a path used again moves
// to the end). Calls of other tools, and arguments that are not a JSON object with such a text,
// are skipped. Reads chat "tool_calls", Responses "function_call" items and Anthropic
// "tool_use" blocks.
std::vector<std::string> recover_recent_files_after_compaction(const std::vector<nlohmann::json>& items);

}  // namespace ov::core::compaction
