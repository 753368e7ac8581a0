// ov/agent_runtime/turn_executor.hpp: the agent turn executor that wire() registers with the
// turn kernel, and the body of an admitted turn it runs.
//
//   core::chat_engine::AgentTurnExecutor executor = make_agent_turn_executor();
//   AgentTurnOutcome outcome = executor(std::move(admitted));  // runs execute_admitted_params once
//
// The executor first releases the admitted value's stream-run guard when it still carries one
// (an armed guard hands the abandoned stream run to recovery before the turn body runs), then
// takes the parameters out exactly once and returns execute_admitted_params' result
// unchanged; its errors pass through as they are.
//
// Thread safety: the executor holds no state; any number of turns may run through it at once.
#pragma once

#include <functional>
#include <string_view>

#include "ov/core/chat_engine/turn_admission.hpp"
#include "ov/core/chat_engine/turn_kernel.hpp"

namespace ov::agent_runtime {

// The whole body of an admitted turn with the production settings: engine::execute_turn
// (engine/turn_engine.hpp) — its durable stream, the model chain with retries, fallbacks and
// auth-profile rotation, and the commit or settlement of the turn.
core::chat_engine::AgentTurnOutcome execute_admitted_params(core::chat_engine::AdmittedTurnParams params);

// The function registered under the slot name "agent turn executor".
core::chat_engine::AgentTurnExecutor make_agent_turn_executor();

// The executor with another body (tests use it to see what the body receives).
using AdmittedTurnBody = std::function<core::chat_engine::AgentTurnOutcome(core::chat_engine::AdmittedTurnParams)>;
core::chat_engine::AgentTurnExecutor make_agent_turn_executor(AdmittedTurnBody body);

}  // namespace ov::agent_runtime
