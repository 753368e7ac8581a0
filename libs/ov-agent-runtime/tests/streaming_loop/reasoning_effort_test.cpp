#include "ov/agent_runtime/streaming_loop/reasoning_effort.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ov/testing/log_capture.hpp"
#include "ov/core/agent/model_rules.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

core::ProviderBinding effort_binding(core::ApiType api, std::string model) {
  core::ProviderBinding b;
  b.api_type = api;
  b.base_url = "http://127.0.0.1:9/v1";
  b.model_id = std::move(model);
  return b;
}

TEST(ReasoningEffortTest, ThinkingIsOffForNoneTheSwitchOrAForcedDeepSeekBinding) {
  struct Case {
    const char* name;
    core::ApiType api;
    const char* model;
    ReasoningEffortInputs in;
    bool thinking_off;
  };
  const Case cases[] = {
      {"requested none, any model", core::ApiType::Anthropic, "claude-sonnet-4", {.turn_requested = "none"}, true},
      {"plain high", core::ApiType::OpenaiChat, "gpt-4.1", {.turn_requested = "high"}, false},
      {"agent switch", core::ApiType::OpenaiChat, "gpt-4.1", {.turn_requested = "high", .thinking_off_switch = true},
       true},
      {"deepseek chat, thinking setting off", core::ApiType::OpenaiChat, "DeepSeek-V4",
       {.thinking_setting = kThinkingDisabledSetting}, true},
      {"deepseek behind responses is not forced", core::ApiType::OpenaiResponses, "deepseek-v4",
       {.thinking_setting = kThinkingDisabledSetting}, false},
      {"other model with the setting", core::ApiType::OpenaiChat, "gpt-4.1",
       {.thinking_setting = kThinkingDisabledSetting}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_round_reasoning_effort(effort_binding(c.api, c.model), c.in).thinking_off, c.thinking_off);
  }
  EXPECT_TRUE(thinking_forced_off(effort_binding(core::ApiType::OpenaiChat, "deepseek-chat"), "none", std::nullopt));
  EXPECT_FALSE(thinking_forced_off(effort_binding(core::ApiType::OpenaiChat, "deepseek-chat"), "low", std::nullopt));
}

TEST(ReasoningEffortTest, EveryRoundLogsItsResolution) {
  ov::testing::TempDir dir;
  ov::testing::LogCapture logs(dir.path());
  const core::ProviderBinding binding = effort_binding(core::ApiType::OpenaiChat, "gpt-4.1");
  const RoundReasoningEffort none = resolve_round_reasoning_effort(binding, {});
  EXPECT_FALSE(none.requested.has_value());
  EXPECT_EQ(none.effective, core::effective_reasoning_effort(binding, std::nullopt));
  (void)resolve_round_reasoning_effort(binding, {.turn_requested = "high"});

  std::vector<ov::testing::LogRow> rows = logs.rows("reasoning_effort");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].level, "debug");
  EXPECT_EQ(rows[0].category, "provider");
  EXPECT_EQ(rows[0].message, "Resolved model-level reasoning effort");
  const nlohmann::json first = nlohmann::json::parse(rows[0].details);
  EXPECT_TRUE(first.at("requested_effort").is_null());
  EXPECT_EQ(first.at("model"), "gpt-4.1");
  EXPECT_EQ(nlohmann::json::parse(rows[1].details).at("requested_effort"), "high");
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
