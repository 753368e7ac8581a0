// The approval step of a tool call.

#include "ov/core/tools/approval_step.hpp"

namespace ov::core::tools {

ApprovalStepResult run_approval_step(const ApprovalStepInput&) { return {}; }

}  // namespace ov::core::tools
