#include "ov/agent_runtime/streaming_loop/vision_bridge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ov/testing/log_capture.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

core::ProviderConfig vision_provider(std::string id, bool enabled, std::vector<core::ModelConfig> models) {
  core::ProviderConfig p;
  p.id = std::move(id);
  p.name = p.id;
  p.base_url = "http://127.0.0.1:9/v1";
  p.enabled = enabled;
  p.models = std::move(models);
  return p;
}

core::ModelConfig vision_model(std::string id, std::vector<std::string> inputs) {
  core::ModelConfig m;
  m.id = std::move(id);
  m.name = m.id;
  m.input_types = std::move(inputs);
  return m;
}

class VisionBridgeTest : public ::testing::Test {
 protected:
  ov::testing::TempDir dir;
  core::ProviderConfig main_text_only =
      vision_provider("main", true, {vision_model("text-model", {"text"}), vision_model("eye-model", {"text", "image"})});
  core::AppConfig config;

  void SetUp() override {
    config.providers = {main_text_only, vision_provider("off", false, {vision_model("eye", {"image"})}),
                        vision_provider("vis", true, {vision_model("eye", {"text", "image"}),
                                                      vision_model("blind", {"text"})})};
  }
  void TearDown() override { set_vision_bridge_builder(nullptr); }
  void configure(std::optional<core::ActiveModel> vision) { config.function_models.vision = std::move(vision); }
};

TEST_F(VisionBridgeTest, SetUpChecksTheConfiguredVisionModel) {
  ov::testing::LogCapture logs(dir.path());
  struct Case {
    const char* name;
    core::ApiType adapter;
    const char* model;
    std::optional<core::ActiveModel> vision;
    bool on;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"text-only without a vision model", core::ApiType::OpenaiChat, "text-model", std::nullopt, false, nullptr},
      {"disabled vision provider", core::ApiType::OpenaiChat, "text-model", core::ActiveModel{"off", "eye"}, false,
       "configured vision model provider 'off' not found / disabled; bridge off"},
      {"vision model without image input", core::ApiType::OpenaiChat, "text-model", core::ActiveModel{"vis", "blind"},
       false, "configured vision model 'blind' is not vision-capable; bridge off"},
      {"image-capable main model behind Anthropic", core::ApiType::Anthropic, "eye-model",
       core::ActiveModel{"vis", "eye"}, false, nullptr},
      {"image-capable main model behind Chat Completions", core::ApiType::OpenaiChat, "eye-model",
       core::ActiveModel{"vis", "eye"}, true, nullptr},
      {"text-only main model behind Responses", core::ApiType::OpenaiResponses, "text-model",
       core::ActiveModel{"vis", "eye"}, true, nullptr},
  };
  std::size_t warnings = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.vision);
    VisionBridge bridge = set_up_vision_bridge(
        {.adapter = c.adapter, .main_provider = &main_text_only, .model_id = c.model, .config = &config});
    EXPECT_EQ(bridge.config.has_value(), c.on);
    std::vector<ov::testing::LogRow> rows = logs.rows("vision_bridge");
    if (c.warning != nullptr) {
      ++warnings;
      ASSERT_EQ(rows.size(), warnings);
      EXPECT_EQ(rows.back().level, "warn");
      EXPECT_EQ(rows.back().message, c.warning);
    }
    EXPECT_EQ(rows.size(), warnings);
  }
}

TEST_F(VisionBridgeTest, AnEngagedBridgeIsReportedOncePerTurn) {
  configure(core::ActiveModel{"vis", "eye"});
  VisionBridge bridge = set_up_vision_bridge(
      {.adapter = core::ApiType::OpenaiChat, .main_provider = &main_text_only, .model_id = "text-model",
       .config = &config});
  ASSERT_TRUE(bridge.config.has_value());
  int calls = 0;
  set_vision_bridge_builder([&](const VisionBridgeConfig& cfg, std::vector<nlohmann::json>& history, core::ApiType,
                                const std::atomic<bool>&) {
    ++calls;
    EXPECT_EQ(cfg.vision_model.model_id, "eye");
    history.push_back("described");
    return VisionBridgeAnswer::Engaged;
  });
  std::vector<std::string> events;
  const std::atomic<bool> cancel{false};
  for (int round = 0; round < 3; ++round) {
    std::vector<nlohmann::json> history;
    EXPECT_EQ(use_vision_bridge(bridge, false, history, core::ApiType::OpenaiChat, cancel,
                                [&](const std::string& e) { events.push_back(e); }),
              VisionBridgeAnswer::Engaged);
    EXPECT_EQ(history.size(), 1u);
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(events, std::vector<std::string>{R"({"model_id":"eye","status":"engaged","type":"vision_bridge"})"});
}

TEST_F(VisionBridgeTest, AnImageCapableModelUsesTheBridgeOnlyAfterARejection) {
  configure(core::ActiveModel{"vis", "eye"});
  VisionBridge bridge = set_up_vision_bridge(
      {.adapter = core::ApiType::OpenaiChat, .main_provider = &main_text_only, .model_id = "eye-model",
       .config = &config});
  ASSERT_TRUE(bridge.config.has_value());
  std::vector<std::string> events;
  auto emit = [&](const std::string& e) { events.push_back(e); };
  const std::atomic<bool> cancel{false};
  std::vector<nlohmann::json> history;
  EXPECT_EQ(use_vision_bridge(bridge, false, history, core::ApiType::OpenaiChat, cancel, emit),
            VisionBridgeAnswer::NothingToDo);
  EXPECT_TRUE(events.empty());
  // No describer is wired: the bridge reports itself unavailable, once.
  EXPECT_EQ(use_vision_bridge(bridge, true, history, core::ApiType::OpenaiChat, cancel, emit),
            VisionBridgeAnswer::Unavailable);
  EXPECT_EQ(use_vision_bridge(bridge, true, history, core::ApiType::OpenaiChat, cancel, emit),
            VisionBridgeAnswer::Unavailable);
  EXPECT_EQ(events, std::vector<std::string>{R"({"model_id":"eye","status":"unavailable","type":"vision_bridge"})"});
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
