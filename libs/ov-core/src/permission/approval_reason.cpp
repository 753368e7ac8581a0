// Names, labels and strictness of the approval reasons.
#include "ov/core/permission/approval_reason.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace ov::core::permission {
namespace {

struct ApprovalReasonInfo {
  std::string_view variant;     // debug name
  std::string_view kind;        // wire name
  std::string_view text_field;  // name of `text` in debug output; empty: no payload
  bool strict;
};

const ApprovalReasonInfo& approval_reason_info(ApprovalReasonKind kind) {
  static constexpr ApprovalReasonInfo kInfo[] = {
      {"EditTool", "edit_tool", "", false},
      {"EditCommand", "edit_command", "matched_pattern", false},
      {"DangerousCommand", "dangerous_command", "matched_pattern", true},
      {"ProtectedPath", "protected_path", "matched_path", true},
      {"AgentCustomList", "agent_custom_list", "", false},
      {"SmartJudge", "smart_judge", "rationale", false},
      {"BrowserEvaluate", "browser_evaluate", "script_preview", false},
      {"BrowserRawCdp", "browser_raw_cdp", "method", true},
      {"BrowserChromeAccess", "browser_chrome_access", "action", false},
      {"BrowserDownloadAction", "browser_download_action", "action", false},
      {"MacControlAction", "mac_control_action", "action", false},
      {"MacControlDangerousAction", "mac_control_dangerous_action", "action", true},
      {"ExternalConnectorAction", "external_connector_action", "connector", true},
      {"PlanModeAsk", "plan_mode_ask", "", true},
      {"CronDelete", "cron_delete", "", false},
  };
  return kInfo[static_cast<std::size_t>(kind)];
}

// A text in the debug form's double quotes, with quotes and backslashes escaped.
std::string approval_reason_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view approval_reason_kind_name(ApprovalReasonKind kind) { return approval_reason_info(kind).kind; }

std::string approval_reason_label(const ApprovalReason& reason) {
  switch (reason.kind) {
    case ApprovalReasonKind::EditTool:
      return "edit-class tool";
    case ApprovalReasonKind::EditCommand:
      return fmt::format("edit command '{}'", reason.text);
    case ApprovalReasonKind::DangerousCommand:
      return fmt::format("dangerous command '{}'", reason.text);
    case ApprovalReasonKind::ProtectedPath:
      return fmt::format("protected path '{}'", reason.text);
    case ApprovalReasonKind::AgentCustomList:
      return "agent custom approval";
    case ApprovalReasonKind::SmartJudge:
      return fmt::format("smart judge: {}", reason.text);
    case ApprovalReasonKind::BrowserEvaluate:
      return fmt::format("browser control.evaluate JavaScript '{}'", reason.text);
    case ApprovalReasonKind::BrowserRawCdp:
      return fmt::format("browser raw CDP method '{}'", reason.text);
    case ApprovalReasonKind::BrowserChromeAccess:
      return fmt::format("real Chrome access '{}'", reason.text);
    case ApprovalReasonKind::BrowserDownloadAction:
      return fmt::format("browser download action '{}'", reason.text);
    case ApprovalReasonKind::MacControlAction:
      return fmt::format("macOS control action '{}'", reason.text);
    case ApprovalReasonKind::MacControlDangerousAction:
      return fmt::format("dangerous macOS control action '{}'", reason.text);
    case ApprovalReasonKind::ExternalConnectorAction:
      return fmt::format("external connector action '{}: {}'", reason.text, reason.action);
    case ApprovalReasonKind::PlanModeAsk:
      return "plan-mode ask_tools";
    case ApprovalReasonKind::CronDelete:
      return "cron delete";
  }
  return {};
}

bool is_strict(const ApprovalReason& reason) { return approval_reason_info(reason.kind).strict; }

std::string debug_string(const ApprovalReason& reason) {
  const ApprovalReasonInfo& info = approval_reason_info(reason.kind);
  std::string out(info.variant);
  if (info.text_field.empty()) return out;
  out += fmt::format(" {{ {}: {}", info.text_field, approval_reason_quoted(reason.text));
  if (reason.kind == ApprovalReasonKind::ExternalConnectorAction) {
    out += fmt::format(", action: {}", approval_reason_quoted(reason.action));
  }
  out += " }";
  return out;
}

}  // namespace ov::core::permission
