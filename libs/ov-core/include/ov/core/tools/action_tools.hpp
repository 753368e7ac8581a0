// ov/core/tools/action_tools.hpp: tools that take an `action` argument, and the model's habit
// of calling one of their actions as a tool of its own ("browser__navigate").
//
// Four tools have actions: "browser", "mac_control", "manage_cron", "app_update". The library
// that provides such a tool registers its actions at wiring time; a call named
// {tool} "__" {action} is then split back into the tool and its action:
//
//   register_tool_actions("browser", {"navigate", "click"});
//   split_action_tool_call("browser__navigate");  // {"browser", "navigate"}
//   split_action_tool_call("browser__fly");       // nothing: not an action of the tool
//
// Until a tool's actions are registered no name splits for it.
// Thread safety: any thread; the table is guarded by one mutex held only for one lookup or
// update.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core {

// The tools whose calls may name an action.
inline constexpr std::string_view kActionTools[] = {"browser", "mac_control", "manage_cron", "app_update"};

struct ActionToolCall {
  std::string tool;
  std::string action;
  friend bool operator==(const ActionToolCall&, const ActionToolCall&) = default;
};

// Records `actions` as the actions of `tool` (replacing earlier ones). Throws ov::Error
// "tool X takes no actions" for a tool outside kActionTools.
void register_tool_actions(std::string_view tool, std::vector<std::string> actions);

// The tool and action of a name {tool} "__" {action} whose tool is one of kActionTools and
// whose action is one of its registered actions; nothing otherwise.
std::optional<ActionToolCall> split_action_tool_call(std::string_view name);

}  // namespace ov::core
