#include "ov/core/agent/context_ops.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "ov/core/agent/assistant_agent.hpp"

namespace ov::core {
namespace {

using Json = ov::json::Value;

TEST(ContextOps, MergesContentByShape) {
  struct Case {
    const char* name;
    Json old_content;
    Json new_content;
    Json merged;
  };
  const Json block_a = {{"type", "text"}, {"text", "a"}};
  const Json image = {{"type", "image_url"}, {"image_url", "data:x"}};
  const Case cases[] = {
      {"string+string", "first", "second", "first\n\nsecond"},
      {"string+array", "first", Json::array({image}), Json::array({{{"type", "text"}, {"text", "first"}}, image})},
      {"array+string", Json::array({block_a}), "b", Json::array({block_a, {{"type", "text"}, {"text", "b"}}})},
      {"array+array", Json::array({block_a}), Json::array({image}), Json::array({block_a, image})},
      {"absent old", Json(), "b", "b"},
      {"number old", 5, Json::array({image}), Json::array({image})},
      {"object new", "first", Json{{"x", 1}}, Json{{"x", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_message_content(c.old_content, c.new_content), c.merged);
  }
}

TEST(ContextOps, AppendsMergeIntoTheLastMessageOfTheSameRole) {
  Json history = Json::array();
  append_user_content(history, "first");
  append_user_content(history, "second");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], (Json{{"role", "user"}, {"content", "first\n\nsecond"}}));

  append_assistant_message(history, Json{{"role", "assistant"}, {"content", "one"}});
  append_assistant_message(history, Json{{"role", "assistant"}, {"content", "two"}, {"_ov_side_snapshot", true}});
  append_assistant_message(history, Json{{"role", "tool"}, {"content", "result"}});
  append_assistant_message(history, Json{{"role", "assistant"}, {"content", "three"}});
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[1], (Json{{"role", "assistant"}, {"content", "one\n\ntwo"}, {"_ov_side_snapshot", true}}));
  EXPECT_EQ(history[2]["role"], "tool");
  EXPECT_EQ(history[3]["content"], "three");
  append_user_content(history, Json::array({{{"type", "text"}, {"text", "next"}}}));
  EXPECT_EQ(history.size(), 5u);
}

TEST(ContextOps, ProjectsAStoredHistoryOntoResponsesInput) {
  const Json input_blocks = Json::array({{{"type", "input_text"}, {"text", "hi"}}, {{"type", "input_image"}}});
  const Json history = Json::array({
      {{"type", "reasoning"}, {"summary", Json::array()}},
      {{"type", "function_call"}, {"id", "call_1"}, {"call_id", "call_1"}, {"name", "read"}},
      {{"type", "function_call"}, {"id", "fc_2"}, {"call_id", "fc_2"}, {"name", "read"}},
      {{"type", "function_call"}, {"id", "item_3"}, {"call_id", "call_3"}, {"name", "read"}},
      {{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "ok"}},
      {{"role", "user"}, {"content", input_blocks}},
      {{"role", "assistant"}, {"content", Json::array({{{"type", "tool_use"}, {"id", "t"}}})}},
      {{"content", Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}})},
       {"_ov_side_snapshot", true}},
      {{"role", "user"}, {"content", Json::array({{{"type", "thinking"}, {"text", "x"}}})}},
      {{"role", "tool"}, {"content", "tool text"}, {"tool_call_id", "call_1"}},
      {{"role", "assistant"}, {"content", "answer"}, {"reasoning_content", "r"}, {"tool_calls", Json::array()}},
      {{"role", "assistant"}, {"content", ""}},
  });
  const Json projected = project_responses_input(history);
  const Json expected = Json::array({
      {{"type", "function_call"}, {"call_id", "call_1"}, {"name", "read"}},
      {{"type", "function_call"}, {"id", "fc_2"}, {"call_id", "fc_2"}, {"name", "read"}},
      {{"type", "function_call"}, {"id", "item_3"}, {"call_id", "call_3"}, {"name", "read"}},
      {{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "ok"}},
      {{"role", "user"}, {"content", input_blocks}},
      {{"role", "assistant"}, {"content", "ab"}, {"_ov_side_snapshot", true}},
      {{"role", "assistant"}, {"content", "answer"}},
  });
  EXPECT_EQ(projected, expected);
}

TEST(ContextOps, ReadsOutputTextAndTheSummarizationMarkerExactly) {
  EXPECT_EQ(responses_output_text(Json{{"type", "output_text"}, {"text", "hi"}}), "hi");
  EXPECT_EQ(responses_output_text(Json{{"type", "refusal"}, {"text", "no"}}), std::nullopt);
  EXPECT_TRUE(is_summarization_needed("summarization_needed"));
  EXPECT_FALSE(is_summarization_needed("summarization_needed "));
  EXPECT_FALSE(is_summarization_needed("Summarization_needed"));
}

TEST(ContextOps, ReplacingTheCommittedContextDropsTheMainRequestSnapshot) {
  ProviderConfig provider;
  provider.id = "prov";
  provider.api_type = ApiType::OpenaiResponses;
  provider.api_key = "key";
  auto agent = AssistantAgent::new_from_provider(provider, "model");
  EXPECT_EQ(committed_context_snapshot(*agent), Json::array());

  agent->slots().main_request.set(std::make_shared<MainRequestSnapshot>(
      MainRequestSnapshot{.api_type = ApiType::OpenaiResponses, .body = "{}", .previous_response_id = "resp_1"}));
  const Json compacted = Json::array({{{"role", "user"}, {"content", "[Previous conversation summary]\n\n..."}}});
  replace_committed_context(*agent, compacted);
  EXPECT_EQ(agent->slots().main_request.get(), nullptr)
      << "a request continuing the old list would resend what the compaction removed";
  Json snapshot = committed_context_snapshot(*agent);
  EXPECT_EQ(snapshot, compacted);
  append_user_content(snapshot, "more");  // a copy: the agent's list stays as committed
  EXPECT_EQ(committed_context_snapshot(*agent), compacted);
}

}  // namespace
}  // namespace ov::core
