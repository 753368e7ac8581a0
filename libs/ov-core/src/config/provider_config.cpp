#include "ov/core/config/provider_config.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_reader.hpp"
#include "ov/base/crypto.hpp"
#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {
namespace {

constexpr std::pair<ApiType, std::string_view> kApiTypeNames[] = {
    {ApiType::Anthropic, "anthropic"},
    {ApiType::OpenaiChat, "openai-chat"},
    {ApiType::OpenaiResponses, "openai-responses"},
    {ApiType::Codex, "codex"},
};
constexpr std::pair<ThinkingStyle, std::string_view> kThinkingStyleNames[] = {
    {ThinkingStyle::Openai, "openai"}, {ThinkingStyle::Anthropic, "anthropic"}, {ThinkingStyle::Zai, "zai"},
    {ThinkingStyle::Qwen, "qwen"},     {ThinkingStyle::None, "none"},
};
constexpr std::pair<ProviderCurrency, std::string_view> kCurrencyNames[] = {
    {ProviderCurrency::Usd, "USD"},
    {ProviderCurrency::Cny, "CNY"},
};

constexpr std::string_view kModelFields[] = {"id",        "name",          "inputTypes", "contextWindow", "maxTokens",
                                             "reasoning", "thinkingStyle", "costInput",  "costOutput"};
constexpr std::string_view kAuthProfileFields[] = {"id", "label", "apiKey", "baseUrl", "anthropicWorkspaceId", "enabled"};
constexpr std::string_view kProviderFields[] = {"id",      "name",      "apiType",   "baseUrl",       "apiKey",
                                                "authProfiles", "models", "enabled", "userAgent", "thinkingStyle",
                                                "allowPrivateNetwork", "currency"};

// Shown instead of any credential in diagnostic text.
constexpr std::string_view kHiddenSecret = "***";

json::Ordered optional_number(const std::optional<double>& value) {
  return value ? json::Ordered(*value) : json::Ordered(nullptr);
}

std::string debug_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({:?})", *value) : std::string("None");
}

}  // namespace

std::span<const std::pair<ApiType, std::string_view>> json_enum_names(ApiType) { return kApiTypeNames; }
std::span<const std::pair<ThinkingStyle, std::string_view>> json_enum_names(ThinkingStyle) {
  return kThinkingStyleNames;
}
std::span<const std::pair<ProviderCurrency, std::string_view>> json_enum_names(ProviderCurrency) {
  return kCurrencyNames;
}
std::string_view to_string(ApiType value) { return json::enum_name(value); }
std::string_view to_string(ThinkingStyle value) { return json::enum_name(value); }
std::string_view to_string(ProviderCurrency value) { return json::enum_name(value); }

bool ModelConfig::accepts_images() const {
  return input_types.empty() || std::find(input_types.begin(), input_types.end(), "image") != input_types.end();
}

const ModelConfig* ProviderConfig::find_model(std::string_view model_id) const {
  const auto it = std::find_if(models.begin(), models.end(), [&](const ModelConfig& m) { return m.id == model_id; });
  return it == models.end() ? nullptr : &*it;
}

void to_json(json::Ordered& out, const ModelConfig& value) {
  out = json::Ordered::object();
  out["id"] = value.id;
  out["name"] = value.name;
  out["inputTypes"] = value.input_types;
  out["contextWindow"] = value.context_window;
  out["maxTokens"] = value.max_tokens;
  out["reasoning"] = value.reasoning;
  if (value.thinking_style) out["thinkingStyle"] = to_string(*value.thinking_style);
  out["costInput"] = optional_number(value.cost_input);
  out["costOutput"] = optional_number(value.cost_output);
}

void to_json(json::Ordered& out, const AuthProfile& value) {
  out = json::Ordered::object();
  out["id"] = value.id;
  out["label"] = value.label;
  out["apiKey"] = value.api_key;
  json::put_optional(out, "baseUrl", value.base_url);
  json::put_optional(out, "anthropicWorkspaceId", value.anthropic_workspace_id);
  out["enabled"] = value.enabled;
}

void to_json(json::Ordered& out, const ProviderConfig& value) {
  out = json::Ordered::object();
  out["id"] = value.id;
  out["name"] = value.name;
  out["apiType"] = to_string(value.api_type);
  out["baseUrl"] = value.base_url;
  out["apiKey"] = value.api_key;
  json::Ordered& profiles = out["authProfiles"] = json::Ordered::array();
  for (const AuthProfile& profile : value.auth_profiles) to_json(profiles.emplace_back(), profile);
  json::Ordered& models = out["models"] = json::Ordered::array();
  for (const ModelConfig& model : value.models) to_json(models.emplace_back(), model);
  out["enabled"] = value.enabled;
  out["userAgent"] = value.user_agent;
  out["thinkingStyle"] = to_string(value.thinking_style);
  out["allowPrivateNetwork"] = value.allow_private_network;
  if (value.currency) out["currency"] = to_string(*value.currency);
}

void from_json(const json::Value& in, ModelConfig& value) {
  json::NullWordingScope wording(json::kConfigNullWording);
  static const ModelConfig defaults;
  ModelConfig parsed;
  config_json::ConfigReader r(in, "ModelConfig", kModelFields);
  r.required("id", parsed.id);
  r.required("name", parsed.name);
  r.optional("inputTypes", parsed.input_types, {});
  r.optional("contextWindow", parsed.context_window, defaults.context_window);
  r.optional("maxTokens", parsed.max_tokens, defaults.max_tokens);
  r.optional("reasoning", parsed.reasoning, defaults.reasoning);
  r.optional("thinkingStyle", parsed.thinking_style);
  r.optional("costInput", parsed.cost_input);
  r.optional("costOutput", parsed.cost_output);
  r.finish();
  value = std::move(parsed);
}

void from_json(const json::Value& in, AuthProfile& value) {
  json::NullWordingScope wording(json::kConfigNullWording);
  AuthProfile parsed;
  config_json::ConfigReader r(in, "AuthProfile", kAuthProfileFields);
  r.required("id", parsed.id);
  r.required("label", parsed.label);
  r.required("apiKey", parsed.api_key);
  r.optional("baseUrl", parsed.base_url);
  r.optional("anthropicWorkspaceId", parsed.anthropic_workspace_id);
  r.optional("enabled", parsed.enabled, true);
  r.finish();
  value = std::move(parsed);
}

void from_json(const json::Value& in, ProviderConfig& value) {
  json::NullWordingScope wording(json::kConfigNullWording);
  static const ProviderConfig defaults;
  ProviderConfig parsed;
  config_json::ConfigReader r(in, "ProviderConfig", kProviderFields);
  r.required("id", parsed.id);
  r.required("name", parsed.name);
  r.required("apiType", parsed.api_type);
  r.required("baseUrl", parsed.base_url);
  r.optional("apiKey", parsed.api_key, {});
  r.optional("authProfiles", parsed.auth_profiles, {});
  r.optional("models", parsed.models, {});
  r.optional("enabled", parsed.enabled, defaults.enabled);
  r.optional("userAgent", parsed.user_agent, defaults.user_agent);
  r.optional("thinkingStyle", parsed.thinking_style, defaults.thinking_style);
  r.optional("allowPrivateNetwork", parsed.allow_private_network, defaults.allow_private_network);
  r.optional("currency", parsed.currency);
  r.finish();
  value = std::move(parsed);
}

json::Value to_json_value(const ProviderConfig& value) {
  json::Ordered ordered;
  to_json(ordered, value);
  // Rebuilding through text keeps every number kind and puts the keys in sorted order.
  return json::parse(json::dump(ordered));
}

const ProviderConfig* find_provider(std::span<const ProviderConfig> providers, std::string_view provider_id) {
  const auto it =
      std::find_if(providers.begin(), providers.end(), [&](const ProviderConfig& p) { return p.id == provider_id; });
  return it == providers.end() ? nullptr : &*it;
}

bool model_accepts_images(std::span<const ProviderConfig> providers, std::string_view provider_id,
                          std::string_view model_id) {
  const ProviderConfig* provider = find_provider(providers, provider_id);
  const ModelConfig* model = provider == nullptr ? nullptr : provider->find_model(model_id);
  return model == nullptr || model->accepts_images();
}

ProviderListDigest providers_config_digest(std::span<const ProviderConfig> providers) {
  std::string text;
  text.reserve(128);
  text.push_back('[');
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (i > 0) text.push_back(',');
    json::Ordered provider;
    to_json(provider, providers[i]);
    text += json::dump(provider);
  }
  text.push_back(']');

  return ov::crypto::blake3(text);
}

std::string debug_string(const AuthProfile& value) {
  return fmt::format(
      "AuthProfile {{ id: {:?}, label: {:?}, api_key: {:?}, base_url: {}, anthropic_workspace_id: {}, enabled: {} }}",
      value.id, value.label, kHiddenSecret, debug_text(value.base_url), debug_text(value.anthropic_workspace_id),
      value.enabled);
}

std::ostream& operator<<(std::ostream& out, const AuthProfile& value) { return out << debug_string(value); }

std::ostream& operator<<(std::ostream& out, const ProviderConfig& value) {
  out << fmt::format("ProviderConfig {{ id: {:?}, name: {:?}, api_type: {}, base_url: {:?}, api_key: {:?}, auth_profiles: [",
                     value.id, value.name, to_string(value.api_type), value.base_url, kHiddenSecret);
  for (std::size_t i = 0; i < value.auth_profiles.size(); ++i) {
    out << (i > 0 ? ", " : "") << debug_string(value.auth_profiles[i]);
  }
  out << "], models: [";
  for (std::size_t i = 0; i < value.models.size(); ++i) out << (i > 0 ? ", " : "") << fmt::format("{:?}", value.models[i].id);
  return out << fmt::format("], enabled: {} }}", value.enabled);
}

}  // namespace ov::core
