#include "ov/agent_runtime/streaming_loop/turn_preparation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"
#include "ov/core/agent/agent_config.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using ::testing::HasSubstr;

TEST(TurnPreparationTest, RecallSettingsAreClampedToTheirRanges) {
  struct Case {
    const char* name;
    std::optional<ActiveRecallLimits> limits;
    std::string message;
    RecallSettings expected;
  };
  const Case cases[] = {
      {"no configuration, recall wording", std::nullopt, "What happened last time?", {24, 4, true, true}},
      {"no configuration, plain message", std::nullopt, "hello there", {24, 4, false, true}},
      {"100 candidates, 0 selected", ActiveRecallLimits{100, 0, true}, "hello", {64, 1, false, true}},
      {"too few candidates, too many selected", ActiveRecallLimits{2, 40, true}, "hello", {8, 16, false, true}},
      {"disabled: no intent", ActiveRecallLimits{24, 4, false}, "What happened last time?", {24, 4, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_recall_settings(c.limits, c.message), c.expected);
  }
}

class TurnPreparationAgentTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir data;
  ov::testing::TempDir workspace;
  std::shared_ptr<core::AssistantAgent> agent;
  void SetUp() override {
    core::ProviderConfig provider;
    provider.id = "p";
    provider.name = "p";
    provider.base_url = "http://127.0.0.1:9/v1";
    agent = core::AssistantAgent::new_from_provider(provider, "gpt-4.1");
    std::filesystem::create_directories(workspace.path() / "src");
    std::ofstream(workspace.path() / "Makefile") << "all:";
  }
};

TEST_F(TurnPreparationAgentTest, ScansTheWorkspaceIntoTheTurnPrompt) {
  const std::atomic<bool> cancel{false};
  TurnPreparation turn = prepare_turn(
      *agent, {.message = "please fix the crash in the parser code", .cancel = &cancel, .working_dir = workspace.path()});
  ASSERT_FALSE(turn.cancelled);
  EXPECT_EQ(turn.provider_display_name, "OpenAIChat");
  ASSERT_TRUE(turn.pieces.environment.has_value());
  EXPECT_THAT(*turn.pieces.environment, HasSubstr("# Files in Working Directory\n\n- Makefile\n- src/"));
  ASSERT_TRUE(turn.coding_profile.has_value());
  EXPECT_THAT(*turn.coding_profile, HasSubstr("- task_kind: debug\n"));
  EXPECT_THAT(turn.turn_system_prompt, HasSubstr(*turn.coding_profile + "\n\n" + *turn.pieces.environment));
}

TEST_F(TurnPreparationAgentTest, RecallLimitsComeFromTheAgentsDefinition) {
  core::AgentConfig config;
  config.memory.active_memory.enabled = true;
  config.memory.active_memory.candidate_limit = 100;
  data.write("agents/recaller/agent.json", core::serialize_agent_config(config));
  agent->set_agent_id("recaller");
  const std::atomic<bool> cancel{false};
  TurnPreparation turn = prepare_turn(*agent, {.message = "What happened last time?", .cancel = &cancel});
  EXPECT_EQ(turn.recall, (RecallSettings{64, 4, true, true}));

  config.memory.active_memory.enabled = false;
  data.write("agents/recaller/agent.json", core::serialize_agent_config(config));
  turn = prepare_turn(*agent, {.message = "What happened last time?", .cancel = &cancel});
  EXPECT_EQ(turn.recall, (RecallSettings{64, 4, false, false}));
}

TEST_F(TurnPreparationAgentTest, ACancelledTurnEndsBeforeItsScan) {
  const std::atomic<bool> cancel{true};
  TurnPreparation turn = prepare_turn(*agent, {.message = "hi", .cancel = &cancel, .working_dir = workspace.path()});
  EXPECT_TRUE(turn.cancelled);
  EXPECT_FALSE(turn.pieces.environment.has_value());
}

TEST(TurnHistoryTest, TheUserMessageJoinsTheHistoryOnceThroughTheAdapter) {
  ChatCompletionsAdapter adapter(
      ChatCompletionsSettings{.base_url = "http://127.0.0.1:9/v1", .model_id = "gpt-4.1"});
  const std::vector<nlohmann::json> history = {{{"role", "user"}, {"content", "earlier"}}};
  EXPECT_EQ(prepare_request_history(adapter, history, "now", false),
            (std::vector<nlohmann::json>{{{"role", "user"}, {"content", "earlier\n\nnow"}}}));
  EXPECT_EQ(prepare_request_history(adapter, history, "now", true), history);
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
