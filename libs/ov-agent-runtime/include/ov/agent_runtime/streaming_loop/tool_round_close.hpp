// ov/agent_runtime/streaming_loop/tool_round_close.hpp: closing a round whose tool calls are
// settled, and the PostToolBatch hooks that may stop the loop there.
//
// In order: the hooks' extra contexts of the settled calls are queued for the model, the
// turn's tool set is rebuilt when the round changed it, the PostToolBatch hooks see the
// whole batch (they may stop the loop and add context), every tool message takes its
// minimal rendering and the stream is made durable (reason 4), the adapter appends the
// assistant message with the tool results to the request history and the conversation, the
// checkpoint moves to ToolsSettled, a personal-assistant execution closed for a question
// stops the loop, queued user messages are drained (only when the hooks did not stop the
// loop), the use of memory tools is noted, the context is maintained between rounds, the
// round's request plan is closed as a success (only when another round follows), and the
// ledger moves on to the next round or finishes after the stop.
//
//   ToolRoundCloseResult closed = close_tool_round({.ledger = ledger, .view = view, ...});
//   if (closed.end != ToolRoundEnd::NextRound) { ... log the stop, end the loop ... }
//
// Errors (each ends the turn): a checkpoint out of order (agent_loop::LoopCheckpointError),
// the C0 commit's errors, a failed flush, and "request durability failed after dispatch
// claim while closing a durable tool round" when the request plan cannot be closed.
//
// Thread safety: on the turn's loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_loop/round_ledger.hpp"
#include "ov/agent_runtime/streaming_loop/tool_settlement.hpp"
#include "ov/core/agent/streaming_adapter.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::agent_runtime::streaming_loop {

inline constexpr std::string_view kDurableToolRoundContext = "closing a durable tool round";

// Tool names whose use (whatever its result) marks that the agent wrote memory.
bool is_memory_tool(std::string_view tool_name);

// The PostToolBatch hook input: `base` (the agent's common hook input, an object) with
// "tool_names" (call order), "tool_calls" ({"tool_name", "tool_input": the arguments as JSON
// or null, "tool_response": the message content as a JSON string}) and "round".
nlohmann::json post_tool_batch_input(const nlohmann::json& base, const std::vector<ToolMessage>& messages,
                                     std::uint32_t round);

// Runs the PostToolBatch hooks of a settled round (not in the restricted messaging view, not
// for a round without tool messages, not when no hook handles the event) and answers the
// stop reason (empty text: a stop without reason) or nothing. Their joined extra context is
// handed to `push_hook_context` when it is not blank.
std::optional<std::string> run_post_tool_batch(const std::optional<std::string>& session_id, bool restricted_view,
                                               const nlohmann::json& hook_input_base,
                                               const std::vector<ToolMessage>& messages, std::uint32_t round,
                                               const std::function<void(std::string)>& push_hook_context);

// What the close of a tool round reads and acts on.
struct ToolRoundCloseInputs {
  agent_loop::RoundLedger& ledger;  // in ToolsRunning for `view`
  agent_loop::RoundView view;
  const core::StreamRoundResult& response;  // the round's provider response
  SettledToolRound& settled;
  core::StreamingAdapter& adapter;
  std::vector<nlohmann::json>& request_history;
  // The agent's conversation context; receives the same appended messages. May be null.
  std::vector<nlohmann::json>* conversation = nullptr;
  const std::atomic<bool>& cancel;
  core::chat_engine::TurnDurabilitySink* sink = nullptr;
  // The round's request plan; consumed (closed as a success or dropped).
  std::optional<std::string>& request_plan_id;
  std::optional<std::string> session_id;
  bool restricted_view = false;
  nlohmann::json hook_input_base = nlohmann::json::object();
  // Queues a text for the model's next request (the agent's pending hook context).
  std::function<void(std::string)> push_hook_context = {};
  // Rebuilds the turn's tool set for the round's activations; called only when the round
  // activated tools, changed the tool set or asked for a tool ceiling. May be empty.
  std::function<void(const SettledToolRound&)> rebuild_tool_set = {};
  // Whether the turn's personal-assistant execution was closed (a failure counts as not
  // closed); may be empty (never closed).
  std::function<bool()> execution_closed = {};
  // Moves the user messages queued for the running turn into the conversation; may be empty.
  std::function<void()> drain_steering = {};
  // Context maintenance between rounds; `hook_stopped` tells whether the hooks stopped the
  // loop. May be empty.
  std::function<void(bool hook_stopped)> maintain_context = {};
  // The agent's memory-written flag; may be null.
  std::atomic<bool>* memory_written = nullptr;
};

// The `execution_closed` check of a turn whose agent has a session store and a durability
// sink: asks, on the blocking pool, whether the personal-assistant execution `execution_id`
// (the sink's run id) was closed (core::assistant::assistant_execution_closed).
std::function<bool()> assistant_execution_check(std::shared_ptr<core::session::SessionDB> db,
                                                std::string execution_id);

enum class ToolRoundEnd : std::uint8_t {
  NextRound,        // the ledger is Ready for the next round
  HookStop,         // PostToolBatch stopped the loop; the ledger is Finished
  ExecutionClosed,  // the personal-assistant execution was closed; the ledger is Finished
};

struct ToolRoundCloseResult {
  ToolRoundEnd end = ToolRoundEnd::NextRound;
  std::optional<std::string> stop_reason;  // HookStop only (may be empty)
};

ToolRoundCloseResult close_tool_round(ToolRoundCloseInputs& inputs);

}  // namespace ov::agent_runtime::streaming_loop
