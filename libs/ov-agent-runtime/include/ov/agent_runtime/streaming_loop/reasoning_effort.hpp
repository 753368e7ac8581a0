// ov/agent_runtime/streaming_loop/reasoning_effort.hpp: the reasoning effort a round's request
// asks for.
//
// A turn arrives with a requested effort; the agent may take the process-wide setting instead,
// and the bound model may not accept the level, so every round resolves a requested and an
// effective effort and whether thinking is off, and logs the result at debug level.
//
//   RoundReasoningEffort e = resolve_round_reasoning_effort(agent.binding(), {
//       .turn_requested = params.reasoning_effort,
//       .from_setting = agent.reasoning_effort_from_setting()});
//   request.reasoning_effort = e.effective;
//   request.thinking_disabled = e.thinking_off;
//
// Thread safety: any thread (the process-wide setting has its own lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::core {
struct ProviderBinding;
}  // namespace ov::core

namespace ov::agent_runtime::streaming_loop {

// The agent's thinking setting value that switches thinking off.
inline constexpr std::uint8_t kThinkingDisabledSetting = 4;

struct ReasoningEffortInputs {
  // The turn's requested effort.
  std::optional<std::string> turn_requested;
  // The agent takes the process-wide effort setting (the turn's value is its fallback).
  bool from_setting = false;
  // The agent's thinking setting (kThinkingDisabledSetting: off), when it has one.
  std::optional<std::uint8_t> thinking_setting;
  // The agent's own thinking-off switch.
  bool thinking_off_switch = false;
};

struct RoundReasoningEffort {
  std::optional<std::string> requested;
  bool requested_none = false;  // the requested effort is exactly "none"
  std::optional<std::string> effective;
  bool thinking_off = false;
  friend bool operator==(const RoundReasoningEffort&, const RoundReasoningEffort&) = default;
};

// Whether the model of a binding belongs to the DeepSeek family (its id holds "deepseek",
// ASCII case ignored).
bool is_deepseek_family_model(std::string_view model_id);

// True when the binding is a Chat Completions one, its model is of the DeepSeek family, and the
// thinking setting is kThinkingDisabledSetting or the effective effort is exactly "none".
bool thinking_forced_off(const core::ProviderBinding& binding, const std::optional<std::string>& effective,
                         std::optional<std::uint8_t> thinking_setting);

// The requested effort of the round: the process-wide setting when `from_setting` (nothing
// when it is unset and there is no turn value), else the turn's value.
std::optional<std::string> resolve_requested_reasoning_effort(const ReasoningEffortInputs& inputs);

// Resolves the round's effort and logs "Resolved model-level reasoning effort" (debug,
// category "provider", source "reasoning_effort", details {effective_effort, model,
// requested_effort}, null for nothing). Never fails.
RoundReasoningEffort resolve_round_reasoning_effort(const core::ProviderBinding& binding,
                                                    const ReasoningEffortInputs& inputs);

}  // namespace ov::agent_runtime::streaming_loop
