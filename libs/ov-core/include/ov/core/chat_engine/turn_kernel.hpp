// ov/core/chat_engine/turn_kernel.hpp: the single gate of every chat turn — admission, and
// the run of an admitted turn through the agent turn executor that the agent runtime
// registers.
//
//   TurnKernel kernel;                                     // the process-wide executor slot
//   AdmittedTurnParams params = kernel.admit(std::move(request));     // throws ChatTurnError
//   AgentTurnOutcome outcome = kernel.run_admitted(std::move(params)); // throws ChatTurnError
//
// or, for every caller of a chat turn, the whole run sequence (identity check, failure
// fallback, admission, clean-up on failure, run) in one call:
//
//   AgentTurnOutcome outcome = kernel.run_sequence(std::move(request));
//
// Admission never queues a turn: queueing a message behind a running turn happens before it
// (session/turn_queue.hpp); a busy session is refused with the `busy` marker. Every database
// step of admission runs on the blocking pool and is awaited before the next step starts.
// The executor runs on the calling thread; an exception other than ChatTurnError escaping it
// is the turn's `panicked` failure and never reaches the caller as such.
// Thread safety: a TurnKernel has no state of its own besides the slot it reads; any number
// of threads may admit and run turns through one kernel.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ov/core/chat_engine/turn_admission.hpp"

namespace ov::core::chat_engine {

// What a successful turn returns. The agent runtime fills it; the kernel passes it through.
struct AgentTurnOutcome {
  std::string response;
  std::optional<std::string> model_used;
};

// Runs an admitted turn to its end; failures are thrown as ChatTurnError. Owns the parameters.
using AgentTurnExecutor = std::function<AgentTurnOutcome(AdmittedTurnParams params)>;

// A slot set at most once, holding the agent turn executor.
class AgentTurnExecutorSlot {
 public:
  // False (the first kept) when the slot is set already or `executor` is empty.
  bool set(AgentTurnExecutor executor);
  // The executor, or an empty function while the slot is empty.
  AgentTurnExecutor get() const;

 private:
  mutable std::mutex m_;
  AgentTurnExecutor executor_;  // guarded by m_
};

// The name of the executor slot, as a refused registration reports it.
inline constexpr std::string_view kAgentTurnExecutorSlotName = "agent turn executor";

// The process-wide slot that the agent runtime fills while wiring.
AgentTurnExecutorSlot& agent_turn_executor();
// Fills the process-wide slot; a second registration aborts the process with "ov-agent-runtime
// executor must be registered exactly once".
void register_agent_turn_executor(AgentTurnExecutor executor);

// Message texts of the kernel's own failures.
inline constexpr std::string_view kAgentTurnRuntimeMissing = "agent turn runtime is not registered";
inline constexpr std::string_view kAgentTurnRuntimePanicked = "agent turn runtime panicked during execution";

class TurnKernel {
 public:
  explicit TurnKernel(AgentTurnExecutorSlot& executors = agent_turn_executor()) : executors_(&executors) {}

  // Admits `request` or throws ChatTurnError. In order: the session-kind gate, the read-only
  // rule of imported conversations ("Imported Codex conversations are read-only", blocked),
  // the evaluation pin ("registered evaluation Session has no model pin", rejected,
  // mismatch), the model chain (turn_model_chain.hpp), the sub-agent binding, work-item runs,
  // the source proof, the interactive admission (persisting the user message, chat turn and
  // stream run) and the assistant role. The one-shot slots are empty in the result. Turns of
  // the personal assistant's sessions, assistant work-item runs, bound sub-agent children and
  // requests carrying a source proof are refused (their admission is not built). A failing
  // database step is a `rejected` error with its text.
  AdmittedTurnParams admit(TurnRequest request);

  // Runs the admitted turn inside its execution scope through the registered executor and
  // returns the executor's outcome. Failures: "agent turn runtime is not registered"
  // (rejected) with no executor, "agent turn runtime panicked during execution" (panicked)
  // when the executor throws anything but a ChatTurnError, and the executor's ChatTurnError;
  // each with `codex_only` stamped from the chain and after the turn was settled by its
  // TurnFailureFallback.
  AgentTurnOutcome run_admitted(AdmittedTurnParams params);

  // The run sequence of every caller: check_turn_identity_attach, a failure fallback built
  // from the request when its settlement mode asks for one, admission (on failure: the
  // queued dispatch of an interactive request is given back unless the error is `stopped`,
  // then the fallback converges, then the error is thrown), then run_admitted.
  AgentTurnOutcome run_sequence(TurnRequest request);

 private:
  AgentTurnExecutorSlot* executors_;
};

}  // namespace ov::core::chat_engine
