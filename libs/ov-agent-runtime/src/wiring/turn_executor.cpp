#include "ov/agent_runtime/turn_executor.hpp"

#include <memory>
#include <string>
#include <utility>

namespace ov::agent_runtime {

core::chat_engine::AgentTurnOutcome execute_admitted_params(core::chat_engine::AdmittedTurnParams) {
  throw core::chat_engine::rejected_turn(std::string(kTurnEngineNotBuilt));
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
