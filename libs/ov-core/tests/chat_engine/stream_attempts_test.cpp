// Provider attempts of a coordinated turn: a new attempt supersedes the running one in one
// transaction, or changes nothing when it may not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chat_engine/coordinator_test_support.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "session/stream_journal_fixture.hpp"

namespace ov::core::chat_engine {
namespace {

class StreamAttemptsTest : public session::testing::JournalTest {
 protected:
  testing::DeliveredTexts delivered;
  std::shared_ptr<StreamCoordinator> c;

  void SetUp() override {
    JournalTest::SetUp();
    // The coordinator opens the run's attempts itself.
    exec("DELETE FROM chat_stream_attempts");
    exec("UPDATE sessions SET context_json = 'moved' WHERE id = '" + session + "'");
    c = StreamCoordinator::from_admission({.session_id = session,
                                           .run_id = run,
                                           .stream_id = "stream-" + run,
                                           .turn_id = turn,
                                           .source = ov::core::ChatSource::Cron,
                                           .session_db = db,
                                           .event_sink = delivered.sink(),
                                           .context_revision = 0,
                                           .base_context = R"([{"content":"before","role":"user"}])"});
  }
  void TearDown() override {
    if (c) close_coordinator(*c, "interrupted");
  }

  std::string attempts() {
    return text("SELECT group_concat(attempt_no || ':' || status || ':' || durable_seq || ':' || COALESCE(error, '-'), "
                "' ') FROM (SELECT * FROM chat_stream_attempts ORDER BY attempt_no)");
  }
  std::string plan_state(const std::string& id) {
    return text("SELECT state || ':' || COALESCE(terminal_outcome, '-') FROM request_projection_plans WHERE "
                "request_plan_id = '" + id + "'");
  }
};

TEST_F(StreamAttemptsTest, ASecondAttemptSupersedesTheFirstAndTellsClients) {
  EXPECT_EQ(c->begin_attempt("p", "m", "openai_chat"), 1u);
  EXPECT_TRUE(delivered.texts().empty());  // the first attempt records no event
  c->record_stream_event(R"({"content":"partial","type":"text_delta"})");
  c->flush(kFlushBeforeCommit);
  insert_plan("plan-unsent", "context_committed");
  insert_plan_holdings("plan-unsent");
  exec("INSERT INTO messages (session_id, role, content, timestamp, persistence_run_id) VALUES ('" + session +
       "', 'assistant', 'checkpointed', 't', '" + run + "')");

  EXPECT_EQ(c->begin_attempt("p", "m2", "openai_chat"), 2u);
  EXPECT_EQ(c->attempt_no(), 2u);
  EXPECT_EQ(attempts(), "1:superseded:1:- 2:running:1:-");
  EXPECT_EQ(plan_state("plan-unsent"), "superseded:provider_attempt_superseded");
  EXPECT_EQ(text("SELECT state FROM context_projection_epochs WHERE epoch_id = 'ep-plan-unsent'"), "revoked");
  EXPECT_EQ(number("SELECT COUNT(*) FROM messages WHERE persistence_run_id = '" + run + "'"), 0);
  EXPECT_EQ(text("SELECT context_revision || ' ' || context_run_id || ' ' || context_json FROM sessions WHERE id = '" +
                 session + "'"),
            R"(1 run-1 [{"content":"before","role":"user"}])");
  EXPECT_EQ(c->context_revision(), 1);

  // Numbers go on; the reset event is the first of the new attempt.
  c->flush(kFlushBeforeCommit);
  const std::vector<std::string> texts = delivered.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], R"({"attempt_no":2,"reset_superseded":true,"type":"stream_attempt_started","_ov_seq":2,)"
                      R"("_ov_stream_id":"stream-run-1","_ov_turn_id":"turn-1"})");
  const StreamIdentity id = c->identity_snapshot();
  ASSERT_EQ(id.delivered.size(), 1u);
  EXPECT_EQ(id.delivered[0].seq, 2u);
}

TEST_F(StreamAttemptsTest, AnAttemptWhoseRequestMayHaveBeenSentIsNotSuperseded) {
  ASSERT_EQ(c->begin_attempt("p", "m", "openai_chat"), 1u);
  insert_plan("plan-prepared", "prepared", "side_query");
  insert_plan("plan-sent", "dispatching");
  const std::string before = dump("request_projection_plans") + dump("chat_stream_attempts") + dump("sessions");
  EXPECT_EQ(error_of([&] { c->begin_attempt("p", "m", "openai_chat"); }),
            "cannot supersede stream attempt 1: a Provider request may have been sent");
  EXPECT_EQ(dump("request_projection_plans") + dump("chat_stream_attempts") + dump("sessions"), before);
  EXPECT_EQ(c->attempt_no(), 1u);
  EXPECT_EQ(c->context_revision(), 0);
}

TEST_F(StreamAttemptsTest, AMovedContextRevisionRollsTheWholeSupersessionBack) {
  ASSERT_EQ(c->begin_attempt("p", "m", "openai_chat"), 1u);
  insert_plan("plan-prepared", "prepared");
  exec("UPDATE sessions SET context_revision = 9 WHERE id = '" + session + "'");
  const std::string before = dump("request_projection_plans") + dump("chat_stream_attempts") + dump("sessions");
  EXPECT_EQ(error_of([&] { c->supersede_attempt(std::string("provider failed")); }),
            "context revision conflict while superseding run run-1");
  EXPECT_EQ(dump("request_projection_plans") + dump("chat_stream_attempts") + dump("sessions"), before);
  EXPECT_EQ(plan_state("plan-prepared"), "prepared:-");
}

TEST_F(StreamAttemptsTest, AnAttemptOfARunThatNoLongerRunsIsRefused) {
  ASSERT_EQ(c->begin_attempt("p", "m", "openai_chat"), 1u);
  exec("UPDATE chat_stream_runs SET status = 'failed' WHERE run_id = '" + run + "'");
  EXPECT_THAT(error_of([&] { c->begin_attempt("p", "m", "openai_chat"); }), ::testing::HasSubstr("no rows"));
  EXPECT_EQ(c->attempt_no(), 1u);
}

}  // namespace
}  // namespace ov::core::chat_engine
