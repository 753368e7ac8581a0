#include "ov/agent_runtime/streaming_loop/coding_profile.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ov::agent_runtime::streaming_loop {
namespace {

struct Expected {
  CodingTaskKind kind;
  const char* flow;
};

TEST(CodingProfileTest, MessagesClassifyByTheFirstRuleThatHolds) {
  const std::string feature_text = "implement the parser change";  // "implement" + "parser"
  const std::string long_tail(240 - feature_text.size(), 'x');
  struct Case {
    std::string message;
    std::optional<Expected> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   \t\n", std::nullopt},
      {"What is the weather like?", std::nullopt},
      {"please verify everything", std::nullopt},  // verify needs a coding keyword
      {"review my essay", std::nullopt},           // review needs a coding keyword
      {"write the workflow.js for me", Expected{CodingTaskKind::WorkflowScript, "workflow_script"}},
      {"a workflow for the backend", Expected{CodingTaskKind::WorkflowScript, "workflow_script"}},
      {"review the code", Expected{CodingTaskKind::Review, "review_only"}},
      {"do a code review", Expected{CodingTaskKind::Review, "review_only"}},
      {"检查我未提交的改动", Expected{CodingTaskKind::Review, "review_only"}},
      // rule 3 before rule 5: "fix " would make it a feature.
      {"fix the crash in the parser", Expected{CodingTaskKind::Debug, "evidence_debug"}},
      {"reproduce it in the database", Expected{CodingTaskKind::Debug, "evidence_debug"}},
      {"reproduce the smell", std::nullopt},
      {"verify the api change", Expected{CodingTaskKind::Verify, "verify_only"}},
      {"Implement the Button", Expected{CodingTaskKind::Feature, "light_coding"}},  // ASCII case folded
      {"implement the cross-module parser", Expected{CodingTaskKind::Feature, "plan_implement"}},
      {"实现登录页面", Expected{CodingTaskKind::Feature, "light_coding"}},
      {feature_text + long_tail, Expected{CodingTaskKind::Feature, "light_coding"}},  // 240 characters
      {feature_text + long_tail + "x", Expected{CodingTaskKind::Feature, "plan_implement"}},
      // 241 bytes but fewer characters: the length counts characters.
      {feature_text + std::string(200, 'x') + "页", Expected{CodingTaskKind::Feature, "light_coding"}},
      {"look at this commit", Expected{CodingTaskKind::General, "light_coding"}},
      {"a new PR is open", std::nullopt},  // a coding word alone gives no profile
      {"IMPLEMENT a new API", Expected{CodingTaskKind::Feature, "light_coding"}},
      {"Ä implement the api", Expected{CodingTaskKind::Feature, "light_coding"}},
      {"IMPLEMENT the 代码", Expected{CodingTaskKind::Feature, "light_coding"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::optional<CodingSessionProfile> profile = classify_coding_profile(c.message);
    ASSERT_EQ(profile.has_value(), c.want.has_value());
    if (!profile) continue;
    EXPECT_EQ(profile->task_kind, c.want->kind);
    EXPECT_EQ(profile->task_flow, c.want->flow);
  }
}

TEST(CodingProfileTest, EachKindCarriesItsPolicy) {
  struct Case {
    const char* message;
    bool plan, script, truth;
    std::vector<std::string_view> skills;
    const char* risk;
  };
  const Case cases[] = {
      {"git diff please", false, false, true, {"ov-coding-common", "ov-verify"}, "low"},
      {"add a button", false, false, true, {"ov-coding-common", "ov-test-strategy", "ov-verify"}, "low"},
      {"add a migration to the database", true, false, true, {"ov-coding-common", "ov-coding-plan", "ov-verify"},
       "medium"},
      {"debug this", false, false, true, {"ov-debug", "ov-test-strategy", "ov-verify"}, "medium"},
      {"code review", false, false, false, {"ov-code-review", "ov-verify"}, "medium"},
      {"verify the css", false, false, false, {"ov-verify"}, "low"},
      {"工作流脚本", true, true, true, {"ov-workflow-script", "ov-multi-agent-coding", "ov-verify"}, "high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::optional<CodingSessionProfile> p = classify_coding_profile(c.message);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->requires_plan, c.plan);
    EXPECT_EQ(p->requires_script, c.script);
    EXPECT_EQ(p->requires_task_truth, c.truth);
    EXPECT_EQ(p->recommended_skills, c.skills);
    EXPECT_EQ(p->risk_level, c.risk);
  }
}

TEST(CodingProfileTest, RendersTheWholeBlock) {
  EXPECT_EQ(coding_profile_hint("fix the crash in the parser"),
            "## Coding Session Profile\n\n"
            "This is a per-turn coding policy hint. It does not override user instructions or project AGENTS.md.\n\n"
            "- task_kind: debug\n"
            "- task_flow: evidence_debug\n"
            "- requires_plan: false\n"
            "- requires_script: false\n"
            "- requires_task_truth: true\n"
            "- recommended_skills: ov-debug, ov-test-strategy, ov-verify\n"
            "- verification_policy: reproduce or characterize the failure first; verify with the narrowest "
            "regression check\n"
            "- risk_level: medium\n"
            "- discipline:\n"
            "  - Gather evidence before patching: failing output, logs, stack trace, or a minimal reproduction.\n"
            "  - Patch the smallest credible root cause; avoid broad rewrites before proof.\n"
            "  - State the targeted regression check and whether it ran.\n");
  EXPECT_EQ(coding_profile_hint("hello"), std::nullopt);
}

TEST(CodingProfileTest, TheSlotKeepsItsHintInTheRestrictedViewAndClearsOnABlankTurn) {
  CodingProfileSlot slot;
  const std::optional<std::string> debug = coding_profile_hint("debug it");
  ASSERT_TRUE(debug.has_value());

  // The stored message of the turn wins over the call's text.
  EXPECT_EQ(slot.update_for_turn(std::string("debug it"), "hello", false), debug);
  EXPECT_EQ(slot.hint_for_round(false), debug);

  // Restricted view: nothing replaced, nothing handed out.
  EXPECT_EQ(slot.update_for_turn(std::nullopt, "review the code", true), debug);
  EXPECT_EQ(slot.hint_for_round(true), std::nullopt);
  EXPECT_EQ(slot.hint_for_round(false), debug);

  // A blank turn clears the slot.
  EXPECT_EQ(slot.update_for_turn(std::nullopt, "   ", false), std::nullopt);
  EXPECT_EQ(slot.hint_for_round(false), std::nullopt);
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
