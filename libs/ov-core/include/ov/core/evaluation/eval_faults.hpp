// ov/core/evaluation/eval_faults.hpp: controlled faults that an evaluation registers for the
// model or tool calls of a session under evaluation.
//
//   if (std::optional<EvalFault> f = lookup_eval_fault(session_id, "model")) { ... }
//
// The lookup is a slot filled by the evaluation runner (set_eval_fault_lookup); while it is
// empty, and for every session not under evaluation, there is no fault.
// Thread safety: any thread; the slot has its own mutex, held only to copy the function.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ov::core::evaluation {

struct EvalFault {
  std::string identifier;
  std::uint64_t delay_ms = 0;
  std::optional<std::string> kind;  // e.g. "injected_tool_response"
};

// Answers the fault registered for (session, operation); `operation` is a tool name or
// "model" for a model call.
using EvalFaultLookup = std::function<std::optional<EvalFault>(std::string_view session_id, std::string_view operation)>;

// Installs the lookup; returns the previous one.
EvalFaultLookup set_eval_fault_lookup(EvalFaultLookup lookup);
// The registered fault, or nothing (also without a lookup).
std::optional<EvalFault> lookup_eval_fault(std::string_view session_id, std::string_view operation);

// Waits out the fault's delay (at most thirty years) in short steps; the turn's cancellation
// cuts it short, so that no injected delay can hold a cancelled turn. False when cancelled.
bool wait_out_fault_delay(const EvalFault& fault, const std::atomic<bool>& cancel);

}  // namespace ov::core::evaluation
