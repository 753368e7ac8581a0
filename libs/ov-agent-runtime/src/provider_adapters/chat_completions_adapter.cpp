#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/agent_runtime/provider_adapters/chat_completions_body.hpp"
#include "ov/agent_runtime/provider_adapters/chat_completions_sse.hpp"
#include "ov/agent_runtime/provider_adapters/chat_history.hpp"
#include "ov/base/http_client.hpp"
#include "ov/base/http_stream.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/base/sse.hpp"
#include "ov/base/ssrf.hpp"
#include "ov/base/text.hpp"
#include "ov/core/agent/dispatch_guard.hpp"
#include "ov/core/agent/model_rules.hpp"
#include "ov/core/agent/side_query.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/session/prompt_cache_key.hpp"

namespace ov::agent_runtime {
namespace {

using nlohmann::json;


bool chat_logger_accepts(std::string_view level) {
  ov::logging::AppLogger* logger = ov::logging::app_logger();
  return logger != nullptr && logger->would_log(level);
}

bool chat_contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

std::string_view chat_thinking_parameter(core::ThinkingStyle style) {
  switch (style) {
    case core::ThinkingStyle::Openai:
      return "reasoning_effort";
    case core::ThinkingStyle::Anthropic:
    case core::ThinkingStyle::Zai:
      return "\"thinking\"";
    case core::ThinkingStyle::Qwen:
      return "enable_thinking";
    case core::ThinkingStyle::None:
      break;
  }
  return {};
}

json chat_provider_id_json(const ChatCompletionsSettings& s) { return s.provider ? json(s.provider->id) : json(); }
std::string chat_provider_name(const ChatCompletionsSettings& s) {
  return s.provider ? s.provider->name : std::string("Unknown Provider");
}

void notify_vision_auto_disabled(const core::AgentEventCallback& callback, const ChatCompletionsSettings& s) {
  core::emit_to_callback(callback, json{{"action", "configure_vision_bridge"},
                                        {"model_id", s.model_id},
                                        {"provider_id", chat_provider_id_json(s)},
                                        {"provider_name", chat_provider_name(s)},
                                        {"type", "vision_auto_disabled"}});
}

void chat_send_vision_notice_once(const core::AgentEventCallback& callback, const ChatCompletionsSettings& s) {
  if (!s.flags.vision_notice_sent->exchange(true)) notify_vision_auto_disabled(callback, s);
}

void chat_autofix_log(std::string_view source, std::string_view tag, std::string message,
                      const ChatCompletionsSettings& s, std::uint16_t status, std::string_view body) {
  if (!chat_logger_accepts("warn")) return;
  const json details = {{"error_bytes", body.size()},
                        {"error_fingerprint", core::audit_fingerprint(tag, body)},
                        {"model", s.model_id},
                        {"provider_id", chat_provider_id_json(s)},
                        {"provider_name", chat_provider_name(s)},
                        {"status", status}};
  OV_LOG_WARN(ov::logging::LogExtras{.details = details.dump()}, "agent", source, "{}", message);
}

// The saved configuration stops sending reasoning parameters to this model. A provider or
// model that is gone, or a failed write, changes nothing and is not reported: the rebuilt
// body goes without them anyway.
void chat_disable_thinking_in_config(const ChatCompletionsSettings& s) {
  if (!s.provider) return;
  try {
    core::mutate_config("providers.update", "thinking-autofix", [&](core::AppConfig& config) {
      for (core::ProviderConfig& provider : config.providers) {
        if (provider.id != s.provider->id) continue;
        for (core::ModelConfig& model : provider.models) {
          if (model.id == s.model_id) model.thinking_style = core::ThinkingStyle::None;
        }
      }
    });
  } catch (const std::exception&) {
  }
}

// Status 400 bodies that name a feature of the body; throws the re-prepare request when one
// matches and returns otherwise.
void chat_check_feature_rejection(const ChatCompletionsSettings& s, const core::PreparedRequestBody& prepared,
                                  std::uint16_t status, std::string_view body,
                                  const core::AgentEventCallback& on_event) {
  const std::string lower = ov::to_lower_ascii(body);
  const core::ReprepareState& state = prepared.reprepare_state;
  if (state[3] != 0 && lower.find("prompt_cache_key") != std::string::npos &&
      chat_contains_any(lower, {"unrecognized", "unsupported", "unknown", "not support", "not supported", "unexpected",
                                "extra input", "extra field"})) {
    record_prompt_cache_key_rejection(s.base_url);
    throw core::ReprepareRequired(core::ReprepareReason::PromptCacheKey);
  }
  const std::string_view parameter = chat_thinking_parameter(s.thinking_style);
  if (state[0] == 0 && !parameter.empty() && lower.find(parameter) != std::string::npos &&
      chat_contains_any(lower, {"unrecognized", "unsupported", "unknown", "invalid", "not support", "not supported"})) {
    chat_disable_thinking_in_config(s);
    chat_autofix_log("agent::chat_openai_chat::thinking_autofix", "openai-chat-thinking-autofix",
                     fmt::format("Auto-disabled thinking for {} / {} after unsupported parameter error",
                                 chat_provider_name(s), s.model_id),
                     s, status, body);
    core::emit_to_callback(on_event, json{{"model_id", s.model_id},
                                          {"provider_id", chat_provider_id_json(s)},
                                          {"provider_name", chat_provider_name(s)},
                                          {"type", "thinking_auto_disabled"}});
    throw core::ReprepareRequired(core::ReprepareReason::Thinking);
  }
  if (state[2] != 0 && lower.find("image_url") != std::string::npos &&
      chat_contains_any(lower, {"unknown variant", "invalid type", "invalid_type", "unsupported", "not supported"})) {
    chat_autofix_log("agent::chat_openai_chat::vision_autofix", "openai-chat-vision-autofix",
                     fmt::format("Detected text-only image capability for {} / {} after image_url rejection",
                                 chat_provider_name(s), s.model_id),
                     s, status, body);
    s.flags.vision_off->store(true);
    if (prepared.pass_through_byte != 0) throw VisionInputRejected();
    chat_send_vision_notice_once(on_event, s);
    throw core::ReprepareRequired(core::ReprepareReason::Vision);
  }
}

// The client of one exchange: the caller's proxy and identity, the provider's address policy.
std::unique_ptr<http::HttpClient> chat_client_for(const ChatCompletionsSettings& s, const http::ClientOptions& base) {
  http::ClientOptions options = base;
  options.policy = s.allow_private_network ? ssrf::SsrfPolicy::AllowPrivate : ssrf::SsrfPolicy::Strict;
  options.trusted_hosts = s.trusted_hosts;
  if (!s.user_agent.empty()) options.user_agent = s.user_agent;
  return std::make_unique<http::HttpClient>(std::move(options));
}

// A key holding a line break or another control character would write headers of its own
// into the request, so it is refused before anything is claimed or sent.
bool chat_header_value_ok(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}
constexpr std::string_view kChatBadHeaderValue = "builder error: failed to parse header value";

std::vector<http::Header> chat_request_headers(std::string_view api_key, bool always_authorize) {
  std::vector<http::Header> headers{{"Content-Type", "application/json"}};
  if (always_authorize || !api_key.empty()) headers.push_back({"Authorization", fmt::format("Bearer {}", api_key)});
  return headers;
}

// Feeds the events of a body to the decoder. `next` gives the next piece, nothing at the end,
// and sets `cancelled` when the turn stopped reading. Returns whether it was cancelled.
template <class Next>
bool chat_read_stream(Next&& next, ChatSseDecoder& decoder) {
  ov::sse::SseParser parser;
  const auto on_event = [&](const ov::sse::SseEvent& event) { decoder.accept_event_data(event.data); };
  bool cancelled = false;
  while (std::optional<std::string> chunk = next(cancelled)) parser.feed(*chunk, on_event);
  if (cancelled) return true;
  if (parser.finish()) throw ov::Error("OpenAI Chat SSE ended with an incomplete event");
  return false;
}

void chat_log_tool_loop(std::uint32_t round, const std::vector<core::StreamToolCall>& calls) {
  if (calls.empty() || !chat_logger_accepts("info")) return;
  json names = json::array();
  std::string listed;
  for (const core::StreamToolCall& call : calls) {
    names.push_back(call.name);
    listed += listed.empty() ? "" : ", ";
    listed += json(call.name).dump();
  }
  const json details = {{"round", round}, {"tool_count", calls.size()}, {"tools", names}};
  OV_LOG_INFO(ov::logging::LogExtras{.details = details.dump()}, "agent", "agent::chat_openai_chat::tool_loop",
              "Tool loop round {}: executing {} tools: [{}]", round, calls.size(), listed);
}

}  // namespace

VisionInputRejected::VisionInputRejected() : ov::Error("provider rejected image input; retry through vision bridge") {}

std::vector<std::string> configured_trusted_hosts() {
  try {
    const core::ConfigSnapshot config = core::cached_config();
    if (!config) return {};
    return config->ssrf.trusted_hosts;
  } catch (const std::exception&) {
    return {};
  }
}

ChatCompletionsSettings ChatCompletionsSettings::for_provider(std::shared_ptr<const core::ProviderConfig> provider,
                                                              std::string model_id, std::string api_key) {
  ChatCompletionsSettings s;
  s.api_key = std::move(api_key);
  s.model_id = std::move(model_id);
  if (provider) {
    s.base_url = provider->base_url;
    s.thinking_style = provider->thinking_style;
    if (const core::ModelConfig* model = provider->find_model(s.model_id); model && model->thinking_style) {
      s.thinking_style = *model->thinking_style;
    }
    s.allow_private_network = provider->allow_private_network;
    s.user_agent = provider->user_agent;
  }
  s.provider = std::move(provider);
  s.trusted_hosts = configured_trusted_hosts();
  return s;
}

ChatCompletionsAdapter::ChatCompletionsAdapter(ChatCompletionsSettings settings) : settings_(std::move(settings)) {}

bool ChatCompletionsAdapter::vision_auto_disabled() const { return settings_.flags.vision_off->load(); }

void ChatCompletionsAdapter::normalize_history(std::vector<json>& history) { normalize_chat_history(history); }

std::vector<json> ChatCompletionsAdapter::tool_definitions(const std::vector<json>& tools,
                                                           const std::vector<json>& deferred_tools,
                                                           std::uint32_t stable_tool_count, bool tools_disabled) {
  (void)deferred_tools;
  (void)stable_tool_count;
  if (tools_disabled) return {};
  const json wrapped = wrap_function_tools(json(tools));
  return std::vector<json>(wrapped.begin(), wrapped.end());
}

std::vector<json> ChatCompletionsAdapter::convert_history(const std::vector<json>& history) {
  history_has_images_ = chat_history_has_images(history);
  const bool vision = (!settings_.provider || core::model_supports_image_input(settings_.provider->models,
                                                                               settings_.model_id)) &&
                      !settings_.flags.vision_off->load();
  return convert_history_to_chat_messages(history, vision);
}

std::vector<json> ChatCompletionsAdapter::project_history(const std::vector<json>& history) const {
  return convert_history_to_chat_messages(history, /*vision_allowed=*/true);
}

core::RequestPrefix ChatCompletionsAdapter::request_prefix(const core::ProviderRequest& request) {
  std::vector<std::optional<std::string>> blocks{request.extra_system_block, request.extra_system_block_2};
  json system = chat_system_messages(settings_.base_url, request.system_prompt, blocks);
  core::RequestPrefix prefix;
  json dynamic = json::array();
  if (is_single_system_endpoint(settings_.base_url)) {
    dynamic.push_back(system[0]);
  } else {
    prefix.stable_prefix = system[0].dump();
    for (std::size_t i = 1; i < system.size(); ++i) dynamic.push_back(system[i]);
  }
  if (std::optional<std::string> context = core::render_round_context(request)) {
    dynamic.push_back({{"role", "user"}, {"content", *context}});
  }
  prefix.dynamic_prefix = dynamic.dump();
  prefix.history = project_history(request.history);
  return prefix;
}

std::optional<std::uint64_t> ChatCompletionsAdapter::count_tokens(const http::HttpClient&,
                                                                  const core::ProviderRequest&,
                                                                  const std::atomic<bool>&) {
  return std::nullopt;
}

core::PreparedRequestBody ChatCompletionsAdapter::build_chat_completions_body(const core::ProviderRequest& request,
                                                                              bool thinking_off, bool drop_reasoning,
                                                                              bool vision_allowed) {
  const std::vector<std::optional<std::string>> blocks{request.extra_system_block, request.extra_system_block_2};
  const json history(convert_history_to_chat_messages(request.history, vision_allowed));
  const json tools(request.tools);
  const json deferred(request.deferred_tools);
  ChatBodyInputs in;
  in.base_url = settings_.base_url;
  in.model_id = settings_.model_id;
  in.style = settings_.thinking_style;
  in.system_prompt = &request.system_prompt;
  in.extra_system_blocks = &blocks;
  in.history = &history;
  in.round_context = core::render_round_context(request);
  in.tools = &tools;
  in.deferred_tools = &deferred;
  in.tools_disabled = request.tools_disabled;
  in.thinking_off = thinking_off;
  in.reasoning_effort = request.reasoning_effort;
  in.max_output_tokens = request.max_tokens;
  in.temperature = request.temperature;
  in.prompt_cache_key = request.prompt_cache_key;
  const json body = build_chat_body_value(in);

  const bool images_without_vision =
      !vision_allowed && (history_has_images_ || chat_history_has_images(request.history));
  core::PreparedBodyIdentity identity;
  identity.request_shape = core::compaction::RequestShape::OpenAiChat;
  identity.provider_family = core::compaction::ProviderKind::OpenAiChat;
  identity.model_id = settings_.model_id;
  identity.round = request.round;
  identity.pass_through_text = request.pass_through_text;
  identity.reasoning_effort = request.reasoning_effort;
  identity.pass_through_byte = request.pass_through_byte;
  identity.reprepare_state = {static_cast<std::uint8_t>(thinking_off), static_cast<std::uint8_t>(drop_reasoning),
                              static_cast<std::uint8_t>(vision_allowed),
                              static_cast<std::uint8_t>(body.contains("prompt_cache_key")),
                              static_cast<std::uint8_t>(images_without_vision)};
  core::PreparedRequestBody prepared = core::make_prepared_body(std::move(identity), body);

  if (chat_logger_accepts("debug")) {
    const std::size_t message_count = body["messages"].size();
    const std::size_t tool_count = body.contains("tools") ? body["tools"].size() : 0;
    const json details = {{"body_size_bytes", prepared.body_len}, {"endpoint_kind", "openai_chat_completions"},
                          {"message_count", message_count},       {"model", settings_.model_id},
                          {"round", request.round},               {"tool_count", tool_count}};
    OV_LOG_DEBUG(ov::logging::LogExtras{.details = details.dump()}, "agent", "agent::chat_openai_chat::request",
                 "OpenAI Chat API request round {}: {} messages, {} tools, body {}B", request.round, message_count,
                 tool_count, prepared.body_len);
  }
  return prepared;
}

core::PreparedRequestBody ChatCompletionsAdapter::prepare_request_body(const core::ProviderRequest& request) {
  const bool thinking_off = request.thinking_disabled || settings_.thinking_style == core::ThinkingStyle::None;
  const bool vision = (!settings_.provider || core::model_supports_image_input(settings_.provider->models,
                                                                               settings_.model_id)) &&
                      !settings_.flags.vision_off->load();
  return build_chat_completions_body(request, thinking_off, request.thinking_disabled, vision);
}

core::PreparedRequestBody ChatCompletionsAdapter::reprepare_request_body(const core::ProviderRequest& request,
                                                                         const core::PreparedRequestBody& previous,
                                                                         core::ReprepareReason reason) {
  const core::ReprepareState& state = previous.reprepare_state;
  if (state[0] > 1) throw ov::Error(std::string(kIncompatiblePreparedBody));
  const bool thinking = reason == core::ReprepareReason::Thinking;
  const bool thinking_off = thinking || state[0] != 0;
  const bool drop_reasoning =
      state[1] != 0 || (thinking && core::is_kimi_k3_1_pro_endpoint(settings_.base_url, settings_.model_id));
  const bool vision = reason == core::ReprepareReason::Vision ? false : state[2] != 0;
  return build_chat_completions_body(request, thinking_off, drop_reasoning, vision);
}

core::StreamRoundResult ChatCompletionsAdapter::stream_request(const http::HttpClient& client,
                                                               const core::PreparedRequestBody& body,
                                                               const std::atomic<bool>& cancel,
                                                               const core::AgentEventCallback& on_event,
                                                               core::DispatchClaim& claim) {
  const core::ReprepareState& state = body.reprepare_state;
  if (state[0] > 1) throw ov::Error(std::string(kIncompatiblePreparedBody));
  if (state[4] != 0) chat_send_vision_notice_once(on_event, settings_);
  const std::string url = core::join_provider_endpoint(settings_.base_url, kChatCompletionsPath);
  if (cancel.load()) return core::cancelled_round_result();

  // The endpoint is judged before anything is claimed: a refused address is this request's
  // error, and the request certainly never left.
  const std::unique_ptr<http::HttpClient> guarded = chat_client_for(settings_, client.options());
  (void)ssrf::check_url(url, guarded->options().policy, guarded->options().trusted_hosts,
                        guarded->options().resolver);

  if (!chat_header_value_ok(settings_.api_key)) throw core::ProviderDefinitelyNotSent(std::string(kChatBadHeaderValue));

  core::DispatchGuard guard(core::kChatCompletionsDispatchProfile, body, cancel, claim);
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = chat_request_headers(settings_.api_key, /*always_authorize=*/false);
  request.body = std::string(body.bytes());
  const auto started = std::chrono::steady_clock::now();
  guard.send(*guarded, std::move(request));

  if (!guard.success()) {
    const std::optional<std::string> text = guard.read_error_body();
    if (!text) return core::cancelled_round_result();
    guard.log_error_body(*text);
    if (guard.status() == 400) {
      chat_check_feature_rejection(settings_, body, static_cast<std::uint16_t>(guard.status()), *text, on_event);
    }
    throw guard.error_for(*text);
  }

  ChatSseDecoder decoder({.callback = on_event, .drop_reasoning = state[1] != 0, .started = started});
  const bool cancelled = chat_read_stream(
      [&](bool& stopped) -> std::optional<std::string> {
        core::DispatchGuard::Chunk chunk = guard.next_chunk();
        if (chunk.kind == core::DispatchGuard::Chunk::Kind::Cancelled) stopped = true;
        if (chunk.kind != core::DispatchGuard::Chunk::Kind::Data) return std::nullopt;
        return std::move(chunk.data);
      },
      decoder);
  core::StreamRoundResult result = decoder.finish(cancelled);
  if (cancelled || cancel.load()) return core::cancelled_round_result();
  chat_log_tool_loop(body.round, result.tool_calls);
  return result;
}

void ChatCompletionsAdapter::append_assistant_tool_round(std::vector<json>& history, std::uint32_t round,
                                                         const core::StreamRoundResult& result,
                                                         const std::vector<core::ExecutedToolCall>& tool_calls) {
  json message = {{"role", "assistant"}};
  if (!result.text.empty()) message["content"] = result.text;
  if (!result.thinking.empty()) message["reasoning_content"] = result.thinking;
  json calls = json::array();
  for (const core::ExecutedToolCall& call : tool_calls) {
    calls.push_back({{"id", call.id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
  }
  message["tool_calls"] = std::move(calls);
  core::push_round_message(history, std::move(message), round);
  for (const core::ExecutedToolCall& call : tool_calls) {
    core::push_round_message(history, {{"role", "tool"}, {"tool_call_id", call.id}, {"content", call.result}}, round);
  }
}

void ChatCompletionsAdapter::append_assistant_text(std::vector<json>& history, std::string_view text) {
  if (text.empty()) return;
  history.push_back({{"role", "assistant"}, {"content", text}});
}

namespace {

json one_shot_chat_messages(const core::compaction::OneShotRequest& request) {
  json messages = json::array();
  if (!request.system_prompt.empty()) messages.push_back({{"role", "system"}, {"content", request.system_prompt}});
  if (request.user_content) {
    messages.push_back({{"role", "user"}, {"content", *request.user_content}});
    return messages;
  }
  // A cached prefix serves only when it was built for this request shape.
  if (request.prefix && request.prefix->api_type == core::ApiType::OpenaiChat) {
    const json prefix = json::parse(request.prefix->body, nullptr, /*allow_exceptions=*/false);
    if (prefix.is_array()) {
      for (const json& message : prefix) {
        if (message.is_object() && message.value("role", "") != "system") messages.push_back(message);
      }
    }
  }
  messages.push_back({{"role", "user"}, {"content", request.instruction}});
  return messages;
}

core::compaction::OneShotUsage one_shot_chat_usage(const ChatStreamUsage& u) {
  core::compaction::OneShotUsage usage;
  if (u.input_reported) usage.input_tokens = u.input_tokens;
  if (u.output_reported) usage.output_tokens = u.output_tokens;
  if (u.observed_cache_write) usage.cache_creation_input_tokens = u.cache_creation_input_tokens;
  if (u.observed_cache_read) usage.cache_read_input_tokens = u.cache_read_input_tokens;
  return usage;
}

// The configured provider that a binding's base URL belongs to, for its network policy.
std::shared_ptr<const core::ProviderConfig> one_shot_provider_for(const core::ProviderBinding& binding) {
  const core::ConfigSnapshot config = core::cached_config();
  if (!config) return nullptr;
  for (const core::ProviderConfig& provider : config->providers) {
    if (provider.api_type != core::ApiType::OpenaiChat) continue;
    bool matches = provider.base_url == binding.base_url;
    for (const core::AuthProfile& profile : provider.auth_profiles) {
      matches = matches || (profile.base_url && *profile.base_url == binding.base_url);
    }
    if (matches) return std::make_shared<const core::ProviderConfig>(provider);
  }
  return nullptr;
}

class ChatCompletionsOneShotRuntime final : public core::compaction::OneShotAdapter {
 public:
  core::compaction::OneShotResult one_shot(const core::compaction::OneShotRequest& request) override {
    const core::ConfigSnapshot config = core::cached_config();
    if (!config || !config->active_model) throw ov::Error("one-shot call without an active model");
    const core::ProviderConfig* provider = core::find_provider(config->providers, config->active_model->provider_id);
    if (provider == nullptr) throw ov::Error(fmt::format("Provider not found: {}", config->active_model->provider_id));
    if (provider->api_type != core::ApiType::OpenaiChat) unavailable(provider->api_type);
    ChatCompletionsSettings settings = ChatCompletionsSettings::for_provider(
        std::make_shared<const core::ProviderConfig>(*provider), config->active_model->model_id, provider->api_key);
    if (!request.user_agent.empty()) settings.user_agent = request.user_agent;
    return one_shot_chat_completions_stream(settings, request);
  }

  core::compaction::OneShotResult one_shot_on(const core::ProviderBinding& binding,
                                        const core::compaction::OneShotRequest& request) override {
    if (binding.api_type != core::ApiType::OpenaiChat) unavailable(binding.api_type);
    ChatCompletionsSettings settings =
        ChatCompletionsSettings::for_provider(one_shot_provider_for(binding), binding.model_id, binding.api_key);
    settings.base_url = binding.base_url;
    if (!request.user_agent.empty()) settings.user_agent = request.user_agent;
    return one_shot_chat_completions_stream(settings, request);
  }

 private:
  [[noreturn]] static void unavailable(core::ApiType api) {
    throw ov::Error(fmt::format("one-shot calls over {} are not available", core::api_type_display_name(api)));
  }
};

}  // namespace

core::compaction::OneShotResult one_shot_chat_completions_stream(const ChatCompletionsSettings& settings,
                                                           const core::compaction::OneShotRequest& request,
                                                           std::stop_token stop) {
  const std::string url = core::join_provider_endpoint(settings.base_url, kChatCompletionsPath);
  const std::unique_ptr<http::HttpClient> client = chat_client_for(settings, http::ClientOptions{});
  (void)ssrf::check_url(url, client->options().policy, client->options().trusted_hosts);

  json body = {{"model", settings.model_id},
               {"messages", one_shot_chat_messages(request)},
               {"stream", true},
               {"stream_options", {{"include_usage", true}}}};
  if (request.max_tokens > 0) body["max_tokens"] = request.max_tokens;

  if (!chat_header_value_ok(settings.api_key)) {
    throw ov::Error(fmt::format("OpenAI chat stream request failed: {}", kChatBadHeaderValue));
  }
  std::atomic<bool> cancelled{false};
  std::stop_callback on_stop(stop, [&] { cancelled.store(true); });
  core::CancellationWatch watch(cancelled);
  const auto started = std::chrono::steady_clock::now();
  std::optional<http::StreamingResponse> response;
  try {
    http::Request http_request;
    http_request.method = "POST";
    http_request.url = url;
    http_request.headers = chat_request_headers(settings.api_key, /*always_authorize=*/true);
    http_request.body = body.dump();
    http_request.stop = watch.token();
    response.emplace(http::StreamingResponse::open(*client, std::move(http_request)));
  } catch (const std::exception& e) {
    if (cancelled.load()) throw ov::rt::Cancelled("one-shot call cancelled");
    throw ov::Error(fmt::format("OpenAI chat stream request failed: {}", e.what()));
  }
  const auto status = static_cast<std::uint16_t>(response->status());
  if (status < 200 || status > 299) {
    const std::optional<std::string> retry_after = response->header("retry-after");
    std::string text;
    try {
      text = http::read_response_text_limited(std::move(*response), core::kMaxErrorBodyBytes);
    } catch (const std::exception&) {
      text.clear();
    }
    throw core::ProviderApiError(core::with_retry_after(core::classify_provider_error_body("LLM", status, text), retry_after));
  }
  ChatSseDecoder decoder({.callback = {}, .drop_reasoning = false, .started = started});
  const bool stopped = chat_read_stream(
      [&](bool& was_cancelled) -> std::optional<std::string> {
        if (cancelled.load()) {
          was_cancelled = true;
          return std::nullopt;
        }
        try {
          return response->next_chunk();
        } catch (const std::exception&) {
          if (!cancelled.load()) throw;
          was_cancelled = true;
          return std::nullopt;
        }
      },
      decoder);
  if (stopped) throw ov::rt::Cancelled("one-shot call cancelled");
  core::StreamRoundResult round = decoder.finish(false);
  core::compaction::OneShotResult result;
  result.text = std::move(round.text);
  const ChatStreamUsage& u = decoder.usage();
  if (u.input_reported || u.output_reported || u.observed_cache_read || u.observed_cache_write) {
    result.usage = one_shot_chat_usage(u);
  }
  return result;
}

std::shared_ptr<core::compaction::OneShotAdapter> make_chat_completions_one_shot_runtime() {
  return std::make_shared<ChatCompletionsOneShotRuntime>();
}

}  // namespace ov::agent_runtime
