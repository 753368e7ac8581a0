#include "ov/agent_runtime/chat_dispatch/chat_dispatch.hpp"

#include <fmt/core.h>

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"
#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/core/agent/attachment_files.hpp"
#include "ov/core/agent/context_ops.hpp"
#include "ov/core/agent/user_content.hpp"
#include "ov/core/session/prompt_cache_key.hpp"

namespace ov::agent_runtime {
namespace {

// Logs keep a prefix of the fingerprint: enough to tell texts apart, too short to be a
// lookup key for anything else.
constexpr std::size_t kDispatchFingerprintChars = 16;

std::unique_ptr<core::StreamingAdapter> dispatch_adapter_for(const core::AssistantAgent& agent) {
  const core::ProviderBinding& binding = agent.binding();
  switch (binding.api_type) {
    case core::ApiType::OpenaiChat: {
      ChatCompletionsSettings settings =
          ChatCompletionsSettings::for_provider(agent.provider_config(), binding.model_id, binding.api_key);
      settings.base_url = binding.base_url;  // the auth profile's address when it has one
      if (!agent.provider_config()) settings.thinking_style = agent.thinking_style();
      if (!agent.provider_user_agent().empty()) settings.user_agent = agent.provider_user_agent();
      return std::make_unique<ChatCompletionsAdapter>(std::move(settings));
    }
    case core::ApiType::Anthropic:
    case core::ApiType::OpenaiResponses:
    case core::ApiType::Codex:
      break;
  }
  throw ov::Error(fmt::format("{} adapter is not built", core::api_type_name(binding.api_type)));
}

}  // namespace

nlohmann::json chat_dispatch_details(const ChatDispatchRequest& request) {
  const ov::json::Value history = core::committed_context_snapshot(request.agent);
  return nlohmann::json{
      {"attachments", request.attachments.size()},
      {"history_messages", history.is_array() ? history.size() : 0},
      {"message_bytes", request.message.size()},
      {"message_fingerprint",
       core::audit_fingerprint("agent-chat-message", request.message).substr(0, kDispatchFingerprintChars)},
      {"model", request.agent.model_id()},
      {"provider_type", core::api_type_name(request.agent.api_type())},
      {"reasoning_effort", request.reasoning_effort ? nlohmann::json(*request.reasoning_effort) : nlohmann::json()}};
}

streaming_loop::StreamingChatResult dispatch_chat(const ChatDispatchRequest& request) {
  core::AssistantAgent& agent = request.agent;
  const std::string_view provider = core::api_type_name(agent.api_type());
  if (ov::logging::app_logger() != nullptr) {
    OV_LOG_INFO(ov::logging::LogExtras{.details = chat_dispatch_details(request).dump()}, "agent", "agent::chat",
                "Agent chat dispatching: provider={}, model={}", provider, agent.model_id());
  }
  std::unique_ptr<core::StreamingAdapter> adapter = dispatch_adapter_for(agent);
  const std::optional<std::string> session_id = agent.session_id();
  const nlohmann::json user_content =
      core::build_user_content(agent.api_type(), request.message, request.attachments, agent.context_window(),
                               core::attachment_read_scope(session_id.value_or("")));
  streaming_loop::StreamingChatRequest loop_request{.agent = agent,
                                                          .adapter = *adapter,
                                                          .model_id = agent.model_id(),
                                                          .message = request.message,
                                                          .user_content = user_content,
                                                          .message_in_history = request.message_in_history,
                                                          .cancel = request.cancel,
                                                          .on_event = request.on_event,
                                                          .client = request.client};
  loop_request.reasoning_effort = request.reasoning_effort;
  loop_request.sink = request.sink;
  loop_request.emitter = request.emitter;
  loop_request.working_dir = request.working_dir;
  loop_request.tools = request.tools;
  loop_request.tool_registry = request.tool_registry;
  loop_request.concurrent_safe_tools = request.concurrent_safe_tools;
  return streaming_loop::run_streaming_chat(loop_request);
}

}  // namespace ov::agent_runtime
