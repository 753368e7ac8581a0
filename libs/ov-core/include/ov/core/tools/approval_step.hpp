// ov/core/tools/approval_step.hpp: the step of a tool call that decides whether it may run
// without asking, must be approved by a person first, or is refused.
//
// The step drives two services:
//   - the per-call permission step of the permission module (plan-mode guard, engine, and the
//     smart judge in smart mode): Allow, Ask with a reason, or Deny with a message. A test or
//     an embedding program may put an evaluator of its own in its place
//     (set_permission_evaluator);
//   - the approval prompter (the approval gate that shows a request and waits for the
//     answer), a process-wide slot that the wiring fills. Until it is filled every prompt
//     fails (warned once per process), so a call that needs a person is refused with
//     ToolApprovalError ApprovalFailed.
//
//   ApprovalStepResult r = run_approval_step({.tool_name = "write", .arguments = args,
//                                             .context = ctx});
//   // r.origin: how the call came to be allowed; throws ToolApprovalError when refused
//
// A command approved by prefix (the exec allowlist) is matched through the permission lists'
// prefix matcher, which refuses a rest that chains or redirects another command. An "allow
// always" answer stores its rule through the permission module's AllowAlways rules; a rule
// that cannot be stored approves the one call.
//
// Thread safety: every function may be called from any thread; slots are read under a mutex
// and called without it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ov/core/permission/approval_reason.hpp"
#include "ov/core/permission/permission_engine.hpp"
#include "ov/core/tools/tool_exec_context.hpp"

namespace ov::core::tools {

// The permission decision for one call: the permission engine's Decision (Allow; Ask with a
// reason; Deny with a message).
using PermissionVerdict = permission::Decision;

// What the evaluator is asked about.
struct PermissionQuery {
  std::string_view tool_name;        // canonical name
  const nlohmann::json& arguments;   // effective arguments
  const ToolExecContext& context;
  bool pre_approved = false;
};

// The permission engine and judge as the step uses them. An empty member uses the permission
// module's own: needs_permission_evaluation, check_tool_permission, dangerous_mode_active.
struct PermissionEvaluator {
  // Whether the engine must be consulted at all for this call.
  std::function<bool(const PermissionQuery&)> needs_evaluation;
  // The decision (engine, then the judge in smart mode).
  std::function<PermissionVerdict(const PermissionQuery&)> evaluate;
  // Whether the process-wide permission override makes every call count as yolo.
  std::function<bool()> override_active;
};
// Whether the process-wide permission override is active (the global dangerous-mode switch).
bool permission_override_active();
// Installs the evaluator (an empty one restores the permission module's) and returns the one
// it replaces.
PermissionEvaluator set_permission_evaluator(PermissionEvaluator evaluator);

// Whether the engine must be consulted: always for read_context_resource; for a call the
// edit classification marks (EditTool, EditCommand) unless it reads a skill's SKILL.md;
// never for another pre-approved call or a SKILL.md read; otherwise yes.
bool needs_permission_evaluation(const PermissionQuery& query);
// The permission module's decision for the call (check_tool_permission with the call's
// session, project, agent, working directory, permission mode, plan-mode list and
// cancellation).
PermissionVerdict evaluate_permission_with_judge(const PermissionQuery& query);

// One approval request, as the prompter gets it.
struct ApprovalPrompt {
  std::string tool_name;
  std::string text;         // "tool: <name> <arguments JSON, cut at 200 bytes>..." or the command
  std::string working_dir;
  std::optional<std::string> session_id;
  std::string tool_call_id;
  std::optional<permission::ApprovalReason> reason;
  bool strict = false;
  bool allow_always_available = false;
};

// The prompter's answer: a person's answer or a failure of the gate.
struct ApprovalAnswer {
  enum class Kind : std::uint8_t {
    AllowOnce,
    AllowAlways,
    Deny,
    TimedOut,             // seconds, strict, proceed
    UnattendedDenied,     // unattended_reason
    UnattendedProceeded,  // unattended_reason
    Failed,               // failure: the gate's text ("Approval request cancelled", ...)
  };
  Kind kind = Kind::Failed;
  std::uint64_t timeout_secs = 0;
  bool proceed = false;
  std::string unattended_reason;
  std::string failure;
};

using ApprovalPrompter = std::function<ApprovalAnswer(const ApprovalPrompt&, const ToolExecContext&)>;
// Installs the prompter (an empty one removes it) and returns the one it replaces.
ApprovalPrompter set_approval_prompter(ApprovalPrompter prompter);

// The failure text of a prompt while no prompter is wired.
inline constexpr std::string_view kApprovalGateNotWired = "approval gate is not wired in this process";

// "tool: <name> <arguments as JSON>", the JSON cut to at most 200 bytes on a character
// boundary and followed by "..." when it is longer.
std::string approval_prompt_text(std::string_view tool_name, const nlohmann::json& arguments);

// The inputs of the step.
struct ApprovalStepInput {
  std::string_view tool_name;  // canonical name
  const nlohmann::json& arguments;
  const ToolExecContext& context;
  bool pre_approved = false;
  bool hook_allow = false;
  bool hook_ask = false;
};

// The outcome of an allowed call.
struct ApprovalStepResult {
  std::optional<ApprovalOrigin> origin;  // none: the call ran without a prompt
  bool exec_approved = false;            // an exec approved on a plan-mode ask
};

// Runs the step for an ordinary tool. Throws permission::ToolApprovalError when the call is
// refused (DeniedByPolicy for a Deny, DeniedByUser, ApprovalTimeout, DeniedUnattended,
// ApprovalFailed by the prompt's outcome).
ApprovalStepResult run_approval_step(const ApprovalStepInput& input);

// The settlement of an exec command that is about to run in the background, where nobody can
// be asked later: the engine's decision for `command`; an Ask with a non-strict reason is
// approved without a prompt when a prefix of the exec approvals approves the command (the
// permission lists' prefix matcher: a word boundary after the prefix and no chained or
// redirected rest), else prompted with the command as the text. Returns the origin; throws
// permission::ToolApprovalError for "exec" when refused.
ApprovalOrigin settle_background_exec(std::string_view command, const nlohmann::json& arguments,
                                      const ToolExecContext& context);

// One prompt for an ordinary tool: the answer mapped to the origin, or the refusal thrown.
ApprovalOrigin check_approval(std::string_view tool_name, const nlohmann::json& arguments,
                              const ToolExecContext& context, const std::optional<permission::ApprovalReason>& reason,
                              bool strict);

}  // namespace ov::core::tools
