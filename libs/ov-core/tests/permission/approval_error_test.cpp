#include "ov/core/permission/approval_error.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace ov::core::permission {
namespace {

TEST(ToolApprovalErrorTest, EachKindReadsItsTextCodeAndDebugForm) {
  struct Case {
    ToolApprovalError error;
    const char* code;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {ToolApprovalError::denied_by_user("write"), "denied_by_user",
       "Tool 'write' execution denied by user", R"(DeniedByUser { name: "write" })"},
      {ToolApprovalError::denied_by_policy("exec", "dangerous \"rm\""), "denied_by_policy",
       "Tool 'exec' denied: dangerous \"rm\"",
       R"(DeniedByPolicy { name: "exec", reason: "dangerous \"rm\"" })"},
      {ToolApprovalError::approval_failed("exec", "no prompt"), "approval_failed",
       "Tool 'exec' execution blocked: approval check failed (no prompt)",
       R"(ApprovalFailed { name: "exec", error: "no prompt" })"},
      {approval_timeout_error("exec", 300), "approval_timeout",
       "Tool 'exec' execution denied: approval timed out after 300s",
       R"(ApprovalTimeout { name: "exec", timeout_secs: 300 })"},
      {approval_timeout_error("fetch", 0), "approval_timeout",
       "Tool 'fetch' execution denied: approval timed out after 0s",
       R"(ApprovalTimeout { name: "fetch", timeout_secs: 0 })"},
      {ToolApprovalError::cancelled("exec"), "cancelled",
       "Tool 'exec' execution was cancelled by the user", R"(Cancelled { name: "exec" })"},
      {ToolApprovalError::denied_unattended("exec", "the run is scheduled"), "denied_unattended",
       "Tool 'exec' was auto-denied because the run is scheduled — no one could approve it. "
       "Enable auto-approval (YOLO / per-agent auto-approve), set unattended approvals to "
       "proceed, or re-run where a human can respond",
       R"(DeniedUnattended { name: "exec", reason: "the run is scheduled" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(ToolApprovalErrorTest, TimeoutCarriesItsFieldsAndIsFoundInAContextChain) {
  try {
    ov::with_context("running tool exec", [] { throw approval_timeout_error("exec", 42); });
    FAIL() << "expected a throw";
  } catch (const ov::Error& outer) {
    const auto* found = ov::find_in_chain<ToolApprovalError>(outer);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->kind(), ToolApprovalErrorKind::ApprovalTimeout);
    EXPECT_EQ(found->name(), "exec");
    EXPECT_EQ(found->timeout_secs(), 42u);
  }
}

TEST(PermissionStepNamesTest, PlanModeStatesAndJudgeDecisionsRoundTrip) {
  const std::pair<PlanModeState, const char*> states[] = {
      {PlanModeState::Off, "off"},
      {PlanModeState::Planning, "planning"},
      {PlanModeState::Review, "review"},
      {PlanModeState::Executing, "executing"},
      {PlanModeState::Completed, "completed"},
  };
  for (const auto& [state, name] : states) {
    SCOPED_TRACE(name);
    EXPECT_EQ(plan_mode_state_name(state), name);
    EXPECT_EQ(parse_plan_mode_state(name), state);
  }
  EXPECT_EQ(parse_plan_mode_state("Review"), std::nullopt);
  EXPECT_EQ(parse_plan_mode_state(""), std::nullopt);

  const std::tuple<JudgeDecision, const char*, const char*> decisions[] = {
      {JudgeDecision::Allow, "allow", "Allow"},
      {JudgeDecision::Ask, "ask", "Ask"},
      {JudgeDecision::Deny, "deny", "Deny"},
  };
  for (const auto& [decision, json, label] : decisions) {
    SCOPED_TRACE(json);
    EXPECT_EQ(judge_decision_json(decision), json);
    EXPECT_EQ(parse_judge_decision(json), decision);
    std::ostringstream sink;
    EXPECT_TRUE(judge_decision_label(decision, sink));
    EXPECT_EQ(sink.str(), label);
  }
  EXPECT_EQ(parse_judge_decision("ALLOW"), std::nullopt);

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(judge_decision_label(JudgeDecision::Ask, broken));
}

}  // namespace
}  // namespace ov::core::permission
