// ov/agent_runtime/provider_adapters/chat_completions_body.hpp: the JSON body of an
// OpenAI-compatible Chat Completions streaming request, built from one round's request.
//
// The body is a free-form JSON object, so its keys serialize in ascending byte order
// ("messages", "model", "prompt_cache_key", "reasoning_effort", "stream", "stream_options",
// "temperature", "thinking", "tools"). Most of what goes into it depends on exactly which
// model on which endpoint is addressed: the host special cases below apply only to an exact
// endpoint (scheme "https", port 443, no user name or password, the named host).
//
//   ChatBodyInputs in{.base_url = url, .model_id = "gpt-5.6", .style = ThinkingStyle::Openai,
//                     .system_prompt = &prompt, .history = &messages, .tools = &tools,
//                     .reasoning_effort = "xhigh"};
//   nlohmann::json body = build_chat_body_value(in);
//   // {"messages":[...],"model":"gpt-5.6","reasoning_effort":"high","stream":true,
//   //  "stream_options":{"include_usage":true},"tools":[...]}
//
// Errors: build_chat_body_value throws ov::Error with the GPT-6 Astra refusal; nothing else
// here throws.
//
// Thread safety: pure functions, except the process-wide prompt-cache-key rejection set,
// which has its own reader-writer lock; everything may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/provider_config.hpp"

namespace ov::agent_runtime {

// Hosts of the endpoints with special cases (settings of this implementation); the OpenAI,
// DeepSeek, Moonshot and Ark hosts are the core's (ov/core/agent/model_rules.hpp).
inline constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";
inline constexpr std::string_view kXaiApiHost = "api.x.ai";
inline constexpr std::string_view kHetznerInferenceHost = "inference.hetzner.cloud";
inline constexpr std::string_view kOvhAiEndpointsHost = "oai.endpoints.kepler.ai.cloud.ovh.net";

inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";
inline constexpr std::string_view kAstraToolsRefusal =
    "GPT-6 Astra tool calling requires the OpenAI Responses API; change this provider's API type in settings.";

// Endpoints that accept a single system message: the Hetzner inference host with the path
// "/api/v1" and the OVH AI Endpoints host with "/v1" (trailing "/" ignored), under the exact
// endpoint rule, without query or fragment.
bool is_single_system_endpoint(std::string_view base_url);

// The leading system messages: on a single-system endpoint one message holding the system
// prompt and, for each extra block, "\n\n" and the block; elsewhere one message per text.
// Absent and empty extra blocks are left out.
nlohmann::json chat_system_messages(std::string_view base_url, std::string_view system_prompt,
                                    const std::vector<std::optional<std::string>>& extra_system_blocks);

// {"type":"function","function":definition} for each definition, in order.
nlohmann::json wrap_function_tools(const nlohmann::json& definitions);

// The key of an endpoint in the rejection set: trailing "/" removed, ASCII letters lowered.
std::string chat_endpoint_key(std::string_view base_url);

// The process-wide set of endpoints that refused "prompt_cache_key". It only grows and is
// never persisted: a restarted process sends the key again once per endpoint.
void record_prompt_cache_key_rejection(std::string_view base_url);
bool prompt_cache_key_rejected(std::string_view base_url);

// What one body is built from. Pointers are borrowed for the call; null reads as empty.
struct ChatBodyInputs {
  std::string_view base_url;
  std::string_view model_id;
  core::ThinkingStyle style = core::ThinkingStyle::Openai;  // the model's configured style
  const std::string* system_prompt = nullptr;
  const std::vector<std::optional<std::string>>* extra_system_blocks = nullptr;
  const nlohmann::json* history = nullptr;  // Chat Completions messages, already converted
  std::optional<std::string> round_context;  // rendered round context block
  const nlohmann::json* tools = nullptr;           // provider-neutral function definitions
  const nlohmann::json* deferred_tools = nullptr;  // only checked for the Astra refusal
  bool tools_disabled = false;
  bool thinking_off = false;
  std::optional<std::string> reasoning_effort;
  std::uint32_t max_output_tokens = 0;
  std::optional<double> temperature;
  std::optional<std::string> prompt_cache_key;
};

// The effective style: none when thinking is off or the model is a Kimi thinking model.
core::ThinkingStyle effective_chat_thinking_style(const ChatBodyInputs& in);

// The body object (steps: Astra refusal, messages, tools, stream flags, reasoning parameters,
// host and model overrides, Astra effort, temperature, prompt cache key).
nlohmann::json build_chat_body_value(const ChatBodyInputs& in);

}  // namespace ov::agent_runtime
