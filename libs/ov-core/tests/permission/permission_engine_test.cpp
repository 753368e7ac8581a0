#include "ov/core/permission/permission_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/core/permission/allow_always.hpp"
#include "ov/core/permission/permission_lists.hpp"
#include "ov/testing/log_capture.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::permission {
namespace {

using nlohmann::json;

// A data directory and a home of the test's own, with fresh list and rule caches.
class PermissionEngineTest : public ::testing::Test {
 protected:
  PermissionEngineTest() {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(workspace_);
    detail::reset_permission_lists_for_testing();
    detail::reset_allow_always_caches_for_testing();
  }
  ~PermissionEngineTest() override {
    detail::reset_permission_lists_for_testing();
    detail::reset_allow_always_caches_for_testing();
  }

  ov::testing::TempDataDir data_;
  std::filesystem::path home_ = data_.path() / "home";
  std::filesystem::path workspace_ = data_.path() / "ws";
  ov::testing::ScopedEnv home_env_{"HOME", home_.string()};
};

struct EngineCase {
  const char* name;
  std::string tool;
  json args;
  PermissionMode mode = PermissionMode::Default;
  bool dangerous_skip = false;
  bool internal = false;
  bool plan = false;                      // plan mode restricts the call
  std::vector<std::string> plan_allowed;  // with `plan`
  std::vector<std::string> plan_ask;
  bool bound_context_read = false;
  bool custom_list = false;               // custom approval list {web_fetch} switched on
  std::optional<SmartModeStrategy> strategy;
  SandboxMode sandbox = SandboxMode::Off;
  Decision expected;
  std::vector<std::string> yolo_lines;    // expected "yolo_bypass" messages
};

TEST_F(PermissionEngineTest, DecidesByModeToolAndCommand) {
  // AllowAlways rules the cases below rely on: "git ..." commands (global scope) and one
  // ordinary and one dangerous macOS action.
  persist_allow_always("exec", {{"command", "git status"}}, {});
  persist_allow_always("mac_control", {{"action", "apps"}, {"op", "activate"}}, {});
  persist_allow_always("mac_control", {{"action", "apps"}, {"op", "quit"}}, {});

  const Decision kAllow = Decision::allow();
  const auto ask = [](ApprovalReason r) { return Decision::ask(std::move(r)); };
  const EngineCase cases[] = {
      // YOLO and the global switch: everything runs, risky findings are logged.
      {.name = "yolo dangerous command", .tool = "exec", .args = {{"command", "rm -rf /"}},
       .mode = PermissionMode::Yolo, .expected = kAllow,
       .yolo_lines = {"YOLO mode bypassed approval for tool 'exec' (dangerous command 'rm -rf /')"}},
      {.name = "yolo protected path", .tool = "write", .args = {{"path", "~/.ssh/config"}, {"content", "x"}},
       .mode = PermissionMode::Yolo, .expected = kAllow,
       .yolo_lines = {"YOLO mode bypassed approval for tool 'write' (protected path '~/.ssh/')"}},
      {.name = "yolo edit tool is not even logged", .tool = "write", .args = {{"path", "a.txt"}},
       .mode = PermissionMode::Yolo, .expected = kAllow},
      {.name = "dangerous skip in default mode", .tool = "exec", .args = {{"command", "git push -f"}},
       .dangerous_skip = true, .expected = kAllow,
       .yolo_lines = {"YOLO mode bypassed approval for tool 'exec' (dangerous command 'git push -f')"}},
      // Plan mode.
      {.name = "plan mode denies a tool outside its list", .tool = "write", .args = {{"path", "a.txt"}},
       .mode = PermissionMode::Yolo, .dangerous_skip = true, .internal = true, .plan = true,
       .plan_allowed = {"read", "grep"},
       .expected = Decision::deny("Plan Mode active \xE2\x80\x94 tool 'write' is not in the allowed list")},
      {.name = "plan mode lets a bound context read through", .tool = "read_context_resource",
       .args = {{"resource_ref", "r1"}}, .plan = true, .plan_allowed = {"read"}, .bound_context_read = true,
       .expected = kAllow},
      {.name = "plan mode asks a dangerous command", .tool = "exec", .args = {{"command", "git push -f"}},
       .mode = PermissionMode::Yolo, .plan = true, .plan_allowed = {"exec"},
       .expected = ask(ApprovalReason::dangerous_command("git push -f"))},
      {.name = "plan mode ask list", .tool = "web_fetch", .args = {{"url", "https://a.test/"}}, .plan = true,
       .plan_allowed = {"web_fetch"}, .plan_ask = {"web_fetch"}, .expected = ask(ApprovalReason::plan_mode_ask())},
      {.name = "plan mode ignores AllowAlways", .tool = "exec", .args = {{"command", "git commit -m x"}},
       .plan = true, .plan_allowed = {"exec"}, .expected = ask(ApprovalReason::edit_command("git commit"))},
      {.name = "plan mode lets an allowed read run", .tool = "read", .args = {{"path", "a.txt"}}, .plan = true,
       .plan_allowed = {"read"}, .expected = kAllow},
      {.name = "unbound context read goes the normal way", .tool = "read_context_resource",
       .args = {{"resource_ref", "r1"}}, .plan = true, .plan_allowed = {"read"},
       .expected = Decision::deny("Plan Mode active \xE2\x80\x94 tool 'read_context_resource' is not in the allowed list")},
      // Internal tools.
      {.name = "internal in default mode", .tool = "write", .args = {{"path", "~/.ssh/x"}}, .internal = true,
       .expected = kAllow},
      {.name = "internal in smart mode", .tool = "exec", .args = {{"command", "rm -rf /"}},
       .mode = PermissionMode::Smart, .internal = true, .expected = kAllow},
      // Strict checks come before AllowAlways; edit findings after it.
      {.name = "AllowAlways git does not cover a dangerous git", .tool = "exec", .args = {{"command", "git push -f"}},
       .expected = ask(ApprovalReason::dangerous_command("git push -f"))},
      {.name = "AllowAlways git covers an edit command", .tool = "exec", .args = {{"command", "git commit -m x"}},
       .expected = kAllow},
      {.name = "edit command without a rule", .tool = "exec", .args = {{"command", "rm notes.txt"}},
       .expected = ask(ApprovalReason::edit_command("rm "))},
      {.name = "protected path in default mode", .tool = "write", .args = {{"path", "~/.ssh/config"}},
       .expected = ask(ApprovalReason::protected_path("~/.ssh/"))},
      {.name = "ordinary macOS action covered by a rule", .tool = "mac_control",
       .args = {{"action", "apps"}, {"op", "activate"}}, .expected = kAllow},
      {.name = "ordinary macOS action without a rule", .tool = "mac_control",
       .args = {{"action", "apps"}, {"op", "launch"}}, .expected = ask(ApprovalReason::mac_control_action("apps.launch"))},
      {.name = "dangerous macOS action despite a rule", .tool = "mac_control",
       .args = {{"action", "apps"}, {"op", "quit"}},
       .expected = ask(ApprovalReason::mac_control_dangerous_action("apps.quit"))},
      {.name = "edit tool in default mode", .tool = "write", .args = {{"path", "a.txt"}},
       .expected = ask(ApprovalReason::edit_tool())},
      {.name = "cron delete", .tool = "manage_cron", .args = {{"action", "delete"}, {"id", "j1"}},
       .expected = ask(ApprovalReason::cron_delete())},
      {.name = "plain read", .tool = "read", .args = {{"path", "a.txt"}}, .expected = kAllow},
      // The custom approval list counts in default mode only.
      {.name = "custom list in default mode", .tool = "web_fetch", .args = {{"url", "https://a.test/"}},
       .custom_list = true, .expected = ask(ApprovalReason::agent_custom_list())},
      {.name = "custom list in smart mode", .tool = "web_fetch", .args = {{"url", "https://a.test/"}},
       .mode = PermissionMode::Smart, .custom_list = true, .expected = kAllow},
      // Smart mode's confidence.
      {.name = "smart mode with high confidence", .tool = "write", .args = {{"path", "a.txt"}, {"_confidence", "HIGH"}},
       .mode = PermissionMode::Smart, .expected = kAllow},
      {.name = "smart mode confidence ignored by the judge strategy", .tool = "write",
       .args = {{"path", "a.txt"}, {"_confidence", "HIGH"}}, .mode = PermissionMode::Smart,
       .strategy = SmartModeStrategy::JudgeModel, .expected = ask(ApprovalReason::edit_tool())},
      {.name = "smart mode with another confidence", .tool = "write", .args = {{"path", "a.txt"}, {"_confidence", "higher"}},
       .mode = PermissionMode::Smart, .expected = ask(ApprovalReason::edit_tool())},
      {.name = "confidence never overrides a strict reason", .tool = "exec",
       .args = {{"command", "rm -rf /"}, {"_confidence", "high"}}, .mode = PermissionMode::Smart,
       .expected = ask(ApprovalReason::dangerous_command("rm -rf /"))},
      // The sandbox relaxation.
      {.name = "edit command inside a mounted workspace", .tool = "exec", .args = {{"command", "rm -rf build"}},
       .sandbox = SandboxMode::Workspace, .expected = kAllow},
      {.name = "edit command leaving a mounted workspace", .tool = "exec", .args = {{"command", "mv a.txt ../b.txt"}},
       .sandbox = SandboxMode::Trusted, .expected = ask(ApprovalReason::edit_command("mv "))},
      {.name = "edit command in the standard sandbox", .tool = "exec", .args = {{"command", "rm -rf build"}},
       .sandbox = SandboxMode::Standard, .expected = ask(ApprovalReason::edit_command("rm "))},
  };
  int index = 0;
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path log_dir = data_.path() / "logs" / std::to_string(index++);
    std::filesystem::create_directories(log_dir);
    ov::testing::LogCapture logs(log_dir);
    SmartModeConfig smart;
    if (c.strategy) smart.strategy = *c.strategy;
    PermissionContext context;
    context.session_id = "s-engine";
    context.working_dir = workspace_.string();
    context.tool_name = c.tool;
    context.args = &c.args;
    context.permission_mode = c.mode;
    context.dangerous_skip = c.dangerous_skip;
    context.internal = c.internal;
    context.plan_restricted = c.plan;
    context.plan_allowed_tools = c.plan_allowed;
    context.plan_ask_tools = c.plan_ask;
    context.bound_context_read = c.bound_context_read;
    context.custom_approval_enabled = c.custom_list;
    context.custom_approval_tools = {"web_fetch"};
    context.smart_mode = c.mode == PermissionMode::Smart ? &smart : nullptr;
    context.sandbox_mode = c.sandbox;
    const Decision decision = evaluate_tool_permission(context);
    EXPECT_EQ(decision, c.expected) << debug_string(decision);
    std::vector<std::string> lines;
    for (const ov::testing::LogRow& row : logs.rows("yolo_bypass")) {
      EXPECT_EQ(row.level, "warn");
      EXPECT_EQ(row.category, "permission");
      lines.push_back(row.message);
    }
    EXPECT_EQ(lines, c.yolo_lines);
  }
}

TEST_F(PermissionEngineTest, SmartModeAllowsFurtherEditsOfFilesTheSessionChanged) {
  const json first_write = {{"path", "notes.md"}, {"content", "x"}};
  record_session_edited_paths("write", first_write, "s-smart", workspace_.string());
  record_session_edited_paths("write", first_write, std::nullopt, workspace_.string());  // no session: nothing

  SmartModeConfig smart;
  const auto decide = [&](const char* tool, const json& args, const char* session) {
    PermissionContext context;
    context.session_id = session;
    context.working_dir = workspace_.string();
    context.tool_name = tool;
    context.args = &args;
    context.permission_mode = PermissionMode::Smart;
    context.smart_mode = &smart;
    return evaluate_tool_permission(context);
  };
  const json edit = {{"path", "notes.md"}, {"old_string", "x"}, {"new_string", "y"}};
  const json patch = {{"input", "*** Update File: notes.md\n*** Add File: fresh.md\n"}};
  EXPECT_EQ(decide("edit", edit, "s-smart"), Decision::allow());
  EXPECT_EQ(decide("apply_patch", patch, "s-smart"), Decision::ask(ApprovalReason::edit_tool()));
  EXPECT_EQ(decide("edit", edit, "s-other"), Decision::ask(ApprovalReason::edit_tool()));

  forget_session_edited_paths("s-smart");
  EXPECT_EQ(decide("edit", edit, "s-smart"), Decision::ask(ApprovalReason::edit_tool()));
}

TEST_F(PermissionEngineTest, EditedFilesStopAtTheirCapPerSession) {
  for (std::size_t i = 0; i < kSessionEditedPathsCap + 10; ++i) {
    record_session_edited_paths("write", {{"path", "f" + std::to_string(i)}}, "s-cap", workspace_.string());
  }
  const std::string last_kept = (workspace_ / ("f" + std::to_string(kSessionEditedPathsCap - 1))).string();
  const std::string first_dropped = (workspace_ / ("f" + std::to_string(kSessionEditedPathsCap))).string();
  EXPECT_TRUE(session_edited_paths_cover("s-cap", std::vector<std::string>{last_kept}));
  EXPECT_FALSE(session_edited_paths_cover("s-cap", std::vector<std::string>{first_dropped}));
  EXPECT_FALSE(session_edited_paths_cover("s-cap", std::vector<std::string>{}));
  forget_session_edited_paths("s-cap");
}

TEST(BoundContextResourceTest, OnlyAResourceOfTheSameTurnSessionAndAgentIsBound) {
  const BoundContextResource resources[] = {
      {"r1", std::string("s1"), std::string("run-1"), std::string("a1")},
      {"r2", std::nullopt, std::nullopt, std::nullopt},
  };
  const BoundContextScope scope{std::string("s1"), std::string("run-1"), std::string("a1"), resources};
  const BoundContextScope bare{std::nullopt, std::nullopt, std::nullopt, resources};
  struct Case {
    const char* name;
    const char* tool;
    json args;
    const BoundContextScope& scope;
    bool bound;
  };
  const Case cases[] = {
      {"bound", "read_context_resource", {{"resource_ref", "r1"}}, scope, true},
      {"absent ids equal absent ids", "read_context_resource", {{"resource_ref", "r2"}}, bare, true},
      {"another turn's binding", "read_context_resource", {{"resource_ref", "r2"}}, scope, false},
      {"unknown ref", "read_context_resource", {{"resource_ref", "r9"}}, scope, false},
      {"empty ref", "read_context_resource", {{"resource_ref", ""}}, scope, false},
      {"ref not a string", "read_context_resource", {{"resource_ref", 1}}, scope, false},
      {"other tool", "read", {{"resource_ref", "r1"}}, scope, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_bound_context_resource_read(c.tool, c.args, c.scope), c.bound);
  }
}

TEST(DangerousModeSourceTest, ReportsTheInstalledSwitch) {
  EXPECT_FALSE(dangerous_mode_active());
  set_dangerous_mode_source([] { return true; });
  EXPECT_TRUE(dangerous_mode_active());
  set_dangerous_mode_source({});
  EXPECT_FALSE(dangerous_mode_active());
}

}  // namespace
}  // namespace ov::core::permission
