#include "ov/core/permission/call_classifiers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "ov/core/permission/permission_lists.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::permission {
namespace {

using nlohmann::json;

using CallClassifierFn = std::function<std::optional<ApprovalReason>(const ToolCall&)>;

struct CallClassifierCase {
  const char* name;
  const char* tool;
  json args;
  std::optional<ApprovalReason> reason;
};

// Default lists (an empty data directory) and a fixed home directory.
class CallClassifiersTest : public ::testing::Test {
 protected:
  CallClassifiersTest() { detail::reset_permission_lists_for_testing(); }
  ~CallClassifiersTest() override { detail::reset_permission_lists_for_testing(); }

  void expect_all(const CallClassifierFn& classify, std::initializer_list<CallClassifierCase> cases,
                  std::optional<std::string_view> working_dir = "/proj/app") {
    for (const CallClassifierCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ": " + c.tool + " " + c.args.dump());
      const std::optional<ApprovalReason> found = classify(ToolCall{c.tool, c.args, working_dir});
      EXPECT_EQ(found.has_value(), c.reason.has_value()) << (found ? debug_string(*found) : "nothing");
      if (found && c.reason) {
        EXPECT_EQ(debug_string(*found), debug_string(*c.reason));
      }
    }
  }

  ov::testing::TempDataDir data_;
  ov::testing::ScopedEnv home_{"HOME", std::string("/home/u")};
};

TEST_F(CallClassifiersTest, FindsProtectedPathsInEveryPlaceAToolNamesThem) {
  const std::string patch = "*** Update File: src/a.c\n*** Add File: deploy/server.pem\n";
  expect_all(check_protected_paths,
             {
                 {"read of a key file", "read", {{"path", "~/.aws/credentials"}}, ApprovalReason::protected_path("~/.aws/")},
                 {"relative .env", "read", {{"path", "config/.env"}}, ApprovalReason::protected_path(".env")},
                 {"dot-dot into /etc", "write", {{"path", "../../../etc/passwd"}}, ApprovalReason::protected_path("/etc/")},
                 {"ordinary file", "read", {{"path", "src/main.c"}}, std::nullopt},
                 {"command reads .env", "exec", {{"command", "cat .env"}}, ApprovalReason::protected_path(".env")},
                 {"command words in order", "exec", {{"command", "cp x.pem ~/.ssh/keys"}},
                  ApprovalReason::protected_path("*.pem")},
                 {"cwd inside ~/.ssh", "exec", {{"command", "ls"}, {"cwd", "~/.ssh"}},
                  ApprovalReason::protected_path("~/.ssh/")},
                 {"harmless command", "exec", {{"command", "ls -la"}}, std::nullopt},
                 {"patch path", "apply_patch", {{"input", patch}}, ApprovalReason::protected_path("*.pem")},
                 {"command of another tool is not read", "process", {{"command", "cat .env"}}, std::nullopt},
                 {"secret in a path", "edit", {{"file_path", "/srv/my-secrets/x"}}, ApprovalReason::protected_path("*secret*")},
                 {"no arguments", "read", json::object(), std::nullopt},
             });
}

TEST_F(CallClassifiersTest, FollowsAnEditedProtectedPathList) {
  save_permission_list(PermissionListKind::ProtectedPaths, {"/proj/app/vault/"});
  expect_all(check_protected_paths, {
                                        {"listed", "read", {{"path", "vault/a"}}, ApprovalReason::protected_path("/proj/app/vault/")},
                                        {"default no longer listed", "read", {{"path", ".env"}}, std::nullopt},
                                    });
}

TEST_F(CallClassifiersTest, FindsDangerousCommandsFirstEntryFirst) {
  expect_all(match_dangerous_command,
             {
                 {"force push", "exec", {{"command", "git push --force origin main"}},
                  ApprovalReason::dangerous_command("git push --force")},
                 {"short force push", "exec", {{"command", "git push -f"}}, ApprovalReason::dangerous_command("git push -f")},
                 {"root removal", "exec", {{"command", "sudo rm -rf /"}}, ApprovalReason::dangerous_command("rm -rf /")},
                 {"sql", "exec", {{"command", "psql -c 'delete from users where 1=1'"}},
                  ApprovalReason::dangerous_command("DELETE FROM .* WHERE 1")},
                 {"disk write", "exec", {{"command", "dd if=/tmp/img of=/dev/sdb"}},
                  ApprovalReason::dangerous_command("dd if=.* of=/dev/")},
                 {"harmless", "exec", {{"command", "git push origin main"}}, std::nullopt},
                 {"other tool", "process", {{"command", "rm -rf /"}}, std::nullopt},
                 {"command not a string", "exec", {{"command", json::array({"rm", "-rf", "/"})}}, std::nullopt},
             });
}

TEST_F(CallClassifiersTest, FindsEditCommandsCaseInsensitively) {
  expect_all(check_edit_command, {
                                     {"tests", "exec", {{"command", "npm test"}}, std::nullopt},
                                     {"make", "exec", {{"command", "Make build"}}, ApprovalReason::edit_command("make ")},
                                     {"rmdir before rm", "exec", {{"command", "rmdir x"}}, ApprovalReason::edit_command("rmdir ")},
                                     {"redirect", "exec", {{"command", "echo a > f"}}, ApprovalReason::edit_command("> ")},
                                     {"tab after rm", "exec", {{"command", "rm\tx"}}, ApprovalReason::edit_command("rm\t")},
                                     {"missing", "exec", json::object(), std::nullopt},
                                 });
}

TEST_F(CallClassifiersTest, ReadsBrowserControlCalls) {
  const std::string long_script = "  " + std::string(300, 'x') + "  ";
  const std::string exact_script(280, 'y');
  // 281 two-byte characters: the cut counts characters, never splitting one.
  std::string wide_script;
  for (int i = 0; i < 281; ++i) wide_script += "\xC3\xA9";
  std::string wide_preview;
  for (int i = 0; i < 277; ++i) wide_preview += "\xC3\xA9";
  expect_all(check_browser_evaluate,
             {
                 {"short script", "browser", {{"action", "control"}, {"op", "evaluate"}, {"expression", " 1+1 "}},
                  ApprovalReason::browser_evaluate("1+1")},
                 {"long script", "browser", {{"action", "control"}, {"op", "evaluate"}, {"expression", long_script}},
                  ApprovalReason::browser_evaluate(std::string(277, 'x') + "...")},
                 {"exactly 280", "browser", {{"action", "control"}, {"op", "evaluate"}, {"script", exact_script}},
                  ApprovalReason::browser_evaluate(exact_script)},
                 {"multi-byte", "browser", {{"action", "control"}, {"op", "evaluate"}, {"script", wide_script}},
                  ApprovalReason::browser_evaluate(wide_preview + "...")},
                 {"expression not text hides script", "browser",
                  {{"action", "control"}, {"op", "evaluate"}, {"expression", 5}, {"script", "x"}}, std::nullopt},
                 {"lenient action", "browser",
                  {{"action", {{"text", "control"}}}, {"op", "evaluate"}, {"script", "x"}}, ApprovalReason::browser_evaluate("x")},
                 {"other op", "browser", {{"action", "control"}, {"op", "click"}, {"script", "x"}}, std::nullopt},
             });
  expect_all(check_browser_chrome_access,
             {
                 {"list tabs", "browser", {{"action", {{"text", "tabs"}}}, {"op", "open_user_tabs"}},
                  ApprovalReason::browser_chrome_access("list real Chrome tabs")},
                 {"claim with id", "browser", {{"action", "tabs"}, {"op", "claim"}, {"target_id", "T1"}},
                  ApprovalReason::browser_chrome_access("claim real Chrome tab T1")},
                 {"claim by page id", "browser", {{"action", "tabs"}, {"op", "claim"}, {"page_id", "P"}},
                  ApprovalReason::browser_chrome_access("claim real Chrome tab P")},
                 {"claim target not text", "browser", {{"action", "tabs"}, {"op", "claim"}, {"target_id", 4}, {"page_id", "P"}},
                  ApprovalReason::browser_chrome_access("claim real Chrome tab")},
                 {"select a real tab", "browser", {{"action", "tabs"}, {"op", "select"}, {"target_id", "42"}},
                  ApprovalReason::browser_chrome_access("select or control real Chrome tab 42")},
                 {"select an own tab", "browser", {{"action", "tabs"}, {"op", "select"}, {"target_id", "A1B2C3"}}, std::nullopt},
                 {"downloads", "browser", {{"action", "observe"}, {"kind", "downloads"}},
                  ApprovalReason::browser_chrome_access("read Chrome download activity")},
                 {"console", "browser", {{"action", "observe"}}, std::nullopt},
                 {"tabs without op", "browser", {{"action", "tabs"}}, std::nullopt},
             });
  expect_all(check_browser_download_action,
             {
                 {"number id", "browser", {{"action", "control"}, {"op", "download_cancel"}, {"downloadId", 7}},
                  ApprovalReason::browser_download_action("cancel download 7")},
                 {"text id", "browser", {{"action", "control"}, {"op", "download_cancel"}, {"id", "12"}},
                  ApprovalReason::browser_download_action("cancel download 12")},
                 {"bad id", "browser", {{"action", "control"}, {"op", "download_cancel"}, {"downloadId", "abc"}},
                  ApprovalReason::browser_download_action("cancel download")},
                 {"too large", "browser",
                  {{"action", "control"}, {"op", "download_cancel"}, {"download_id", 18446744073709551615u}},
                  ApprovalReason::browser_download_action("cancel download")},
                 {"no id", "browser", {{"action", "control"}, {"op", "download_cancel"}},
                  ApprovalReason::browser_download_action("cancel download")},
             });
}

TEST_F(CallClassifiersTest, RawCdpFollowsTheConfiguration) {
  const json args = {{"action", "control"}, {"op", "raw_cdp"}, {"method", "Page.navigate"}};
  const ToolCall call{"browser", args, std::nullopt};
  EXPECT_EQ(check_browser_raw_cdp(call, std::nullopt), ApprovalReason::browser_raw_cdp("Page.navigate"));
  EXPECT_EQ(check_browser_raw_cdp(call, true), ApprovalReason::browser_raw_cdp("Page.navigate"));
  EXPECT_EQ(check_browser_raw_cdp(call, false), std::nullopt) << "the tool refuses it itself";
  const json no_method = {{"action", "control"}, {"op", "raw_cdp"}};
  EXPECT_EQ(check_browser_raw_cdp(ToolCall{"browser", no_method, std::nullopt}, true), std::nullopt);
  // Without a browser section in the configuration the call is asked.
  EXPECT_EQ(check_browser_raw_cdp(call), ApprovalReason::browser_raw_cdp("Page.navigate"));
}

TEST_F(CallClassifiersTest, ClassifiesTheDefaultApprovals) {
  expect_all(classify_default_approval,
             {
                 {"cron delete", "manage_cron", {{"action", "delete"}}, ApprovalReason::cron_delete()},
                 {"cron pause", "manage_cron", {{"action", "pause"}}, std::nullopt},
                 {"write", "write", {{"path", "a"}}, ApprovalReason::edit_tool()},
                 {"download to disk", "feishu_drive_download_media", json::object(), ApprovalReason::edit_tool()},
                 {"exec edit", "exec", {{"command", "git commit -m x"}}, ApprovalReason::edit_command("git commit")},
                 {"exec read", "exec", {{"command", "git status"}}, std::nullopt},
                 {"edit command of another tool", "process", {{"command", "rm x"}}, std::nullopt},
                 {"browser evaluate", "browser", {{"action", "control"}, {"op", "evaluate"}, {"script", "x"}},
                  ApprovalReason::browser_evaluate("x")},
                 {"browser raw cdp", "browser", {{"action", "control"}, {"op", "raw_cdp"}, {"method", "M"}},
                  ApprovalReason::browser_raw_cdp("M")},
                 {"read", "read", {{"path", "a"}}, std::nullopt},
             });
}

TEST_F(CallClassifiersTest, ClassifiesConnectorAndMacControlActions) {
  expect_all(check_external_connector,
             {
                 {"feishu document", "feishu_docx_create", json::object(),
                  ApprovalReason::external_connector_action("feishu_docx", "create document")},
                 {"feishu upload", "feishu_drive_upload_media", json::object(),
                  ApprovalReason::external_connector_action("feishu_drive", "upload media")},
                 {"feishu calendar", "feishu_calendar_delete_event", json::object(),
                  ApprovalReason::external_connector_action("feishu_calendar", "delete calendar event")},
                 {"feishu read", "feishu_docx_get_blocks", json::object(), std::nullopt},
                 {"mail send", "mcp__gmail__send_message", json::object(),
                  ApprovalReason::external_connector_action("gmail", "send message")},
                 {"mail read", "mcp__gmail__search_messages", json::object(), std::nullopt},
                 {"unknown server", "mcp__weather__create_forecast", json::object(), std::nullopt},
                 {"plain tool", "send_message", json::object(), std::nullopt},
             });
  expect_all(classify_mac_control_action,
             {
                 {"quit", "mac_control", {{"action", "apps"}, {"op", "quit"}},
                  ApprovalReason::mac_control_dangerous_action("apps.quit")},
                 {"launch", "mac_control", {{"action", "apps"}, {"op", "launch"}},
                  ApprovalReason::mac_control_action("apps.launch")},
                 {"confirm", "mac_control", {{"action", "act"}, {"op", "perform_action"}, {"ax_action", "confirm"}},
                  ApprovalReason::mac_control_dangerous_action("act.perform_action.confirm")},
                 {"press", "mac_control", {{"action", "act"}, {"op", "perform_action"}, {"ax_action", "press"}},
                  ApprovalReason::mac_control_action("act.perform_action")},
                 {"delete menu item", "mac_control", {{"action", "menu"}, {"op", "click"}, {"title", "Move to Trash"}},
                  ApprovalReason::mac_control_dangerous_action("menu.click.dangerous")},
                 {"plain menu item", "mac_control", {{"action", "menu"}, {"op", "click"}, {"title", "Copy"}},
                  ApprovalReason::mac_control_action("menu.click")},
                 {"read only", "mac_control", {{"action", "apps"}, {"op", "list"}}, std::nullopt},
                 {"other tool", "exec", {{"action", "apps"}, {"op", "quit"}}, std::nullopt},
             });
}

TEST(AxActionNames, NormaliseKnownSpellings) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"Show_Menu", "AXShowMenu"},
      {" axpress ", "AXPress"},
      {"CONFIRM", "AXConfirm"},
      {"showalternateui", "AXShowAlternateUI"},
      {"AXScrollToVisible", "AXScrollToVisible"},
      {"press!", std::nullopt},
      {"", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_ax_action(c.in), c.out);
  }
  EXPECT_EQ(normalize_ax_action(std::string(129, 'a')), std::nullopt);
  EXPECT_EQ(normalize_ax_action(std::string(128, 'a')), std::string(128, 'a'));
}

TEST(ApprovalReasons, HaveWireNamesLabelsAndStrictness) {
  struct Case {
    ApprovalReason reason;
    const char* kind;
    const char* label;
    bool strict;
    const char* debug;
  };
  const Case cases[] = {
      {ApprovalReason::edit_tool(), "edit_tool", "edit-class tool", false, "EditTool"},
      {ApprovalReason::edit_command("make "), "edit_command", "edit command 'make '", false,
       "EditCommand { matched_pattern: \"make \" }"},
      {ApprovalReason::dangerous_command("git push -f"), "dangerous_command", "dangerous command 'git push -f'", true,
       "DangerousCommand { matched_pattern: \"git push -f\" }"},
      {ApprovalReason::protected_path("~/.ssh/"), "protected_path", "protected path '~/.ssh/'", true,
       "ProtectedPath { matched_path: \"~/.ssh/\" }"},
      {ApprovalReason::agent_custom_list(), "agent_custom_list", "agent custom approval", false, "AgentCustomList"},
      {ApprovalReason::smart_judge("risky"), "smart_judge", "smart judge: risky", false,
       "SmartJudge { rationale: \"risky\" }"},
      {ApprovalReason::browser_evaluate("1"), "browser_evaluate", "browser control.evaluate JavaScript '1'", false,
       "BrowserEvaluate { script_preview: \"1\" }"},
      {ApprovalReason::browser_raw_cdp("M"), "browser_raw_cdp", "browser raw CDP method 'M'", true,
       "BrowserRawCdp { method: \"M\" }"},
      {ApprovalReason::browser_chrome_access("a"), "browser_chrome_access", "real Chrome access 'a'", false,
       "BrowserChromeAccess { action: \"a\" }"},
      {ApprovalReason::browser_download_action("a"), "browser_download_action", "browser download action 'a'", false,
       "BrowserDownloadAction { action: \"a\" }"},
      {ApprovalReason::mac_control_action("a"), "mac_control_action", "macOS control action 'a'", false,
       "MacControlAction { action: \"a\" }"},
      {ApprovalReason::mac_control_dangerous_action("a"), "mac_control_dangerous_action",
       "dangerous macOS control action 'a'", true, "MacControlDangerousAction { action: \"a\" }"},
      {ApprovalReason::external_connector_action("c", "a"), "external_connector_action",
       "external connector action 'c: a'", true, "ExternalConnectorAction { connector: \"c\", action: \"a\" }"},
      {ApprovalReason::plan_mode_ask(), "plan_mode_ask", "plan-mode ask_tools", true, "PlanModeAsk"},
      {ApprovalReason::cron_delete(), "cron_delete", "cron delete", false, "CronDelete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(approval_reason_kind_name(c.reason.kind), c.kind);
    EXPECT_EQ(approval_reason_label(c.reason), c.label);
    EXPECT_EQ(is_strict(c.reason), c.strict);
    EXPECT_EQ(debug_string(c.reason), c.debug);
  }
}

}  // namespace
}  // namespace ov::core::permission
