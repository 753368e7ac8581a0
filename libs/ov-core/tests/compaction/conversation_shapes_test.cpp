#include "ov/core/compaction/conversation_shapes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ov::core::compaction {
namespace {

using nlohmann::json;

TEST(ConversationShapesTest, ClassifiesMessagesOfEveryShape) {
  struct Case {
    const char* name;
    const char* message;
    bool tool_result;
    bool genuine_user;
    bool calls_tools;
  };
  const Case cases[] = {
      {"plain user text", R"({"role":"user","content":"hi"})", false, true, false},
      {"user with text blocks", R"({"role":"user","content":[{"type":"text","text":"hi"}]})", false, true, false},
      {"anthropic result container", R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}]})", true,
       false, false},
      {"chat tool message", R"({"role":"tool","tool_call_id":"a","content":"x"})", true, false, false},
      {"responses output", R"({"type":"function_call_output","call_id":"a","output":"x"})", true, false, false},
      {"chat call", R"({"role":"assistant","tool_calls":[{"id":"a"}]})", false, false, true},
      {"empty tool_calls array", R"({"role":"assistant","tool_calls":[],"content":"done"})", false, false, false},
      {"anthropic tool_use", R"({"role":"assistant","content":[{"type":"tool_use","id":"a"}]})", false, false, true},
      {"responses call", R"({"type":"function_call","call_id":"a"})", false, false, true},
      {"not an object", R"("user")", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json msg = json::parse(c.message);
    EXPECT_EQ(is_tool_result_message(msg), c.tool_result);
    EXPECT_EQ(is_genuine_user_message(msg), c.genuine_user);
    EXPECT_EQ(has_tool_calls(msg), c.calls_tools);
  }
}

TEST(ConversationShapesTest, ListsCallAndResultIdsInOrderSkippingMissingIds) {
  const json call = json::parse(R"({"role":"assistant","type":"function_call","call_id":"c3",
      "content":[{"type":"tool_use","id":"c1"},{"type":"tool_use"}],
      "tool_calls":[{"id":"c2"},{"function":{"name":"x"}}]})");
  EXPECT_EQ(tool_call_ids(call), (std::vector<std::string>{"c1", "c2", "c3"}));

  const json result = json::parse(R"({"role":"user","tool_call_id":"r1",
      "content":[{"type":"tool_result","tool_use_id":"r2"},{"type":"text","text":"t"},
                 {"type":"tool_result","tool_use_id":"r3"}]})");
  EXPECT_EQ(tool_result_call_ids(result), (std::vector<std::string>{"r1", "r2", "r3"}));
}

TEST(ConversationShapesTest, ReadsToolResultsOfEachShape) {
  struct Case {
    const char* name;
    const char* message;
    std::vector<ToolResultRef> expected;
  };
  const Case cases[] = {
      {"chat", R"({"role":"tool","tool_call_id":"a","name":"grep","content":"out"})",
       {{ResultShape::ChatToolMessage, 0, "a", "grep", "out"}}},
      {"chat with non-string content", R"({"role":"tool","tool_call_id":"a","content":[1]})",
       {{ResultShape::ChatToolMessage, 0, "a", std::nullopt, std::nullopt}}},
      {"responses", R"({"type":"function_call_output","call_id":"b","output":"o"})",
       {{ResultShape::ResponsesOutput, 0, "b", std::nullopt, "o"}}},
      {"anthropic blocks", R"({"role":"user","content":[{"type":"text","text":"note"},
           {"type":"tool_result","tool_use_id":"x","content":"s"},
           {"type":"tool_result","tool_use_id":"y","content":[{"type":"text","text":"l1"},
              {"type":"image"},{"type":"text","text":"l2"}]},
           {"type":"tool_result","tool_use_id":"z","content":[{"type":"image"}]}]})",
       {{ResultShape::AnthropicToolResult, 1, "x", std::nullopt, "s"},
        {ResultShape::AnthropicToolResult, 2, "y", std::nullopt, "l1\nl2"},
        {ResultShape::AnthropicToolResult, 3, "z", std::nullopt, std::nullopt}}},
      {"assistant", R"({"role":"assistant","content":"x"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_results_of(json::parse(c.message)), c.expected);
  }
}

TEST(ConversationShapesTest, ReplacesResultTextOnlyWhereTheShapeHolds) {
  struct Case {
    const char* name;
    const char* message;
    ResultShape shape;
    std::size_t block;
    bool replaced;
    const char* after;  // the message afterwards (unchanged when not replaced)
  };
  const Case cases[] = {
      {"chat", R"({"role":"tool","content":"old"})", ResultShape::ChatToolMessage, 0, true, R"({"role":"tool","content":"N"})"},
      {"chat shape on a user message", R"({"role":"user","content":"old"})", ResultShape::ChatToolMessage, 0, false, nullptr},
      {"responses", R"({"type":"function_call_output","output":"old"})", ResultShape::ResponsesOutput, 0, true,
       R"({"type":"function_call_output","output":"N"})"},
      {"responses shape on a call", R"({"type":"function_call","output":"old"})", ResultShape::ResponsesOutput, 0, false,
       nullptr},
      {"anthropic string", R"({"role":"user","content":[{"type":"tool_result","content":"old"}]})",
       ResultShape::AnthropicToolResult, 0, true, R"({"role":"user","content":[{"type":"tool_result","content":"N"}]})"},
      {"anthropic three text parts keep one",
       R"({"role":"user","content":[{"type":"tool_result","content":[{"type":"text","text":"a"},
          {"type":"image","source":1},{"type":"text","text":"b"},{"type":"text","text":"c"}]}]})",
       ResultShape::AnthropicToolResult, 0, true,
       R"({"role":"user","content":[{"type":"tool_result","content":[{"type":"text","text":"N"},
          {"type":"image","source":1}]}]})"},
      {"anthropic without text parts", R"({"role":"user","content":[{"type":"tool_result","content":[{"type":"image"}]}]})",
       ResultShape::AnthropicToolResult, 0, false, nullptr},
      {"anthropic block that is not a result", R"({"role":"user","content":[{"type":"text","text":"old"}]})",
       ResultShape::AnthropicToolResult, 0, false, nullptr},
      {"anthropic index out of range", R"({"role":"user","content":[{"type":"tool_result","content":"old"}]})",
       ResultShape::AnthropicToolResult, 3, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json messages = json::array({json::parse(c.message)});
    const json before = messages;
    EXPECT_EQ(replace_tool_result_text(messages, 0, c.shape, c.block, "N"), c.replaced);
    EXPECT_EQ(messages[0], c.after != nullptr ? json::parse(c.after) : before[0]);
  }
  json messages = json::array();
  EXPECT_FALSE(replace_tool_result_text(messages, 0, ResultShape::ChatToolMessage, 0, "N"));
}

TEST(ConversationShapesTest, NamesResultsFromTheirCallsInAnyShape) {
  const json messages = json::parse(R"([
    {"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"grep"}}]},
    {"role":"assistant","content":[{"type":"tool_use","id":"a1","name":"read"}]},
    {"type":"function_call","call_id":"f1","name":"find"},
    {"role":"tool","tool_call_id":"c1","name":"own-name","content":"x"},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"a1","content":"x"}]},
    {"type":"function_call_output","call_id":"f1","output":"x"},
    {"type":"function_call_output","call_id":"unknown","output":"x"}
  ])");
  const ToolCallIndex calls = build_tool_call_index(messages);
  const std::optional<std::string> expected[] = {"own-name", "read", "find", std::nullopt};
  for (std::size_t i = 3; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tool_name_for(tool_results_of(messages[i]).at(0), calls), expected[i - 3]);
  }
}

TEST(ConversationShapesTest, MarkersAndSnapshotsAndStripping) {
  json msg = json::object({{"role", "assistant"}});
  mark_round(msg, 12);
  EXPECT_EQ(round_marker(msg), "r12");
  EXPECT_TRUE(is_recovered_round("recovered-3"));
  EXPECT_FALSE(is_recovered_round("r3"));

  json snapshot = json::object({{"_ov_side_snapshot", "true"}});
  EXPECT_FALSE(is_side_snapshot(snapshot)) << "only the JSON value true marks a snapshot";
  mark_side_snapshot(snapshot);
  json target = json::object();
  copy_side_snapshot_flag(snapshot, target);
  EXPECT_TRUE(is_side_snapshot(target));

  const json messages = json::parse(R"([
    {"role":"user","content":"a","_ov_round":"r1","_ov_side_snapshot":true,"_ov_subagent_dispatch_ids":["d"],"keep":1},
    "plain", 7, null
  ])");
  const json stripped = strip_internal_context_keys(messages);
  EXPECT_EQ(stripped, json::parse(R"([{"role":"user","content":"a","keep":1},"plain",7,null])"));
  EXPECT_TRUE(messages[0].contains("_ov_round")) << "the input stays untouched";
}

}  // namespace
}  // namespace ov::core::compaction
