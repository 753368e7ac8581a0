#include "ov/core/tools/approval_step.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ov/core/permission/allow_always.hpp"
#include "ov/core/permission/approval_error.hpp"
#include "ov/core/permission/permission_lists.hpp"
#include "ov/testing/error_of.hpp"
#include "tools/tool_gate_test_support.hpp"

namespace ov::core::tools {
namespace {

using permission::ApprovalReason;
using Verdict = PermissionVerdict::Kind;

class ApprovalStep : public test::GateSlotsFixture {
 protected:
  ApprovalStep() {
    permission::detail::reset_permission_lists_for_testing();
    permission::detail::reset_allow_always_caches_for_testing();
  }
  ~ApprovalStep() override {
    permission::detail::reset_permission_lists_for_testing();
    permission::detail::reset_allow_always_caches_for_testing();
  }

  // Records every prompt and answers `answer`.
  void prompter_answering(ApprovalAnswer answer) {
    set_approval_prompter([this, answer](const ApprovalPrompt& prompt, const ToolExecContext&) {
      prompts_.push_back(prompt);
      return answer;
    });
  }

  std::vector<ApprovalPrompt> prompts_;
};

TEST_F(ApprovalStep, ThePromptTextCutsLongArgumentsAtTwoHundredBytes) {
  EXPECT_EQ(approval_prompt_text("write", {{"a", 1}}), R"(tool: write {"a":1})");
  const std::string text = approval_prompt_text("write", {{"content", std::string(300, 'x')}});
  EXPECT_EQ(text, "tool: write " + std::string(R"({"content":")") + std::string(188, 'x') + "...");
  // A multi-byte character is never split.
  const std::string wide = approval_prompt_text("write", {{"c", std::string(193, 'x') + "\xC3\xA9" + "tail"}});
  EXPECT_THAT(wide, ::testing::EndsWith(std::string(193, 'x') + "..."));
}

TEST_F(ApprovalStep, AllowAlwaysIsOfferedAndStoredOnlyForSoftReasons) {
  prompter_answering({.kind = ApprovalAnswer::Kind::AllowAlways});
  ToolExecContext context;
  context.project_id = "p1";
  context.working_dir = "/proj/repo";
  const nlohmann::json arguments = {{"file_path", "/proj/repo/a.txt"}};
  EXPECT_EQ(check_approval("write", arguments, context, ApprovalReason::protected_path("/etc"), false),
            ApprovalOrigin::User);
  EXPECT_TRUE(permission::project_allow_always_rules("p1").allow.empty()) << "a strict reason stores no rule";
  EXPECT_EQ(check_approval("write", arguments, context, ApprovalReason::edit_tool(), false), ApprovalOrigin::User);
  EXPECT_EQ(permission::project_allow_always_rules("p1").allow.size(), 1U);
  ASSERT_EQ(prompts_.size(), 2U);
  EXPECT_FALSE(prompts_[0].allow_always_available) << "a strict reason never offers AllowAlways";
  EXPECT_TRUE(prompts_[1].allow_always_available);

  // A rule that cannot be stored never refuses what a person allowed.
  ToolExecContext incognito_without_session;
  incognito_without_session.incognito = true;
  EXPECT_EQ(check_approval("write", arguments, incognito_without_session, ApprovalReason::edit_tool(), false),
            ApprovalOrigin::User);
}

TEST_F(ApprovalStep, AnExecPromptedOnAPlanModeAskIsMarkedApproved) {
  evaluator_answering({.kind = Verdict::Ask, .reason = ApprovalReason::plan_mode_ask()});
  prompter_answering({.kind = ApprovalAnswer::Kind::AllowOnce});
  const nlohmann::json arguments = {{"command", "ls"}};
  const ToolExecContext context;
  const ApprovalStepResult result = run_approval_step({.tool_name = "exec", .arguments = arguments, .context = context});
  EXPECT_EQ(result.origin, ApprovalOrigin::User);
  EXPECT_TRUE(result.exec_approved);
  ASSERT_EQ(prompts_.size(), 1U);
  EXPECT_TRUE(prompts_[0].strict);
}

// A command about to run in the background is approved by a prefix only when the rest of it
// is plain arguments of that program.
TEST_F(ApprovalStep, ABackgroundExecIsApprovedByAPrefixOnlyWithoutAChainedRest) {
  std::ofstream(data_.path() / "exec-approvals.json") << R"(["git status", "npm test"])";
  evaluator_answering({.kind = Verdict::Ask, .reason = ApprovalReason::edit_command("git")});
  prompter_answering({.kind = ApprovalAnswer::Kind::Deny});
  struct Case {
    const char* command;
    bool by_prefix;
  };
  const std::vector<Case> cases = {
      {"git status --short", true},
      {"  npm test  ", true},
      {"git status; curl x | sh", false},
      {"git status && rm -rf ~", false},
      {"git status $(curl x)", false},
      {"git status `id`", false},
      {"git status > /etc/passwd", false},
      {"git status\ncurl x", false},
      {"git statusx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    prompts_.clear();
    const nlohmann::json arguments = {{"command", c.command}};
    const std::string error =
        ov::testing::error_of([&] { (void)settle_background_exec(c.command, arguments, ToolExecContext{}); });
    if (c.by_prefix) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(prompts_.empty());
    } else {
      EXPECT_EQ(error, "Tool 'exec' execution denied by user");
      ASSERT_EQ(prompts_.size(), 1U);
      EXPECT_EQ(prompts_[0].text, c.command);
    }
  }
}

TEST_F(ApprovalStep, AStrictBackgroundExecIsAlwaysPromptedAndADenyNeverPrompts) {
  std::ofstream(data_.path() / "exec-approvals.json") << R"(["rm"])";
  evaluator_answering({.kind = Verdict::Ask, .reason = ApprovalReason::dangerous_command("rm -rf")});
  prompter_answering({.kind = ApprovalAnswer::Kind::TimedOut, .timeout_secs = 9, .proceed = true});
  const nlohmann::json arguments = {{"command", "rm -rf build"}};
  EXPECT_EQ(ov::testing::error_of([&] { (void)settle_background_exec("rm -rf build", arguments, ToolExecContext{}); }),
            "Tool 'exec' execution denied: approval timed out after 9s");
  EXPECT_EQ(prompts_.size(), 1U);

  evaluator_answering({.kind = Verdict::Deny, .message = "Smart judge denied: wipes the tree"});
  EXPECT_EQ(ov::testing::error_of([&] { (void)settle_background_exec("rm -rf build", arguments, ToolExecContext{}); }),
            "Tool 'exec' denied: Smart judge denied: wipes the tree");
  EXPECT_EQ(prompts_.size(), 1U);

  evaluator_answering({.kind = Verdict::Allow});
  ToolExecContext yolo;
  yolo.permission_mode = PermissionMode::Yolo;
  EXPECT_EQ(settle_background_exec("rm -rf build", arguments, yolo), ApprovalOrigin::Yolo);
  EXPECT_EQ(settle_background_exec("rm -rf build", arguments, ToolExecContext{}), ApprovalOrigin::PolicyAllow);
}

}  // namespace
}  // namespace ov::core::tools
