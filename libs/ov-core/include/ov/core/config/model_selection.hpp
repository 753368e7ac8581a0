// ov/core/config/model_selection.hpp: the records that choose models and steer model policy:
// `ActiveModel` (one model of one provider), `ModelChain` (a primary model and its fallbacks),
// `FunctionModelsConfig` (`functionModels` of config.json), the `ReasoningEffort` levels,
// `LocalLlmConfig` (`localLlm`) and `TimeoutPolicyConfig` (`timeoutPolicy`), and the
// resolution of the model chain that a call uses.
//
//   std::vector<ActiveModel> chain = resolve_model_chain(section.model_override,
//       config.function_models, config.active_model, config.fallback_models);
//
// References are never checked against the provider list here: a model that names no
// configured provider reads and writes back unchanged; its user decides what it means.
//
// Thread safety: plain values; every function is pure and may be called from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

// A reference to one model of one provider.
struct ActiveModel {
  std::string provider_id;  // "providerId", required: `id` of a ProviderConfig
  std::string model_id;     // "modelId", required: `id` of one of its models
  friend bool operator==(const ActiveModel&, const ActiveModel&) = default;
};

// An ordered model choice: `primary`, then `fallbacks` in order.
struct ModelChain {
  ActiveModel primary;               // "primary", required
  std::vector<ActiveModel> fallbacks;  // "fallbacks": always written, also when empty
  friend bool operator==(const ModelChain&, const ModelChain&) = default;
};

// `functionModels`: the models of two particular functions.
struct FunctionModelsConfig {
  // "vision": describes images for a chat model that cannot read them; unset turns that off.
  std::optional<ActiveModel> vision;
  // "automation": the chain of background one-shot calls whose feature has no override.
  std::optional<ModelChain> automation;
  friend bool operator==(const FunctionModelsConfig&, const FunctionModelsConfig&) = default;
};

// Reasoning-effort levels, in order; `None` turns reasoning off.
enum class ReasoningEffort { None, Minimal, Low, Medium, High, Xhigh, Max };
// "none", "minimal", "low", "medium", "high", "xhigh", "max".
std::span<const std::pair<ReasoningEffort, std::string_view>> json_enum_names(ReasoningEffort);
std::string_view to_string(ReasoningEffort value);

// `autoMaintenance` of `localLlm`.
struct AutoMaintenanceConfig {
  bool enabled = true;  // "enabled"
  friend bool operator==(const AutoMaintenanceConfig&, const AutoMaintenanceConfig&) = default;
};

// `localLlm`: settings of the local model backend.
struct LocalLlmConfig {
  AutoMaintenanceConfig auto_maintenance;     // "autoMaintenance"
  std::vector<std::string> user_stopped_models;  // "userStoppedModels"
  friend bool operator==(const LocalLlmConfig&, const LocalLlmConfig&) = default;
};

// How time-outs that the model passes in tool arguments are treated. Under every policy a
// positive user or system budget still caps the run.
enum class ModelRuntimeOverridePolicy {
  Allow,                    // "allow": honoured silently
  Warn,                     // "warn": honoured, logged and reported in the result's metadata
  IgnoreWhenUserUnlimited,  // "ignore_when_user_unlimited": ignored when the budget is 0
};
std::span<const std::pair<ModelRuntimeOverridePolicy, std::string_view>> json_enum_names(ModelRuntimeOverridePolicy);
std::string_view to_string(ModelRuntimeOverridePolicy value);

// `timeoutPolicy`.
struct TimeoutPolicyConfig {
  ModelRuntimeOverridePolicy model_runtime_overrides = ModelRuntimeOverridePolicy::Warn;  // "modelRuntimeOverrides"
  friend bool operator==(const TimeoutPolicyConfig&, const TimeoutPolicyConfig&) = default;
};

// Writers: keys in declaration order; `vision` and `automation` left out when unset.
void to_json(nlohmann::ordered_json& out, const ActiveModel& value);
void to_json(nlohmann::ordered_json& out, const ModelChain& value);
void to_json(nlohmann::ordered_json& out, const FunctionModelsConfig& value);
void to_json(nlohmann::ordered_json& out, const AutoMaintenanceConfig& value);
void to_json(nlohmann::ordered_json& out, const LocalLlmConfig& value);
void to_json(nlohmann::ordered_json& out, const TimeoutPolicyConfig& value);
// Readers (object or positional array form): unknown keys are skipped, missing keys take the
// defaults above, a missing required key fails with "missing field `k`"; null is named
// "unit value" in messages.
void from_json(const nlohmann::json& in, ActiveModel& value);
void from_json(const nlohmann::json& in, ModelChain& value);
void from_json(const nlohmann::json& in, FunctionModelsConfig& value);
void from_json(const nlohmann::json& in, AutoMaintenanceConfig& value);
void from_json(const nlohmann::json& in, LocalLlmConfig& value);
void from_json(const nlohmann::json& in, TimeoutPolicyConfig& value);

// The chat model chain: `active` (when set) followed by `fallbacks`.
std::vector<ActiveModel> chat_model_chain(const std::optional<ActiveModel>& active,
                                          std::span<const ActiveModel> fallbacks);

// The chain of a background one-shot call: the feature's own `override` when set, else the
// `automation` chain of `function_models`, else the chat model chain. Empty when nothing at
// all is configured.
std::vector<ActiveModel> resolve_model_chain(const std::optional<ModelChain>& override_chain,
                                             const FunctionModelsConfig& function_models,
                                             const std::optional<ActiveModel>& active,
                                             std::span<const ActiveModel> fallbacks);

}  // namespace ov::core
