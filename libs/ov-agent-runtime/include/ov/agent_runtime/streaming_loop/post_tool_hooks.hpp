// ov/agent_runtime/streaming_loop/post_tool_hooks.hpp: the configured hooks' look at one
// finished tool call.
//
// PostToolUse sees a successful call, PostToolUseFailure a failed one. A hook may replace the
// text the model reads as the tool's result and may add context for the next request:
//
//   std::string text = result;
//   PostToolHookResult h = run_post_tool_hooks({.session_id = sid, .tool_name = "read",
//                                               .call_id = id, .arguments = args}, text, false);
//   // h.replaced: text now holds the hook's output; h.context: at most 8192 bytes (+ note)
//
// While no hook dispatcher is wired no hook runs: nothing is built and the text stays.
// Thread safety: any thread; the dispatcher is called without a lock of this module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::agent_runtime::streaming_loop {

// How much joined hook context one call may add.
inline constexpr std::size_t kHookContextLimitBytes = 8192;
inline constexpr std::string_view kHookContextTruncated = "\n[hook context truncated]";

// The call as the hooks see it.
struct PostToolHookCall {
  std::optional<std::string> session_id;
  std::string_view tool_name;
  std::string_view call_id;
  std::string_view arguments;  // the final arguments text; not JSON: passed as a string
  std::uint64_t duration_ms = 0;
  // Turns of the restricted messaging view run no post-tool hooks.
  bool hooks_disabled = false;
};

struct PostToolHookResult {
  // The handlers' additional contexts joined with the separator rule, cut at a character
  // boundary to 8192 bytes and then followed by "\n[hook context truncated]" when longer.
  std::optional<std::string> context;
  bool replaced = false;
};

// Runs the PostToolUse hooks (PostToolUseFailure when `failed`) of the session for one call.
// The hook input carries the tool response (the result parsed as JSON, or the text as a JSON
// string) or the error (the text). An updated tool output replaces `result`: a JSON string as
// it is, any other value as compact JSON.
PostToolHookResult run_post_tool_hooks(const PostToolHookCall& call, std::string& result, bool failed);

// `text` cut to 8192 bytes at a character boundary plus the truncation note when longer.
std::string bound_hook_context(std::string text);

}  // namespace ov::agent_runtime::streaming_loop
