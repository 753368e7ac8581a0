// The two log records of a tool call and the invalid-arguments text.

#include "ov/agent_runtime/streaming_loop/tool_logging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/fingerprints.hpp"
#include "ov/core/agent/model_rules.hpp"
#include "ov/core/session/prompt_cache_key.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

// UTF-8 boundary at or below `limit`: never ends inside a multi-byte sequence.
std::size_t tool_logging_utf8_cut(std::string_view text, std::size_t limit) {
  std::size_t cut = std::min(limit, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::string tool_log_fingerprint(std::string_view tag, std::string_view text) {
  return core::audit_fingerprint(tag, text).substr(0, kToolLogFingerprintDigits);
}

void log_tool_arguments(const core::StreamToolCall& call, std::uint32_t round) {
  if (ov::logging::app_logger() == nullptr) return;
  nlohmann::json details = {{"arguments_fingerprint", tool_log_fingerprint("tool-arguments", call.arguments)},
                            {"arguments_size_bytes", call.arguments.size()},
                            {"call_id", call.id},
                            {"round", round},
                            {"tool_name", call.name}};
  OV_LOG_DEBUG(ov::logging::LogExtras{.details = ov::json::dump(details)}, "agent", "agent::tool_exec::input",
               "Tool exec [{}] id={}", call.name, call.id);
}

void log_tool_result(const ToolResultLog& r, std::uint32_t round) {
  if (ov::logging::app_logger() == nullptr) return;
  const bool is_error = r.raw.starts_with("Tool error:");
  nlohmann::json details = {{"call_id", r.call_id},
                            {"effective_fingerprint", tool_log_fingerprint("tool-result-effective", r.effective)},
                            {"effective_size_bytes", r.effective.size()},
                            {"elapsed_ms", r.elapsed_ms},
                            {"is_error", is_error},
                            {"raw_fingerprint", tool_log_fingerprint("tool-result-raw", r.raw)},
                            {"raw_size_bytes", r.raw.size()},
                            {"result_id", r.result_id ? nlohmann::json(*r.result_id) : nlohmann::json(nullptr)},
                            {"round", round},
                            {"tool_name", r.tool_name}};
  const std::string message = fmt::format("Tool result [{}] raw={}B effective={}B, {}ms{}", r.tool_name, r.raw.size(),
                                          r.effective.size(), r.elapsed_ms, is_error ? " (ERROR)" : "");
  ov::logging::LogExtras extras{.details = ov::json::dump(details)};
  if (is_error) {
    OV_LOG_WARN(std::move(extras), "agent", "agent::tool_exec::output", "{}", message);
  } else {
    OV_LOG_DEBUG(std::move(extras), "agent", "agent::tool_exec::output", "{}", message);
  }
}

std::string prompt_cache_routing_key_for(const core::AssistantAgent& agent, std::string_view model_id,
                                         std::string_view system_prompt, const std::vector<nlohmann::json>& tools,
                                         const std::vector<nlohmann::json>& deferred_tools) {
  const core::ProviderBinding& binding = agent.binding();
  const std::string account = core::prompt_cache_account_kind(binding);
  const std::optional<std::string> session_id = agent.session_id();
  const std::string agent_id = agent.agent_id();
  core::PromptCacheRoutingInput in{.request_shape = core::request_shape_name(binding.api_type),
                                   .model_id = model_id,
                                   .account = account,
                                   .system_prompt = system_prompt,
                                   .tools = &tools,
                                   .deferred_tools = &deferred_tools,
                                   .incognito = agent.is_incognito(),
                                   .agent_id = agent_id};
  if (const core::ProviderConfig* provider = agent.provider_config().get()) {
    in.provider_id = provider->id;
    in.base_url = provider->base_url;
  }
  if (session_id) in.session_id = *session_id;
  return core::prompt_cache_routing_key(in);
}

std::string invalid_tool_arguments_text(std::string_view name, std::string_view parser_message,
                                        std::string_view raw_arguments) {
  std::string raw;
  if (raw_arguments.size() <= kRawArgumentsQuoteBytes) {
    raw = std::string(raw_arguments);
  } else {
    raw = fmt::format("{}...(truncated, total {}B)",
                      raw_arguments.substr(0, tool_logging_utf8_cut(raw_arguments, kRawArgumentsQuoteBytes)),
                      raw_arguments.size());
  }
  return fmt::format("Tool error: Invalid JSON arguments for tool '{}': {}. Raw arguments: {}", name, parser_message,
                     raw);
}

}  // namespace ov::agent_runtime::streaming_loop
