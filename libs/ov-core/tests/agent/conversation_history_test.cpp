#include "ov/core/agent/conversation_history.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ov::core {
namespace {

using PushJson = nlohmann::json;

TEST(PushUserMessageTest, MergesIntoATrailingUserItem) {
  struct Case {
    const char* name;
    PushJson history;
    PushJson content;
    PushJson expected;
  };
  const PushJson text_part = {{"type", "text"}, {"text", "b"}};
  const PushJson image_part = {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}};
  const Case cases[] = {
      {"empty history appends", PushJson::array(), "a", PushJson::array({{{"role", "user"}, {"content", "a"}}})},
      {"after an assistant item appends", PushJson::array({{{"role", "assistant"}, {"content", "x"}}}), "a",
       PushJson::array({{{"role", "assistant"}, {"content", "x"}}, {{"role", "user"}, {"content", "a"}}})},
      {"two texts join with a blank line", PushJson::array({{{"role", "user"}, {"content", "a"}}}), "b",
       PushJson::array({{{"role", "user"}, {"content", "a\n\nb"}}})},
      {"text then parts", PushJson::array({{{"role", "user"}, {"content", "a"}}}), PushJson::array({image_part}),
       PushJson::array({{{"role", "user"},
                     {"content", PushJson::array({{{"type", "text"}, {"text", "a"}}, image_part})}}})},
      {"parts then text", PushJson::array({{{"role", "user"}, {"content", PushJson::array({image_part})}}}), "b",
       PushJson::array({{{"role", "user"}, {"content", PushJson::array({image_part, text_part})}}})},
      {"tags of the trailing item stay",
       PushJson::array({{{"role", "user"}, {"content", "a"}, {"_ov_subagent_dispatch_ids", {"d1"}}}}), "b",
       PushJson::array({{{"role", "user"}, {"content", "a\n\nb"}, {"_ov_subagent_dispatch_ids", {"d1"}}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PushJson> history = c.history.get<std::vector<PushJson>>();
    push_user_message(history, c.content);
    EXPECT_EQ(PushJson(history), c.expected);
  }
}

}  // namespace
}  // namespace ov::core
