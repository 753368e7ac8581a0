#include "ov/core/config/model_selection.hpp"

#include <nlohmann/json.hpp>

#include "config/config_reader.hpp"
#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {
namespace {

constexpr std::pair<ReasoningEffort, std::string_view> kReasoningEffortNames[] = {
    {ReasoningEffort::None, "none"}, {ReasoningEffort::Minimal, "minimal"}, {ReasoningEffort::Low, "low"},
    {ReasoningEffort::Medium, "medium"}, {ReasoningEffort::High, "high"}, {ReasoningEffort::Xhigh, "xhigh"},
    {ReasoningEffort::Max, "max"},
};
constexpr std::pair<ModelRuntimeOverridePolicy, std::string_view> kOverridePolicyNames[] = {
    {ModelRuntimeOverridePolicy::Allow, "allow"},
    {ModelRuntimeOverridePolicy::Warn, "warn"},
    {ModelRuntimeOverridePolicy::IgnoreWhenUserUnlimited, "ignore_when_user_unlimited"},
};

constexpr std::string_view kActiveModelFields[] = {"providerId", "modelId"};
constexpr std::string_view kModelChainFields[] = {"primary", "fallbacks"};
constexpr std::string_view kFunctionModelsFields[] = {"vision", "automation"};
constexpr std::string_view kAutoMaintenanceFields[] = {"enabled"};
constexpr std::string_view kLocalLlmFields[] = {"autoMaintenance", "userStoppedModels"};
constexpr std::string_view kTimeoutPolicyFields[] = {"modelRuntimeOverrides"};

}  // namespace

std::span<const std::pair<ReasoningEffort, std::string_view>> json_enum_names(ReasoningEffort) {
  return kReasoningEffortNames;
}
std::string_view to_string(ReasoningEffort value) { return json::enum_name(value); }
std::span<const std::pair<ModelRuntimeOverridePolicy, std::string_view>> json_enum_names(ModelRuntimeOverridePolicy) {
  return kOverridePolicyNames;
}
std::string_view to_string(ModelRuntimeOverridePolicy value) { return json::enum_name(value); }

void to_json(json::Ordered& out, const ActiveModel& value) {
  out = json::Ordered::object();
  out["providerId"] = value.provider_id;
  out["modelId"] = value.model_id;
}

void to_json(json::Ordered& out, const ModelChain& value) {
  out = json::Ordered::object();
  to_json(out["primary"], value.primary);
  json::Ordered& fallbacks = out["fallbacks"] = json::Ordered::array();
  for (const ActiveModel& model : value.fallbacks) to_json(fallbacks.emplace_back(), model);
}

void to_json(json::Ordered& out, const FunctionModelsConfig& value) {
  out = json::Ordered::object();
  if (value.vision) to_json(out["vision"], *value.vision);
  if (value.automation) to_json(out["automation"], *value.automation);
}

void to_json(json::Ordered& out, const AutoMaintenanceConfig& value) {
  out = json::Ordered::object();
  out["enabled"] = value.enabled;
}

void to_json(json::Ordered& out, const LocalLlmConfig& value) {
  out = json::Ordered::object();
  to_json(out["autoMaintenance"], value.auto_maintenance);
  out["userStoppedModels"] = value.user_stopped_models;
}

void to_json(json::Ordered& out, const TimeoutPolicyConfig& value) {
  out = json::Ordered::object();
  out["modelRuntimeOverrides"] = to_string(value.model_runtime_overrides);
}

void from_json(const json::Value& in, ActiveModel& value) {
  json::NullWordingScope wording(json::kConfigNullWording);
  ActiveModel parsed;
  config_json::ConfigReader r(in, "ActiveModel", kActiveModelFields);
  r.required("providerId", parsed.provider_id);
  r.required("modelId", parsed.model_id);
  r.finish();
  value = std::move(parsed);
}

void from_json(const json::Value& in, ModelChain& value) {
  json::NullWordingScope wording(json::kConfigNullWording);
  ModelChain parsed;
  config_json::ConfigReader r(in, "ModelChain", kModelChainFields);
  r.required("primary", parsed.primary);
  r.optional("fallbacks", parsed.fallbacks, {});
  r.finish();
  value = std::move(parsed);
}

void from_json(const json::Value& in, FunctionModelsConfig& value) {
  json::NullWordingScope wording(json::kConfigNullWording);
  FunctionModelsConfig parsed;
  config_json::ConfigReader r(in, "FunctionModelsConfig", kFunctionModelsFields);
  r.optional("vision", parsed.vision);
  r.optional("automation", parsed.automation);
  r.finish();
  value = std::move(parsed);
}

void from_json(const json::Value& in, AutoMaintenanceConfig& value) {
  json::NullWordingScope wording(json::kConfigNullWording);
  AutoMaintenanceConfig parsed;
  config_json::ConfigReader r(in, "AutoMaintenanceConfig", kAutoMaintenanceFields);
  r.optional("enabled", parsed.enabled, true);
  r.finish();
  value = parsed;
}

void from_json(const json::Value& in, LocalLlmConfig& value) {
  json::NullWordingScope wording(json::kConfigNullWording);
  LocalLlmConfig parsed;
  config_json::ConfigReader r(in, "LocalLlmConfig", kLocalLlmFields);
  r.optional("autoMaintenance", parsed.auto_maintenance, {});
  r.optional("userStoppedModels", parsed.user_stopped_models, {});
  r.finish();
  value = std::move(parsed);
}

void from_json(const json::Value& in, TimeoutPolicyConfig& value) {
  json::NullWordingScope wording(json::kConfigNullWording);
  TimeoutPolicyConfig parsed;
  config_json::ConfigReader r(in, "TimeoutPolicyConfig", kTimeoutPolicyFields);
  r.optional("modelRuntimeOverrides", parsed.model_runtime_overrides, ModelRuntimeOverridePolicy::Warn);
  r.finish();
  value = parsed;
}

std::vector<ActiveModel> chat_model_chain(const std::optional<ActiveModel>& active,
                                          std::span<const ActiveModel> fallbacks) {
  std::vector<ActiveModel> chain;
  chain.reserve(fallbacks.size() + 1);
  if (active) chain.push_back(*active);
  chain.insert(chain.end(), fallbacks.begin(), fallbacks.end());
  return chain;
}

std::vector<ActiveModel> resolve_model_chain(const std::optional<ModelChain>& override_chain,
                                             const FunctionModelsConfig& function_models,
                                             const std::optional<ActiveModel>& active,
                                             std::span<const ActiveModel> fallbacks) {
  const std::optional<ModelChain>& chosen = override_chain ? override_chain : function_models.automation;
  if (chosen) return chat_model_chain(chosen->primary, chosen->fallbacks);
  return chat_model_chain(active, fallbacks);
}

}  // namespace ov::core
