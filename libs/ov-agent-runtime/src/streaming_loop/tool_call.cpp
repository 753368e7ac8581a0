// One model tool call under the turn's cancellation: argument checks, evaluation checks and
// faults, the race of the tool against cancellation and argument rewrites, the grace period
// after a cancellation, and the failure texts the model sees.

#include "ov/agent_runtime/streaming_loop/tool_call.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "ov/agent_runtime/streaming_loop/loop_utilities.hpp"
#include "ov/agent_runtime/streaming_loop/request_checks.hpp"
#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/core/chat_engine/turn_durability.hpp"
#include "ov/core/evaluation/eval_faults.hpp"
#include "ov/core/runtime/registries.hpp"
#include "ov/core/tools/tool_gate.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

using Clock = std::chrono::steady_clock;
namespace evaluation = core::evaluation;

// How often the race looks at the turn's cancellation flag.
constexpr std::chrono::milliseconds kToolCallCancelPoll = kCancelFlagPoll;

std::uint64_t tool_call_elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The outcome of the tool's own thread, shared with the loop side. The thread may outlive
// the call (a tool that ignores its stop past the grace period); it then writes here alone.
struct ToolCallThreadState {
  std::mutex m;
  std::optional<std::string> text;  // guarded by m
  std::exception_ptr error;         // guarded by m
};

void tool_call_record(const ToolCallInputs& in, std::optional<nlohmann::json> arguments, std::string raw_arguments,
                      std::optional<std::string> result, ToolCallOutcomeKind outcome, std::uint64_t elapsed_ms) {
  if (!in.context.session_id) return;
  evaluation::record_tool_call({.session_id = *in.context.session_id,
                                .tool_name = in.call.name,
                                .call_id = in.call.id,
                                .arguments = std::move(arguments),
                                .raw_arguments = std::move(raw_arguments),
                                .result = std::move(result),
                                .outcome = outcome,
                                .elapsed_ms = elapsed_ms});
}

}  // namespace

std::string cancelled_tool_call_text(std::string_view name) {
  return core::tools::tool_failure_side_effect_note(
      core::interrupted_tool_failure(fmt::format("Tool '{}' execution was cancelled by the user", name)));
}

ToolCallResult execute_tool_with_cancel(const ToolCallInputs& in) {
  const ModelToolCall& call = in.call;
  ToolCallResult out;
  out.arguments = call.arguments;

  // 1. The arguments must parse; nothing runs otherwise.
  nlohmann::json arguments;
  try {
    arguments = ov::json::parse(call.arguments);
  } catch (const ov::json::JsonError& e) {
    out.result = invalid_tool_arguments_text(call.name, e.what(), call.arguments);
    out.outcome = ToolCallOutcomeKind::ParseError;
    tool_call_record(in, std::nullopt, call.arguments, std::nullopt, out.outcome, 0);
    return out;
  }

  // 2. The call's own parts: a stop source of its own and fresh cells.
  core::tools::ToolExecContext context = in.context;
  context.call_id = call.id;
  context.tool_name = call.name;
  std::stop_source call_stop;
  context.cancel = call_stop.get_token();
  context.cells = std::make_shared<core::tools::ToolCallCells>();
  const std::shared_ptr<core::tools::ToolCallCells> cells = context.cells;
  const Clock::time_point start = Clock::now();
  const std::int64_t started_unix_secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  const auto finish_early = [&](std::string result, ToolCallOutcomeKind outcome, std::uint64_t elapsed_ms) {
    out.result = std::move(result);
    out.outcome = outcome;
    out.elapsed_ms = elapsed_ms;
    tool_call_record(in, arguments, call.arguments, out.result, outcome, elapsed_ms);
    cells->close();
    return out;
  };

  // 3. A turn cancelled already runs nothing.
  if (in.cancel.load()) return finish_early(cancelled_tool_call_text(call.name), ToolCallOutcomeKind::Cancelled, 0);

  // 4. and 5. The evaluation's admission and controlled faults.
  if (auto refusal = evaluation::admit_tool_call(context.session_id, call.name)) {
    return finish_early("Tool error: " + *refusal, ToolCallOutcomeKind::Failed, tool_call_elapsed_ms(start));
  }
  std::optional<evaluation::EvalFault> fault;
  if (context.session_id) fault = evaluation::lookup_eval_fault(*context.session_id, call.name);
  if (fault) {
    if (!evaluation::wait_out_fault_delay(*fault, in.cancel)) {
      return finish_early(cancelled_tool_call_text(call.name), ToolCallOutcomeKind::Cancelled,
                          tool_call_elapsed_ms(start));
    }
    if (fault->kind) {
      return finish_early(fmt::format("Tool error: controlled evaluation fault {} ({})", fault->identifier, *fault->kind),
                          ToolCallOutcomeKind::Failed, tool_call_elapsed_ms(start));
    }
  }

  // 7. The tool's computation through the tool gate (restrictions, hooks, approval, the
  // registry's handler, time-out), on a thread of its own so that it can be given up. The
  // registry outlives the thread: the gate looks the handler up before it runs it.
  auto state = std::make_shared<ToolCallThreadState>();
  std::thread([registry = &in.registry, name = call.name, arguments, context, state]() mutable {
    std::optional<std::string> text;
    std::exception_ptr error;
    try {
      text = core::tools::execute_tool_with_context(*registry, name, arguments, context);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(state->m);
      state->text = std::move(text);
      state->error = error;
    }
    context.cells->mark_finished();
  }).detach();

  std::optional<std::string> final_arguments;  // the last rewrite, as JSON text
  nlohmann::json final_arguments_value = arguments;

  // The race, biased: cancellation, then a rewrite report, then the tool.
  bool cancelled = false;
  for (;;) {
    if (in.cancel.load()) {
      cancelled = true;
      break;
    }
    if (auto report = cells->take_rewrite()) {
      final_arguments_value = report->arguments;
      final_arguments = ov::json::dump(report->arguments);
      try {
        // The event goes to the turn's stream, which may refuse it as the flush may fail.
        core::emit_tool_call_args_rewritten(in.on_event, call.id, *final_arguments);
        if (in.sink != nullptr) in.sink->flush(kFlushBeforeTools);
      } catch (const std::exception& e) {
        const std::string text = ov::error_text(e);
        report->reply.set_value(text);
        call_stop.request_stop();
        cells->close();
        throw ToolCallAborted(text);
      }
      report->reply.set_value(std::nullopt);
      continue;
    }
    if (cells->finished()) break;
    cells->wait_for_event(kToolCallCancelPoll);
  }

  if (cancelled) {
    call_stop.request_stop();
    const Clock::time_point deadline = Clock::now() + in.grace;
    bool finished = cells->finished();
    while (!finished && Clock::now() < deadline) {
      // A rewrite reported now is refused: the call is over.
      if (auto report = cells->take_rewrite()) {
        report->reply.set_value(std::string("tool call was cancelled"));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      finished = cells->wait_for_event(std::clamp(left, std::chrono::milliseconds(1), kToolCallCancelPoll));
    }
    if (finished) {
      std::optional<std::string> text;
      {
        std::lock_guard lock(state->m);
        text = state->text;
      }
      // The text is the tool's output and may name any job (a shell echoing one, a fetched
      // page); only a job the store records as started by this very call is reaped.
      std::optional<std::string> job = text ? started_job_id(*text) : std::nullopt;
      if (job && context.session_id &&
          started_job_owned_by_call(*job, {.session_id = *context.session_id,
                                           .call_id = call.id,
                                           .started_unix_secs = started_unix_secs})) {
        OV_LOG_INFO("async_jobs", "cancel", "Reaping job {} spawned by tool '{}' inside the turn-cancel grace window",
                    *job, call.name);
        core::tools::cancel_background_job(*job);
      }
    }
    out.result = cancelled_tool_call_text(call.name);
    out.outcome = ToolCallOutcomeKind::Cancelled;
  } else {
    std::lock_guard lock(state->m);
    if (state->error) {
      try {
        std::rethrow_exception(state->error);
      } catch (const std::exception& e) {
        out.result = core::tools::tool_failure_text(e);
      } catch (...) {
        out.result = "Tool error: unknown failure";
      }
      out.outcome = ToolCallOutcomeKind::Failed;
    } else {
      out.result = state->text.value_or("");
      out.outcome = ToolCallOutcomeKind::Succeeded;
    }
  }

  out.elapsed_ms = tool_call_elapsed_ms(start);
  out.metadata = cells->take_result_metadata();
  if (final_arguments) out.arguments = *final_arguments;
  cells->close();
  tool_call_record(in, final_arguments_value, out.arguments, out.result, out.outcome, out.elapsed_ms);
  return out;
}

}  // namespace ov::agent_runtime::streaming_loop
