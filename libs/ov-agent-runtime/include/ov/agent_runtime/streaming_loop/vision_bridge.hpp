// ov/agent_runtime/streaming_loop/vision_bridge.hpp: the vision bridge of a turn: a configured
// vision model that describes images for a main model that cannot read them.
//
// The set-up runs once per turn (after the turn-start compaction, before round 0) and checks
// the configured vision model; the use is decided in every round once the round's
// provider-facing history is made. The describing itself belongs to the turn engine, which
// installs it with set_vision_bridge_builder; until it does, an engaged bridge answers
// "unavailable" (logged once) and the history is left as it is.
//
//   VisionBridge bridge = set_up_vision_bridge({.adapter = ApiType::OpenaiChat, ...});
//   for (each round) use_vision_bridge(bridge, adapter.vision_auto_disabled(), history, ...);
//
// Neither a missing nor an unusable vision model fails the turn: the bridge is off, with a
// warning for the unusable case.
//
// Thread safety: a VisionBridge belongs to its turn; the builder slot has its own mutex.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/model_selection.hpp"
#include "ov/core/config/provider_config.hpp"

namespace ov::core {
struct AppConfig;
}  // namespace ov::core

namespace ov::agent_runtime::streaming_loop {

// What the describing keeps across the rounds of a turn; the builder's own record.
struct VisionBridgeWorkState;

// The bridge of a turn when it is on.
struct VisionBridgeConfig {
  core::ActiveModel vision_model;
  std::optional<std::string> session_id;
  bool incognito = false;
  std::shared_ptr<VisionBridgeWorkState> state;  // starts empty
};

struct VisionBridge {
  bool main_model_supports_images = true;
  std::optional<VisionBridgeConfig> config;  // nothing: the bridge is off for the turn
  bool reported = false;                     // the vision_bridge event was emitted this turn
};

struct VisionBridgeSetupInputs {
  core::ApiType adapter = core::ApiType::OpenaiChat;  // the adapter's request shape
  // The main provider's configuration, when the agent carries one (nullptr: images supported).
  const core::ProviderConfig* main_provider = nullptr;
  std::string model_id;
  const core::AppConfig* config = nullptr;  // the configuration snapshot
  std::optional<std::string> session_id;
  bool incognito = false;
};

// The set-up: off for an image-capable main model behind any adapter but Chat Completions, off
// without a configured vision model; off with the warning "configured vision model provider
// 'P' not found / disabled; bridge off" or "configured vision model 'M' is not vision-capable;
// bridge off" (category "agent", source "vision_bridge"); otherwise on.
VisionBridge set_up_vision_bridge(const VisionBridgeSetupInputs& inputs);

enum class VisionBridgeAnswer { NothingToDo, Engaged, Unavailable };

// Rewrites the round's provider-facing history in place (images replaced by descriptions or
// placeholders); never throws.
using VisionBridgeBuilder = std::function<VisionBridgeAnswer(
    const VisionBridgeConfig& config, std::vector<nlohmann::json>& history, core::ApiType shape,
    const std::atomic<bool>& cancel)>;
// Installs the builder (an empty function removes it); returns the previous one.
VisionBridgeBuilder set_vision_bridge_builder(VisionBridgeBuilder builder);

// Emits one stream event given as JSON text.
using StreamEventEmitter = std::function<void(const std::string& event_json)>;

// The use in one round. Without the bridge, or when the main model reads images and the
// provider has not rejected them (`images_rejected` false), nothing happens. Otherwise the
// builder runs; when it answers engaged or unavailable and the bridge was not reported yet this
// turn, emits {"model_id": M, "status": S, "type": "vision_bridge"} once. Returns the answer
// (NothingToDo when the bridge was not used).
VisionBridgeAnswer use_vision_bridge(VisionBridge& bridge, bool images_rejected, std::vector<nlohmann::json>& history,
                                     core::ApiType shape, const std::atomic<bool>& cancel,
                                     const StreamEventEmitter& emit);

}  // namespace ov::agent_runtime::streaming_loop
