// The close of a round whose tool calls are settled, with its PostToolBatch hooks.

#include "ov/agent_runtime/streaming_loop/tool_round_close.hpp"

#include "ov/agent_runtime/streaming_loop/loop_utilities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/core/assistant/execution_closed.hpp"
#include "ov/core/chat_engine/turn_durability.hpp"
#include "ov/core/events/tool_hooks.hpp"
#include "ov/core/session/session_db.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

bool round_close_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Closes the round's request plan as a success; a failure is logged as a durability failure
// after the dispatch claim and ends the turn.
void round_close_mark_terminal(core::chat_engine::TurnDurabilitySink& sink, const std::string& plan_id) {
  try {
    sink.mark_request_terminal(plan_id, core::session::RequestTerminalOutcome::Success);
  } catch (const std::exception& e) {
    OV_LOG_ERROR("agent", "provider_dispatch_wal", "request WAL failed after dispatch claim while {}: {}",
                 kDurableToolRoundContext, ov::error_text(e));
    throw ov::Error(fmt::format("request durability failed after dispatch claim while {}", kDurableToolRoundContext));
  }
}

}  // namespace

bool is_memory_tool(std::string_view tool_name) {
  return tool_name == "save_memory" || tool_name == "update_core_memory" || tool_name == "core_memory" ||
         tool_name == "project_memory";
}

nlohmann::json post_tool_batch_input(const nlohmann::json& base, const std::vector<ToolMessage>& messages,
                                     std::uint32_t round) {
  nlohmann::json input = base.is_object() ? base : nlohmann::json::object();
  nlohmann::json names = nlohmann::json::array();
  nlohmann::json calls = nlohmann::json::array();
  for (const ToolMessage& message : messages) {
    names.push_back(message.name);
    nlohmann::json tool_input;
    try {
      tool_input = ov::json::parse(message.arguments);
    } catch (const std::exception&) {
      tool_input = nullptr;
    }
    calls.push_back({{"tool_name", message.name}, {"tool_input", std::move(tool_input)}, {"tool_response", message.content}});
  }
  input["tool_names"] = std::move(names);
  input["tool_calls"] = std::move(calls);
  input["round"] = round;
  return input;
}

std::optional<std::string> run_post_tool_batch(const std::optional<std::string>& session_id, bool restricted_view,
                                               const nlohmann::json& hook_input_base,
                                               const std::vector<ToolMessage>& messages, std::uint32_t round,
                                               const std::function<void(std::string)>& push_hook_context) {
  if (restricted_view || messages.empty()) return std::nullopt;
  if (!core::tool_hooks_handle(core::ToolHookEvent::PostToolBatch, session_id)) return std::nullopt;
  std::optional<core::ToolHookOutcome> outcome = core::dispatch_tool_hook(
      core::ToolHookEvent::PostToolBatch, session_id, post_tool_batch_input(hook_input_base, messages, round));
  if (!outcome) return std::nullopt;
  if (auto joined = core::join_with_separator_rule(outcome->additional_contexts)) {
    if (!round_close_blank(*joined) && push_hook_context) push_hook_context(std::move(*joined));
  }
  return core::hook_stop_reason(*outcome);
}

std::function<bool()> assistant_execution_check(std::shared_ptr<core::session::SessionDB> db,
                                                std::string execution_id) {
  return [db = std::move(db), id = std::move(execution_id)] {
    return ov::run_blocking("ov::agent_runtime::streaming_loop::assistant_execution_check", [&] {
      auto reader = db->acquire_reader();
      return core::assistant::assistant_execution_closed(reader.db(), id);
    });
  };
}

ToolRoundCloseResult close_tool_round(ToolRoundCloseInputs& in) {
  SettledToolRound& settled = in.settled;
  const std::uint32_t round = in.view.round;

  // The hooks' extra contexts of the settled calls, in call order.
  if (in.push_hook_context) {
    for (const std::string& context : settled.hook_contexts) {
      if (!round_close_blank(context)) in.push_hook_context(context);
    }
  }
  if (in.rebuild_tool_set &&
      (!settled.activated_tool_names.empty() || settled.tool_set_changed || !settled.ceiling_deltas.empty())) {
    in.rebuild_tool_set(settled);
  }

  // PostToolBatch, on the working texts, before the minimal rendering replaces them.
  const std::optional<std::string> stop_reason = run_post_tool_batch(
      in.session_id, in.restricted_view, in.hook_input_base, settled.messages, round, in.push_hook_context);

  commit_tool_group(settled, in.sink);

  // The assistant message with its tool calls, then the results, into both histories.
  std::vector<core::ExecutedToolCall> executed;
  executed.reserve(settled.messages.size());
  for (const ToolMessage& message : settled.messages) {
    executed.push_back({.id = message.call_id, .name = message.name, .arguments = message.arguments,
                        .result = message.content});
  }
  append_assistant_tool_calls(in.adapter, in.request_history, in.conversation, round, in.response, executed);

  agent_loop::expect_state(in.ledger, in.view, agent_loop::LoopState::ToolsRunning);
  in.ledger.state = agent_loop::LoopState::ToolsSettled;

  // A personal-assistant execution closed for a question ends the loop quietly.
  bool closed = false;
  if (in.execution_closed) {
    try {
      closed = in.execution_closed();
    } catch (const std::exception&) {
      closed = false;  // a failed query counts as not closed
    }
  }
  if (closed) {
    // The plan stays with the turn's commit.
    agent_loop::finish_after_stop(in.ledger, in.view);
    return {.end = ToolRoundEnd::ExecutionClosed, .stop_reason = std::nullopt};
  }

  if (!stop_reason && in.drain_steering) in.drain_steering();

  if (in.memory_written != nullptr &&
      std::any_of(settled.messages.begin(), settled.messages.end(),
                  [](const ToolMessage& m) { return is_memory_tool(m.name); })) {
    in.memory_written->store(true);
  }

  if (in.maintain_context) in.maintain_context(stop_reason.has_value());

  // The round's request plan is closed only when another round follows.
  std::optional<std::string> plan_id = std::exchange(in.request_plan_id, std::nullopt);
  if (!stop_reason && !in.cancel.load() && plan_id && in.sink != nullptr) {
    round_close_mark_terminal(*in.sink, *plan_id);
  }

  if (stop_reason) {
    agent_loop::finish_after_stop(in.ledger, in.view);
    return {.end = ToolRoundEnd::HookStop, .stop_reason = stop_reason};
  }
  in.ledger.advance_after_tools(in.view);
  return {.end = ToolRoundEnd::NextRound, .stop_reason = std::nullopt};
}

}  // namespace ov::agent_runtime::streaming_loop
