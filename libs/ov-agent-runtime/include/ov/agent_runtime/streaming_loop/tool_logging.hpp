// ov/agent_runtime/streaming_loop/tool_logging.hpp: the log records of a model tool call, and
// the text a model reads for arguments that are not JSON.
//
// A tool call is logged twice, before it runs (its arguments) and after its result was
// admitted, and neither record holds the texts: only byte sizes and 16-digit keyed
// fingerprints (audit_fingerprint under the installation's routing key), so that two calls
// with the same input can be matched without revealing it.
//
//   log_tool_arguments(call, round);                          // "Tool exec [read] id=c1"
//   ... run, admit ...
//   log_tool_result({.call_id = call.id, .tool_name = call.name, .raw = raw,
//                    .effective = admitted_text, .result_id = id, .elapsed_ms = ms}, round);
//
// Logging never fails the call; while no logger runs nothing is computed.
// Thread safety: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/agent/streaming_adapter.hpp"

namespace ov::core {
class AssistantAgent;
}  // namespace ov::core

namespace ov::agent_runtime::streaming_loop {

// How many hexadecimal digits of a fingerprint a tool log keeps.
inline constexpr std::size_t kToolLogFingerprintDigits = 16;
// How far the raw text of unparsable arguments is quoted back to the model.
inline constexpr std::size_t kRawArgumentsQuoteBytes = 500;

// The first 16 digits of audit_fingerprint(tag, text).
std::string tool_log_fingerprint(std::string_view tag, std::string_view text);

// Debug, category "agent", source "agent::tool_exec::input", message "Tool exec [<name>]
// id=<call id>", details tool_name, call_id, arguments_size_bytes (bytes of the raw text),
// arguments_fingerprint (tag "tool-arguments"), round.
void log_tool_arguments(const core::StreamToolCall& call, std::uint32_t round);

// One admitted result, as its log record reads it.
struct ToolResultLog {
  std::string_view call_id;
  std::string_view tool_name;
  std::string_view raw;        // what the tool returned
  std::string_view effective;  // what the model reads after hooks and admission
  std::optional<std::string_view> result_id;  // the stored result's id; none: null
  std::uint64_t elapsed_ms = 0;
};

// Warn when the raw text begins "Tool error:", else debug; category "agent", source
// "agent::tool_exec::output"; message "Tool result [<name>] raw=<n>B effective=<m>B, <ms>ms"
// plus " (ERROR)" for an error; details tool_name, call_id, result_id, raw_size_bytes,
// effective_size_bytes, elapsed_ms, is_error, raw_fingerprint ("tool-result-raw"),
// effective_fingerprint ("tool-result-effective"), round.
void log_tool_result(const ToolResultLog& result, std::uint32_t round);

// The prompt-cache routing key of a request the agent sends (core::prompt_cache_routing_key):
// the agent's request shape, its provider endpoint (id and base URL of its configured
// provider, else none), the account of its binding, its incognito scope, and the request's
// model, system prompt and two tool lists. Never throws.
std::string prompt_cache_routing_key_for(const core::AssistantAgent& agent, std::string_view model_id,
                                         std::string_view system_prompt, const std::vector<nlohmann::json>& tools,
                                         const std::vector<nlohmann::json>& deferred_tools);

// "Tool error: Invalid JSON arguments for tool '<name>': <parser message>. Raw arguments:
// <raw>", with raw cut to its first 500 bytes (back to a UTF-8 character boundary) followed by
// "...(truncated, total <N>B)" when it is longer.
std::string invalid_tool_arguments_text(std::string_view name, std::string_view parser_message,
                                        std::string_view raw_arguments);

}  // namespace ov::agent_runtime::streaming_loop
