// ov/core/agent/agent_events.hpp: the events the agent reports while a turn runs, and the two
// routes by which an event leaves the agent.
//
// Every event is a small JSON object (built as a free-form value, so its keys come out in
// byte-wise sorted order) serialized to compact text. Usage, tool-call and tool-result events
// go to the turn's live stream through an AgentEventEmitter, which passes the stream gate
// first (stream_gate.hpp); text and thinking deltas and rewritten tool arguments go to a
// callback the caller supplied (the provider stream decoders, the tool runner):
//
//   AgentEventEmitter emitter{.session_id = sid, .turn_id = turn, .gate = gate, .accept = sink};
//   emit_tool_call(emitter, "call_1", "read", R"({"path":"a.txt"})", true);
//   // sink receives {"arguments":"{\"path\":\"a.txt\"}","call_id":"call_1","name":"read",
//   //                "replay_safe":true,"type":"tool_call"}
//
// Thread safety: the functions hold no state; an emitter may be shared by the threads of one
// turn (its output-pending flag is atomic) as long as its gate readers and sink may.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/agent/failure_kind.hpp"
#include "ov/core/agent/stream_gate.hpp"
#include "ov/core/agent/token_usage.hpp"
#include "ov/core/tools/media_item.hpp"
#include "ov/core/tools/tool_failure.hpp"

namespace ov::core {

// The stream-bound route of one turn.
struct AgentEventEmitter {
  std::string session_id;
  std::optional<std::string> turn_id;  // absent for a route not bound to a turn
  StreamGate gate;                     // what the stream gate reads
  // Shared with the round loop: set while the round owes the user visible output; cleared
  // when a content event (text, thinking, tool call, tool result) reaches the stream.
  std::shared_ptr<std::atomic<bool>> output_pending;
  // accept_stream_event of the chat engine, with the owner handles and the source code bound.
  StreamEventSink accept;
};

// The callback route: receives each event's compact JSON text.
using AgentEventCallback = std::function<void(std::string_view event_json)>;

// ---- routes

// Serializes `event`, drops it when the gate refuses the emitter's turn, clears the
// output-pending flag for a content event and hands the text to the emitter's sink.
// Answers whether the event passed the gate.
bool emit_to_stream(const AgentEventEmitter& emitter, const nlohmann::json& event);

// Serializes `event` and calls `callback` with the text (nothing when the callback is empty).
void emit_to_callback(const AgentEventCallback& callback, const nlohmann::json& event);

// ---- event values (the objects the emitters send; keys sorted)

// {"type":"usage","model",...}: the input counts only when input coverage is not missing, the
// output count only when output coverage is not missing, "token_accounting_observations" only
// when there is at least one (each text parsed back into its object; a text that does not
// parse is left out), "ttft_ms" only when known.
nlohmann::json usage_event(const UsageRecord& usage, std::string_view model, std::optional<std::uint64_t> ttft_ms);
nlohmann::json tool_call_event(std::string_view call_id, std::string_view name, std::string_view arguments,
                               bool replay_safe);
// "media_items" only for a non-empty list; "tool_metadata" always (null when absent).
nlohmann::json tool_result_event(std::string_view call_id, std::string_view name, std::string_view result,
                                 std::uint64_t duration_ms, bool is_error,
                                 const std::vector<tools::MediaItem>& media_items,
                                 const nlohmann::json* tool_metadata, bool replay_safe);

// ---- builders

// The usage event of a round. With `log`, also logs (info, "agent", "agent::usage") "LLM usage:
// model={}, input={}, output={}" ("present"/"missing") with the figures as details, each count
// null when its coverage is missing.
void emit_usage(const AgentEventEmitter& emitter, const UsageRecord& usage, std::string_view model,
                std::optional<std::uint64_t> ttft_ms, bool log);
void emit_tool_call(const AgentEventEmitter& emitter, std::string_view call_id, std::string_view name,
                    std::string_view arguments, bool replay_safe);
// `tool_metadata` may be nullptr: the tool gave none.
void emit_tool_result(const AgentEventEmitter& emitter, std::string_view call_id, std::string_view name,
                      std::string_view result, std::uint64_t duration_ms, bool is_error,
                      const std::vector<tools::MediaItem>& media_items, const nlohmann::json* tool_metadata,
                      bool replay_safe);
void emit_text_delta(const AgentEventCallback& callback, std::string_view text);
void emit_thinking_delta(const AgentEventCallback& callback, std::string_view text);
void emit_tool_call_args_rewritten(const AgentEventCallback& callback, std::string_view call_id,
                                   std::string_view arguments);

// The failure of a tool call that had started and was then cancelled.
tools::ToolFailure interrupted_tool_failure(std::string text);

}  // namespace ov::core
