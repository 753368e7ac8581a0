// ov/agent_runtime/streaming_loop/round_preparation.hpp: the first phase of every round: the
// parent's steering, the round's prompt and notices, its reasoning effort and diagnostics, and
// the request inputs the projection starts from (deferred tools, evaluation admission, output
// reserve, provider-facing history, vision bridge).
//
//   TurnRoundState state{.history_length_at_start = canonical.size()};
//   RoundPreparation r = prepare_round(agent, {.round = view.round, .final_round_limit = ...,
//                                               .turn = &turn, ...}, state, canonical, request_history);
//   r.prompt.apply_to(request); request.reasoning_effort = r.effort.effective;
//   request.max_tokens = r.output_reserve; request.history = std::move(r.provider_history);
//
// Errors: a steering failure and an evaluation refusal fail the turn (thrown); nothing else
// here fails a round.
// Thread safety: one call per round, on the turn's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/agent_runtime/streaming_loop/reasoning_effort.hpp"
#include "ov/agent_runtime/streaming_loop/round_prompt.hpp"
#include "ov/agent_runtime/streaming_loop/steering.hpp"
#include "ov/agent_runtime/streaming_loop/turn_preparation.hpp"
#include "ov/agent_runtime/streaming_loop/vision_bridge.hpp"

namespace ov::core {
class AssistantAgent;
}  // namespace ov::core

namespace ov::agent_runtime::streaming_loop {

// The largest output reserve of a round.
inline constexpr std::uint32_t kMaxOutputReserve = 16384;

// 16384, or for a session with an evaluation token allowance (limit L, used U): 1 when U >= L,
// else min(L - U, 16384).
std::uint32_t round_output_reserve(const std::optional<std::string>& session_id);

// Whether `tools` holds a tool named "tool_search" (by "name" or "function"."name").
bool offers_tool_search(const std::vector<nlohmann::json>& tools);

// The deferred-tool list of a request: empty when deferred loading is active and the tool list
// offers "tool_search"; else `deferred`.
std::vector<nlohmann::json> round_deferred_tools(bool deferred_loading_active, const std::vector<nlohmann::json>& tools,
                                                 const std::vector<nlohmann::json>& deferred);

// What the loop keeps across the rounds of one turn for this phase.
struct TurnRoundState {
  // Length of the canonical history when the first round started (items after it are the
  // turn's own).
  std::size_t history_length_at_start = 0;
  // Runtime notes carried into a retried attempt of the same round (consumed by it).
  std::optional<std::string> carried_runtime_notes;
  // The turn's vision bridge (set_up_vision_bridge before round 0).
  VisionBridge vision_bridge;
};

struct RoundPreparationInputs {
  std::uint32_t round = 0;
  // The configured limit when this round is the final round of a limited turn; else 0.
  std::uint32_t final_round_limit = 0;
  const TurnPreparation* turn = nullptr;        // required
  const std::atomic<bool>* cancel = nullptr;    // required
  ReasoningEffortInputs effort;
  // The turn's working directory (for the diagnostics section); none: no section.
  std::optional<std::filesystem::path> working_dir;
  // The agent's plan sections as of this round (its cached sections are read from it).
  PlanSections plan;
  // Persists the canonical history after steering (required when the agent is a sub-agent).
  SteeringCheckpoint checkpoint;
  // Emits a stream event (the vision_bridge event); may be empty.
  StreamEventEmitter emit_event;
  // Whether the provider has rejected the request's images during this turn.
  bool images_rejected = false;
};

struct RoundPreparation {
  RoundPrompt prompt;
  RoundReasoningEffort effort;
  std::uint32_t output_reserve = kMaxOutputReserve;
  std::vector<nlohmann::json> provider_history;  // request history without internal keys
  SteeringOutcome steering;
  VisionBridgeAnswer vision = VisionBridgeAnswer::NothingToDo;
};

// Runs the phase for `agent` (its session id, incognito flag, view, binding, runtime notes,
// sub-agent run id and stores are read from it). Throws the steering error, or the evaluation
// refusal (ov::core::evaluation::EvalAdmissionRefused) before any request is built.
RoundPreparation prepare_round(core::AssistantAgent& agent, const RoundPreparationInputs& inputs,
                               TurnRoundState& state, std::vector<nlohmann::json>& canonical_history,
                               std::vector<nlohmann::json>& request_history);

}  // namespace ov::agent_runtime::streaming_loop
