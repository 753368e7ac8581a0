// The approval step of a tool call: the permission decision, the prompt, and the origin of an
// allowed call.

#include "ov/core/tools/approval_step.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/core/permission/allow_always.hpp"
#include "ov/core/permission/approval_error.hpp"
#include "ov/core/permission/call_classifiers.hpp"
#include "ov/core/permission/permission_judge.hpp"
#include "ov/core/permission/permission_lists.hpp"

namespace ov::core::tools {

namespace {

using permission::ToolApprovalError;

struct ApprovalSlots {
  std::mutex m;
  PermissionEvaluator evaluator;  // guarded by m
  ApprovalPrompter prompter;      // guarded by m
  bool prompter_warned = false;   // guarded by m
};

ApprovalSlots& approval_slots() {
  static ApprovalSlots slots;
  return slots;
}

// A read of a skill's SKILL.md, which never prompts on a pre-use "ask" alone.
bool approval_is_skill_md_read(std::string_view tool, const nlohmann::json& arguments);

// The installed evaluator with the permission module's own in every empty member.
PermissionEvaluator approval_evaluator() {
  ApprovalSlots& slots = approval_slots();
  PermissionEvaluator out;
  {
    std::lock_guard lock(slots.m);
    out = slots.evaluator;
  }
  if (!out.needs_evaluation) out.needs_evaluation = needs_permission_evaluation;
  if (!out.evaluate) out.evaluate = evaluate_permission_with_judge;
  if (!out.override_active) out.override_active = permission::dangerous_mode_active;
  return out;
}

ApprovalAnswer approval_ask(const ApprovalPrompt& prompt, const ToolExecContext& context) {
  ApprovalSlots& slots = approval_slots();
  ApprovalPrompter prompter;
  bool warn = false;
  {
    std::lock_guard lock(slots.m);
    prompter = slots.prompter;
    if (!prompter && !slots.prompter_warned) warn = slots.prompter_warned = true;
  }
  if (!prompter) {
    if (warn) OV_LOG_WARN("tool", "approval", "{}; every approval prompt fails", kApprovalGateNotWired);
    return {.kind = ApprovalAnswer::Kind::Failed, .failure = std::string(kApprovalGateNotWired)};
  }
  try {
    return prompter(prompt, context);
  } catch (const std::exception& e) {
    return {.kind = ApprovalAnswer::Kind::Failed, .failure = ov::error_text(e)};
  }
}

// A read of a skill's SKILL.md, which never prompts on a pre-use "ask" alone.
bool approval_is_skill_md_read(std::string_view tool, const nlohmann::json& arguments) {
  if (tool != "read" || !arguments.is_object()) return false;
  for (const char* key : {"file_path", "path"}) {
    const auto it = arguments.find(key);
    if (it != arguments.end() && it->is_string()) {
      const std::string& path = it->get_ref<const std::string&>();
      return path.ends_with("/SKILL.md") || path.ends_with("\\SKILL.md");
    }
  }
  return false;
}

// UTF-8 boundary at or below `limit`.
std::size_t approval_utf8_cut(std::string_view text, std::size_t limit) {
  std::size_t cut = std::min(limit, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Stores the AllowAlways rule of one call under the call's subject.
permission::PersistedRule approval_persist_allow_always(std::string_view tool_name, const nlohmann::json& arguments,
                                                        const ToolExecContext& context) {
  const std::string working_dir = context.working_dir_or_default();
  permission::AllowAlwaysContext subject;
  if (context.session_id) subject.session_id = *context.session_id;
  if (context.project_id) subject.project_id = *context.project_id;
  if (context.agent_id) subject.agent_id = *context.agent_id;
  subject.working_dir = working_dir;
  subject.incognito = context.incognito;
  return permission::persist_allow_always(tool_name, arguments, subject);
}

}  // namespace

PermissionEvaluator set_permission_evaluator(PermissionEvaluator evaluator) {
  ApprovalSlots& slots = approval_slots();
  std::lock_guard lock(slots.m);
  return std::exchange(slots.evaluator, std::move(evaluator));
}

ApprovalPrompter set_approval_prompter(ApprovalPrompter prompter) {
  ApprovalSlots& slots = approval_slots();
  std::lock_guard lock(slots.m);
  return std::exchange(slots.prompter, std::move(prompter));
}

bool permission_override_active() { return approval_evaluator().override_active(); }

bool needs_permission_evaluation(const PermissionQuery& query) {
  if (query.tool_name == "read_context_resource") return true;
  if (approval_is_skill_md_read(query.tool_name, query.arguments)) return false;
  const std::string working_dir = query.context.working_dir_or_default();
  const std::optional<permission::ApprovalReason> reason = permission::classify_default_approval(
      {.tool_name = query.tool_name, .arguments = query.arguments, .working_dir = working_dir});
  const bool edit_marked = reason && (reason->kind == permission::ApprovalReasonKind::EditTool ||
                                      reason->kind == permission::ApprovalReasonKind::EditCommand);
  if (edit_marked) return true;
  return !query.pre_approved;
}

PermissionVerdict evaluate_permission_with_judge(const PermissionQuery& query) {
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
  return permission::check_tool_permission(input);
}

std::string approval_prompt_text(std::string_view tool_name, const nlohmann::json& arguments) {
  constexpr std::size_t kPromptJsonBytes = 200;
  const std::string json = ov::json::dump(arguments);
  if (json.size() <= kPromptJsonBytes) return fmt::format("tool: {} {}", tool_name, json);
  return fmt::format("tool: {} {}...", tool_name, std::string_view(json).substr(0, approval_utf8_cut(json, kPromptJsonBytes)));
}

ApprovalOrigin check_approval(std::string_view tool_name, const nlohmann::json& arguments,
                              const ToolExecContext& context, const std::optional<permission::ApprovalReason>& reason,
                              bool strict) {
  const std::string name(tool_name);
  const bool strict_reason = strict || (reason && permission::is_strict(*reason));
  ApprovalPrompt prompt{.tool_name = name,
                        .text = approval_prompt_text(tool_name, arguments),
                        .working_dir = context.working_dir_or_default(),
                        .session_id = context.session_id,
                        .tool_call_id = context.call_id,
                        .reason = reason,
                        .strict = strict,
                        .allow_always_available = !strict_reason};
  const ApprovalAnswer answer = approval_ask(prompt, context);
  using Kind = ApprovalAnswer::Kind;
  switch (answer.kind) {
    case Kind::TimedOut:
      if (strict_reason) {
        OV_LOG_WARN("permission", "strict_timeout_deny",
                    "Tool '{}' approval timed out after {}s; reason is strict — forcing deny", name, answer.timeout_secs);
        throw ToolApprovalError::approval_timeout(name, answer.timeout_secs);
      }
      if (answer.proceed) {
        OV_LOG_WARN("tool", "approval", "Tool '{}' approval timed out after {}s; proceeding by config", name,
                    answer.timeout_secs);
        return ApprovalOrigin::TimeoutProceed;
      }
      OV_LOG_WARN("tool", "approval", "Tool '{}' approval timed out after {}s; blocking execution", name,
                  answer.timeout_secs);
      throw ToolApprovalError::approval_timeout(name, answer.timeout_secs);
    case Kind::UnattendedDenied:
      throw ToolApprovalError::denied_unattended(name, answer.unattended_reason);
    case Kind::UnattendedProceeded:
      OV_LOG_WARN("tool", "approval", "Tool '{}' auto-proceeded on unattended surface ({})", name,
                  answer.unattended_reason);
      return ApprovalOrigin::UnattendedProceed;
    case Kind::AllowOnce:
      OV_LOG_INFO("tool", "approval", "Tool '{}' approved (once)", name);
      return ApprovalOrigin::User;
    case Kind::AllowAlways: {
      if (!prompt.allow_always_available) {
        OV_LOG_INFO("tool", "approval", "Tool '{}' approved once (AllowAlways unavailable for this reason)", name);
        return ApprovalOrigin::User;
      }
      try {
        const permission::PersistedRule persisted = approval_persist_allow_always(tool_name, arguments, context);
        OV_LOG_INFO("tool", "approval", "Tool '{}' approved (always, scope={}, rule={})", name,
                    permission::allow_always_scope_name(persisted.scope), permission::debug_string(persisted.rule));
      } catch (const std::exception& e) {
        // A person allowed the call: a rule that cannot be kept never refuses it.
        OV_LOG_WARN("tool", "approval", "Tool '{}' AllowAlways persistence failed; approved for this call only: {}",
                    name, ov::error_text(e));
      }
      return ApprovalOrigin::User;
    }
    case Kind::Deny:
      throw ToolApprovalError::denied_by_user(name);
    case Kind::Failed:
      break;
  }
  OV_LOG_WARN("tool", "approval", "Tool approval check failed for '{}' ({}); blocking execution", name,
              answer.failure);
  throw ToolApprovalError::approval_failed(name, answer.failure);
}

ApprovalStepResult run_approval_step(const ApprovalStepInput& in) {
  const PermissionEvaluator evaluator = approval_evaluator();
  const PermissionQuery query{.tool_name = in.tool_name,
                              .arguments = in.arguments,
                              .context = in.context,
                              .pre_approved = in.pre_approved};
  const auto evaluate = [&] { return evaluator.evaluate(query); };
  const bool needs = evaluator.needs_evaluation(query);

  ApprovalStepResult out;
  const auto prompt = [&](const std::optional<permission::ApprovalReason>& reason, bool strict) {
    out.origin = check_approval(in.tool_name, in.arguments, in.context, reason, strict);
    if (in.tool_name == "exec" && reason && reason->kind == permission::ApprovalReasonKind::PlanModeAsk) {
      out.exec_approved = true;
    }
    return out;
  };

  if (!needs) {
    if (in.context.auto_approve && !in.context.external_pre_approved) {
      // Audit only: the surface approves by itself, but a strict reason is worth a line.
      const PermissionVerdict audit = evaluate();
      if (audit.kind == PermissionVerdict::Kind::Ask && audit.reason && permission::is_strict(*audit.reason)) {
        OV_LOG_WARN("permission", "auto_approve_bypass",
                    "Tool '{}' auto-approved (IM/skill), bypassing a STRICT approval ({}) — audit only, proceeding",
                    in.tool_name, permission::debug_string(*audit.reason));
      }
    }
    if (in.hook_ask && !approval_is_skill_md_read(in.tool_name, in.arguments)) return prompt(std::nullopt, false);
    return out;
  }

  const PermissionVerdict verdict = evaluate();
  switch (verdict.kind) {
    case PermissionVerdict::Kind::Deny:
      throw ToolApprovalError::denied_by_policy(std::string(in.tool_name), verdict.message);
    case PermissionVerdict::Kind::Allow:
      if (in.hook_ask) return prompt(std::nullopt, false);
      return out;
    case PermissionVerdict::Kind::Ask:
      break;
  }
  if (verdict.reason && permission::is_strict(*verdict.reason)) return prompt(verdict.reason, true);
  const bool skippable = !(verdict.reason && verdict.reason->kind == permission::ApprovalReasonKind::PlanModeAsk);
  if (skippable && in.hook_allow) {
    OV_LOG_INFO("hooks", "dispatch", "PreToolUse allow skipped soft approval prompt for '{}' (reason {})", in.tool_name,
                verdict.reason ? permission::debug_string(*verdict.reason) : std::string("none"));
    return out;
  }
  return prompt(verdict.reason, false);
}

ApprovalOrigin settle_background_exec(std::string_view command, const nlohmann::json& arguments,
                                      const ToolExecContext& context) {
  const PermissionEvaluator evaluator = approval_evaluator();
  const nlohmann::json command_argument = std::string(command);
  const PermissionQuery query{.tool_name = "exec", .arguments = command_argument, .context = context};
  const PermissionVerdict verdict = evaluator.evaluate(query);
  const bool yolo = context.permission_mode == PermissionMode::Yolo || evaluator.override_active();
  switch (verdict.kind) {
    case PermissionVerdict::Kind::Allow:
      return yolo ? ApprovalOrigin::Yolo : ApprovalOrigin::PolicyAllow;
    case PermissionVerdict::Kind::Deny:
      OV_LOG_WARN("tool", "exec", "Command execution denied by policy ({}): {}", verdict.message, command);
      throw ToolApprovalError::denied_by_policy("exec", verdict.message);
    case PermissionVerdict::Kind::Ask:
      break;
  }
  const bool strict = verdict.reason && permission::is_strict(*verdict.reason);
  if (!strict) {
    const permission::ExecApprovals approvals = permission::exec_approvals();
    if (permission::exec_approval_prefix_for(command, *approvals.prefixes)) {
      OV_LOG_INFO("tool", "exec", "Command auto-approved by allowlist prefix: {}", command);
      return ApprovalOrigin::User;
    }
  }
  ApprovalPrompt prompt{.tool_name = "exec",
                        .text = std::string(command),
                        .working_dir = context.effective_working_dir(),
                        .session_id = context.session_id,
                        .tool_call_id = context.call_id,
                        .reason = verdict.reason,
                        .strict = strict,
                        .allow_always_available = !strict};
  const ApprovalAnswer answer = approval_ask(prompt, context);
  using Kind = ApprovalAnswer::Kind;
  switch (answer.kind) {
    case Kind::TimedOut:
      if (strict) {
        OV_LOG_WARN("permission", "strict_timeout_deny",
                    "Approval timed out after {}s; reason is strict — blocking command despite approval_timeout_action: {}",
                    answer.timeout_secs, command);
        throw ToolApprovalError::approval_timeout("exec", answer.timeout_secs);
      }
      if (answer.proceed) {
        OV_LOG_WARN("tool", "exec", "Approval timed out after {}s; proceeding by config: {}", answer.timeout_secs, command);
        return ApprovalOrigin::TimeoutProceed;
      }
      OV_LOG_WARN("tool", "exec", "Approval timed out after {}s; blocking command execution: {}", answer.timeout_secs,
                  command);
      throw ToolApprovalError::approval_timeout("exec", answer.timeout_secs);
    case Kind::UnattendedDenied:
      throw ToolApprovalError::denied_unattended("exec", answer.unattended_reason);
    case Kind::UnattendedProceeded:
      OV_LOG_WARN("tool", "exec", "Command auto-proceeded on unattended surface ({}): {}", answer.unattended_reason,
                  command);
      return ApprovalOrigin::UnattendedProceed;
    case Kind::AllowOnce:
      OV_LOG_INFO("tool", "exec", "Command approved (once): {}", command);
      return ApprovalOrigin::User;
    case Kind::AllowAlways:
      if (strict) {
        OV_LOG_INFO("tool", "exec", "Command approved once (AllowAlways unavailable: {}): {}",
                    permission::debug_string(*verdict.reason), command);
        return ApprovalOrigin::User;
      }
      OV_LOG_INFO("tool", "exec", "Command approved (always): {}", command);
      try {
        (void)approval_persist_allow_always("exec", arguments, context);
      } catch (const std::exception& e) {
        OV_LOG_WARN("tool", "exec", "Command AllowAlways persistence failed: {}", ov::error_text(e));
      }
      return ApprovalOrigin::User;
    case Kind::Deny:
      OV_LOG_WARN("tool", "exec", "Command execution denied by user: {}", command);
      throw ToolApprovalError::denied_by_user("exec");
    case Kind::Failed:
      break;
  }
  OV_LOG_WARN("tool", "exec", "Approval check failed ({}); blocking command execution: {}", answer.failure, command);
  throw ToolApprovalError::approval_failed("exec", answer.failure);
}

}  // namespace ov::core::tools
