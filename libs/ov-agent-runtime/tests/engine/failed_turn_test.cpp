#include "ov/agent_runtime/engine/failed_turn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/turn_end_test_support.hpp"
#include "ov/core/session/stream_runs.hpp"
#include "ov/testing/log_capture.hpp"

namespace ov::agent_runtime::engine {
namespace {

using core::FailureKind;
using core::session::ChatTurnStatus;
using core::session::TurnInterruptReason;

TEST(FailedTurnClassification, EveryChainEndMapsToItsStatusReasonAndClass) {
  struct Case {
    const char* name;
    ChainFailure failure;
    bool cancelled;
    FailureRecordKind kind;
    ChatTurnStatus status;
    TurnInterruptReason reason;
    std::uint8_t failure_class;
    std::optional<FailureKind> result_reason;
  };
  const Case cases[] = {
      {"cancelled wins over an error", {.reason = FailureKind::RateLimit, .error = "429"}, true,
       FailureRecordKind::Cancelled, ChatTurnStatus::Interrupted, TurnInterruptReason::UserStop, 2, std::nullopt},
      {"overflow stop", {.overflow_stop = "context still too large", .reason = FailureKind::ContextOverflow}, false,
       FailureRecordKind::OverflowStop, ChatTurnStatus::Failed, TurnInterruptReason::CompactionFailed, 3,
       FailureKind::ContextOverflow},
      {"rate limit", {.reason = FailureKind::RateLimit, .error = "429"}, false, FailureRecordKind::FailedWithReason,
       ChatTurnStatus::Failed, TurnInterruptReason::ProviderFailed, 0, FailureKind::RateLimit},
      {"provider blocked", {.reason = FailureKind::ProviderBlocked, .error = "blocked"}, false,
       FailureRecordKind::FailedWithReason, ChatTurnStatus::Failed, TurnInterruptReason::ProviderBlocked, 1,
       FailureKind::ProviderBlocked},
      {"request contract", {.reason = FailureKind::RequestContract, .error = "bad"}, false,
       FailureRecordKind::FailedWithReason, ChatTurnStatus::Failed, TurnInterruptReason::RequestContract, 1,
       FailureKind::RequestContract},
      {"retry deferred", {.reason = FailureKind::RetryDeferred, .error = "later"}, false,
       FailureRecordKind::FailedWithReason, ChatTurnStatus::Failed, TurnInterruptReason::RetryDeferred, 1,
       FailureKind::RetryDeferred},
      {"evaluation budget blocks but reads provider_failed", {.reason = FailureKind::EvaluationBudget, .error = "x"},
       false, FailureRecordKind::FailedWithReason, ChatTurnStatus::Failed, TurnInterruptReason::ProviderFailed, 1,
       FailureKind::EvaluationBudget},
      {"tool group overflow", {.reason = FailureKind::CurrentToolGroupOverflow, .error = "x"}, false,
       FailureRecordKind::FailedWithReason, ChatTurnStatus::Failed, TurnInterruptReason::CurrentToolGroupOverflow, 1,
       FailureKind::CurrentToolGroupOverflow},
      {"dispatch unknown", {.reason = FailureKind::DispatchUnknown, .error = "x"}, false,
       FailureRecordKind::FailedWithReason, ChatTurnStatus::Failed, TurnInterruptReason::DispatchUnknown, 1,
       FailureKind::DispatchUnknown},
      {"error without a reason", {.error = "boom"}, false, FailureRecordKind::FailedWithoutReason,
       ChatTurnStatus::Failed, TurnInterruptReason::Unknown, 3, std::nullopt},
      {"out of auth profiles", {.reason = FailureKind::Auth, .error = "401", .no_auth_profile = true}, false,
       FailureRecordKind::NoAuthProfile, ChatTurnStatus::Failed, TurnInterruptReason::NoProfile, 0, std::nullopt},
      {"nothing at all", {}, false, FailureRecordKind::NoAuthProfile, ChatTurnStatus::Failed,
       TurnInterruptReason::NoProfile, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FailureRecord record = classify_chain_failure(c.failure, c.cancelled);
    EXPECT_EQ(record.kind, c.kind);
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.interrupt_reason, c.reason);
    const TurnFailed result = failed_result_of(record, "m");
    EXPECT_EQ(result.failure_class, c.failure_class);
    EXPECT_EQ(result.failure_reason, c.result_reason);
  }
  EXPECT_EQ(final_error_text({}), "All models in the fallback chain failed.");
  EXPECT_EQ(final_error_text({.error = "429 slow down"}), "429 slow down");
}

class FailedTurnTest : public testing::TurnEndTest {
 protected:
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  FailedTurn failed(ChainFailure failure) {
    return FailedTurn{.session_id = session,
                      .turn_id = current_turn,
                      .source = core::ChatSource::Desktop,
                      .db = db,
                      .coordinator = coordinator,
                      .cancel = cancel,
                      .user_message = "Summarise the file",
                      .failure = std::move(failure)};
  }

  // The contents of the stored context's messages, as "role:content".
  std::vector<std::string> context_messages() {
    std::vector<std::string> out;
    for (const auto& m : nlohmann::json::parse(session_context())) {
      out.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
    }
    return out;
  }
};

TEST_F(FailedTurnTest, AFailedTurnIsStoredWithItsPartialReplyAndReason) {
  stream_text("Half an ");
  stream_text("answer");
  const TurnResult result = finalise_failed_turn(failed({.reason = FailureKind::RateLimit, .error = "429 slow down"}));

  const auto* error = std::get_if<TurnFailed>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "429 slow down");
  EXPECT_EQ(error->failure_class, 0);
  EXPECT_EQ(error->failure_reason, FailureKind::RateLimit);
  EXPECT_EQ(turn_state(), "failed:provider_failed:429 slow down");
  EXPECT_EQ(assistant_messages(), "Half an answer");
  EXPECT_EQ(run_status(), "failed");
  EXPECT_THAT(context_messages(),
              ::testing::ElementsAre("user:Summarise the file", "assistant:Half an answer"));
}

TEST_F(FailedTurnTest, TheUserMessageIsAddedOnceWhetherOrNotTheAttemptCheckpointedIt) {
  exec("UPDATE sessions SET context_json = '[{\"role\":\"user\",\"content\":\"earlier\"},"
       "{\"role\":\"assistant\",\"content\":\"ok\"}]' WHERE id = '" + session + "'");
  for (const bool checkpoint : {false, true}) {
    SCOPED_TRACE(checkpoint ? "context from the attempt's checkpoint" : "context from the session");
    if (checkpoint) open_next_turn();
    stream_text("Reading");
    const std::uint64_t through = coordinator->flush(1);
    const std::string before = session_context();
    if (checkpoint) {
      // The round loop checkpoints the conversation it holds, the turn's message included.
      core::session::write_stream_context_checkpoint(
          *db, current_run, 1, static_cast<std::int64_t>(through),
          R"([{"role":"user","content":"earlier"},{"role":"assistant","content":"ok"},)"
          R"({"role":"user","content":"Summarise the file"},{"role":"assistant","content":"Reading"}])");
    }
    finalise_failed_turn(failed({.error = "boom"}));
    const std::vector<std::string> messages = context_messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "user:Summarise the file"), 1) << session_context();
    EXPECT_EQ(messages.back(), "assistant:Reading");
    EXPECT_EQ(turn_state(), "failed:unknown:boom");
    // The next case starts from the stored context of this one: put the first one back.
    exec("UPDATE sessions SET context_json = '" + before + "' WHERE id = '" + session + "'");
  }
}

TEST_F(FailedTurnTest, AStoppedTurnEndsInterruptedWithItsPartialReply) {
  stream_text("Partial");
  cancel->store(true);
  std::vector<TurnCompletion> told;
  FailedTurn stopped = failed({.reason = FailureKind::Timeout, .error = "timed out"});
  stopped.completion = [&](const TurnCompletion& c) { told.push_back(c); };
  const TurnResult result = finalise_failed_turn(stopped);

  const auto* ok = std::get_if<TurnSucceeded>(&result);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->kind, TurnOutcomeKind::Interrupted);
  EXPECT_EQ(ok->final_text, "");
  EXPECT_EQ(turn_state(), "interrupted:user_stop:-");
  EXPECT_EQ(assistant_messages(), "Partial");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].succeeded);
  EXPECT_EQ(told[0].text, "chat cancelled by caller");
}

TEST_F(FailedTurnTest, ARefusingCommitGuardWithoutThePreFinalBarrierIsAStoppedError) {
  FailedTurn stopped = failed({.error = "boom"});
  stopped.commit_guard = [] { return false; };
  stopped.skip_pre_final_barrier = true;
  const TurnResult result = finalise_failed_turn(stopped);
  const auto* error = std::get_if<TurnFailed>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->failure_class, 2);
  EXPECT_EQ(error->message, "chat cancelled by caller");
  EXPECT_TRUE(cancel->load());
  EXPECT_EQ(turn_state(), "interrupted:user_stop:-");
}

// How the attempt's open main request plan ends with a failed or stopped turn.
struct PlanCase {
  const char* state;
  bool cancelled;
  const char* settled;
  const char* run_status;
};

class FailedTurnPlanTest : public FailedTurnTest, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(FailedTurnPlanTest, TheOpenMainPlanSettlesWithTheTurn) {
  const PlanCase& c = GetParam();
  insert_plan("plan-1", c.state);
  cancel->store(c.cancelled);
  finalise_failed_turn(failed({.reason = FailureKind::Overloaded, .error = "503"}));
  EXPECT_EQ(text("SELECT state || ':' || terminal_outcome FROM request_projection_plans WHERE request_plan_id = "
                 "'plan-1'"),
            c.settled);
  EXPECT_EQ(run_status(), c.run_status);
}

INSTANTIATE_TEST_SUITE_P(
    PlanStates, FailedTurnPlanTest,
    ::testing::Values(PlanCase{"context_committed", false, "superseded:interrupted_before_dispatch", "failed"},
                      PlanCase{"dispatching", false, "send_unknown:dispatch_result_unknown", "failed"},
                      PlanCase{"response_started", false, "terminal:response_incomplete", "failed"},
                      PlanCase{"response_started", true, "terminal:cancelled_after_response", "interrupted"}));

TEST_F(FailedTurnTest, AFailedConvergenceIsLoggedAndTheChainErrorStillReturns) {
  ov::testing::LogCapture logs(dir.path());
  // A stored context that is not a list of messages must not be overwritten.
  exec("UPDATE sessions SET context_json = '{\"broken\":true}' WHERE id = '" + session + "'");
  stream_text("Partial");
  const TurnResult result = finalise_failed_turn(failed({.reason = FailureKind::Overloaded, .error = "503 busy"}));

  const auto* error = std::get_if<TurnFailed>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "503 busy");
  EXPECT_EQ(session_context(), R"({"broken":true})");
  EXPECT_EQ(turn_state(), "running:-:-");
  EXPECT_EQ(coordinator->failure(), std::optional<std::string>("stored session context is not a list of messages"));
  bool logged = false;
  for (const ov::testing::LogRow& row : logs.rows("stream_durability")) {
    if (row.level == "error" && row.message == "failed to converge terminal stream " + run +
                                                  ": stored session context is not a list of messages") {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace ov::agent_runtime::engine
