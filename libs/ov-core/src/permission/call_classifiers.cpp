// The call classifiers: one reason (or none) per kind of risky tool call.
#include "ov/core/permission/call_classifiers.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/text.hpp"
#include "ov/base/unicode_text.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/config/web_config.hpp"
#include "ov/core/permission/path_match.hpp"
#include "ov/core/permission/permission_lists.hpp"

namespace ov::core::permission {
namespace {

constexpr std::size_t kClassifierPreviewChars = 280;
constexpr std::size_t kClassifierPreviewKeptChars = 277;

const ov::json::Value* classifier_member(const ov::json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> classifier_text(const ToolCall& call, const char* key) {
  return value_text(classifier_member(call.arguments, key));
}

const std::string* classifier_string(const ToolCall& call, const char* key) {
  const ov::json::Value* value = classifier_member(call.arguments, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool classifier_is_browser_control(const ToolCall& call, std::string_view op) {
  return call.tool_name == "browser" && classifier_text(call, "action") == "control" && classifier_text(call, "op") == op;
}

// A signed 64-bit decimal integer, written whole (an optional sign, then digits).
std::optional<std::int64_t> classifier_parse_i64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<ApprovalReason> classifier_protected(std::string_view path, const ToolCall& call,
                                                   const std::vector<std::string>& patterns) {
  if (auto pattern = match_protected_path(resolve_permission_path(path, call.working_dir), patterns)) {
    return ApprovalReason::protected_path(std::move(*pattern));
  }
  return std::nullopt;
}

// The first `count` Unicode scalar values of valid UTF-8 text, and whether more follow.
std::string_view classifier_first_chars(std::string_view text, std::size_t count, bool& more) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == count) {
      more = true;
      return text.substr(0, i);
    }
    ++chars;
  }
  more = false;
  return text;
}

struct ClassifierConnectorWrite {
  std::string_view tool;
  std::string_view connector;
  std::string_view action;
};

// The Feishu tools that change something in the service.
constexpr ClassifierConnectorWrite kClassifierFeishuWrites[] = {
    {"feishu_docx_create", "feishu_docx", "create document"},
    {"feishu_docx_append_block", "feishu_docx", "append block"},
    {"feishu_docx_update_block_text", "feishu_docx", "update block text"},
    {"feishu_bitable_create_record", "feishu_bitable", "create record"},
    {"feishu_bitable_batch_update_records", "feishu_bitable", "batch update records"},
    {"feishu_drive_upload_media", "feishu_drive", "upload media"},
    {"feishu_approval_create_instance", "feishu_approval", "create approval instance"},
    {"feishu_approval_cancel_instance", "feishu_approval", "cancel approval instance"},
    {"feishu_approval_subscribe", "feishu_approval", "subscribe to approval events"},
    {"feishu_calendar_create_event", "feishu_calendar", "create calendar event"},
    {"feishu_calendar_update_event", "feishu_calendar", "update calendar event"},
    {"feishu_calendar_delete_event", "feishu_calendar", "delete calendar event"},
    {"feishu_calendar_attendees_create", "feishu_calendar", "add calendar attendees"},
};

// Server names of MCP connectors to services where a write reaches other people or lasting
// records: mail, calendar, drive, documents, sheets, chat and trackers.
constexpr std::string_view kClassifierConnectorServers[] = {
    "gmail",  "mail",  "outlook", "calendar", "gcal",  "drive",  "dropbox", "onedrive", "docs",  "notion",
    "confluence", "sheets", "airtable", "slack", "teams", "discord", "telegram", "chat", "jira", "linear",
    "github", "gitlab", "asana",  "trello",
};

// Verbs in a tool name that mean a write.
constexpr std::string_view kClassifierWriteVerbs[] = {
    "send", "create", "update", "delete", "remove", "post", "reply", "share", "upload", "write",
    "edit", "archive", "move", "comment", "invite", "publish", "merge", "close", "add", "set",
};

bool classifier_has_word(std::string_view text, std::string_view word) {
  // Words of tool and server names are separated by "_", "-" or ".".
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("_-.", start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == word) return true;
    start = end + 1;
  }
  return false;
}

// Words of a menu item or button that make clicking it hard to undo.
constexpr std::string_view kClassifierMacDangerousWords[] = {
    "delete", "remove", "erase", "trash", "quit", "close", "force", "empty", "format", "uninstall",
    "discard", "don't save", "replace", "overwrite", "reset", "log out", "restart", "shut down",
};

bool classifier_mac_looks_dangerous(const ToolCall& call) {
  if (!call.arguments.is_object()) return false;
  for (const auto& [key, value] : call.arguments.items()) {
    if (key == "action" || key == "op") continue;
    const std::optional<std::string> text = value_text(&value);
    if (!text) continue;
    for (const std::string_view word : kClassifierMacDangerousWords) {
      if (contains_ignore_ascii_case(*text, word)) return true;
    }
  }
  return false;
}

constexpr std::string_view kClassifierMacStateChanging[] = {
    "apps.activate", "apps.launch",  "dock.launch",   "dock.hide",         "dock.show",
    "dock.menu",     "dock.select_menu", "spaces.switch", "spaces.move_window", "windows.focus",
    "windows.move",  "windows.resize", "act.click",   "act.click_point",   "act.perform_action",
    "dialog.click",  "dialog.file",  "menu.click",    "clipboard.get",     "clipboard.set",
};

}  // namespace

std::optional<std::string> value_text(const ov::json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (value->is_object()) {
    const auto it = value->find("text");
    if (it != value->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<std::string> normalize_ax_action(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kActions[] = {
      {"press", "AXPress"},
      {"axpress", "AXPress"},
      {"show_menu", "AXShowMenu"},
      {"showmenu", "AXShowMenu"},
      {"axshowmenu", "AXShowMenu"},
      {"confirm", "AXConfirm"},
      {"axconfirm", "AXConfirm"},
      {"cancel", "AXCancel"},
      {"axcancel", "AXCancel"},
      {"increment", "AXIncrement"},
      {"axincrement", "AXIncrement"},
      {"decrement", "AXDecrement"},
      {"axdecrement", "AXDecrement"},
      {"pick", "AXPick"},
      {"axpick", "AXPick"},
      {"raise", "AXRaise"},
      {"axraise", "AXRaise"},
      {"show_default_ui", "AXShowDefaultUI"},
      {"showdefaultui", "AXShowDefaultUI"},
      {"axshowdefaultui", "AXShowDefaultUI"},
      {"show_alternate_ui", "AXShowAlternateUI"},
      {"showalternateui", "AXShowAlternateUI"},
      {"axshowalternateui", "AXShowAlternateUI"},
  };
  const std::string_view trimmed = ov::trim_unicode_space(text);
  if (trimmed.empty() || trimmed.size() > 128) return std::nullopt;
  for (const char c : trimmed) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  const std::string lower = ov::to_lower_ascii(trimmed);
  for (const auto& [spelling, canonical] : kActions) {
    if (spelling == lower) return std::string(canonical);
  }
  return std::string(trimmed);
}

std::optional<ApprovalReason> check_protected_paths(const ToolCall& call) {
  const PermissionList patterns = protected_paths();
  if (auto path = tool_path_argument(call.tool_name, call.arguments)) {
    if (auto reason = classifier_protected(*path, call, *patterns)) return reason;
  }
  if (call.tool_name == "exec") {
    if (const std::string* command = classifier_string(call, "command")) {
      for (const std::string& token : command_path_tokens(*command)) {
        if (auto reason = classifier_protected(token, call, *patterns)) return reason;
      }
    }
  } else if (call.tool_name == "apply_patch") {
    if (const std::string* input = classifier_string(call, "input")) {
      for (const std::string& path : apply_patch_paths(*input)) {
        if (auto reason = classifier_protected(path, call, *patterns)) return reason;
      }
    }
  }
  return std::nullopt;
}

std::optional<ApprovalReason> match_dangerous_command(const ToolCall& call) {
  if (call.tool_name != "exec") return std::nullopt;
  const std::string* command = classifier_string(call, "command");
  if (command == nullptr) return std::nullopt;
  const PermissionList patterns = dangerous_commands();
  for (const std::string& pattern : *patterns) {
    if (command_matches_pattern(*command, pattern)) return ApprovalReason::dangerous_command(pattern);
  }
  return std::nullopt;
}

std::optional<ApprovalReason> check_edit_command(const ToolCall& call) {
  const std::string* command = classifier_string(call, "command");
  if (command == nullptr) return std::nullopt;
  const PermissionList patterns = edit_commands();
  for (const std::string& pattern : *patterns) {
    if (contains_ignore_ascii_case(*command, pattern)) return ApprovalReason::edit_command(pattern);
  }
  return std::nullopt;
}

std::optional<ApprovalReason> check_browser_evaluate(const ToolCall& call) {
  if (!classifier_is_browser_control(call, "evaluate")) return std::nullopt;
  // A present "expression" that is not text is not replaced by "script".
  const ov::json::Value* expression = classifier_member(call.arguments, "expression");
  const std::optional<std::string> script =
      value_text(expression != nullptr ? expression : classifier_member(call.arguments, "script"));
  if (!script) return std::nullopt;
  const std::string_view trimmed = ov::trim_unicode_space(*script);
  bool more = false;
  classifier_first_chars(trimmed, kClassifierPreviewChars, more);
  if (!more) return ApprovalReason::browser_evaluate(std::string(trimmed));
  return ApprovalReason::browser_evaluate(std::string(classifier_first_chars(trimmed, kClassifierPreviewKeptChars, more)) +
                                          "...");
}

std::optional<ApprovalReason> check_browser_raw_cdp(const ToolCall& call, std::optional<bool> allow_raw_cdp) {
  if (!classifier_is_browser_control(call, "raw_cdp")) return std::nullopt;
  std::optional<std::string> method = classifier_text(call, "method");
  if (!method) return std::nullopt;
  // Disabled by configuration: the tool refuses the call itself, so there is nothing to ask.
  if (allow_raw_cdp == false) return std::nullopt;
  return ApprovalReason::browser_raw_cdp(std::move(*method));
}

std::optional<ApprovalReason> check_browser_raw_cdp(const ToolCall& call) {
  if (!classifier_is_browser_control(call, "raw_cdp")) return std::nullopt;
  std::optional<bool> allow;
  const ConfigSnapshot config = cached_config();
  if (config->browser && config->browser->extension) allow = config->browser->extension->allow_raw_cdp;
  return check_browser_raw_cdp(call, allow);
}

std::optional<ApprovalReason> check_browser_chrome_access(const ToolCall& call) {
  if (call.tool_name != "browser") return std::nullopt;
  const std::optional<std::string> action = classifier_text(call, "action");
  if (!action) return std::nullopt;
  auto target = [&] {
    const ov::json::Value* target_id = classifier_member(call.arguments, "target_id");
    return value_text(target_id != nullptr ? target_id : classifier_member(call.arguments, "page_id"));
  };
  if (*action == "tabs") {
    const std::optional<std::string> op = classifier_text(call, "op");
    if (op == "open_user_tabs") return ApprovalReason::browser_chrome_access("list real Chrome tabs");
    if (op == "claim") {
      const std::optional<std::string> id = target();
      return ApprovalReason::browser_chrome_access(id ? fmt::format("claim real Chrome tab {}", *id)
                                                      : std::string("claim real Chrome tab"));
    }
    if (op == "select") {
      // Only a numeric id names a tab of the user's own Chrome; the agent's own browser
      // needs no approval.
      const std::optional<std::string> id = target();
      if (id && classifier_parse_i64(*id)) {
        return ApprovalReason::browser_chrome_access(fmt::format("select or control real Chrome tab {}", *id));
      }
    }
    return std::nullopt;
  }
  if (*action == "observe") {
    const std::string kind = classifier_text(call, "kind").value_or("console");
    if (kind == "downloads" || kind == "download") {
      return ApprovalReason::browser_chrome_access("read Chrome download activity");
    }
  }
  return std::nullopt;
}

std::optional<ApprovalReason> check_browser_download_action(const ToolCall& call) {
  if (!classifier_is_browser_control(call, "download_cancel")) return std::nullopt;
  const ov::json::Value* id = nullptr;
  for (const char* key : {"download_id", "downloadId", "id"}) {
    id = classifier_member(call.arguments, key);
    if (id != nullptr) break;
  }
  if (id != nullptr) {
    if (id->is_number_integer()) {
      if (id->is_number_unsigned()) {
        const auto value = id->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return ApprovalReason::browser_download_action(fmt::format("cancel download {}", value));
        }
      } else {
        return ApprovalReason::browser_download_action(fmt::format("cancel download {}", id->get<std::int64_t>()));
      }
    } else if (const std::optional<std::string> text = value_text(id)) {
      if (const std::optional<std::int64_t> value = classifier_parse_i64(*text)) {
        return ApprovalReason::browser_download_action(fmt::format("cancel download {}", *value));
      }
    }
  }
  return ApprovalReason::browser_download_action("cancel download");
}

std::optional<std::pair<std::string, std::string>> classify_external_connector_action(
    std::string_view tool_name, const ov::json::Value& /*arguments*/) {
  for (const ClassifierConnectorWrite& write : kClassifierFeishuWrites) {
    if (write.tool == tool_name) return std::pair{std::string(write.connector), std::string(write.action)};
  }
  if (!tool_name.starts_with("mcp__")) return std::nullopt;
  const std::string_view rest = tool_name.substr(5);
  const std::size_t cut = rest.find("__");
  if (cut == std::string_view::npos || cut == 0 || cut + 2 >= rest.size()) return std::nullopt;
  const std::string server = ov::to_lower_ascii(rest.substr(0, cut));
  const std::string tool = ov::to_lower_ascii(rest.substr(cut + 2));
  bool known_service = false;
  for (const std::string_view word : kClassifierConnectorServers) {
    if (classifier_has_word(server, word) || server == word) known_service = true;
  }
  if (!known_service) return std::nullopt;
  for (const std::string_view verb : kClassifierWriteVerbs) {
    if (!classifier_has_word(tool, verb)) continue;
    std::string action = tool;
    for (char& c : action) {
      if (c == '_' || c == '-' || c == '.') c = ' ';
    }
    return std::pair{server, action};
  }
  return std::nullopt;
}

std::optional<ApprovalReason> check_external_connector(const ToolCall& call) {
  if (auto found = classify_external_connector_action(call.tool_name, call.arguments)) {
    return ApprovalReason::external_connector_action(std::move(found->first), std::move(found->second));
  }
  return std::nullopt;
}

std::optional<ApprovalReason> classify_mac_control_action(const ToolCall& call) {
  if (call.tool_name != "mac_control") return std::nullopt;
  const std::optional<std::string> action = classifier_text(call, "action");
  const std::optional<std::string> op = classifier_text(call, "op");
  if (!action || !op) return std::nullopt;
  const std::string pair = *action + "." + *op;
  if (pair == "apps.quit" || pair == "windows.close" || pair == "dialog.accept") {
    return ApprovalReason::mac_control_dangerous_action(pair);
  }
  if (pair == "act.perform_action") {
    for (const char* key : {"ax_action", "axAction", "name"}) {
      const std::optional<std::string> name = classifier_text(call, key);
      if (name && normalize_ax_action(*name) == "AXConfirm") {
        return ApprovalReason::mac_control_dangerous_action("act.perform_action.confirm");
      }
    }
  }
  if ((pair == "dialog.click" || pair == "dialog.file" || pair == "menu.click" || pair == "dock.select_menu") &&
      classifier_mac_looks_dangerous(call)) {
    return ApprovalReason::mac_control_dangerous_action(pair + ".dangerous");
  }
  for (const std::string_view changing : kClassifierMacStateChanging) {
    if (changing == pair) return ApprovalReason::mac_control_action(pair);
  }
  return std::nullopt;
}

std::optional<ApprovalReason> classify_default_approval(const ToolCall& call) {
  if (call.tool_name == "manage_cron") {
    const std::string* action = classifier_string(call, "action");
    if (action != nullptr && *action == "delete") return ApprovalReason::cron_delete();
  }
  static constexpr std::array<std::string_view, 4> kEditTools = {"write", "edit", "apply_patch",
                                                                 "feishu_drive_download_media"};
  for (const std::string_view tool : kEditTools) {
    if (tool == call.tool_name) return ApprovalReason::edit_tool();
  }
  if (call.tool_name == "exec") {
    if (auto reason = check_edit_command(call)) return reason;
  }
  if (auto reason = check_browser_evaluate(call)) return reason;
  if (auto reason = check_browser_raw_cdp(call)) return reason;
  if (auto reason = check_browser_chrome_access(call)) return reason;
  if (auto reason = check_browser_download_action(call)) return reason;
  return std::nullopt;
}

}  // namespace ov::core::permission
