#include "ov/agent_runtime/turn_executor.hpp"

#include <memory>
#include <string>
#include <utility>

#include "ov/agent_runtime/engine/turn_engine.hpp"

namespace ov::agent_runtime {

core::chat_engine::AgentTurnOutcome execute_admitted_params(core::chat_engine::AdmittedTurnParams params) {
  static const engine::TurnEngineOptions options;
  return engine::execute_turn(std::move(params), options);
}

core::chat_engine::AgentTurnExecutor make_agent_turn_executor(AdmittedTurnBody body) {
  return [body = std::move(body)](core::chat_engine::AdmittedTurnParams admitted) {
    // Released before the body runs: an armed guard starts the recovery of the abandoned
    // stream run first, so the run is never recovered and continued at the same time.
    admitted.stream_run_guard.reset();
    core::chat_engine::AdmittedTurnSlot slot(std::move(admitted));
    return body(slot.take());
  };
}

core::chat_engine::AgentTurnExecutor make_agent_turn_executor() {
  return make_agent_turn_executor(&execute_admitted_params);
}

}  // namespace ov::agent_runtime
