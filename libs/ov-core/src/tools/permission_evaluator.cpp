#include "ov/core/tools/permission_evaluator.hpp"

#include <string>
#include <utility>

#include "ov/base/json.hpp"
#include "ov/core/permission/permission_engine.hpp"
#include "ov/core/permission/permission_judge.hpp"

namespace ov::core::tools {
namespace {

PermissionVerdict evaluator_verdict_of(const permission::Decision& decision) {
  switch (decision.kind) {
    case permission::Decision::Kind::Allow:
      return PermissionVerdict{.kind = PermissionVerdict::Kind::Allow};
    case permission::Decision::Kind::Ask:
      return PermissionVerdict{.kind = PermissionVerdict::Kind::Ask, .reason = decision.reason};
    case permission::Decision::Kind::Deny:
      break;
  }
  return PermissionVerdict{.kind = PermissionVerdict::Kind::Deny, .message = decision.message};
}

}  // namespace

PermissionEvaluator permission_engine_evaluator() {
  PermissionEvaluator evaluator;
  evaluator.needs_evaluation = [](const PermissionQuery& query) {
    if (query.tool_name == "read_context_resource") return true;
    return !query.pre_approved;
  };
  evaluator.evaluate = [](const PermissionQuery& query) {
    const ToolExecContext& context = query.context;
    permission::PermissionCallInput input;
    input.tool_name = std::string(query.tool_name);
    input.arguments = &query.arguments;
    input.session_id = context.session_id;
    input.project_id = context.project_id;
    input.agent_id = context.agent_id;
    input.working_dir = context.working_dir ? context.working_dir : context.fallback_working_dir;
    input.permission_mode = context.permission_mode;
    input.plan_allowed_tools = context.plan_mode_allowed_tools;
    input.cancel = context.cancel;
    return evaluator_verdict_of(permission::check_tool_permission(input));
  };
  evaluator.override_active = [] { return permission::dangerous_mode_active(); };
  return evaluator;
}

}  // namespace ov::core::tools
