// Model-facing texts of failed tool calls.

#include "ov/core/tools/tool_failure.hpp"

#include <fmt/format.h>

namespace ov::core::tools {

std::string tool_failure_side_effect_note(const ToolFailure& failure) {
  const char* note = failure.failure_class == ToolFailureClass::InterruptedWhileRunning
                         ? "Any side effects already in progress may have completed and cannot be assumed to be "
                           "rolled back"
                         : "The tool did not execute and no side effects occurred";
  return fmt::format("Tool error: {}. {}. STOP what you are doing and wait for the user to tell you how to proceed.",
                     failure.message, note);
}

}  // namespace ov::core::tools
