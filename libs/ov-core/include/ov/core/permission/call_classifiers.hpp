// ov/core/permission/call_classifiers.hpp: the classifiers that find why a tool call needs
// approval (protected paths, dangerous and edit commands, browser control, macOS control,
// external connectors, scheduled-job deletion, edit-class tools).
//
//   const ToolCall call{"exec", args, "/proj/app"};
//   if (auto reason = match_dangerous_command(call)) ...   // DangerousCommand "git push -f"
//
// Each classifier returns nothing or one ApprovalReason; none decides whether the reason is
// asked (the permission engine does). All are pure functions of the call and the permission
// lists, except check_browser_raw_cdp, which reads the configuration snapshot. None fails:
// a missing or mistyped argument gives nothing, and in every list the first matching entry
// is the one reported.
//
// Thread safety: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ov/base/json.hpp"
#include "ov/core/permission/approval_reason.hpp"

namespace ov::core::permission {

// The parts of a tool call the classifiers read, borrowed for the duration of one call.
struct ToolCall {
  std::string_view tool_name;
  const ov::json::Value& arguments;
  // The session's working directory, against which relative paths resolve.
  std::optional<std::string_view> working_dir;
};

// Lenient text: a non-empty JSON string, or an object whose member "text" is a non-empty
// string; nothing for every other value (and for a null pointer).
std::optional<std::string> value_text(const ov::json::Value* value);

// The canonical accessibility action name of a spelling ("Show_Menu" -> "AXShowMenu"), the
// trimmed text itself for a well-formed name outside the table ("AXScrollToVisible"), or
// nothing (empty, over 128 bytes, or a character other than an ASCII letter, digit, "-",
// "_").
std::optional<std::string> normalize_ax_action(std::string_view text);

// ProtectedPath with the matching pattern as written in the list: the tool's path argument
// (for exec, process and apply_patch its "cwd"), then for exec the path-like words of
// "command", then for apply_patch the patch's paths, each resolved against the working
// directory, tested against `protected_paths()`.
std::optional<ApprovalReason> check_protected_paths(const ToolCall& call);

// DangerousCommand: exec only, the first entry of `dangerous_commands()` that the string
// "command" matches as a command pattern.
std::optional<ApprovalReason> match_dangerous_command(const ToolCall& call);

// EditCommand: the first entry of `edit_commands()` found in the string "command"
// (case-insensitive substring). The tool is not checked: the caller does that.
std::optional<ApprovalReason> check_edit_command(const ToolCall& call);

// BrowserEvaluate: browser, action "control", op "evaluate"; the preview is the trimmed
// "expression" (or, when that key is absent, "script"), over 280 characters cut to 277
// plus "...".
std::optional<ApprovalReason> check_browser_evaluate(const ToolCall& call);

// BrowserRawCdp: browser, action "control", op "raw_cdp", with a "method". Nothing when the
// configuration's browser.extension.allowRawCdp is false (the tool refuses the call itself).
std::optional<ApprovalReason> check_browser_raw_cdp(const ToolCall& call);
// The same with the configuration value given: nothing = not configured (asked).
std::optional<ApprovalReason> check_browser_raw_cdp(const ToolCall& call, std::optional<bool> allow_raw_cdp);

// BrowserChromeAccess: listing, claiming or selecting (by a numeric tab id) the user's real
// Chrome tabs, and reading its download activity.
std::optional<ApprovalReason> check_browser_chrome_access(const ToolCall& call);

// BrowserDownloadAction: browser control "download_cancel" ("cancel download {id}").
std::optional<ApprovalReason> check_browser_download_action(const ToolCall& call);

// (connector, action description) of a tool call that writes to an external service: the
// Feishu write tools by name, and "mcp__<server>__<tool>" tools whose server names a mail,
// calendar, drive, documents, sheets, chat or tracker service and whose tool name holds a
// write verb. Nothing for every other call.
std::optional<std::pair<std::string, std::string>> classify_external_connector_action(
    std::string_view tool_name, const ov::json::Value& arguments);

// ExternalConnectorAction from classify_external_connector_action.
std::optional<ApprovalReason> check_external_connector(const ToolCall& call);

// MacControlDangerousAction or MacControlAction (with an "action.op" label) for the
// state-changing calls of the mac_control tool; nothing for read-only ones and other tools.
std::optional<ApprovalReason> classify_mac_control_action(const ToolCall& call);

// The default classification, first that applies: manage_cron "delete" (CronDelete), an
// edit-class tool (write, edit, apply_patch, feishu_drive_download_media: EditTool), exec
// with an edit command (EditCommand), then the browser evaluate, raw CDP, Chrome access and
// download checks.
std::optional<ApprovalReason> classify_default_approval(const ToolCall& call);

}  // namespace ov::core::permission
