// ov/core/permission/approval_reason.hpp: why a tool call needs the user's approval.
//
// The call classifiers find a reason, the permission engine decides whether it is asked,
// the smart judge may settle it, and the approval prompt shows it. A reason is one of
// fifteen kinds with up to two payload texts:
//
//   ApprovalReason r = ApprovalReason::dangerous_command("git push -f");
//   approval_reason_kind_name(r.kind) == "dangerous_command"   // name on the wire
//   approval_reason_label(r)          == "dangerous command 'git push -f'"
//   is_strict(r)                      == true    // never settled automatically
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ov::core::permission {

// The kinds, in their fixed order. The payload each carries is named beside it.
enum class ApprovalReasonKind : std::uint8_t {
  EditTool,                   // -
  EditCommand,                // matched_pattern
  DangerousCommand,           // matched_pattern        (strict)
  ProtectedPath,              // matched_path           (strict)
  AgentCustomList,            // -
  SmartJudge,                 // rationale
  BrowserEvaluate,            // script_preview
  BrowserRawCdp,              // method                 (strict)
  BrowserChromeAccess,        // action
  BrowserDownloadAction,      // action
  MacControlAction,           // action
  MacControlDangerousAction,  // action                 (strict)
  ExternalConnectorAction,    // connector, action      (strict)
  PlanModeAsk,                // -                      (strict)
  CronDelete,                 // -
};

// One reason. `text` is the kind's single payload (the pattern, path, rationale, preview,
// method or action; for ExternalConnectorAction the connector) and `action` the connector's
// action (ExternalConnectorAction only); both are empty for kinds without payload.
struct ApprovalReason {
  ApprovalReasonKind kind = ApprovalReasonKind::EditTool;
  std::string text;
  std::string action;

  static ApprovalReason edit_tool() { return {ApprovalReasonKind::EditTool, {}, {}}; }
  static ApprovalReason edit_command(std::string matched_pattern) {
    return {ApprovalReasonKind::EditCommand, std::move(matched_pattern), {}};
  }
  static ApprovalReason dangerous_command(std::string matched_pattern) {
    return {ApprovalReasonKind::DangerousCommand, std::move(matched_pattern), {}};
  }
  static ApprovalReason protected_path(std::string matched_path) {
    return {ApprovalReasonKind::ProtectedPath, std::move(matched_path), {}};
  }
  static ApprovalReason agent_custom_list() { return {ApprovalReasonKind::AgentCustomList, {}, {}}; }
  static ApprovalReason smart_judge(std::string rationale) {
    return {ApprovalReasonKind::SmartJudge, std::move(rationale), {}};
  }
  static ApprovalReason browser_evaluate(std::string script_preview) {
    return {ApprovalReasonKind::BrowserEvaluate, std::move(script_preview), {}};
  }
  static ApprovalReason browser_raw_cdp(std::string method) {
    return {ApprovalReasonKind::BrowserRawCdp, std::move(method), {}};
  }
  static ApprovalReason browser_chrome_access(std::string action) {
    return {ApprovalReasonKind::BrowserChromeAccess, std::move(action), {}};
  }
  static ApprovalReason browser_download_action(std::string action) {
    return {ApprovalReasonKind::BrowserDownloadAction, std::move(action), {}};
  }
  static ApprovalReason mac_control_action(std::string action) {
    return {ApprovalReasonKind::MacControlAction, std::move(action), {}};
  }
  static ApprovalReason mac_control_dangerous_action(std::string action) {
    return {ApprovalReasonKind::MacControlDangerousAction, std::move(action), {}};
  }
  static ApprovalReason external_connector_action(std::string connector, std::string action) {
    return {ApprovalReasonKind::ExternalConnectorAction, std::move(connector), std::move(action)};
  }
  static ApprovalReason plan_mode_ask() { return {ApprovalReasonKind::PlanModeAsk, {}, {}}; }
  static ApprovalReason cron_delete() { return {ApprovalReasonKind::CronDelete, {}, {}}; }

  friend bool operator==(const ApprovalReason&, const ApprovalReason&) = default;
};

// The wire name of a kind: "edit_tool", "edit_command", "dangerous_command",
// "protected_path", "agent_custom_list", "smart_judge", "browser_evaluate",
// "browser_raw_cdp", "browser_chrome_access", "browser_download_action",
// "mac_control_action", "mac_control_dangerous_action", "external_connector_action",
// "plan_mode_ask", "cron_delete".
std::string_view approval_reason_kind_name(ApprovalReasonKind kind);

// The short text of log lines: "edit-class tool", "edit command '{}'", "dangerous command
// '{}'", "protected path '{}'", "agent custom approval", "smart judge: {}", "browser
// control.evaluate JavaScript '{}'", "browser raw CDP method '{}'", "real Chrome access
// '{}'", "browser download action '{}'", "macOS control action '{}'", "dangerous macOS
// control action '{}'", "external connector action '{}: {}'", "plan-mode ask_tools",
// "cron delete".
std::string approval_reason_label(const ApprovalReason& reason);

// True for the six kinds that are never settled automatically: DangerousCommand,
// ProtectedPath, BrowserRawCdp, MacControlDangerousAction, ExternalConnectorAction,
// PlanModeAsk.
bool is_strict(const ApprovalReason& reason);

// The variant name and its fields, for debug output:
//   DangerousCommand { matched_pattern: "git push -f" }   EditTool
std::string debug_string(const ApprovalReason& reason);

}  // namespace ov::core::permission
