// The tool hooks of the round loop, through the dispatcher the hooks library installs.

#include "ov/core/events/tool_hooks.hpp"

#include <mutex>
#include <utility>

#include "ov/base/log.hpp"

namespace ov::core {

namespace {

struct ToolHookCell {
  std::mutex m;
  std::shared_ptr<ToolHookDispatcher> dispatcher;
  bool warned = false;
};

ToolHookCell& tool_hook_cell() {
  static ToolHookCell cell;
  return cell;
}

std::shared_ptr<ToolHookDispatcher> tool_hook_dispatcher_or_warn() {
  ToolHookCell& cell = tool_hook_cell();
  bool warn = false;
  std::shared_ptr<ToolHookDispatcher> dispatcher;
  {
    std::lock_guard lock(cell.m);
    dispatcher = cell.dispatcher;
    if (!dispatcher && !cell.warned) warn = cell.warned = true;
  }
  if (warn) OV_LOG_WARN("hooks", "tool_hooks", "tool hooks are not wired; tool calls run without hooks");
  return dispatcher;
}

}  // namespace

std::string_view to_string(ToolHookEvent event) {
  switch (event) {
    case ToolHookEvent::PostToolUse: return "PostToolUse";
    case ToolHookEvent::PostToolUseFailure: return "PostToolUseFailure";
    case ToolHookEvent::PostToolBatch: return "PostToolBatch";
  }
  return "PostToolUse";
}

std::shared_ptr<ToolHookDispatcher> set_tool_hook_dispatcher(std::shared_ptr<ToolHookDispatcher> dispatcher) {
  ToolHookCell& cell = tool_hook_cell();
  std::lock_guard lock(cell.m);
  return std::exchange(cell.dispatcher, std::move(dispatcher));
}

bool tool_hooks_handle(ToolHookEvent event, const std::optional<std::string>& session_id) {
  auto dispatcher = tool_hook_dispatcher_or_warn();
  return dispatcher && dispatcher->handles(event, session_id);
}

std::optional<ToolHookOutcome> dispatch_tool_hook(ToolHookEvent event, const std::optional<std::string>& session_id,
                                                  const nlohmann::json& input) {
  auto dispatcher = tool_hook_dispatcher_or_warn();
  if (!dispatcher) return std::nullopt;
  return dispatcher->dispatch(event, session_id, input);
}

std::optional<std::string> hook_stop_reason(const ToolHookOutcome& outcome) {
  if (!outcome.continue_run) return outcome.stop_reason.value_or("");
  if (outcome.decision > 2) return outcome.decision_reason.value_or("");
  return std::nullopt;
}

std::optional<std::string> join_with_separator_rule(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "\n\n---\n\n";
    out += texts[i];
  }
  return out;
}

}  // namespace ov::core
