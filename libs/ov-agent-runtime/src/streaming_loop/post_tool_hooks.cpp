// The post-tool hooks of one finished call.

#include "ov/agent_runtime/streaming_loop/post_tool_hooks.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/core/events/tool_hooks.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

nlohmann::json post_hooks_json_or_text(std::string_view text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::string(text);
  return parsed;
}

}  // namespace

std::string bound_hook_context(std::string text) {
  if (text.size() <= kHookContextLimitBytes) return text;
  std::size_t cut = kHookContextLimitBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += kHookContextTruncated;
  return text;
}

PostToolHookResult run_post_tool_hooks(const PostToolHookCall& call, std::string& result, bool failed) {
  PostToolHookResult out;
  if (call.hooks_disabled) return out;
  const core::ToolHookEvent event = failed ? core::ToolHookEvent::PostToolUseFailure : core::ToolHookEvent::PostToolUse;
  if (!core::tool_hooks_handle(event, call.session_id)) return out;

  nlohmann::json input = {{"hook_event_name", std::string(core::to_string(event))},
                          {"tool_name", std::string(call.tool_name)},
                          {"tool_input", post_hooks_json_or_text(call.arguments)},
                          {"tool_use_id", std::string(call.call_id)},
                          {"duration_ms", call.duration_ms}};
  if (failed) {
    input["error"] = result;
  } else {
    input["tool_response"] = post_hooks_json_or_text(result);
  }
  std::optional<core::ToolHookOutcome> merged = core::dispatch_tool_hook(event, call.session_id, input);
  if (!merged) return out;
  if (std::optional<std::string> joined = core::join_with_separator_rule(merged->additional_contexts)) {
    out.context = bound_hook_context(std::move(*joined));
  }
  if (merged->updated_tool_output) {
    const nlohmann::json& updated = *merged->updated_tool_output;
    result = updated.is_string() ? updated.get<std::string>() : ov::json::dump(updated);
    out.replaced = true;
  }
  return out;
}

}  // namespace ov::agent_runtime::streaming_loop
