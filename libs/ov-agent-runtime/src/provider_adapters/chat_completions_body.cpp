#include "ov/agent_runtime/provider_adapters/chat_completions_body.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/url.hpp"
#include "ov/core/agent/model_rules.hpp"

namespace ov::agent_runtime {
namespace {

using core::ThinkingStyle;

bool chat_body_equals_any(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

std::string_view chat_body_strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The process-wide rejection set. Readers take the shared lock for one lookup; the stream
// takes the exclusive lock only to add.
struct PromptCacheKeyRejections {
  std::shared_mutex m;
  std::set<std::string, std::less<>> endpoints;  // guarded by m
};

PromptCacheKeyRejections& prompt_cache_key_rejections() {
  static PromptCacheKeyRejections set;
  return set;
}

// Step 5: the reasoning parameters of the effective style.
void chat_body_reasoning_params(nlohmann::json& body, ThinkingStyle style, const std::optional<std::string>& effort,
                                std::uint32_t max_output_tokens) {
  const std::string_view e = effort ? std::string_view(*effort) : std::string_view();
  switch (style) {
    case ThinkingStyle::Openai:
      if (!effort) return;
      if (chat_body_equals_any(e, {"minimal", "low", "medium", "high"})) {
        body["reasoning_effort"] = e;
      } else if (chat_body_equals_any(e, {"xhigh", "max"})) {
        body["reasoning_effort"] = "high";
      }
      return;
    case ThinkingStyle::Anthropic:
    case ThinkingStyle::Zai:
      if (std::optional<nlohmann::json> thinking =
              core::thinking_budget(effort ? std::optional<std::string_view>(e) : std::nullopt, max_output_tokens)) {
        body["thinking"] = std::move(*thinking);
      }
      return;
    case ThinkingStyle::Qwen:
      if (!effort) return;
      if (e == "none") {
        body["enable_thinking"] = false;
      } else if (chat_body_equals_any(e, {"low", "medium", "high", "xhigh", "max"})) {
        body["enable_thinking"] = true;
      }
      return;
    case ThinkingStyle::None:
      return;
  }
}

std::optional<std::string_view> chat_body_map_effort(
    std::string_view effort, std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  for (const auto& [from, to] : table) {
    if (effort == from) return to;
  }
  return std::nullopt;
}

// Step 6: the first host-and-model override that applies.
void chat_body_host_overrides(nlohmann::json& body, const ChatBodyInputs& in, ThinkingStyle style) {
  const std::optional<std::string>& effort = in.reasoning_effort;
  const std::string_view e = effort ? std::string_view(*effort) : std::string_view("\x01");  // matches nothing

  if (core::is_ark_deepseek_v4_1_flash(in.base_url, in.model_id)) {
    body.erase("thinking");
    body.erase("reasoning_effort");
    if (style == ThinkingStyle::None) {
      body["reasoning_effort"] = "none";
    } else if (auto level = chat_body_map_effort(e, {{"none", "none"},
                                                     {"minimal", "low"},
                                                     {"low", "low"},
                                                     {"medium", "high"},
                                                     {"high", "high"},
                                                     {"xhigh", "high"},
                                                     {"max", "max"}})) {
      body["reasoning_effort"] = *level;
    }
    return;
  }
  if (core::is_kimi_k3_1_pro_endpoint(in.base_url, in.model_id)) {
    body.erase("thinking");
    body.erase("reasoning_effort");
    if (auto level = chat_body_map_effort(
            e, {{"minimal", "low"}, {"low", "low"}, {"medium", "low"}, {"high", "high"}, {"xhigh", "max"}, {"max", "max"}})) {
      body["reasoning_effort"] = *level;
    }
    return;
  }
  if (core::is_official_deepseek_model(in.base_url, in.model_id)) {
    // With the budget-style thinking parameters this case leaves step 5's body alone.
    if (style != ThinkingStyle::Openai && style != ThinkingStyle::None) return;
    const bool enabled = style == ThinkingStyle::Openai && effort && *effort != "none";
    body["thinking"] = nlohmann::json{{"type", enabled ? "enabled" : "disabled"}};
    if (enabled) {
      body["reasoning_effort"] = (e == "minimal" || e == "low") ? "low" : (e == "max" ? "max" : "high");
    } else {
      body.erase("reasoning_effort");
    }
    return;
  }
  if (style != ThinkingStyle::Openai || !effort ||
      !chat_body_equals_any(e, {"minimal", "low", "medium", "high", "xhigh", "max"})) {
    return;
  }
  std::optional<std::string_view> level;
  if (core::is_official_endpoint(in.base_url, kGeminiApiHost) &&
      chat_body_equals_any(in.model_id, {"gemini-3.7-flash", "gemini-3.8-flash", "gemini-4-argon"})) {
    level = chat_body_map_effort(e, {{"minimal", "low"}, {"xhigh", "high"}, {"max", "high"}});
  } else if (core::is_official_endpoint(in.base_url, kXaiApiHost) &&
             chat_body_equals_any(in.model_id, {"grok-4.6", "grok-4.7"})) {
    level = chat_body_map_effort(e, {{"minimal", "low"}, {"xhigh", "xhigh"}, {"max", "xhigh"}});
  } else if (core::is_official_endpoint(in.base_url, core::kOpenAiApiHost) &&
             chat_body_equals_any(in.model_id, {"gpt-5.6", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna"})) {
    level = chat_body_map_effort(e, {{"minimal", "low"}, {"xhigh", "xhigh"}, {"max", "max"}});
  }
  if (level) body["reasoning_effort"] = *level;
}

bool chat_body_has_items(const nlohmann::json* list) { return list != nullptr && list->is_array() && !list->empty(); }

}  // namespace

bool is_single_system_endpoint(std::string_view base_url) {
  Url url;
  try {
    url = parse_url(base_url);
  } catch (const UrlError&) {
    return false;
  }
  if (url.scheme != "https" || url.host_kind != UrlHostKind::Domain || !url.username.empty() ||
      !url.password.empty() || url.port_or_default() != std::optional<std::uint16_t>(443) || url.query ||
      url.fragment) {
    return false;
  }
  const std::string path = url.path_text();
  const std::string_view trimmed = chat_body_strip_trailing_slashes(path);
  return (url.host == kHetznerInferenceHost && trimmed == "/api/v1") ||
         (url.host == kOvhAiEndpointsHost && trimmed == "/v1");
}

nlohmann::json chat_system_messages(std::string_view base_url, std::string_view system_prompt,
                                    const std::vector<std::optional<std::string>>& extra_system_blocks) {
  std::vector<std::string_view> extras;
  for (const std::optional<std::string>& block : extra_system_blocks) {
    if (block && !block->empty()) extras.emplace_back(*block);
  }
  nlohmann::json messages = nlohmann::json::array();
  if (is_single_system_endpoint(base_url)) {
    std::string merged(system_prompt);
    for (const std::string_view block : extras) {
      merged += "\n\n";
      merged += block;
    }
    messages.push_back({{"role", "system"}, {"content", std::move(merged)}});
    return messages;
  }
  messages.push_back({{"role", "system"}, {"content", system_prompt}});
  for (const std::string_view block : extras) messages.push_back({{"role", "system"}, {"content", block}});
  return messages;
}

nlohmann::json wrap_function_tools(const nlohmann::json& definitions) {
  nlohmann::json wrapped = nlohmann::json::array();
  if (!definitions.is_array()) return wrapped;
  for (const nlohmann::json& definition : definitions) {
    wrapped.push_back({{"type", "function"}, {"function", definition}});
  }
  return wrapped;
}

std::string chat_endpoint_key(std::string_view base_url) {
  std::string key(chat_body_strip_trailing_slashes(base_url));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

void record_prompt_cache_key_rejection(std::string_view base_url) {
  PromptCacheKeyRejections& set = prompt_cache_key_rejections();
  std::unique_lock lock(set.m);
  set.endpoints.insert(chat_endpoint_key(base_url));
}

bool prompt_cache_key_rejected(std::string_view base_url) {
  PromptCacheKeyRejections& set = prompt_cache_key_rejections();
  const std::string key = chat_endpoint_key(base_url);
  std::shared_lock lock(set.m);
  return set.endpoints.contains(key);
}

core::ThinkingStyle effective_chat_thinking_style(const ChatBodyInputs& in) {
  if (in.thinking_off || core::is_kimi_k3_1_pro_endpoint(in.base_url, in.model_id)) return ThinkingStyle::None;
  return in.style;
}

nlohmann::json build_chat_body_value(const ChatBodyInputs& in) {
  const bool astra = core::is_official_gpt6_astra(in.base_url, in.model_id);
  if (astra && !in.tools_disabled && (chat_body_has_items(in.tools) || chat_body_has_items(in.deferred_tools))) {
    throw ov::Error(std::string(kAstraToolsRefusal));
  }
  const ThinkingStyle style = effective_chat_thinking_style(in);

  static const std::string kNoPrompt;
  static const std::vector<std::optional<std::string>> kNoBlocks;
  nlohmann::json messages = chat_system_messages(in.base_url, in.system_prompt ? *in.system_prompt : kNoPrompt,
                                                 in.extra_system_blocks ? *in.extra_system_blocks : kNoBlocks);
  if (in.history != nullptr && in.history->is_array()) {
    for (const nlohmann::json& message : *in.history) messages.push_back(message);
  }
  if (in.round_context) messages.push_back({{"role", "user"}, {"content", *in.round_context}});

  nlohmann::json body = nlohmann::json::object();
  body["model"] = in.model_id;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  const nlohmann::json tools = in.tools ? wrap_function_tools(*in.tools) : nlohmann::json::array();
  if (!in.tools_disabled) body["tools"] = tools;

  chat_body_reasoning_params(body, style, in.reasoning_effort, in.max_output_tokens);
  chat_body_host_overrides(body, in, style);

  if (astra) {
    body["reasoning_effort"] = core::parse_reasoning_effort(
        in.reasoning_effort ? std::optional<std::string_view>(*in.reasoning_effort) : std::nullopt);
    if (tools.empty()) body.erase("tools");
  }
  if (in.temperature && !astra && !core::is_kimi_k3_1_pro_endpoint(in.base_url, in.model_id)) {
    body["temperature"] = *in.temperature;
  }
  if (in.prompt_cache_key && !prompt_cache_key_rejected(in.base_url)) {
    body["prompt_cache_key"] = *in.prompt_cache_key;
  }
  return body;
}

}  // namespace ov::agent_runtime
