// The vision bridge of a turn.
#include "ov/agent_runtime/streaming_loop/vision_bridge.hpp"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/base/log.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/config/app_config.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

struct VisionBuilderSlot {
  std::mutex m;
  VisionBridgeBuilder builder;  // guarded by m
};

VisionBuilderSlot& vision_builder_slot() {
  static VisionBuilderSlot slot;
  return slot;
}

VisionBridgeBuilder vision_installed_builder() {
  VisionBuilderSlot& slot = vision_builder_slot();
  std::lock_guard lock(slot.m);
  return slot.builder;
}

}  // namespace

VisionBridge set_up_vision_bridge(const VisionBridgeSetupInputs& inputs) {
  VisionBridge bridge;
  bridge.main_model_supports_images =
      inputs.main_provider == nullptr || core::model_supports_image_input(inputs.main_provider->models, inputs.model_id);
  if (bridge.main_model_supports_images && inputs.adapter != core::ApiType::OpenaiChat) return bridge;
  if (inputs.config == nullptr || !inputs.config->function_models.vision) return bridge;
  const core::ActiveModel& vision = *inputs.config->function_models.vision;
  const core::ProviderConfig* provider = nullptr;
  for (const core::ProviderConfig& p : inputs.config->providers) {
    if (p.id == vision.provider_id && p.enabled) {
      provider = &p;
      break;
    }
  }
  if (provider == nullptr) {
    OV_LOG_WARN("agent", "vision_bridge", "configured vision model provider '{}' not found / disabled; bridge off",
                vision.provider_id);
    return bridge;
  }
  if (!core::model_supports_image_input(provider->models, vision.model_id)) {
    OV_LOG_WARN("agent", "vision_bridge", "configured vision model '{}' is not vision-capable; bridge off",
                vision.model_id);
    return bridge;
  }
  bridge.config = VisionBridgeConfig{vision, inputs.session_id, inputs.incognito, nullptr};
  return bridge;
}

VisionBridgeBuilder set_vision_bridge_builder(VisionBridgeBuilder builder) {
  VisionBuilderSlot& slot = vision_builder_slot();
  std::lock_guard lock(slot.m);
  return std::exchange(slot.builder, std::move(builder));
}

VisionBridgeAnswer use_vision_bridge(VisionBridge& bridge, bool images_rejected, std::vector<nlohmann::json>& history,
                                     core::ApiType shape, const std::atomic<bool>& cancel,
                                     const StreamEventEmitter& emit) {
  if (!bridge.config || (bridge.main_model_supports_images && !images_rejected)) {
    return VisionBridgeAnswer::NothingToDo;
  }
  VisionBridgeAnswer answer = VisionBridgeAnswer::Unavailable;
  if (VisionBridgeBuilder builder = vision_installed_builder()) {
    try {
      answer = builder(*bridge.config, history, shape, cancel);
    } catch (const std::exception& e) {
      OV_LOG_WARN("agent", "vision_bridge", "vision bridge failed: {}", e.what());
      answer = VisionBridgeAnswer::Unavailable;
    }
  } else {
    static std::once_flag warned;
    std::call_once(warned, [] {
      OV_LOG_WARN("agent", "vision_bridge", "Vision bridge builder is not wired; images are sent unchanged");
    });
  }
  if (answer != VisionBridgeAnswer::NothingToDo && !bridge.reported) {
    bridge.reported = true;
    if (emit) {
      const nlohmann::json event = {{"model_id", bridge.config->vision_model.model_id},
                                    {"status", answer == VisionBridgeAnswer::Engaged ? "engaged" : "unavailable"},
                                    {"type", "vision_bridge"}};
      emit(event.dump());
    }
  }
  return answer;
}

}  // namespace ov::agent_runtime::streaming_loop
