// ov/core/permission/approval_error.hpp: the error of a tool call refused at approval, and
// the names of the per-call permission step's small enums.
//
// A tool call refused before it ran ends with a `ToolApprovalError`. Its message is the text
// the caller and the model see; `kind()` is what callers branch on:
//
//   throw approval_timeout_error("exec", 300);
//   // what(): "Tool 'exec' execution denied: approval timed out after 300s"
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "ov/base/error.hpp"

namespace ov::core::permission {

// Why a tool call was refused at approval.
enum class ToolApprovalErrorKind : std::uint8_t {
  DeniedByUser,      // the user answered no
  DeniedByPolicy,    // a rule or the judge refused; carries `reason`
  ApprovalFailed,    // the approval prompt itself failed; carries `error`
  ApprovalTimeout,   // nobody answered in time and the time-out denies; carries `timeout_secs`
  Cancelled,         // the turn was cancelled while waiting for the answer
  DeniedUnattended,  // nobody could answer at all; carries `reason`
};

// "DeniedByUser", "DeniedByPolicy", ... (the enumerator's name).
std::string_view to_string(ToolApprovalErrorKind kind);

// The error of a tool call refused at approval. `code()` is the kind in snake_case
// ("denied_by_user", "denied_by_policy", "approval_failed", "approval_timeout", "cancelled",
// "denied_unattended"); `what()` is the model-facing text:
//   DeniedByUser      "Tool '{name}' execution denied by user"
//   DeniedByPolicy    "Tool '{name}' denied: {reason}"
//   ApprovalFailed    "Tool '{name}' execution blocked: approval check failed ({error})"
//   ApprovalTimeout   "Tool '{name}' execution denied: approval timed out after {timeout_secs}s"
//   Cancelled         "Tool '{name}' execution was cancelled by the user"
//   DeniedUnattended  "Tool '{name}' was auto-denied because {reason} — no one could approve
//                      it. Enable auto-approval (YOLO / per-agent auto-approve), set unattended
//                      approvals to proceed, or re-run where a human can respond"
// Thread safety: immutable after construction.
class ToolApprovalError : public ov::CodedError {
 public:
  static ToolApprovalError denied_by_user(std::string name);
  static ToolApprovalError denied_by_policy(std::string name, std::string reason);
  static ToolApprovalError approval_failed(std::string name, std::string error);
  static ToolApprovalError approval_timeout(std::string name, std::uint64_t timeout_secs);
  static ToolApprovalError cancelled(std::string name);
  static ToolApprovalError denied_unattended(std::string name, std::string reason);

  ToolApprovalErrorKind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }
  // The policy's or the unattended reason (DeniedByPolicy, DeniedUnattended), else empty.
  const std::string& reason() const noexcept { return detail_; }
  // The approval prompt's failure (ApprovalFailed), else empty.
  const std::string& error() const noexcept { return detail_; }
  // The elapsed approval time-out in whole seconds (ApprovalTimeout), else 0.
  std::uint64_t timeout_secs() const noexcept { return timeout_secs_; }

  // The variant name with its fields by name, for logs:
  //   ApprovalTimeout { name: "exec", timeout_secs: 300 }
  //   DeniedByPolicy { name: "write", reason: "protected path" }
  std::string debug_string() const;

 private:
  ToolApprovalError(ToolApprovalErrorKind kind, std::string name, std::string detail,
                    std::uint64_t timeout_secs);

  ToolApprovalErrorKind kind_;
  std::string name_;
  std::string detail_;
  std::uint64_t timeout_secs_ = 0;
};

// The error a tool call ends with when its approval timed out and the time-out denies it:
// the ApprovalTimeout variant with `name` and `timeout_secs` (the time-out that elapsed, in
// whole seconds). Never fails.
ToolApprovalError approval_timeout_error(std::string_view name, std::uint64_t timeout_secs);

// A session's plan-mode state, in the order of its stored index.
enum class PlanModeState : std::uint8_t { Off, Planning, Review, Executing, Completed };

// "off", "planning", "review", "executing", "completed".
std::string_view plan_mode_state_name(PlanModeState state);
// The state of a stored text (one of the names above), or nullopt for any other text.
std::optional<PlanModeState> parse_plan_mode_state(std::string_view text);

// The smart-mode judge's decision. JSON values "allow", "ask", "deny"; debug labels
// "Allow", "Ask", "Deny".
enum class JudgeDecision : std::uint8_t { Allow, Ask, Deny };

// "allow", "ask", "deny".
std::string_view judge_decision_json(JudgeDecision decision);
// The decision of a JSON value (exact, lower case), or nullopt.
std::optional<JudgeDecision> parse_judge_decision(std::string_view text);
// Writes "Allow", "Ask" or "Deny" into `sink` and returns whether the write succeeded.
bool judge_decision_label(JudgeDecision decision, std::ostream& sink);
// "Allow", "Ask", "Deny".
std::string_view judge_decision_label(JudgeDecision decision);

}  // namespace ov::core::permission
