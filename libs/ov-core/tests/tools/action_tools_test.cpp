#include "ov/core/tools/action_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "ov/base/error.hpp"

namespace ov::core {
namespace {

TEST(ActionToolsTest, SplitsOnlyRegisteredActionsOfActionTools) {
  register_tool_actions("browser", {"navigate", "click"});
  register_tool_actions("manage_cron", {"list"});
  struct Case {
    const char* name;
    std::optional<ActionToolCall> expected;
  };
  const Case cases[] = {
      {"browser__navigate", ActionToolCall{"browser", "navigate"}},
      {"manage_cron__list", ActionToolCall{"manage_cron", "list"}},
      {"browser__fly", std::nullopt},        // not an action of the tool
      {"browser__", std::nullopt},           // no action
      {"browser", std::nullopt},             // no separator
      {"shell__navigate", std::nullopt},     // not an action tool
      {"app_update__check", std::nullopt},   // an action tool whose actions are not registered
      {"browser__navigate__x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_action_tool_call(c.name), c.expected);
  }
}

TEST(ActionToolsTest, RefusesActionsForOtherTools) {
  EXPECT_THROW(register_tool_actions("shell", {"run"}), ov::Error);
  EXPECT_EQ(split_action_tool_call("shell__run"), std::nullopt);
}

}  // namespace
}  // namespace ov::core
