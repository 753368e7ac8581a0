// The tool calls of one round: the concurrent-safe ones as one bounded parallel batch, then
// the others one by one in the model's order.

#include "ov/agent_runtime/streaming_loop/tool_scheduling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/core/chat_engine/turn_durability.hpp"
#include "ov/core/runtime/registries.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

void tool_scheduling_flush(core::chat_engine::TurnDurabilitySink* sink) {
  if (sink != nullptr) sink->flush(kFlushBeforeTools);
}

void tool_scheduling_announce(const ToolRoundInputs& in, const ModelToolCall& call, bool replay_safe) {
  core::emit_tool_call(in.emitter, call.id, call.name, call.arguments, replay_safe);
  log_tool_arguments(call, in.round);
}

ToolCallResult tool_scheduling_run(const ToolRoundInputs& in, const ModelToolCall& call) {
  return execute_tool_with_cancel({.call = call,
                                   .registry = in.registry,
                                   .context = in.round_context,
                                   .cancel = in.cancel,
                                   .on_event = in.on_event,
                                   .sink = in.sink,
                                   .grace = in.grace});
}

}  // namespace

std::uint32_t tool_context_figure(std::uint64_t input_upper_bound) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kReserve = 16'384;
  const std::uint64_t sum =
      input_upper_bound > std::numeric_limits<std::uint64_t>::max() - kReserve ? kMax : input_upper_bound + kReserve;
  return static_cast<std::uint32_t>(std::min(sum, kMax));
}

const std::vector<std::string>& builtin_concurrent_safe_tools() {
  static const std::vector<std::string> names = core::concurrent_safe_tool_names(core::tool_catalogue());
  return names;
}

ToolSchedules split_tool_calls(const std::vector<ModelToolCall>& calls, const std::vector<std::string>& concurrent_safe) {
  ToolSchedules out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const bool safe = std::find(concurrent_safe.begin(), concurrent_safe.end(), calls[i].name) != concurrent_safe.end();
    (safe ? out.parallel : out.sequential).push_back(i);
  }
  return out;
}

std::size_t run_tool_calls(const ToolRoundInputs& in, const std::function<void(ScheduledToolOutcome outcome)>& on_outcome) {
  const ToolSchedules schedules = split_tool_calls(in.calls, in.concurrent_safe);
  std::size_t ran = 0;

  if (!schedules.parallel.empty()) {
    if (in.prepare_call) in.prepare_call();
    for (std::size_t index : schedules.parallel) tool_scheduling_announce(in, in.calls[index], true);
    // A failed flush ends the phase before any tool has run.
    tool_scheduling_flush(in.sink);

    // The batch: at most `limit` calls in flight, each worker taking the next call of the
    // schedule; results land in schedule order whatever the order of completion.
    const std::size_t count = schedules.parallel.size();
    const std::size_t limit = std::max<std::size_t>(in.parallel_limit, 1);
    std::vector<std::optional<ToolCallResult>> results(count);
    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> next{0};
    {
      std::vector<std::jthread> workers;
      workers.reserve(std::min(count, limit));
      for (std::size_t w = 0; w < std::min(count, limit); ++w) {
        workers.emplace_back([&] {
          for (std::size_t slot = next.fetch_add(1); slot < count; slot = next.fetch_add(1)) {
            try {
              results[slot] = tool_scheduling_run(in, in.calls[schedules.parallel[slot]]);
            } catch (...) {
              failures[slot] = std::current_exception();
            }
          }
        });
      }
    }  // every worker joined here
    for (std::size_t slot = 0; slot < count; ++slot) {
      if (failures[slot]) std::rethrow_exception(failures[slot]);
      const std::size_t index = schedules.parallel[slot];
      ++ran;
      on_outcome(ScheduledToolOutcome{.ordinal = index,
                                      .replay_safe = true,
                                      .call = in.calls[index],
                                      .result = std::move(*results[slot])});
    }
  }

  for (std::size_t index : schedules.sequential) {
    // Calls not yet started are skipped once the turn is cancelled.
    if (in.cancel.load()) break;
    if (in.prepare_call) in.prepare_call();
    const ModelToolCall& call = in.calls[index];
    tool_scheduling_announce(in, call, false);
    tool_scheduling_flush(in.sink);
    ToolCallResult result = tool_scheduling_run(in, call);
    ++ran;
    on_outcome(ScheduledToolOutcome{.ordinal = index, .replay_safe = false, .call = call, .result = std::move(result)});
  }
  return ran;
}

}  // namespace ov::agent_runtime::streaming_loop
