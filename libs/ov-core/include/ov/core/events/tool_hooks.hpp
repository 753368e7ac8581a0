// ov/core/events/tool_hooks.hpp: the hooks the round loop runs around tool calls (after each
// call, and after a round's whole batch), reached through the dispatcher the hooks library
// installs.
//
// Until a dispatcher is installed there are no hooks: `tool_hooks_handle` answers false (the
// first question warns once per process) and `dispatch_tool_hook` answers no outcome, so the
// loop goes on as if no hook were configured:
//
//   if (tool_hooks_handle(ToolHookEvent::PostToolBatch, session_id)) {
//     if (auto outcome = dispatch_tool_hook(ToolHookEvent::PostToolBatch, input)) {
//       std::optional<std::string> stop = hook_stop_reason(*outcome);
//     }
//   }
//
// Thread safety: every function may be called from any thread; the dispatcher is called
// without any lock of this module held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ov::core {

enum class ToolHookEvent : std::uint8_t { PostToolUse, PostToolUseFailure, PostToolBatch };
// "PostToolUse", "PostToolUseFailure", "PostToolBatch".
std::string_view to_string(ToolHookEvent event);

// The merged outcome of the handlers of one event.
struct ToolHookOutcome {
  bool continue_run = true;                       // false: stop the loop
  std::optional<std::string> stop_reason;
  std::uint8_t decision = 0;                      // codes above 2 block
  std::optional<std::string> decision_reason;
  std::vector<std::string> additional_contexts;
  std::optional<nlohmann::json> updated_tool_output;
};

class ToolHookDispatcher {
 public:
  virtual ~ToolHookDispatcher() = default;
  // Whether at least one handler of `event` applies to the session's project.
  virtual bool handles(ToolHookEvent event, const std::optional<std::string>& session_id) = 0;
  // Runs the matching handlers (their failures absorbed) and merges their outcomes; nothing
  // when no handler answered.
  virtual std::optional<ToolHookOutcome> dispatch(ToolHookEvent event, const std::optional<std::string>& session_id,
                                                  const nlohmann::json& input) = 0;
};

// Installs `dispatcher` (nullptr removes it) and returns the one it replaces.
std::shared_ptr<ToolHookDispatcher> set_tool_hook_dispatcher(std::shared_ptr<ToolHookDispatcher> dispatcher);

bool tool_hooks_handle(ToolHookEvent event, const std::optional<std::string>& session_id);
std::optional<ToolHookOutcome> dispatch_tool_hook(ToolHookEvent event, const std::optional<std::string>& session_id,
                                                  const nlohmann::json& input);

// With `continue_run` false: the stop reason (an empty text when the outcome gives none).
// Otherwise the decision's reason (empty when none) for a blocking decision (code above 2),
// and nothing for the others.
std::optional<std::string> hook_stop_reason(const ToolHookOutcome& outcome);

// The texts joined with "\n\n---\n\n"; nothing for an empty list.
std::optional<std::string> join_with_separator_rule(const std::vector<std::string>& texts);

}  // namespace ov::core
