#include "ov/core/tools/action_tools.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "ov/base/error.hpp"

namespace ov::core {

namespace {

struct ToolActionTable {
  std::mutex m;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> actions;  // guarded by m
};

ToolActionTable& tool_action_table() {
  static ToolActionTable table;
  return table;
}

bool action_tool_known(std::string_view tool) {
  return std::find(std::begin(kActionTools), std::end(kActionTools), tool) != std::end(kActionTools);
}

}  // namespace

void register_tool_actions(std::string_view tool, std::vector<std::string> actions) {
  if (!action_tool_known(tool)) throw ov::Error("tool " + std::string(tool) + " takes no actions");
  ToolActionTable& table = tool_action_table();
  std::lock_guard lock(table.m);
  table.actions.insert_or_assign(std::string(tool), std::set<std::string, std::less<>>(
                                                        std::make_move_iterator(actions.begin()),
                                                        std::make_move_iterator(actions.end())));
}

std::optional<ActionToolCall> split_action_tool_call(std::string_view name) {
  const std::size_t separator = name.find("__");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view tool = name.substr(0, separator);
  const std::string_view action = name.substr(separator + 2);
  if (action.empty() || !action_tool_known(tool)) return std::nullopt;
  ToolActionTable& table = tool_action_table();
  std::lock_guard lock(table.m);
  const auto it = table.actions.find(tool);
  if (it == table.actions.end() || !it->second.contains(action)) return std::nullopt;
  return ActionToolCall{std::string(tool), std::string(action)};
}

}  // namespace ov::core
