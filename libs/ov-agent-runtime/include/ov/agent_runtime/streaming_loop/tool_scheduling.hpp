// ov/agent_runtime/streaming_loop/tool_scheduling.hpp: running the tool calls of one round.
//
// Calls of concurrent-safe tools go first, as one parallel batch with at most eight in
// flight; every other call then runs alone, in the model's order. Each call is announced
// ("tool_call" event, replay_safe true in the batch and false for a sequential call) and
// logged before the turn's stream is flushed (reason 3) and the call starts. Every finished
// call is handed to `on_outcome`: the batch's outcomes once the whole batch finished, in
// schedule order whatever the order of completion; each sequential outcome right after its
// call, before the next call starts. When the turn is cancelled, running calls answer
// through their own cancellation path and sequential calls not yet started are skipped.
//
//   std::vector<std::string> safe = core::concurrent_safe_tool_names(core::tool_catalogue());
//   run_tool_calls({.calls = response.tool_calls, .registry = core::tool_registry(),
//                   .concurrent_safe = safe, .round_context = ctx, .cancel = cancel,
//                   .emitter = emitter, .round = r},
//                  [&](ScheduledToolOutcome outcome) { settlement.settle(std::move(outcome)); });
//
// Errors: a failed flush (the flush's error, before the calls it guards run), a
// ToolCallAborted of a call, and whatever `on_outcome` throws end the phase; outcomes not yet
// handed on are dropped.
//
// Thread safety: called on the turn's loop thread; the batch runs its calls on threads of its
// own and joins them all before returning.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ov/agent_runtime/streaming_loop/tool_call.hpp"

namespace ov::agent_runtime::streaming_loop {

// At most this many calls of a batch run at once.
inline constexpr std::size_t kParallelToolLimit = 8;

// The context figure handed to a round's tools: the request's input upper bound plus 16,384,
// saturating at 2^32 - 1.
std::uint32_t tool_context_figure(std::uint64_t input_upper_bound);

// The names of the process's built-in concurrent-safe tools, taken from the tool catalogue
// on first use and kept for the life of the process.
const std::vector<std::string>& builtin_concurrent_safe_tools();

// The two schedules of a round: positions (in the response) of the calls whose exact,
// case-sensitive name is in `concurrent_safe`, and of all others, each in response order.
struct ToolSchedules {
  std::vector<std::size_t> parallel;
  std::vector<std::size_t> sequential;
};
ToolSchedules split_tool_calls(const std::vector<ModelToolCall>& calls, const std::vector<std::string>& concurrent_safe);

// What the round's tool phase reads.
struct ToolRoundInputs {
  const std::vector<ModelToolCall>& calls;  // the response's calls, in its order
  const core::ToolRegistry& registry;
  const std::vector<std::string>& concurrent_safe;  // names run in the parallel batch
  // The round's execution context (session, agent, context figure); each call gets a copy.
  const core::tools::ToolExecContext& round_context;
  const std::atomic<bool>& cancel;  // the turn's cancellation flag
  // Where "tool_call" events go.
  const core::AgentEventEmitter& emitter;
  // Receives "tool_call_args_rewritten" events; may be empty.
  core::AgentEventCallback on_event = {};
  // The turn's durability sink, or nullptr (no flushes).
  core::chat_engine::TurnDurabilitySink* sink = nullptr;
  std::uint32_t round = 0;
  // Run before the batch and before each sequential call (the agent's warm-up and plan-state
  // re-sync); may be empty. Its exceptions end the phase.
  std::function<void()> prepare_call = {};
  std::size_t parallel_limit = kParallelToolLimit;  // raised to at least 1
  std::chrono::milliseconds grace = kCancelGracePeriod;
};

// One finished call, as settlement receives it.
struct ScheduledToolOutcome {
  std::uint64_t ordinal = 0;  // the call's position in the response
  bool replay_safe = false;   // true for a call of the parallel batch
  ModelToolCall call;         // as the model sent it
  ToolCallResult result;      // result.arguments holds the final arguments
};

// Runs the round's calls (see the file comment) and answers how many calls ran.
std::size_t run_tool_calls(const ToolRoundInputs& inputs,
                           const std::function<void(ScheduledToolOutcome outcome)>& on_outcome);

// The debug log of a call before it runs: log_tool_arguments (tool_logging.hpp).
inline void log_tool_input(const ModelToolCall& call, std::uint32_t round) { log_tool_arguments(call, round); }

}  // namespace ov::agent_runtime::streaming_loop
