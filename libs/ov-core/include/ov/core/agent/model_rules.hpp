// ov/core/agent/model_rules.hpp: how providers and models differ in reasoning effort, thinking
// budgets, endpoint URLs and local token encodings. The request builders, the round loop and
// the one-shot calls ask these functions while they build each request.
//
// Reasoning-effort levels are texts: "none", "minimal", "low", "medium", "high", "xhigh",
// "max" ("none" turns reasoning off). A requested effort may be any text (it comes from the
// user or a stored setting); a result is always one of the levels, or nothing (no effort
// is sent).
//
//   effective_reasoning_effort({ApiType::Anthropic, url, "claude-opus-5"}, "xhigh") == "max"
//   join_provider_endpoint("https://host/v1/", "/v1/chat/completions")
//       == "https://host/v1/chat/completions"
//
// Thread safety: everything is a pure function, except the process-wide current reasoning
// effort at the end, which is guarded by its own lock; all may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/provider_config.hpp"

namespace ov::core {

// Official API hosts, compared exactly by is_official_endpoint.
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";
inline constexpr std::string_view kDeepSeekApiHost = "api.deepseek.com";
inline constexpr std::string_view kMoonshotApiHost = "api.moonshot.cn";
inline constexpr std::string_view kArkBeijingApiHost = "ark.cn-beijing.volces.com";

// What a request is sent to, with the credentials it is sent with: the provider's protocol
// (the variant), its base URL and the model id, plus per variant:
//   Anthropic                        api_key, base_url, anthropic_workspace_id (optional)
//   OpenaiChat, OpenaiResponses      api_key, base_url
//   Codex                            access_token, account_id (OAuth; no base URL, no key)
// Fields of other variants stay empty. The credentials are secrets: no text form of a
// binding exists, and logs name only api_type and model_id.
struct ProviderBinding {
  ApiType api_type = ApiType::OpenaiChat;
  std::string base_url;
  std::string model_id;
  std::string api_key;                                // secret
  std::optional<std::string> anthropic_workspace_id;  // Anthropic only
  std::string access_token;                           // Codex only; secret
  std::string account_id;                             // Codex only
};

// The binding of `api_type` for a key-based provider shape: Anthropic keeps all four values,
// the two OpenAI shapes drop the workspace id. Codex cannot be bound from a key: throws
// ov::CodedError "codex_requires_oauth" ("Codex providers require async OAuth construction").
ProviderBinding key_provider_binding(ApiType api_type, std::string api_key, std::string base_url,
                                     std::string model_id, std::optional<std::string> anthropic_workspace_id);
// A Codex binding from OAuth material.
ProviderBinding codex_provider_binding(std::string access_token, std::string account_id, std::string model_id);
// Whether a Codex binding lacks its OAuth material (token or account id empty) and must load
// it before a direct call; false for every other variant.
bool codex_direct_needs_oauth_hydration(const ProviderBinding& binding);

// ---- reasoning effort

// Whether `text` is one of the seven levels (exactly, case-sensitive).
bool is_reasoning_effort_level(std::string_view text);

// The effort on the scale low..max: "low" to "max" unchanged; "minimal", "none" and nothing
// give "low"; any other text gives "medium".
std::string parse_reasoning_effort(std::optional<std::string_view> requested);

// `requested` fitted to the levels the model's family accepts: "none" gives nothing, a text
// that is no level gives "medium"; the family table decides the rest (first match of Kimi K3,
// GPT-5.6, Claude 5, Codex mini 5.1, other 5.1 models, any other model).
std::optional<std::string> fit_reasoning_effort_to_model(std::string_view model_id, std::string_view requested);

// The effort for a GPT-6 family model on the official OpenAI endpoint: nothing stays nothing;
// "none" stays "none" for the models that accept it and becomes "low" for the others.
std::optional<std::string> gpt6_reasoning_effort(std::string_view model_id,
                                                 std::optional<std::string_view> requested);

// The effort that a request to `binding` carries for `requested`.
std::optional<std::string> effective_reasoning_effort(const ProviderBinding& binding,
                                                      std::optional<std::string_view> requested);

// The `thinking` object of a request, {"budget_tokens": N, "type": "enabled"}, for "low" to
// "max" (1024, 4096, 8192, 16384, 16384 tokens), lowered to `max_output_tokens` - 1 when that
// is smaller (0 for a maximum of 0). Nothing for nothing, "none", "minimal" and other texts.
std::optional<nlohmann::json> thinking_budget(std::optional<std::string_view> effort,
                                              std::uint32_t max_output_tokens);

// ---- model families and official endpoints

bool is_gpt6_family(std::string_view model_id);
bool is_claude5_family(std::string_view model_id);  // by lower-cased prefix
// A base URL is an official endpoint of `official_host` when it parses, its scheme is
// "https", its host equals `official_host`, its port (given or default) is 443 and it has no
// user name or password. The path does not matter.
bool is_official_endpoint(std::string_view base_url, std::string_view official_host);
bool is_official_deepseek_model(std::string_view base_url, std::string_view model_id);
bool is_official_openai_gpt6(std::string_view base_url, std::string_view model_id);
bool is_official_gpt6_astra(std::string_view base_url, std::string_view model_id);
bool is_kimi_k3_1_pro_endpoint(std::string_view base_url, std::string_view model_id);
bool is_ark_kimi_k3_1_pro(std::string_view base_url, std::string_view model_id);
bool is_ark_deepseek_v4_1_flash(std::string_view base_url, std::string_view model_id);

// Whether `model_id` is the family `family` itself or a variant of it: equal, or beginning
// with `family` followed by '-' or '.'. Byte-exact and case-sensitive: "gpt-4.1" is in
// "gpt-4", "gpt-4o" is not.
bool model_matches_family(std::string_view model_id, std::string_view family);

// ---- endpoints

enum class EndpointKind {
  ChatCompletions,  // "/chat/completions"
  Responses,        // "/responses"
  Messages,         // "/messages"
};
// The endpoint suffix `url` ends with (trailing '/' ignored), or nothing.
std::optional<EndpointKind> endpoint_kind_of(std::string_view url);

// The request URL for `endpoint_path` (such as "/v1/chat/completions") under a configured
// base URL. A base URL that already names the endpoint is used as it is; one that names
// another endpoint loses that suffix; a base URL's own version segment ("/v1", "/v2", "/v3")
// replaces the one of the path.
std::string join_provider_endpoint(std::string_view base_url, std::string_view endpoint_path);

// ---- token encodings

enum class TokenEncoding {
  O200kBase,   // "o200k_base"
  Cl100kBase,  // "cl100k_base"
};
std::string_view to_string(TokenEncoding value);
// The tokenizer for counting a request's tokens locally: only for "openai-chat",
// "openai-responses" and "codex" providers, by the family of the model id (white space
// trimmed, the part after the last '/'). Nothing means: estimate without a tokenizer.
std::optional<TokenEncoding> token_encoding_for_model(ApiType api_type, std::string_view model_id);

// ---- the stored setting and the process's current effort

// A stored effort text as (level, reasoning off).
struct ReasoningSetting {
  std::optional<std::string> level;
  bool reasoning_off = false;
  friend bool operator==(const ReasoningSetting&, const ReasoningSetting&) = default;
};
// "none" gives (nothing, off); any other text (that text, on).
ReasoningSetting reasoning_effort_from_text(std::string_view text);
// Off gives "none"; otherwise the level, or nothing.
std::optional<std::string> reasoning_effort_to_text(const ReasoningSetting& setting);

// The current reasoning effort text of a process. Thread safety: any thread.
class ReasoningEffortCell {
 public:
  explicit ReasoningEffortCell(std::string text) : text_(std::move(text)) {}
  void replace(std::string text);
  ReasoningSetting read() const;  // reasoning_effort_from_text of the text

 private:
  mutable std::mutex m_;
  std::string text_;  // guarded by m_
};

// `cell`'s setting; without a cell, `fallback` as it is (off when it is "none"), or
// (nothing, on) without a fallback.
ReasoningSetting reasoning_setting_or_fallback(const ReasoningEffortCell* cell,
                                               std::optional<std::string_view> fallback);

// The process-wide cell: created by the first set_current_reasoning_effort (start-up, from
// the configuration's `reasoningEffort`), replaced by later calls (the settings tool).
void set_current_reasoning_effort(std::string text);
// reasoning_setting_or_fallback of the process-wide cell (nullptr before the first set).
ReasoningSetting current_reasoning_effort(std::optional<std::string_view> fallback);

}  // namespace ov::core
