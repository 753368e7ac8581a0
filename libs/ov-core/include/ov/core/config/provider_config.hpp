// ov/core/config/provider_config.hpp: the configured LLM providers (`providers` of config.json),
// their models and their rotation credentials, and the digest of a provider list.
//
//   ProviderConfig p = ov::json::from_value<ProviderConfig>(value);  // strict, unknown keys skipped
//   ov::json::Ordered out;  to_json(out, p);                          // keys in declaration order
//   ProviderListDigest d = providers_config_digest(config.providers);
//
// Credentials (`api_key` of a provider and of each profile) are kept as written: config.json
// is owner-only. They never appear in the text forms of operator<< (used for diagnostics
// and test output).
//
// Thread safety: plain values; every function is pure and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

// Wire protocol of a provider.
enum class ApiType {
  Anthropic,        // "anthropic": Anthropic Messages
  OpenaiChat,       // "openai-chat": OpenAI Chat Completions
  OpenaiResponses,  // "openai-responses": OpenAI Responses
  Codex,            // "codex": Codex Responses of a provider created by a ChatGPT sign-in
};
// How reasoning settings are put into requests.
enum class ThinkingStyle {
  Openai,     // "openai": `reasoning_effort`
  Anthropic,  // "anthropic": a `thinking` object
  Zai,        // "zai": the thinking on/off switch of Zhipu's API
  Qwen,       // "qwen": `enable_thinking`
  None,       // "none": no reasoning parameter
};
// Currency of a provider's model prices.
enum class ProviderCurrency { Usd, Cny };  // "USD", "CNY"

// The wire texts, for ov::json's enum reading; parse with ov::json::parse_enum<E>(text),
// which fails with "unknown variant `x`, expected one of ...".
std::span<const std::pair<ApiType, std::string_view>> json_enum_names(ApiType);
std::span<const std::pair<ThinkingStyle, std::string_view>> json_enum_names(ThinkingStyle);
std::span<const std::pair<ProviderCurrency, std::string_view>> json_enum_names(ProviderCurrency);
std::string_view to_string(ApiType value);
std::string_view to_string(ThinkingStyle value);
std::string_view to_string(ProviderCurrency value);

// One model of a provider.
struct ModelConfig {
  std::string id;                             // "id", required: the id sent to the provider
  std::string name;                           // "name", required
  std::vector<std::string> input_types;       // "inputTypes": "text", "image", ...
  std::uint32_t context_window = 200000;      // "contextWindow", tokens
  std::uint32_t max_tokens = 8192;            // "maxTokens", output tokens
  bool reasoning = false;                     // "reasoning"
  std::optional<ThinkingStyle> thinking_style;  // "thinkingStyle": left out when unset
  std::optional<double> cost_input;           // "costInput": per million tokens; null when unset
  std::optional<double> cost_output;          // "costOutput": same

  // Whether the agent may send images to this model: an empty list or one holding "image".
  bool accepts_images() const;
  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

// One rotation credential of a provider.
struct AuthProfile {
  std::string id;                                     // "id", required
  std::string label;                                  // "label", required
  std::string api_key;                                // "apiKey", required; secret
  std::optional<std::string> base_url;                // "baseUrl": left out when unset
  std::optional<std::string> anthropic_workspace_id;  // "anthropicWorkspaceId": left out when unset
  bool enabled = true;                                // "enabled"

  friend bool operator==(const AuthProfile&, const AuthProfile&) = default;
};

// One configured LLM provider; `providers` is a list of them in the user's order.
struct ProviderConfig {
  std::string id;                           // "id", required
  std::string name;                         // "name", required
  ApiType api_type = ApiType::OpenaiChat;   // "apiType", required
  std::string base_url;                     // "baseUrl", required
  std::string api_key;                      // "apiKey": secret; empty when none is needed
  std::vector<AuthProfile> auth_profiles;   // "authProfiles"
  std::vector<ModelConfig> models;          // "models"
  bool enabled = true;                      // "enabled"
  std::string user_agent = "claude-code/0.1.0";      // "userAgent"
  ThinkingStyle thinking_style = ThinkingStyle::Openai;  // "thinkingStyle"
  bool allow_private_network = false;       // "allowPrivateNetwork"
  std::optional<ProviderCurrency> currency;  // "currency": left out when unset

  // The model with `model_id`, or nullptr.
  const ModelConfig* find_model(std::string_view model_id) const;
  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

// Writers: keys in declaration order, optional keys left out or written as null as noted.
void to_json(nlohmann::ordered_json& out, const ModelConfig& value);
void to_json(nlohmann::ordered_json& out, const AuthProfile& value);
void to_json(nlohmann::ordered_json& out, const ProviderConfig& value);
// Readers (object or positional array form): unknown keys are skipped; a missing required
// key fails with "missing field `k`", a wrong type or an unknown enumeration text fails the
// whole read; null is named "unit value" in messages, as everywhere in the configuration.
void from_json(const nlohmann::json& in, ModelConfig& value);
void from_json(const nlohmann::json& in, AuthProfile& value);
void from_json(const nlohmann::json& in, ProviderConfig& value);

// A provider as a JSON value tree (same keys and omissions, keys sorted), for code that
// passes providers around as data.
nlohmann::json to_json_value(const ProviderConfig& value);

// The provider with `provider_id` in `providers`, or nullptr.
const ProviderConfig* find_provider(std::span<const ProviderConfig> providers, std::string_view provider_id);

// Whether the agent may send images to `model_id` of `provider_id`: true when the provider or
// the model is not configured, else ModelConfig::accepts_images.
bool model_accepts_images(std::span<const ProviderConfig> providers, std::string_view provider_id,
                          std::string_view model_id);

// BLAKE3 (32 bytes) of the compact JSON text of a provider list ("[", the providers as
// written by to_json without white space, separated by ",", "]"). Credentials are covered,
// so a changed key changes the digest; so does the order of the providers. Writing cannot
// fail: text that is not UTF-8 is written with U+FFFD, as in every JSON text we write.
using ProviderListDigest = std::array<std::uint8_t, 32>;
ProviderListDigest providers_config_digest(std::span<const ProviderConfig> providers);

// Diagnostic text forms; credentials are shown as "***", whatever their value.
//   AuthProfile { id: "k1", label: "Main", api_key: "***", base_url: None,
//                 anthropic_workspace_id: None, enabled: true }
std::string debug_string(const AuthProfile& value);
std::ostream& operator<<(std::ostream& out, const AuthProfile& value);
std::ostream& operator<<(std::ostream& out, const ProviderConfig& value);

}  // namespace ov::core
