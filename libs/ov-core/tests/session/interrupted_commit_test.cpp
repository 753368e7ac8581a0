#include "ov/core/session/interrupted_commit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/core/events/event_bus.hpp"
#include "stream_journal_fixture.hpp"

namespace ov::core::session::testing {
namespace {

using ::testing::HasSubstr;

class InterruptedCommitTest : public JournalTest {
 protected:
  // A journal of four events: text 1..2, a tool call at 3 with its result at 4.
  void journal_four() {
    append_journal_batch(*db, batch_of(run, 1, 0, {text_event(1, "Par"), text_event(2, "tial")}));
    append_journal_batch(*db, batch_of(run, 1, 1, {tool_call_event(3, "c1"), tool_result_event(4, "c1")}));
  }

  InterruptedCommit commit(std::uint64_t through, std::optional<std::string> reason = "crash_recovery") {
    NewMessage assistant{.role = MessageRole::Assistant, .content = "Partial"};
    NewMessage notice{.role = MessageRole::Event, .content = "interrupted", .is_error = true};
    return InterruptedCommit{.session_id = session,
                             .run_id = run,
                             .turn_id = turn,
                             .context_json = R"([{"role":"user","content":"hi"}])",
                             .expected_revision = number("SELECT context_revision FROM sessions WHERE id = '" + session + "'"),
                             .through_seq = through,
                             .attempt_no = 1,
                             .assistant_message = assistant,
                             .terminal_message = notice,
                             .status = ChatTurnStatus::Interrupted,
                             .interrupt_reason = std::move(reason),
                             .error = "process ended"};
  }

  std::string everything() {
    return dump("messages") + dump("sessions") + dump("chat_turns") + dump("chat_stream_runs") +
           dump("chat_stream_attempts") + dump("request_projection_plans");
  }
};

TEST_F(InterruptedCommitTest, ACrashedRunIsRecoveredOnceAndTheSecondCallWritesNothing) {
  journal_four();
  init_event_bus();
  auto events = event_bus()->subscribe();

  const InterruptedCommitOutcome first = commit_interrupted_run(*db, commit(4));
  EXPECT_EQ(first.persistence_status, PersistenceStatus::Recovered);
  ASSERT_TRUE(first.assistant_message_id.has_value());
  EXPECT_EQ(first.context_revision, 1);
  EXPECT_EQ(first.committed_seq, 4u);

  const std::string id = std::to_string(*first.assistant_message_id);
  EXPECT_EQ(text("SELECT group_concat(logical_block_seq || ':' || role, ' ') FROM (SELECT * FROM messages "
                 "WHERE persistence_run_id = 'run-1' ORDER BY logical_block_seq)"),
            "1:text_block 3:tool 5:assistant 6:event");
  EXPECT_EQ(text("SELECT id FROM messages WHERE logical_block_seq = 5"), id);
  EXPECT_EQ(text("SELECT status || ' ' || accepted_seq || durable_seq || checkpoint_seq || committed_seq || ' ' || error "
                 "FROM chat_stream_runs"),
            "recovered 4444 process ended");
  EXPECT_EQ(text("SELECT status || ' ' || checkpoint_seq || ' ' || (ended_at IS NOT NULL) FROM chat_stream_attempts"),
            "recovered 4 1");
  EXPECT_EQ(text("SELECT status || ' ' || interrupt_reason || ' ' || assistant_message_id || ' ' || "
                 "(terminal_message_id = (SELECT id FROM messages WHERE logical_block_seq = 6)) FROM chat_turns"),
            "interrupted crash_recovery " + id + " 1");
  EXPECT_EQ(text("SELECT context_revision || ' ' || context_run_id || ' ' || context_json FROM sessions"),
            R"(1 run-1 [{"role":"user","content":"hi"}])");

  auto event = events->receive_for(std::chrono::seconds(5));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->topic, "session:unread_changed");

  const std::string before = everything();
  const InterruptedCommitOutcome second = commit_interrupted_run(*db, commit(4));
  EXPECT_EQ(second, first);
  EXPECT_EQ(everything(), before);
}

TEST_F(InterruptedCommitTest, TheStoredStatusFollowsTheReason) {
  struct Case {
    const char* name;
    ChatTurnStatus status;
    std::optional<std::string> reason;
    const char* run_status;
    PersistenceStatus outcome;
  };
  const Case cases[] = {
      {"stop", ChatTurnStatus::Interrupted, "user_stop", "interrupted", PersistenceStatus::Committed},
      {"no reason", ChatTurnStatus::Interrupted, std::nullopt, "interrupted", PersistenceStatus::Committed},
      {"failure", ChatTurnStatus::Failed, "provider_error", "failed", PersistenceStatus::Committed},
      {"shutdown", ChatTurnStatus::Interrupted, "shutdown", "recovered", PersistenceStatus::Recovered},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = "run-s" + std::to_string(++n);
    const std::string t = "turn-s" + std::to_string(n);
    exec("UPDATE chat_turns SET status = 'completed'");
    exec("UPDATE chat_stream_runs SET status = 'committed'");
    exec("INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at) VALUES ('" + t + "', '" +
         session + "', 'desktop', 'running', 't', 't')");
    start_run(r, t);
    insert_stream_attempt(*db, r, 1, "provider", "model", "chat_completions");
    InterruptedCommit request = commit(0, c.reason);
    request.run_id = r;
    request.turn_id = t;
    request.status = c.status;
    const InterruptedCommitOutcome first = commit_interrupted_run(*db, request);
    EXPECT_EQ(first.persistence_status, c.outcome);
    EXPECT_EQ(text("SELECT status FROM chat_stream_runs WHERE run_id = '" + r + "'"), c.run_status);
    EXPECT_EQ(text("SELECT status FROM chat_turns WHERE id = '" + t + "'"), stream_status_name(c.status));
    EXPECT_EQ(commit_interrupted_run(*db, request), first);
  }
}

TEST_F(InterruptedCommitTest, RefusalsLeaveEverythingAsItWas) {
  journal_four();
  // Rows materialised by an earlier checkpoint of the running turn.
  {
    auto w = db->lock_writer();
    ov::sqlite::in_transaction(w.db(), [&] { materialize_stream_journal(w.db(), run, 1, session, 4); });
  }
  const std::string before = everything();
  ASSERT_THAT(before, HasSubstr("Partial"));  // the text block "Partial" is there

  InterruptedCommit beyond = commit(5);
  InterruptedCommit stale = commit(4);
  stale.expected_revision += 1;
  InterruptedCommit completed = commit(4);
  completed.status = ChatTurnStatus::Completed;
  InterruptedCommit unknown_run = commit(4);
  unknown_run.run_id = "run-unknown";

  struct Case {
    const char* name;
    InterruptedCommit request;
    const char* message;
  };
  const Case cases[] = {
      {"through above durable", beyond, "interrupted commit exceeds durable watermark"},
      {"stale revision", stale, "context revision conflict during interrupted commit"},
      {"completed status", completed, "interrupted commit requires interrupted or failed status"},
      {"unknown run", unknown_run, "Query returned no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { commit_interrupted_run(*db, c.request); }), c.message);
    EXPECT_EQ(everything(), before);
  }
  EXPECT_EQ(text("SELECT status FROM chat_stream_runs"), "running");

  exec("UPDATE chat_stream_runs SET status = 'committed'");
  EXPECT_EQ(error_of([&] { commit_interrupted_run(*db, commit(4)); }),
            "persistence run is not active for interrupted commit");
  exec("UPDATE chat_stream_runs SET status = 'running'");
  exec("UPDATE chat_turns SET status = 'completed'");
  const std::string completed_turn = everything();
  EXPECT_EQ(error_of([&] { commit_interrupted_run(*db, commit(4)); }), "interrupted chat turn update affected 0 rows");
  EXPECT_EQ(everything(), completed_turn);
}

TEST_F(InterruptedCommitTest, ATurnWithoutARunKeepsItsEarlierSettlement) {
  exec("INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at, user_message_id, "
       "interrupt_reason, error, ended_at) VALUES ('turn-2', '" + session +
       "', 'desktop', 'failed', 't', 't', 77, 'earlier', 'first error', 'then')");
  InterruptedCommit request = commit(0, "crash_recovery");
  request.run_id.reset();
  request.turn_id = "turn-2";
  request.assistant_message.reset();
  request.terminal_message.reset();
  const InterruptedCommitOutcome outcome = commit_interrupted_run(*db, request);
  EXPECT_EQ(outcome.persistence_status, PersistenceStatus::Committed);
  EXPECT_FALSE(outcome.assistant_message_id.has_value());
  EXPECT_EQ(text("SELECT status || ' ' || interrupt_reason || ' ' || error || ' ' || ended_at || ' ' || "
                 "terminal_message_id FROM chat_turns WHERE id = 'turn-2'"),
            "failed earlier first error then 77");
  EXPECT_EQ(text("SELECT COALESCE(context_run_id, '<null>') || ' ' || context_revision FROM sessions"), "<null> 1");
}

TEST_F(InterruptedCommitTest, ARecoveredRunConvergesEveryOpenPlanOfTheRun) {
  // Plans of other roles may be open side by side; recovery converges them all.
  insert_plan("p-prepared", "prepared", "side_query");
  insert_plan("p-committed", "context_committed", "side_query");
  insert_plan("p-dispatching", "dispatching", "side_query");
  insert_plan("p-started", "response_started", "side_query");
  insert_plan_holdings("p-dispatching");
  insert_plan_holdings("p-started");

  InterruptedCommit request = commit(0);
  request.request_plans.value = MainRequestPlanSettlement::CrashRecovered{};
  const InterruptedCommitOutcome first = commit_interrupted_run(*db, request);
  EXPECT_EQ(text("SELECT group_concat(request_plan_id || '=' || state || '/' || terminal_outcome, ' ') FROM "
                 "(SELECT * FROM request_projection_plans ORDER BY request_sequence)"),
            "p-prepared=superseded/crash_recovered_unsent p-committed=superseded/crash_recovered_unsent "
            "p-dispatching=send_unknown/crash_recovery_dispatch_unknown "
            "p-started=terminal/response_incomplete_crash_recovered");
  // The uncertain request keeps its payload; the ended one's payload is queued for scrubbing.
  EXPECT_EQ(text("SELECT group_concat(owner_id || '=' || owner_state, ' ') FROM "
                 "(SELECT * FROM request_payload_owners ORDER BY owner_id)"),
            "p-dispatching=send_unknown p-started=active");
  EXPECT_EQ(text("SELECT group_concat(owner_id || '=' || object_state || '/' || retention_state || '/' || "
                 "COALESCE(scrub_reason, '-'), ' ') FROM (SELECT * FROM request_payload_objects ORDER BY owner_id)"),
            "p-dispatching=live/retained/- p-started=scrub_pending/release_pending/request_terminal");
  EXPECT_EQ(text("SELECT group_concat(epoch_id || '=' || state, ' ') FROM "
                 "(SELECT * FROM context_projection_epochs ORDER BY epoch_id)"),
            "ep-p-dispatching=active ep-p-started=revoked");

  const std::string before = everything() + dump("request_payload_owners") + dump("request_payload_objects");
  EXPECT_EQ(commit_interrupted_run(*db, request), first);
  EXPECT_EQ(everything() + dump("request_payload_owners") + dump("request_payload_objects"), before);
}

TEST_F(InterruptedCommitTest, AStoppedTurnSettlesItsMainPlanAsTheCoordinatorDecided) {
  insert_plan("p-main", "dispatching");
  insert_plan_holdings("p-main");

  // Without a decision the commit refuses to leave the main plan open, and writes nothing.
  const std::string untouched = everything();
  EXPECT_EQ(error_of([&] { commit_interrupted_run(*db, commit(0, "user_stop")); }),
            "run run-1 has 1 additional nonterminal main request plan(s)");
  EXPECT_EQ(everything(), untouched);

  InterruptedCommit request = commit(0, "user_stop");
  request.request_plans.value = MainRequestPlanSettlement::Interrupted{
      .attempt_no = 1, .request_plan_id = "p-main", .kind = InterruptedRequestKind::DispatchUnknown};
  commit_interrupted_run(*db, request);
  EXPECT_EQ(text("SELECT state || '/' || terminal_outcome FROM request_projection_plans"),
            "send_unknown/dispatch_result_unknown");
  EXPECT_EQ(text("SELECT owner_state FROM request_payload_owners"), "send_unknown");
  EXPECT_EQ(text("SELECT object_state FROM request_payload_objects"), "live");
}

TEST_F(InterruptedCommitTest, APlanThatChangesUnderTheConvergenceFailsTheCommit) {
  insert_plan("p-1", "prepared");
  // Stands in for a concurrent writer: the plan's update silently changes nothing.
  exec("CREATE TEMP TRIGGER hold_plan BEFORE UPDATE ON request_projection_plans BEGIN SELECT RAISE(IGNORE); END");
  const std::string before = everything();
  InterruptedCommit request = commit(0);
  request.request_plans.value = MainRequestPlanSettlement::CrashRecovered{};
  EXPECT_EQ(error_of([&] { commit_interrupted_run(*db, request); }),
            "startup recovery left 1 request plan(s) unconverged for run run-1");
  EXPECT_EQ(everything(), before);
}

TEST_F(InterruptedCommitTest, ResumeContextComesFromTheNewestTrustedCheckpoint) {
  exec("UPDATE sessions SET context_json = 'session-context', context_revision = 7");
  journal_four();
  write_stream_context_checkpoint(*db, run, 1, 2, "at-2");
  write_stream_context_checkpoint(*db, run, 1, 4, "at-4");

  struct Case {
    const char* name;
    std::uint32_t attempt;
    std::uint64_t through;
    ResumeContext expected;
  };
  const Case cases[] = {
      {"newest at or below", 1, 3, {"at-2", 2, 7}},
      {"exact", 1, 4, {"at-4", 4, 7}},
      {"attempt 0 ignores other attempts' checkpoints", 0, 4, {"session-context", 0, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_run_session_context(*db, run, c.attempt, c.through), c.expected);
  }
  EXPECT_EQ(error_of([&] { load_run_session_context(*db, run, 1, 1); }),
            "no trusted context checkpoint for run run-1 attempt 1 through 1; stored checkpoint is 4");

  // A later attempt without checkpoints resumes from the session context as of its start.
  insert_stream_attempt(*db, run, 2, "provider", "model", "chat_completions");
  exec("UPDATE chat_stream_attempts SET checkpoint_seq = 4 WHERE attempt_no = 2");
  EXPECT_EQ(load_run_session_context(*db, run, 2, 4), (ResumeContext{"session-context", 4, 7}));
  EXPECT_EQ(error_of([&] { load_run_session_context(*db, "run-unknown", 0, 0); }), "Query returned no rows");
}

TEST_F(InterruptedCommitTest, APrivateResearchRunIsWrittenOnlyByItsOwnExecution) {
  exec("INSERT INTO assistant_research_runs (id, session_id, home_session_id, execution_id, state, instance_id, "
       "policy_revision, global_stop_epoch, home_stop_epoch, created_at) VALUES ('research-1', '" + session +
       "', 'home', 'run-1', 'running', 'i', 1, 0, 0, 0)");
  EXPECT_EQ(error_of([&] { load_run_session_context(*db, run, 0, 0); }),
            "Private research cannot replay old source context");
  EXPECT_EQ(append_journal_batch(*db, batch_of(run, 1, 0, {text_event(1, "a")})), 1u);

  InterruptedCommit foreign = commit(1);
  foreign.run_id = "run-other";
  EXPECT_EQ(error_of([&] { commit_interrupted_run(*db, foreign); }), "Research execution identity is missing");
  EXPECT_EQ(commit_interrupted_run(*db, commit(1)).committed_seq, 1u);
}

TEST_F(InterruptedCommitTest, IdempotentInsertReturnsTheExistingRow) {
  auto w = db->lock_writer();
  NewMessage first{.role = MessageRole::Assistant, .content = "one"};
  NewMessage again{.role = MessageRole::Assistant, .content = "two"};
  const std::int64_t id = insert_message_idempotent(w.db(), session, first, std::string_view(run), 5);
  EXPECT_EQ(insert_message_idempotent(w.db(), session, again, std::string_view(run), 5), id);
  SQLite::Statement st(w.db(), "SELECT content, timestamp <> '' FROM messages WHERE id = ?1");
  st.bind(1, id);
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getString(), "one");
  EXPECT_EQ(st.getColumn(1).getInt(), 1);

  NewMessage queued{.role = MessageRole::User, .content = "q", .queue_request_id = "req-1"};
  insert_message_idempotent(w.db(), session, queued, std::nullopt, std::nullopt);
  EXPECT_EQ(error_of([&] { insert_message_idempotent(w.db(), session, queued, std::nullopt, std::nullopt); }),
            "idempotent message insert requires persistence run id");
  EXPECT_EQ(error_of([&] { insert_message_idempotent(w.db(), session, queued, std::string_view(run), std::nullopt); }),
            "idempotent message insert requires logical block seq");
}

}  // namespace
}  // namespace ov::core::session::testing
