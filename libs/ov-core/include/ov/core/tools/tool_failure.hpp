// ov/core/tools/tool_failure.hpp: a failed tool call as the model is told about it.
//
// What the model may assume about side effects depends on when the call failed: a call
// refused or failed before it ran changed nothing, while a call cancelled while running may
// have changed things that cannot be assumed rolled back. The model-facing text says which,
// and tells the model to stop and wait for the user:
//
//   tool_failure_side_effect_note({ToolFailureClass::InterruptedWhileRunning, "cancelled by user"})
//   == "Tool error: cancelled by user. Any side effects already in progress may have completed "
//      "and cannot be assumed to be rolled back. STOP what you are doing and wait for the user "
//      "to tell you how to proceed."
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace ov::core::tools {

enum class ToolFailureClass : std::uint8_t {
  NotExecuted,              // the call failed or was refused before the tool ran
  InterruptedWhileRunning,  // the call had started and was cancelled
};

struct ToolFailure {
  ToolFailureClass failure_class = ToolFailureClass::NotExecuted;
  std::string message;
  friend bool operator==(const ToolFailure&, const ToolFailure&) = default;
};

// "Tool error: {message}. {note}. STOP what you are doing and wait for the user to tell you
// how to proceed.", the note being "Any side effects already in progress may have completed
// and cannot be assumed to be rolled back" for a call interrupted while running and "The tool
// did not execute and no side effects occurred" otherwise.
std::string tool_failure_side_effect_note(const ToolFailure& failure);

}  // namespace ov::core::tools
