#include "ov/agent_runtime/provider_adapters/chat_history.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

namespace ov::agent_runtime {
namespace {

using nlohmann::json;

TEST(ChatHistory, ItemsOfOtherShapesBecomeChatMessages) {
  std::vector<json> history = {
      json{{"role", "user"}, {"content", "start"}},
      json{{"type", "reasoning"}, {"summary", json::array()}},
      json{{"type", "message"}, {"role", "assistant"},
           {"content", json::array({{{"type", "output_text"}, {"text", "checking"}}})}},
      json{{"type", "function_call"}, {"call_id", "c1"}, {"name", "read"}, {"arguments", "{\"path\":\"a\"}"}},
      json{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "A"}},
      json{{"role", "assistant"},
           {"content", json::array({{{"type", "thinking"}, {"thinking", "hmm"}},
                                    {{"type", "tool_use"}, {"id", "t1"}, {"name", "list"}, {"input", {{"dir", "."}}}}})}},
      json{{"role", "user"},
           {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "x y"}}})}},
  };
  normalize_chat_history(history);
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[1]["content"], "checking");
  EXPECT_EQ(history[1]["tool_calls"][0]["function"]["name"], "read");
  EXPECT_EQ(history[2], json({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "A"}}));
  EXPECT_EQ(history[3]["reasoning_content"], "hmm");
  EXPECT_EQ(history[3]["tool_calls"][0]["function"]["arguments"], R"({"dir":"."})");
  EXPECT_EQ(history[4], json({{"role", "tool"}, {"tool_call_id", "t1"}, {"content", "x y"}}));
}

TEST(ChatHistory, WithoutVisionImagesAreLeftOutAndInternalKeysNeverLeave) {
  const std::vector<json> history = {
      json{{"role", "user"},
           {"_ov_round", "r1"},
           {"content", json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}},
                                    {{"type", "text"}, {"text", "look"}}})}},
      json{{"role", "tool"}, {"tool_call_id", "c"}, {"content", "__IMAGE_BASE64__abc"}},
  };
  EXPECT_TRUE(chat_history_has_images(history));
  const std::vector<json> text_only = convert_history_to_chat_messages(history, false);
  EXPECT_FALSE(text_only[0].contains("_ov_round"));
  EXPECT_EQ(text_only[0]["content"], json::array({{{"type", "text"}, {"text", "look"}}}));
  EXPECT_EQ(text_only[1]["content"], kImageCapturedText);
  const std::vector<json> with_vision = convert_history_to_chat_messages(history, true);
  EXPECT_EQ(with_vision[0]["content"].size(), 2u);
  EXPECT_FALSE(with_vision[0].contains("_ov_round"));
}

}  // namespace
}  // namespace ov::agent_runtime
