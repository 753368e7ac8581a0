// ov/core/tools/permission_evaluator.hpp: the permission engine and the smart judge
// (permission/permission_judge.hpp) as the approval step of the tool gate consults them.
//
//   set_permission_evaluator(permission_engine_evaluator());  // at wiring time
//
// needs_evaluation: true for "read_context_resource"; false for a pre-approved call (unless
// the agent's custom approval list names it, which this process does not load yet); true
// otherwise. evaluate: check_tool_permission with the call's session, project, agent, working
// directory, permission mode, plan-mode lists and the call's cancellation, its Decision
// becoming the verdict. override_active: the global dangerous-mode switch.
//
// Thread safety: the evaluator holds no state; any thread.
#pragma once

#include "ov/core/tools/approval_step.hpp"

namespace ov::core::tools {

PermissionEvaluator permission_engine_evaluator();

}  // namespace ov::core::tools
