// ov/core/compaction/conversation_shapes.hpp: one vocabulary over the three request shapes a
// conversation may hold (often mixed in one list):
//
//   chat       {"role":"assistant","tool_calls":[{"id":..,"function":{"name":..}}]}
//              {"role":"tool","tool_call_id":..,"name":..,"content":"..."}
//   responses  {"type":"function_call","call_id":..,"name":..}
//              {"type":"function_call_output","call_id":..,"output":"..."}
//   anthropic  {"role":"assistant","content":[{"type":"tool_use","id":..,"name":..}]}
//              {"role":"user","content":[{"type":"tool_result","tool_use_id":..,"content":..}]}
//
// A conversation is a JSON array of message values. Every inspection takes one message and
// never fails: a missing or mistyped field counts as absent. Every compaction step (pruning,
// summarisation, capacity pressure, request projection) reads tool calls and results through
// these functions, so that all of them agree on what a result is and where its text lives.
//
//   for (const ToolResultRef& r : tool_results_of(messages[i]))
//     if (r.text && r.text->size() > limit)
//       replace_tool_result_text(messages, i, r.shape, r.block_index, "[cleared]");
//
// Internal bookkeeping keys (`_ov_round`, `_ov_side_snapshot`, `_ov_subagent_dispatch_ids`)
// may sit on a message; strip_internal_context_keys removes them before messages leave the
// process.
//
// Thread safety: pure functions over caller-owned values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core::compaction {

// Internal message keys; none of them ever reaches a provider.
inline constexpr std::string_view kRoundKey = "_ov_round";
inline constexpr std::string_view kSideSnapshotKey = "_ov_side_snapshot";
inline constexpr std::string_view kSubagentDispatchIdsKey = "_ov_subagent_dispatch_ids";

// Where a tool result lives. The numbers are stable codes (they appear in manifests).
enum class ResultShape : std::uint8_t {
  ChatToolMessage = 0,      // a role "tool" message; text in "content"
  ResponsesOutput = 1,      // a "function_call_output" item; text in "output"
  AnthropicToolResult = 2,  // a "tool_result" block of a user message's "content" array
};
std::string_view to_string(ResultShape shape);  // "chat", "responses", "anthropic"

// One tool result found in a message.
struct ToolResultRef {
  ResultShape shape = ResultShape::ChatToolMessage;
  std::size_t block_index = 0;             // index in "content" (anthropic only)
  std::optional<std::string> call_id;      // tool_call_id / call_id / tool_use_id
  std::optional<std::string> tool_name;    // "name" of a chat tool message only
  std::optional<std::string> text;         // absent when the result has no text form

  friend bool operator==(const ToolResultRef&, const ToolResultRef&) = default;
};

// The "role" / "type" text of a message; empty when absent or not a string. The view points
// into `msg`.
std::string_view message_role(const nlohmann::json& msg);
std::string_view message_type(const nlohmann::json& msg);

// Role "tool", type "function_call_output", or a user message whose content array holds a
// "tool_result" block.
bool is_tool_result_message(const nlohmann::json& msg);
// Role "user" and not a tool-result message: a request the user really wrote.
bool is_genuine_user_message(const nlohmann::json& msg);
// A "tool_use" content block, a non-empty "tool_calls" array, or type "function_call".
bool has_tool_calls(const nlohmann::json& msg);

// Ids of the calls a message makes: every "tool_use" block's "id", every "tool_calls" entry's
// "id", then "call_id" of a "function_call" item. Entries without a string id are skipped.
std::vector<std::string> tool_call_ids(const nlohmann::json& msg);
// Ids of the calls a message answers: "tool_call_id", "call_id" of a "function_call_output",
// then every "tool_result" block's "tool_use_id".
std::vector<std::string> tool_result_call_ids(const nlohmann::json& msg);

// The tool results of one message, in block order. Text: chat "content" / responses "output"
// when a string; anthropic "content" when a string, else the texts of its "text" parts joined
// with "\n" (absent when it has none).
std::vector<ToolResultRef> tool_results_of(const nlohmann::json& msg);

// The current text of the result at (shape, block index) in `msg`, read as tool_results_of
// reads it; nullopt when no such result is there or it has no text.
std::optional<std::string> tool_result_text_at(const nlohmann::json& msg, ResultShape shape,
                                               std::size_t block_index);

// Replaces the text of one tool result in place. chat: the message must have role "tool";
// responses: type "function_call_output"; anthropic: content[block_index] must be a
// "tool_result" block whose content is a string (replaced) or an array with a text part (the
// first text part gets `new_text`, the other text parts are dropped). Returns false, changing
// nothing, when those conditions do not hold or `message_index` is out of range.
bool replace_tool_result_text(nlohmann::json& messages, std::size_t message_index, ResultShape shape,
                              std::size_t block_index, std::string_view new_text);
// The same on one message.
bool replace_tool_result_text_in(nlohmann::json& msg, ResultShape shape, std::size_t block_index,
                                 std::string_view new_text);

// Call id -> tool name, from the assistant calls of a conversation ("tool_use" id/name,
// "tool_calls" id/function.name, "function_call" call_id/name). A later call overwrites.
using ToolCallIndex = std::map<std::string, std::string, std::less<>>;
ToolCallIndex build_tool_call_index(const nlohmann::json& messages);
// The result's own tool name, else the one its call id has in `calls`.
std::optional<std::string> tool_name_for(const ToolResultRef& result, const ToolCallIndex& calls);

// Round markers: `_ov_round` = "r<n>" for messages of agent round n, or a marker beginning
// with "recovered-" for rebuilt history.
void mark_round(nlohmann::json& msg, std::uint64_t round);
std::optional<std::string> round_marker(const nlohmann::json& msg);  // nullopt: none / not text
bool is_recovered_round(std::string_view marker);

// Side snapshots: `_ov_side_snapshot` is JSON true.
bool is_side_snapshot(const nlohmann::json& msg);
void mark_side_snapshot(nlohmann::json& msg);  // no effect on a non-object
void copy_side_snapshot_flag(const nlohmann::json& from, nlohmann::json& to);

// A copy with the internal keys removed from every object message; other values and keys
// are copied untouched. A non-array input is returned unchanged.
nlohmann::json strip_internal_context_keys(const nlohmann::json& messages);

// Index of the first genuine user message; the message count when there is none.
std::size_t first_genuine_user_index(const nlohmann::json& messages);

}  // namespace ov::core::compaction
