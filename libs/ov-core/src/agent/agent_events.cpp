// The agent's stream events and their routes.

#include "ov/core/agent/agent_events.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/base/log.hpp"

namespace ov::core {
namespace {

std::optional<std::string> agent_event_text(const nlohmann::json& event) {
  try {
    return ov::json::dump(event);
  } catch (const std::exception&) {
    return std::nullopt;  // an event that cannot be written is dropped, never half-sent
  }
}

bool agent_event_input_present(const UsageRecord& usage) { return usage.input_coverage != UsageCoverage::Missing; }
bool agent_event_output_present(const UsageRecord& usage) { return usage.output_coverage != UsageCoverage::Missing; }

// A count, or null when its coverage is missing.
nlohmann::json agent_event_count_or_null(bool present, std::uint64_t value) {
  return present ? nlohmann::json(value) : nlohmann::json(nullptr);
}

}  // namespace

bool emit_to_stream(const AgentEventEmitter& emitter, const nlohmann::json& event) {
  const auto text = agent_event_text(event);
  if (!text) {
    return false;
  }
  std::optional<std::string_view> turn;
  if (emitter.turn_id) {
    turn = *emitter.turn_id;
  }
  if (!stream_accepts_events(emitter.gate, emitter.session_id, turn)) {
    return false;
  }
  if (emitter.output_pending && is_streaming_content_event(*text)) {
    emitter.output_pending->store(false);
  }
  if (emitter.accept) {
    emitter.accept(emitter.session_id, turn, *text);
  }
  return true;
}

void emit_to_callback(const AgentEventCallback& callback, const nlohmann::json& event) {
  if (!callback) {
    return;
  }
  if (const auto text = agent_event_text(event)) {
    callback(*text);
  }
}

nlohmann::json usage_event(const UsageRecord& usage, std::string_view model, std::optional<std::uint64_t> ttft_ms) {
  nlohmann::json event = nlohmann::json::object();
  event["type"] = "usage";
  event["model"] = std::string(model);
  event["input_coverage"] = std::string(usage_coverage_name(usage.input_coverage));
  event["output_coverage"] = std::string(usage_coverage_name(usage.output_coverage));
  if (agent_event_input_present(usage)) {
    event["input_tokens"] = usage.input_tokens;
    event["cache_creation_input_tokens"] = usage.cache_creation_input_tokens;
    event["cache_read_input_tokens"] = usage.cache_read_input_tokens;
    event["context_input_tokens"] = usage.context_input_tokens;
    event["fresh_input_tokens"] = usage.fresh_input_tokens;
    event["last_input_tokens"] = usage.last_input_tokens;
    event["last_context_input_tokens"] = usage.last_context_input_tokens;
    event["last_fresh_input_tokens"] = usage.last_fresh_input_tokens;
    event["last_cache_creation_input_tokens"] = usage.last_cache_creation_input_tokens;
    event["last_cache_read_input_tokens"] = usage.last_cache_read_input_tokens;
  }
  if (agent_event_output_present(usage)) {
    event["output_tokens"] = usage.output_tokens;
  }
  nlohmann::json observations = nlohmann::json::array();
  for (const auto& text : usage.token_accounting_observations) {
    try {
      observations.push_back(ov::json::parse(text));
    } catch (const std::exception&) {
      // An observation the turn engine wrote badly is left out rather than sent as text.
    }
  }
  if (!observations.empty()) {
    event["token_accounting_observations"] = std::move(observations);
  }
  if (ttft_ms) {
    event["ttft_ms"] = *ttft_ms;
  }
  return event;
}

nlohmann::json tool_call_event(std::string_view call_id, std::string_view name, std::string_view arguments,
                               bool replay_safe) {
  nlohmann::json event = nlohmann::json::object();
  event["type"] = "tool_call";
  event["call_id"] = std::string(call_id);
  event["name"] = std::string(name);
  event["arguments"] = std::string(arguments);
  event["replay_safe"] = replay_safe;
  return event;
}

nlohmann::json tool_result_event(std::string_view call_id, std::string_view name, std::string_view result,
                                 std::uint64_t duration_ms, bool is_error,
                                 const std::vector<tools::MediaItem>& media_items,
                                 const nlohmann::json* tool_metadata, bool replay_safe) {
  nlohmann::json event = nlohmann::json::object();
  event["type"] = "tool_result";
  event["call_id"] = std::string(call_id);
  event["name"] = std::string(name);
  event["result"] = std::string(result);
  event["duration_ms"] = duration_ms;
  event["is_error"] = is_error;
  event["replay_safe"] = replay_safe;
  if (!media_items.empty()) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : media_items) {
      items.push_back(tools::media_item_json(item));
    }
    event["media_items"] = std::move(items);
  }
  event["tool_metadata"] = tool_metadata != nullptr ? *tool_metadata : nlohmann::json(nullptr);
  return event;
}

void emit_usage(const AgentEventEmitter& emitter, const UsageRecord& usage, std::string_view model,
                std::optional<std::uint64_t> ttft_ms, bool log) {
  emit_to_stream(emitter, usage_event(usage, model, ttft_ms));
  if (!log) {
    return;
  }
  const bool input = agent_event_input_present(usage);
  const bool output = agent_event_output_present(usage);
  nlohmann::json details = nlohmann::json::object();
  details["model"] = std::string(model);
  details["input_coverage"] = std::string(usage_coverage_name(usage.input_coverage));
  details["output_coverage"] = std::string(usage_coverage_name(usage.output_coverage));
  details["input_tokens"] = agent_event_count_or_null(input, usage.input_tokens);
  details["context_input_tokens"] = agent_event_count_or_null(input, usage.context_input_tokens);
  details["fresh_input_tokens"] = agent_event_count_or_null(input, usage.fresh_input_tokens);
  details["output_tokens"] = agent_event_count_or_null(output, usage.output_tokens);
  details["cache_creation"] = agent_event_count_or_null(input, usage.cache_creation_input_tokens);
  details["cache_read"] = agent_event_count_or_null(input, usage.cache_read_input_tokens);
  details["last_cache_creation"] = agent_event_count_or_null(input, usage.last_cache_creation_input_tokens);
  details["last_cache_read"] = agent_event_count_or_null(input, usage.last_cache_read_input_tokens);
  ov::logging::LogExtras extras;
  extras.details = ov::json::dump(details);
  extras.session_id = emitter.session_id;
  ov::logging::info(std::move(extras), "agent", "agent::usage", "LLM usage: model={}, input={}, output={}", model,
                    input ? "present" : "missing", output ? "present" : "missing");
}

void emit_tool_call(const AgentEventEmitter& emitter, std::string_view call_id, std::string_view name,
                    std::string_view arguments, bool replay_safe) {
  emit_to_stream(emitter, tool_call_event(call_id, name, arguments, replay_safe));
}

void emit_tool_result(const AgentEventEmitter& emitter, std::string_view call_id, std::string_view name,
                      std::string_view result, std::uint64_t duration_ms, bool is_error,
                      const std::vector<tools::MediaItem>& media_items, const nlohmann::json* tool_metadata,
                      bool replay_safe) {
  emit_to_stream(emitter, tool_result_event(call_id, name, result, duration_ms, is_error, media_items, tool_metadata,
                                            replay_safe));
}

void emit_text_delta(const AgentEventCallback& callback, std::string_view text) {
  emit_to_callback(callback, nlohmann::json{{"type", "text_delta"}, {"content", std::string(text)}});
}

void emit_thinking_delta(const AgentEventCallback& callback, std::string_view text) {
  emit_to_callback(callback, nlohmann::json{{"type", "thinking_delta"}, {"content", std::string(text)}});
}

void emit_tool_call_args_rewritten(const AgentEventCallback& callback, std::string_view call_id,
                                   std::string_view arguments) {
  emit_to_callback(callback, nlohmann::json{{"type", "tool_call_args_rewritten"},
                                            {"call_id", std::string(call_id)},
                                            {"arguments", std::string(arguments)}});
}

tools::ToolFailure interrupted_tool_failure(std::string text) {
  return tools::ToolFailure{tools::ToolFailureClass::InterruptedWhileRunning, std::move(text)};
}

}  // namespace ov::core
