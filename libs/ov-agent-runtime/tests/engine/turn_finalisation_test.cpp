#include "ov/agent_runtime/engine/turn_finalisation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/turn_end_test_support.hpp"
#include "ov/agent_runtime/engine/turn_follow_ups.hpp"
#include "ov/testing/log_capture.hpp"

namespace ov::agent_runtime::engine {
namespace {

using ::testing::StartsWith;

class TurnFinalisationTest : public testing::TurnEndTest {
 protected:
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> live_events;

  void SetUp() override {
    TurnEndTest::SetUp();
    reset_turn_follow_ups_for_testing();
  }
  void TearDown() override {
    reset_turn_follow_ups_for_testing();
    TurnEndTest::TearDown();
  }

  SuccessfulTurn successful() {
    return SuccessfulTurn{.session_id = session,
                          .agent_id = "ov-main",
                          .source = core::ChatSource::Desktop,
                          .turn_id = current_turn,
                          .db = db,
                          .coordinator = coordinator,
                          .provider_id = "p",
                          .provider_name = "Provider",
                          .model_id = "m",
                          .cancel = cancel,
                          .final_text = "streamed",
                          .duration_ms = 1234,
                          .context_json = [] { return R"([{"content":"hi","role":"user"}])"; },
                          .main_plan_id = std::string("plan-1"),
                          .emit_live_event = [this](const std::string& e) { live_events.push_back(e); }};
  }

  // Everything a commit writes, to prove that a refused one wrote nothing.
  std::string committed_rows() {
    return dump("messages") + dump("model_usage_events") + dump("chat_turns") + dump("chat_stream_runs") +
           dump("request_projection_plans") + text("SELECT context_json FROM sessions");
  }
};

TEST_F(TurnFinalisationTest, ASuccessfulTurnCommitsReplyUsageAndStreamTogether) {
  insert_plan("plan-1", "response_started");
  coordinator->record_stream_event(
      R"({"input_coverage":"complete","input_tokens":120,"output_coverage":"complete","output_tokens":7,)"
      R"("token_accounting_observations":[{"estimate":118}],"type":"usage"})");
  stream_text("Hello ");
  stream_text("there");
  std::vector<TurnCompletion> told;
  SuccessfulTurn turn = successful();
  turn.completion = [&](const TurnCompletion& c) { told.push_back(c); };
  const TurnResult result = finalise_successful_turn(turn);

  const auto* ok = std::get_if<TurnSucceeded>(&result);
  ASSERT_NE(ok, nullptr) << std::get<TurnFailed>(result).message;
  EXPECT_EQ(ok->final_text, "Hello there");  // the journal's text wins over the streamed copy
  EXPECT_EQ(ok->kind, TurnOutcomeKind::Completed);
  EXPECT_EQ(turn_state(), "completed:-:-");
  EXPECT_EQ(text("SELECT content || '|' || source FROM messages WHERE role = 'assistant'"), "Hello there|desktop");
  EXPECT_EQ(run_status(), "committed");
  EXPECT_EQ(text("SELECT state || ':' || terminal_outcome FROM request_projection_plans"), "terminal:success");
  EXPECT_EQ(text("SELECT context_json FROM sessions"), R"([{"content":"hi","role":"user"}])");
  EXPECT_EQ(number("SELECT COUNT(*) FROM model_usage_events"), 1);
  EXPECT_EQ(text("SELECT operation || ' ' || kind || ' ' || source || ' ' || input_tokens || ' ' || output_tokens || "
                 "' ' || context_input_tokens || ' ' || duration_ms FROM model_usage_events"),
            "chat chat desktop 120 7 120 1234");
  EXPECT_EQ(text("SELECT metadata FROM model_usage_events"),
            R"({"tokenAccounting":{"inputCoverage":"complete","observations":[{"estimate":118}],)"
            R"("outputCoverage":"complete"}})");
  EXPECT_THAT(live_events, ::testing::Contains(R"({"duration_ms":1234,"type":"usage"})"));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].succeeded);
  EXPECT_EQ(told[0].text, "Hello there");
}

// A turn that may not commit: how it is refused, and that nothing of it was written.
struct RefusedCase {
  const char* name;
  std::optional<const char*> plan_state;  // none: the loop reported no plan
  bool revision_conflict;                 // the session context moved under the turn
  bool cancelled;
  bool guard_refuses;
  const char* message;
  std::uint8_t failure_class;
};

class RefusedFinalisationTest : public TurnFinalisationTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFinalisationTest, NothingIsWritten) {
  const RefusedCase& c = GetParam();
  if (c.plan_state) insert_plan("plan-1", *c.plan_state);
  if (c.revision_conflict) exec("UPDATE sessions SET context_revision = context_revision + 7");
  stream_text("Hello");
  cancel->store(c.cancelled);
  SuccessfulTurn turn = successful();
  if (!c.plan_state) turn.main_plan_id.reset();
  if (c.guard_refuses) turn.commit_guard = [] { return false; };
  coordinator->flush(1);
  const std::string before = committed_rows();

  const TurnResult result = finalise_successful_turn(turn);
  const auto* error = std::get_if<TurnFailed>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_THAT(error->message, StartsWith(c.message));
  EXPECT_EQ(error->failure_class, c.failure_class);
  EXPECT_EQ(committed_rows(), before);
  EXPECT_EQ(turn_state(), "running:-:-");
  EXPECT_EQ(cancel->load(), c.cancelled || c.guard_refuses);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedFinalisationTest,
    ::testing::Values(
        RefusedCase{"no plan", std::nullopt, false, false, false,
                    "successful Provider turn has no active main request plan", 3},
        RefusedCase{"plan still dispatching", "dispatching", false, false, false,
                    "successful Provider turn requires response-start proof; found Dispatching", 3},
        RefusedCase{"plan of uncertain fate", "send_unknown", false, false, false,
                    "successful Provider turn requires response-start proof; found SendUnknown", 3},
        RefusedCase{"transaction fails", "response_started", true, false, false,
                    "final assistant transaction failed: context revision conflict for session", 3},
        RefusedCase{"cancelled turn whose transaction fails", "response_started", true, true, false,
                    "chat cancelled by caller", 2},
        RefusedCase{"commit guard refuses", "response_started", false, false, true, "chat cancelled by caller", 2}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(RequestPlanStateDisplay, NamesStoredStatesAsTheirDisplayForm) {
  EXPECT_EQ(request_plan_state_display("context_committed"), "ContextCommitted");
  EXPECT_EQ(request_plan_state_display("response_started"), "ResponseStarted");
  EXPECT_EQ(request_plan_state_display("terminal"), "Terminal");
}

TEST_F(TurnFinalisationTest, FollowUpsRunThroughTheirSlotsAndEmptySlotsWarnOnce) {
  ov::testing::LogCapture logs(dir.path());
  const TurnFollowUps follow_ups{.session_id = session, .agent_id = "ov-main", .final_text = "x", .db = db};
  start_turn_follow_ups(follow_ups);
  start_turn_follow_ups(follow_ups);
  int goal_warnings = 0;
  for (const ov::testing::LogRow& row : logs.rows("runtime_unavailable")) {
    if (row.category == "goal") {
      ++goal_warnings;
      EXPECT_EQ(row.message, "Goal runtime is not wired; automatic continuation is disabled");
      EXPECT_EQ(row.level, "warn");
    }
  }
  EXPECT_EQ(goal_warnings, 1);

  std::promise<StopHookEvent> stop;
  std::promise<TitleRequest> title;
  std::vector<GoalContinuationRequest> goals;
  set_stop_hook([&](const StopHookEvent& e) { stop.set_value(e); });
  set_title_generation([&](const TitleRequest& r) { title.set_value(r); });
  set_goal_continuation([&](const GoalContinuationRequest& r) { goals.push_back(r); });

  // A turn that raises no hooks continues no goal.
  TurnFollowUps quiet = follow_ups;
  quiet.no_hooks = true;
  start_turn_follow_ups(quiet);
  EXPECT_TRUE(goals.empty());

  insert_plan("plan-1", "response_started");
  stream_text("Done");
  SuccessfulTurn turn = successful();
  turn.generate_title = true;
  ASSERT_TRUE(std::holds_alternative<TurnSucceeded>(finalise_successful_turn(turn)));

  auto stop_event = stop.get_future();
  ASSERT_EQ(stop_event.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const StopHookEvent e = stop_event.get();
  EXPECT_EQ(e.status, "completed");
  EXPECT_EQ(e.final_text, "Done");
  auto title_request = title.get_future();
  ASSERT_EQ(title_request.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(title_request.get().model_id, "m");
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_EQ(std::to_string(goals[0].assistant_message_id),
            text("SELECT id FROM messages WHERE role = 'assistant' AND content = 'Done'"));
}

}  // namespace
}  // namespace ov::agent_runtime::engine
