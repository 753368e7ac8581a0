#include "ov/core/permission/approval_error.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "ov/base/text.hpp"

namespace ov::core::permission {
namespace {

std::string_view approval_error_code(ToolApprovalErrorKind kind) {
  switch (kind) {
    case ToolApprovalErrorKind::DeniedByUser: return "denied_by_user";
    case ToolApprovalErrorKind::DeniedByPolicy: return "denied_by_policy";
    case ToolApprovalErrorKind::ApprovalFailed: return "approval_failed";
    case ToolApprovalErrorKind::ApprovalTimeout: return "approval_timeout";
    case ToolApprovalErrorKind::Cancelled: return "cancelled";
    case ToolApprovalErrorKind::DeniedUnattended: return "denied_unattended";
  }
  return "approval_failed";
}

std::string approval_error_text(ToolApprovalErrorKind kind, std::string_view name,
                                std::string_view detail, std::uint64_t timeout_secs) {
  switch (kind) {
    case ToolApprovalErrorKind::DeniedByUser:
      return fmt::format("Tool '{}' execution denied by user", name);
    case ToolApprovalErrorKind::DeniedByPolicy:
      return fmt::format("Tool '{}' denied: {}", name, detail);
    case ToolApprovalErrorKind::ApprovalFailed:
      return fmt::format("Tool '{}' execution blocked: approval check failed ({})", name, detail);
    case ToolApprovalErrorKind::ApprovalTimeout:
      return fmt::format("Tool '{}' execution denied: approval timed out after {}s", name,
                         timeout_secs);
    case ToolApprovalErrorKind::Cancelled:
      return fmt::format("Tool '{}' execution was cancelled by the user", name);
    case ToolApprovalErrorKind::DeniedUnattended:
      return fmt::format(
          "Tool '{}' was auto-denied because {} — no one could approve it. Enable auto-approval "
          "(YOLO / per-agent auto-approve), set unattended approvals to proceed, or re-run where "
          "a human can respond",
          name, detail);
  }
  return {};
}

constexpr std::array<std::string_view, 5> kPlanModeStateNames = {"off", "planning", "review",
                                                                  "executing", "completed"};

}  // namespace

std::string_view to_string(ToolApprovalErrorKind kind) {
  switch (kind) {
    case ToolApprovalErrorKind::DeniedByUser: return "DeniedByUser";
    case ToolApprovalErrorKind::DeniedByPolicy: return "DeniedByPolicy";
    case ToolApprovalErrorKind::ApprovalFailed: return "ApprovalFailed";
    case ToolApprovalErrorKind::ApprovalTimeout: return "ApprovalTimeout";
    case ToolApprovalErrorKind::Cancelled: return "Cancelled";
    case ToolApprovalErrorKind::DeniedUnattended: return "DeniedUnattended";
  }
  return "ApprovalFailed";
}

ToolApprovalError::ToolApprovalError(ToolApprovalErrorKind kind, std::string name,
                                     std::string detail, std::uint64_t timeout_secs)
    : ov::CodedError(std::string(approval_error_code(kind)),
                     approval_error_text(kind, name, detail, timeout_secs)),
      kind_(kind),
      name_(std::move(name)),
      detail_(std::move(detail)),
      timeout_secs_(timeout_secs) {}

ToolApprovalError ToolApprovalError::denied_by_user(std::string name) {
  return {ToolApprovalErrorKind::DeniedByUser, std::move(name), {}, 0};
}
ToolApprovalError ToolApprovalError::denied_by_policy(std::string name, std::string reason) {
  return {ToolApprovalErrorKind::DeniedByPolicy, std::move(name), std::move(reason), 0};
}
ToolApprovalError ToolApprovalError::approval_failed(std::string name, std::string error) {
  return {ToolApprovalErrorKind::ApprovalFailed, std::move(name), std::move(error), 0};
}
ToolApprovalError ToolApprovalError::approval_timeout(std::string name,
                                                      std::uint64_t timeout_secs) {
  return {ToolApprovalErrorKind::ApprovalTimeout, std::move(name), {}, timeout_secs};
}
ToolApprovalError ToolApprovalError::cancelled(std::string name) {
  return {ToolApprovalErrorKind::Cancelled, std::move(name), {}, 0};
}
ToolApprovalError ToolApprovalError::denied_unattended(std::string name, std::string reason) {
  return {ToolApprovalErrorKind::DeniedUnattended, std::move(name), std::move(reason), 0};
}

std::string ToolApprovalError::debug_string() const {
  std::string out = fmt::format("{} {{ name: {}", to_string(kind_), ov::quote_debug(name_));
  switch (kind_) {
    case ToolApprovalErrorKind::DeniedByPolicy:
    case ToolApprovalErrorKind::DeniedUnattended:
      out += fmt::format(", reason: {}", ov::quote_debug(detail_));
      break;
    case ToolApprovalErrorKind::ApprovalFailed:
      out += fmt::format(", error: {}", ov::quote_debug(detail_));
      break;
    case ToolApprovalErrorKind::ApprovalTimeout:
      out += fmt::format(", timeout_secs: {}", timeout_secs_);
      break;
    case ToolApprovalErrorKind::DeniedByUser:
    case ToolApprovalErrorKind::Cancelled:
      break;
  }
  out += " }";
  return out;
}

ToolApprovalError approval_timeout_error(std::string_view name, std::uint64_t timeout_secs) {
  return ToolApprovalError::approval_timeout(std::string(name), timeout_secs);
}

std::string_view plan_mode_state_name(PlanModeState state) {
  const auto index = static_cast<std::size_t>(state);
  return index < kPlanModeStateNames.size() ? kPlanModeStateNames[index] : "off";
}

std::optional<PlanModeState> parse_plan_mode_state(std::string_view text) {
  for (std::size_t i = 0; i < kPlanModeStateNames.size(); ++i) {
    if (kPlanModeStateNames[i] == text) return static_cast<PlanModeState>(i);
  }
  return std::nullopt;
}

std::string_view judge_decision_json(JudgeDecision decision) {
  switch (decision) {
    case JudgeDecision::Allow: return "allow";
    case JudgeDecision::Ask: return "ask";
    case JudgeDecision::Deny: return "deny";
  }
  return "ask";
}

std::optional<JudgeDecision> parse_judge_decision(std::string_view text) {
  if (text == "allow") return JudgeDecision::Allow;
  if (text == "ask") return JudgeDecision::Ask;
  if (text == "deny") return JudgeDecision::Deny;
  return std::nullopt;
}

std::string_view judge_decision_label(JudgeDecision decision) {
  switch (decision) {
    case JudgeDecision::Allow: return "Allow";
    case JudgeDecision::Ask: return "Ask";
    case JudgeDecision::Deny: return "Deny";
  }
  return "Ask";
}

bool judge_decision_label(JudgeDecision decision, std::ostream& sink) {
  const std::string_view label = judge_decision_label(decision);
  sink.write(label.data(), static_cast<std::streamsize>(label.size()));
  return static_cast<bool>(sink);
}

}  // namespace ov::core::permission
