// The smart-mode judge of the permission step, asked through the real one-shot provider
// runtime of this library against a scripted Chat Completions server on loopback.
#include "ov/core/permission/permission_judge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"
#include "ov/core/agent/side_query.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/permission/approval_surface.hpp"
#include "ov/core/permission/permission_lists.hpp"
#include "ov/core/permission/allow_always.hpp"
#include "ov/testing/log_capture.hpp"
#include "ov/testing/scripted_chat_server.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::permission {
namespace {

using nlohmann::json;
using ov::testing::ScriptedReply;
using namespace std::chrono_literals;

class PermissionJudgeTest : public ::testing::Test {
 protected:
  PermissionJudgeTest() {
    std::filesystem::create_directories(log_dir_);
    core::detail::reset_config_state_for_testing();
    detail::reset_permission_lists_for_testing();
    detail::reset_allow_always_caches_for_testing();
    clear_judge_cache();
    previous_runtime_ = core::set_one_shot_runtime(agent_runtime::make_chat_completions_one_shot_runtime());
    set_judge_clock_for_testing([this] { return now_; });
    // Attended unless a case says otherwise: a connected client can show approvals.
    set_connected_client_counter([this] { return clients_; });
    configure(SmartModeStrategy::JudgeModel, SmartModeFallback::Default);
  }
  ~PermissionJudgeTest() override {
    set_connected_client_counter({});
    set_judge_clock_for_testing({});
    set_judge_timeout_for_testing(std::nullopt);
    set_plan_state_source({});
    core::set_one_shot_runtime(previous_runtime_);
    clear_judge_cache();
    core::detail::reset_config_state_for_testing();
  }

  void configure(SmartModeStrategy strategy, SmartModeFallback fallback, bool with_judge = true,
                 std::string judge_provider = "judge", bool enabled = true) {
    core::mutate_config("test", std::nullopt, [&](core::AppConfig& config) {
      core::ProviderConfig provider;
      provider.id = "judge";
      provider.name = "Judge";
      provider.base_url = server_.base_url();
      provider.api_key = "k";
      provider.enabled = enabled;
      provider.allow_private_network = true;
      config.providers = {provider};
      config.permission.smart.strategy = strategy;
      config.permission.smart.fallback = fallback;
      config.permission.smart.judge_model =
          with_judge ? std::optional(core::JudgeModelConfig{judge_provider, "judge-model", std::nullopt}) : std::nullopt;
    });
  }

  Decision check(const std::string& tool, const json& args, std::optional<std::string> session = std::nullopt) {
    PermissionCallInput input;
    input.tool_name = tool;
    input.arguments = &args;
    input.session_id = std::move(session);
    input.working_dir = data_.path().string();
    input.permission_mode = PermissionMode::Smart;
    return check_tool_permission(input);
  }

  ov::testing::TempDataDir data_;
  std::filesystem::path log_dir_ = data_.path() / "logs";
  ov::testing::ScopedEnv home_{"HOME", data_.path().string()};
  ov::testing::ScriptedChatServer server_;
  std::shared_ptr<core::compaction::OneShotAdapter> previous_runtime_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::size_t clients_ = 1;
};

TEST_F(PermissionJudgeTest, VerdictsBecomeDecisions) {
  struct Case {
    const char* name;
    std::string reply;
    Decision expected;
    const char* label;
  };
  const Case cases[] = {
      {"allow", R"({"decision":"allow","reason":"inside the project"})", Decision::allow(), "Allow"},
      {"ask with an empty reason", R"({"decision":"ask"})", Decision::ask(ApprovalReason::smart_judge("")), "Ask"},
      {"deny after prose", "Looking at this call. {\"decision\":\"deny\",\"reason\":\"wipes home\"} Done.",
       Decision::deny("Smart judge denied: wipes home"), "Deny"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ov::testing::LogCapture logs(log_dir_ / std::to_string(index));
    server_.push(ScriptedReply::streamed_text(c.reply));
    const json args = {{"path", "notes" + std::to_string(index++) + ".md"}, {"content", "x"}};
    EXPECT_EQ(check("write", args), c.expected);
    const std::vector<ov::testing::LogRow> rows = logs.rows("judge");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_THAT(rows[0].message,
                ::testing::MatchesRegex(std::string("Judge verdict: tool=write decision=") + c.label + " latency_ms=[0-9]+"));
  }
  ASSERT_EQ(server_.request_count(), 3u);
  const json request = server_.requests()[0].json;
  const std::string prompt = request["messages"].back()["content"].is_string()
                                 ? request["messages"].back()["content"].get<std::string>()
                                 : request["messages"].back()["content"].dump();
  EXPECT_THAT(prompt, ::testing::HasSubstr("Tool: write\nArguments (JSON): {\"content\":\"x\",\"path\":\"notes0.md\"}"));
  EXPECT_EQ(request["model"], "judge-model");
}

TEST_F(PermissionJudgeTest, SameCallIsJudgedOncePerMinuteAndPerSituation) {
  server_.push(ScriptedReply::streamed_text(R"({"decision":"allow"})"));
  const json args = json::parse(R"({"path":"a.md","content":"x"})");
  const json reordered = json::parse(R"({"content":"x","path":"a.md"})");
  EXPECT_EQ(check("write", args), Decision::allow());
  EXPECT_EQ(check("write", reordered), Decision::allow());
  EXPECT_EQ(server_.request_count(), 1u) << "member order must not change the cache key";

  now_ += 60s;
  EXPECT_EQ(check("write", args), Decision::allow());
  EXPECT_EQ(server_.request_count(), 1u) << "an entry is good for 60 seconds";
  now_ += 1s;
  EXPECT_EQ(check("write", args), Decision::allow());
  EXPECT_EQ(server_.request_count(), 2u) << "an older entry is judged again";

  clients_ = 0;  // nobody can approve now: an unattended call has a verdict of its own
  EXPECT_EQ(check("write", args), Decision::allow());
  ASSERT_EQ(server_.request_count(), 3u);
  EXPECT_THAT(server_.requests()[2].body, ::testing::HasSubstr("SCHEDULED, UNATTENDED"));
  EXPECT_THAT(server_.requests()[1].body, ::testing::Not(::testing::HasSubstr("SCHEDULED, UNATTENDED")));
}

TEST_F(PermissionJudgeTest, NoVerdictFallsBack) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    SmartModeFallback fallback;
    Decision expected;
    const char* logged;  // the start of the judge's warning, or "" for a silent fallback
  };
  const Case cases[] = {
      {"unknown decision", ScriptedReply::streamed_text(R"({"decision":"maybe"})"), SmartModeFallback::Default,
       Decision::ask(ApprovalReason::edit_tool()), ""},
      {"no object", ScriptedReply::streamed_text("I think it is fine."), SmartModeFallback::Allow, Decision::allow(), ""},
      {"field given twice", ScriptedReply::streamed_text(R"({"decision":"allow","decision":"deny"})"),
       SmartModeFallback::Ask, Decision::ask(ApprovalReason::edit_tool()), ""},
      {"broken judge", ScriptedReply::server_error(), SmartModeFallback::Default,
       Decision::ask(ApprovalReason::edit_tool()),
       "Judge side_query failed: provider=judge model=judge-model tool=write err="},
      {"broken judge, fallback allow", ScriptedReply::server_error(), SmartModeFallback::Allow, Decision::allow(),
       "Judge side_query failed: provider=judge model=judge-model tool=write err="},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(SmartModeStrategy::Both, c.fallback);
    ov::testing::LogCapture logs(log_dir_ / std::to_string(index++));
    server_.push(c.reply);
    const std::size_t before = server_.request_count();
    const json args = {{"path", "fallback.md"}};
    EXPECT_EQ(check("write", args), c.expected);
    EXPECT_EQ(check("write", args), c.expected) << "a missing verdict is never cached";
    EXPECT_EQ(server_.request_count(), before + 2);
    const std::vector<ov::testing::LogRow> rows = logs.rows("judge");
    if (std::string_view(c.logged).empty()) {
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(rows[0].level, "warn");
      EXPECT_THAT(rows[0].message, ::testing::StartsWith(c.logged));
    }
  }
}

TEST_F(PermissionJudgeTest, AJudgeThatDoesNotAnswerInTimeIsLeftBehind) {
  ov::testing::Gate held;
  ScriptedReply slow = ScriptedReply::streamed_text(R"({"decision":"allow"})");
  slow.hold_headers = &held;
  server_.push(slow);
  set_judge_timeout_for_testing(1000ms);
  ov::testing::LogCapture logs(log_dir_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check("write", {{"path", "slow.md"}}), Decision::ask(ApprovalReason::edit_tool()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  held.open();
  const std::vector<ov::testing::LogRow> rows = logs.rows("judge");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message, "Judge side_query timed out after 1s: provider=judge model=judge-model tool=write");

  // A cancelled turn does not wait for the judge either.
  ov::testing::Gate held_again;
  ScriptedReply slower = slow;
  slower.hold_headers = &held_again;
  server_.push(slower);
  std::stop_source cancel;
  cancel.request_stop();
  PermissionCallInput input;
  const json args = {{"path", "cancelled.md"}};
  input.tool_name = "write";
  input.arguments = &args;
  input.permission_mode = PermissionMode::Smart;
  input.cancel = cancel.get_token();
  EXPECT_EQ(check_tool_permission(input), Decision::ask(ApprovalReason::edit_tool()));
  held_again.open();
}

TEST_F(PermissionJudgeTest, TheJudgeNeverSeesWhatItMayNotSettle) {
  server_.push(ScriptedReply::streamed_text(R"({"decision":"allow"})"));
  EXPECT_EQ(check("exec", {{"command", "rm -rf /"}}), Decision::ask(ApprovalReason::dangerous_command("rm -rf /")));
  EXPECT_EQ(check("read", {{"path", "a.md"}}), Decision::allow());

  configure(SmartModeStrategy::SelfConfidence, SmartModeFallback::Allow);
  EXPECT_EQ(check("write", {{"path", "a.md"}}), Decision::ask(ApprovalReason::edit_tool()));
  configure(SmartModeStrategy::JudgeModel, SmartModeFallback::Default, /*with_judge=*/false);
  EXPECT_EQ(check("write", {{"path", "a.md"}}), Decision::ask(ApprovalReason::edit_tool()));
  configure(SmartModeStrategy::JudgeModel, SmartModeFallback::Allow, true, "no-such-provider");
  EXPECT_EQ(check("write", {{"path", "a.md"}}), Decision::allow()) << "no provider: no verdict, fallback";
  configure(SmartModeStrategy::JudgeModel, SmartModeFallback::Default, true, "judge", /*enabled=*/false);
  EXPECT_EQ(check("write", {{"path", "a.md"}}), Decision::ask(ApprovalReason::edit_tool()));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(PermissionJudgeTest, PlanModeEnteredDuringTheTurnStopsEdits) {
  set_plan_state_source([](std::string_view session) -> std::optional<PlanModeState> {
    if (session == "s-review") return PlanModeState::Review;
    if (session == "s-exec") return PlanModeState::Executing;
    return std::nullopt;
  });
  server_.push(ScriptedReply::streamed_text(R"({"decision":"allow"})"));
  EXPECT_EQ(check("write", {{"path", "a.md"}}, "s-review"),
            Decision::deny("Plan Mode (state: review) just entered this turn \xE2\x80\x94 'write' is denied. Use "
                           "read/grep/glob/web_search/web_fetch/ask_user_question/submit_plan until the plan is "
                           "approved."));
  EXPECT_EQ(check("read", {{"path", "a.md"}}, "s-review"), Decision::allow());
  EXPECT_EQ(check("write", {{"path", "a.md"}}, "s-exec"), Decision::allow()) << "judged, allowed";

  // Plan mode that was on when the turn began is the engine's to apply.
  PermissionCallInput input;
  const json args = {{"path", "a.md"}};
  input.tool_name = "write";
  input.arguments = &args;
  input.session_id = "s-review";
  input.plan_allowed_tools = {"read"};
  EXPECT_EQ(check_tool_permission(input),
            Decision::deny("Plan Mode active \xE2\x80\x94 tool 'write' is not in the allowed list"));
}

TEST(JudgeReplyTest, ReadsTheFirstObjectStrictly) {
  struct Case {
    const char* reply;
    std::optional<JudgeVerdict> verdict;
  };
  const Case cases[] = {
      {R"({"decision":"allow","reason":"ok","extra":1})", JudgeVerdict{JudgeDecision::Allow, "ok"}},
      {R"(Sure: {"decision":"deny","reason":"a } in text"} trailing)", JudgeVerdict{JudgeDecision::Deny, "a } in text"}},
      {R"({"decision":"ask"})", JudgeVerdict{JudgeDecision::Ask, ""}},
      {R"({"decision":"Allow"})", std::nullopt},
      {R"({"decision":"allow","reason":5})", std::nullopt},
      {R"({"reason":"none"})", std::nullopt},
      {R"({"decision":"allow","decision":"allow"})", std::nullopt},
      {"no json here", std::nullopt},
      {R"(["decision","allow"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(parse_judge_reply(c.reply), c.verdict);
  }
}

TEST(JudgePromptTest, UnattendedCallsCarryTheirIntentFenced) {
  const json args = {{"path", "a.md"}};
  const std::string attended = build_judge_prompt("write", args, false, std::string("clean up"), std::nullopt);
  EXPECT_THAT(attended, ::testing::Not(::testing::HasSubstr("task_intent")));
  EXPECT_THAT(attended, ::testing::HasSubstr("Tool: write\nArguments (JSON): {\"path\":\"a.md\"}\n\n"));
  EXPECT_THAT(attended, ::testing::EndsWith(
                            "Respond with EXACTLY one JSON object on a single line, no markdown, no commentary:\n"
                            "{\"decision\":\"allow\"|\"ask\"|\"deny\",\"reason\":\"<one short sentence>\"}\n"));
  const std::string unattended =
      build_judge_prompt("write", args, true, std::string("  tidy the docs  "), std::string("  be strict "));
  EXPECT_THAT(unattended, ::testing::HasSubstr("<task_intent>\ntidy the docs\n</task_intent>\n\n"));
  EXPECT_THAT(unattended, ::testing::HasSubstr("Additional context from the user:\nbe strict\n\n"));
  EXPECT_THAT(build_judge_prompt("write", args, true, std::string("   "), std::nullopt),
              ::testing::Not(::testing::HasSubstr("<task_intent>")));
}

TEST(JudgeCacheKeyTest, EqualInputsInAnyMemberOrderShareAKey) {
  const json a = json::parse(R"({"b":[1,{"y":true,"x":null}],"a":"t"})");
  const json b = json::parse(R"({"a":"t","b":[1,{"x":null,"y":true}]})");
  const auto key = [](const json& args, bool unattended, std::optional<std::string> intent) {
    return judge_cache_key("write", args, "p", "m", unattended, intent);
  };
  EXPECT_EQ(key(a, false, std::nullopt), key(b, false, std::nullopt));
  EXPECT_NE(key(a, false, std::nullopt), key(a, true, std::nullopt));
  EXPECT_NE(key(a, true, std::nullopt), key(a, true, std::string("")));
  EXPECT_NE(key(a, true, std::string("x")), key(a, true, std::string("y")));
  EXPECT_NE(key(json{{"a", "1"}}, false, std::nullopt), key(json{{"a", 1}}, false, std::nullopt));
  EXPECT_NE(judge_cache_key("write", a, "p", "m", false, std::nullopt),
            judge_cache_key("write", a, "p", "m2", false, std::nullopt));
}

TEST(TaskIntentTest, RegisteredWhileTheRunLasts) {
  EXPECT_EQ(task_intent_for_session("s-cron"), std::nullopt);
  register_task_intent("s-cron", "send the weekly report");
  EXPECT_EQ(task_intent_for_session("s-cron"), "send the weekly report");
  remove_task_intent("s-cron");
  EXPECT_EQ(task_intent_for_session("s-cron"), std::nullopt);
}

}  // namespace
}  // namespace ov::core::permission
