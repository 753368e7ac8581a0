#include "ov/core/session/stream_runs.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::session {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class StreamRunsTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }

  std::string text(const std::string& sql) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(), sql);
    if (!st.executeStep()) return "<no row>";
    return st.getColumn(0).isNull() ? "<null>" : st.getColumn(0).getString();
  }

  std::int64_t number(const std::string& sql) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(), sql);
    st.executeStep();
    return st.getColumn(0).getInt64();
  }

  void session(const std::string& id, const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec("INSERT INTO sessions (id, created_at, updated_at" + extra_columns + ") VALUES ('" + id + "', 't', 't'" +
         extra_values + ")");
  }

  void turn(const std::string& id, const std::string& session_id, const std::string& status = "running",
            const std::string& source = "desktop", const std::string& started_at = "2026-01-01T00:00:00+00:00") {
    exec("INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at) VALUES ('" + id +
         "', '" + session_id + "', '" + source + "', '" + status + "', '" + started_at + "', 't')");
  }

  static StreamRunRequest request(const std::string& run_id, const std::string& session_id,
                                  std::optional<std::string> turn_id = std::nullopt,
                                  ChatSource source = ChatSource::Desktop) {
    return StreamRunRequest{.run_id = run_id,
                            .session_id = session_id,
                            .source = source,
                            .stream_id = "stream-" + run_id,
                            .turn_id = std::move(turn_id),
                            .provider_shape = "chat_completions"};
  }

  // create_stream_run inside a transaction of its own, as its callers run it.
  PersistenceRun create(const StreamRunRequest& r, const std::optional<StopFence>& admission = std::nullopt) {
    auto w = db->lock_writer();
    PersistenceRun run;
    ov::sqlite::in_transaction(w.db(), [&] { run = create_stream_run(w.db(), r, admission); },
                               ov::sqlite::TransactionMode::Immediate);
    return run;
  }

  std::string create_refusal(const StreamRunRequest& r,
                             const std::optional<StopFence>& admission = std::nullopt) {
    try {
      create(r, admission);
    } catch (const std::exception& e) {
      return ov::error_text(e);
    }
    return "";
  }

  std::string interrupt_refusal(const std::string& run_id, ChatTurnStatus status) {
    try {
      interrupt_stream_run(*db, run_id, status, "user_stop", "stopped");
    } catch (const std::exception& e) {
      return ov::error_text(e);
    }
    return "";
  }

  StopFence admission_now(const std::string& session_id) {
    auto w = db->lock_writer();
    return capture_stop_fence(w.db(), std::string_view(session_id));
  }
};

TEST_F(StreamRunsTest, StatusNamesAreTheStoredTexts) {
  const std::pair<ChatTurnStatus, const char*> cases[] = {
      {ChatTurnStatus::Running, "running"},         {ChatTurnStatus::Cancelling, "cancelling"},
      {ChatTurnStatus::Completed, "completed"},     {ChatTurnStatus::Interrupted, "interrupted"},
      {ChatTurnStatus::Failed, "failed"},
  };
  for (const auto& [status, name] : cases) EXPECT_EQ(stream_status_name(status), name);
}

TEST_F(StreamRunsTest, CreatesARunningRunOverTheSessionsContext) {
  session("plain", ", context_revision", ", 3");
  session("with-context", ", context_json, context_revision", ", '{\"messages\":[]}', 9");
  turn("turn-1", "with-context");

  const PersistenceRun plain = create(request("run-plain", "plain"));
  EXPECT_TRUE(plain.persistent);
  EXPECT_EQ(plain.run_id, "run-plain");
  EXPECT_EQ(plain.base_context_revision, 3);
  EXPECT_EQ(plain.admission, admission_now("plain"));
  EXPECT_EQ(text("SELECT base_context_json FROM chat_stream_runs WHERE run_id = 'run-plain'"), "null");

  const PersistenceRun with_context = create(request("run-ctx", "with-context", "turn-1", ChatSource::Cron));
  EXPECT_EQ(with_context.base_context_revision, 9);
  EXPECT_EQ(text("SELECT base_context_json FROM chat_stream_runs WHERE run_id = 'run-ctx'"), "{\"messages\":[]}");

  const std::optional<StreamRunRecord> row = latest_stream_run(*db, "with-context");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->run_id, "run-ctx");
  EXPECT_EQ(row->session_id, "with-context");
  EXPECT_EQ(row->source, "cron");
  EXPECT_EQ(row->stream_id, "stream-run-ctx");
  EXPECT_EQ(row->turn_id, "turn-1");
  EXPECT_EQ(row->status, "running");
  EXPECT_EQ(row->provider_shape, "chat_completions");
  EXPECT_EQ(row->accepted_seq + row->durable_seq + row->checkpoint_seq + row->committed_seq, 0);
  EXPECT_THAT(row->started_at, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?\+00:00)"));
  EXPECT_EQ(row->ended_at, std::nullopt);
  EXPECT_EQ(row->error, std::nullopt);
  EXPECT_EQ(stream_run_status(*db, "run-ctx"), "running");
  EXPECT_EQ(stream_run_status(*db, "no-such-run"), std::nullopt);
}

TEST_F(StreamRunsTest, RefusesASecondActiveTurnOrStreamOfTheSession) {
  struct Case {
    const char* name;
    const char* setup;
    std::optional<std::string> turn_id;
    const char* refusal;
  };
  const Case cases[] = {
      {"running run", "INSERT INTO chat_stream_runs (run_id, session_id, source, started_at) VALUES"
                      " ('old-run', 's', 'channel', '2026-01-01T00:00:00+00:00')",
       std::nullopt, "Session 's' already has an active channel stream (old-run)"},
      {"oldest of two running runs",
       "INSERT INTO chat_stream_runs (run_id, session_id, source, started_at) VALUES"
       " ('b-run', 's', 'http', '2026-01-02T00:00:00+00:00'), ('a-run', 's', 'cron', '2026-01-03T00:00:00+00:00')",
       std::nullopt, "Session 's' already has an active http stream (b-run)"},
      {"ended run", "INSERT INTO chat_stream_runs (run_id, session_id, source, status, started_at) VALUES"
                    " ('old-run', 's', 'channel', 'committed', 't')",
       std::nullopt, ""},
      {"running turn", "INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at)"
                       " VALUES ('t-old', 's', 'http', 'running', 't', 't')",
       std::nullopt, "Session 's' already has an active http turn (t-old)"},
      {"cancelling turn", "INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at)"
                          " VALUES ('t-old', 's', 'eval', 'cancelling', 't', 't')",
       "t-new", "Session 's' already has an active eval turn (t-old)"},
      {"the run's own turn", "INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at)"
                             " VALUES ('t-own', 's', 'desktop', 'running', 't', 't')",
       "t-own", ""},
      {"completed turn", "INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at)"
                         " VALUES ('t-old', 's', 'desktop', 'completed', 't', 't')",
       std::nullopt, ""},
      {"missing session", "DELETE FROM sessions", std::nullopt, "cannot create persistence run for missing session s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM chat_stream_runs; DELETE FROM chat_turns; DELETE FROM sessions;");
    session("s");
    exec(c.setup);
    EXPECT_EQ(create_refusal(request("new-run", "s", c.turn_id)), c.refusal);
    EXPECT_EQ(stream_run_status(*db, "new-run"), *c.refusal ? std::nullopt : std::optional<std::string>("running"));
  }
}

TEST_F(StreamRunsTest, DelegatedRunsAreRefusedWhileTheLineageIsPaused) {
  session("grand");
  session("parent", ", parent_session_id", ", 'grand'");
  session("child", ", parent_session_id", ", 'parent'");
  exec("INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('p', 'grand', 't')");

  const std::string paused = "Target session 'child' is paused; use Continue before starting its delegated stream";
  EXPECT_EQ(create_refusal(request("r1", "child", std::nullopt, ChatSource::SessionTool)), paused);
  // Other sources are not held back by the pause here; the Stop fence decides for them.
  EXPECT_EQ(create_refusal(request("r2", "child", std::nullopt, ChatSource::Desktop)), "");
  interrupt_stream_run(*db, "r2", ChatTurnStatus::Interrupted, std::nullopt, std::nullopt);

  exec("UPDATE session_autonomy_pauses SET resumed_at = 'now'");
  EXPECT_EQ(create_refusal(request("r3", "child", std::nullopt, ChatSource::SessionTool)), "");
}

TEST_F(StreamRunsTest, AStopRecordedAfterTheAdmissionRefusesTheRun) {
  const struct {
    const char* name;
    const char* stop_sql;
  } cases[] = {
      {"global Stop", "UPDATE runtime_control_epochs SET epoch = epoch + 1 WHERE key = 'global_stop'"},
      {"Stop of the session", "INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('p', 's', 't')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM session_autonomy_pauses; DELETE FROM sessions;");
    session("s");
    const StopFence admission = admission_now("s");
    exec(c.stop_sql);
    EXPECT_EQ(create_refusal(request("r", "s"), admission), "foreground request crossed a durable Stop fence");
    EXPECT_EQ(stream_run_status(*db, "r"), std::nullopt);
    // A fresh admission, taken after the Stop, lets the run through and travels with it.
    const StopFence fresh = admission_now("s");
    EXPECT_EQ(create(request("r", "s"), fresh).admission, fresh);
    exec("DELETE FROM chat_stream_runs");
  }
}

TEST_F(StreamRunsTest, IncognitoRunsLiveOnlyInMemory) {
  session("secret", ", incognito, context_revision", ", 1, 4");
  turn("t", "secret");
  const PersistenceRun run = create(request("r", "secret", "t"));
  EXPECT_FALSE(run.persistent);
  EXPECT_EQ(run.base_context_revision, 4);
  EXPECT_EQ(run.admission, admission_now("secret"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM chat_stream_runs"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_execution_contexts"), 0);
}

TEST_F(StreamRunsTest, ADuplicateRunIdFailsWithTheConstraintError) {
  session("a");
  session("b");
  create(request("r", "a"));
  EXPECT_THAT(create_refusal(request("r", "b")), HasSubstr("UNIQUE constraint failed: chat_stream_runs.run_id"));
  EXPECT_EQ(latest_stream_run(*db, "b"), std::nullopt);
}

// The personal-assistant work a turn consumes: the item's execution context, the queued
// resume follow-up and at most eight pending answers and owner follow-ups, answers first.
TEST_F(StreamRunsTest, ARunClaimsTheAssistantWorkOfItsTurn) {
  const struct {
    const char* name;
    bool with_resume;
    std::vector<std::string> claimed;
  } cases[] = {
      {"item run with a resume follow-up", true,
       {"answer:b", "answer:a", "owner-continue:1", "owner-followup:1", "owner-followup:2", "owner-followup:3",
        "owner-followup:4", "owner-followup:5", "owner-followup:6"}},
      {"item run without a resume follow-up", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM chat_stream_runs; DELETE FROM assistant_followups; DELETE FROM assistant_item_runs;"
         " DELETE FROM assistant_items; DELETE FROM personal_assistant_requests; DELETE FROM chat_turns;"
         " DELETE FROM sessions;");
    session("home", ", kind", ", 'personal_assistant'");
    session("target");
    turn("t", "target");
    exec(R"sql(
INSERT INTO personal_assistant_requests (id, home_session_id, source_turn_id, source_message_id, item_key,
  target_session_id, instruction, global_stop_epoch, source_stop_epoch, target_stop_epoch, created_at, updated_at)
VALUES ('req', 'home', 'owner-turn', 1, 'k', 'target', 'do it', 0, 0, 0, 't', 't'),
       ('req-other', 'home', 'owner-turn', 1, 'k2', 'target', 'other', 0, 0, 0, 't', 't');
INSERT INTO assistant_items (id, request_id, revision, expires_at, created_at, updated_at)
VALUES ('item', 'req', 4, 0, 't', 't');
INSERT INTO assistant_item_runs (turn_id, item_id, request_id, continuation_owner, started_at)
VALUES ('t', 'item', 'req', 'worker', 0);
INSERT INTO assistant_followups (id, item_id, item_revision, source_turn_id, instruction, due_at, state, request_id)
VALUES ('queued-elsewhere', 'item', 4, 's', 'i', 0, 'queued', 'req-other'),
       ('owner-followup:7', 'item', 4, 's', 'i', 7, 'pending', NULL),
       ('owner-followup:3', 'item', 4, 's', 'i', 3, 'pending', NULL),
       ('owner-followup:1', 'item', 4, 's', 'i', 1, 'pending', NULL),
       ('owner-followup:5', 'item', 4, 's', 'i', 5, 'pending', NULL),
       ('owner-followup:2', 'item', 4, 's', 'i', 2, 'pending', NULL),
       ('owner-followup:6', 'item', 4, 's', 'i', 6, 'pending', NULL),
       ('owner-followup:4', 'item', 4, 's', 'i', 4, 'pending', NULL),
       ('answer:a', 'item', 4, 's', 'i', 90, 'pending', NULL),
       ('answer:b', 'item', 4, 's', 'i', 80, 'pending', NULL),
       ('Answer:upper', 'item', 4, 's', 'i', 0, 'pending', NULL),
       ('ownerXfollowup:1', 'item', 4, 's', 'i', 0, 'pending', NULL),
       ('answer:cancelled', 'item', 4, 's', 'i', 0, 'cancelled', NULL);
)sql");
    if (c.with_resume) {
      exec("INSERT INTO assistant_followups (id, item_id, item_revision, source_turn_id, instruction, due_at,"
           " state, request_id) VALUES ('owner-continue:1', 'item', 4, 's', 'i', 0, 'queued', 'req')");
    }
    create(request("run", "target", "t"));

    EXPECT_EQ(text("SELECT root_turn_id || '/' || item_id || '/' || item_revision FROM assistant_execution_contexts"
                   " WHERE execution_id = 'run'"),
              "t/item/4");
    std::vector<std::string> claimed;
    {
      auto w = db->lock_writer();
      SQLite::Statement st(w.db(),
                           "SELECT id FROM assistant_followups WHERE state = 'claimed' AND consumer_execution_id = 'run'"
                           " ORDER BY CASE WHEN id LIKE 'answer:%' THEN 0 ELSE 1 END, due_at, id");
      while (st.executeStep()) claimed.push_back(st.getColumn(0).getString());
    }
    EXPECT_EQ(claimed, c.claimed);
    EXPECT_EQ(number("SELECT COUNT(*) FROM assistant_followups WHERE state = 'claimed'"),
              static_cast<std::int64_t>(c.claimed.size()));
  }
}

TEST_F(StreamRunsTest, InterruptSettlesTheRunAndItsTurnTogether) {
  for (const ChatTurnStatus status : {ChatTurnStatus::Interrupted, ChatTurnStatus::Failed}) {
    const std::string name(stream_status_name(status));
    SCOPED_TRACE(name);
    exec("DELETE FROM chat_stream_runs; DELETE FROM messages; DELETE FROM chat_turns; DELETE FROM sessions;");
    session("s");
    turn("t", "s");
    exec("INSERT INTO messages (id, session_id, role, content, timestamp) VALUES (11, 's', 'user', 'hi', 't'),"
         " (12, 's', 'assistant', 'part', 't')");
    exec("UPDATE chat_turns SET interrupt_reason = 'earlier', user_message_id = 11 WHERE id = 't'");
    create(request("r", "s", "t"));
    insert_stream_attempt(*db, "r", 1, "p", "m", "shape");

    interrupt_stream_run(*db, "r", status, "user_stop", "provider went away");

    EXPECT_EQ(text("SELECT status || '/' || error || '/' || (ended_at IS NOT NULL) FROM chat_stream_runs"),
              name + "/provider went away/1");
    EXPECT_EQ(text("SELECT status || '/' || interrupt_reason || '/' || terminal_message_id || '/' || error || '/'"
                   " || (ended_at IS NOT NULL) FROM chat_turns WHERE id = 't'"),
              name + "/earlier/12/provider went away/1");
    // The attempt is not the run's to settle here.
    EXPECT_EQ(text("SELECT status FROM chat_stream_attempts"), "running");
  }
}

TEST_F(StreamRunsTest, InterruptOfARunThatIsNotRunningChangesNothing) {
  session("s");
  turn("t", "s");
  create(request("r", "s", "t"));
  exec("UPDATE chat_stream_runs SET status = 'committed'");

  EXPECT_EQ(interrupt_refusal("r", ChatTurnStatus::Interrupted), "interrupt run update affected 0 rows");
  EXPECT_EQ(interrupt_refusal("no-such-run", ChatTurnStatus::Failed), "interrupt run update affected 0 rows");
  EXPECT_EQ(text("SELECT status || '/' || (ended_at IS NULL) || '/' || (error IS NULL) FROM chat_stream_runs"),
            "committed/1/1");
  EXPECT_EQ(text("SELECT status || '/' || (interrupt_reason IS NULL) || '/' || (ended_at IS NULL) FROM chat_turns"),
            "running/1/1");

  for (const ChatTurnStatus status : {ChatTurnStatus::Running, ChatTurnStatus::Cancelling, ChatTurnStatus::Completed}) {
    SCOPED_TRACE(std::string(stream_status_name(status)));
    EXPECT_EQ(interrupt_refusal("r", status), "interrupt_stream_run requires interrupted or failed status");
  }
}

TEST_F(StreamRunsTest, LatestRunIsTheOneStartedLast) {
  session("s");
  session("empty");
  exec(R"sql(
INSERT INTO chat_stream_runs (run_id, session_id, source, status, started_at) VALUES
  ('middle', 's', 'desktop', 'committed', '2026-02-01T00:00:00+00:00'),
  ('newest', 's', 'http', 'failed', '2026-03-01T00:00:00+00:00'),
  ('oldest', 's', 'desktop', 'committed', '2026-01-01T00:00:00+00:00');
)sql");
  const std::optional<StreamRunRecord> latest = latest_stream_run(*db, "s");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->run_id, "newest");
  EXPECT_EQ(latest->status, "failed");
  EXPECT_EQ(latest_stream_run(*db, "empty"), std::nullopt);
}

TEST_F(StreamRunsTest, SnapshotsHideResearchRunsAndListAttemptsInOrder) {
  session("s");
  session("research", ", kind", ", 'personal_assistant_research'");
  create(request("r", "s"));
  exec(R"sql(
INSERT INTO chat_stream_runs (run_id, session_id, source, started_at) VALUES ('research-run', 'research', 'assistant_research', 't');
INSERT INTO assistant_research_runs (id, session_id, home_session_id, execution_id, state, instance_id,
  policy_revision, global_stop_epoch, home_stop_epoch, created_at)
VALUES ('rr', 'research', 's', 'research-run', 'running', 'i', 1, 0, 0, 0);
)sql");
  EXPECT_EQ(load_chat_stream_run(*db, "research-run"), std::nullopt);
  EXPECT_EQ(load_chat_stream_run(*db, "no-such-run"), std::nullopt);

  insert_stream_attempt(*db, "r", 2, "p2", "m2", std::nullopt);
  insert_stream_attempt(*db, "r", 1, "p1", "m1", "shape-1");
  {
    auto reader = db->acquire_reader();
    const std::vector<StreamAttemptRecord> attempts = load_stream_attempts(reader.db(), "r");
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].attempt_no, 1);
    EXPECT_EQ(attempts[0].provider_id, "p1");
    EXPECT_EQ(attempts[0].provider_shape, "shape-1");
    EXPECT_EQ(attempts[1].attempt_no, 2);
    EXPECT_EQ(attempts[1].provider_shape, std::nullopt);
    EXPECT_EQ(attempts[1].status, "running");
  }
}

TEST_F(StreamRunsTest, SnapshotsCarryTheDecodedJournalAndRefuseADamagedOne) {
  session("s");
  create(request("r", "s"));
  insert_stream_attempt(*db, "r", 1, "p", "m", "shape");
  append_journal_batch(*db, JournalBatch{.run_id = "r",
                                         .attempt_no = 1,
                                         .block_no = 0,
                                         .seq_start = 1,
                                         .seq_end = 2,
                                         .events = {{.seq = 1, .event = R"({"type":"text_delta","content":"Hel"})"},
                                                    {.seq = 2, .event = R"({"type":"text_delta","content":"lo"})"}}});

  const std::optional<StreamRunSnapshot> snapshot = load_chat_stream_run(*db, "r");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->run.durable_seq, 2);
  ASSERT_EQ(snapshot->attempts.size(), 1u);
  EXPECT_EQ(snapshot->attempts[0].durable_seq, 2);
  ASSERT_EQ(snapshot->events.size(), 2u);
  EXPECT_EQ(snapshot->events[0].content, "Hel");
  EXPECT_EQ(snapshot->events[1].seq, 2u);
  EXPECT_EQ(snapshot->events[1].content, "lo");

  // A damaged block is an error, not a shorter stream.
  exec("UPDATE chat_stream_journal SET checksum = 'damaged'");
  try {
    load_chat_stream_run(*db, "r");
    ADD_FAILURE() << "a damaged journal was read";
  } catch (const ov::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("journal checksum mismatch run=r seq=1..2"));
  }
}

TEST_F(StreamRunsTest, AttemptsStartAtTheRunsDurableWatermarkAndOnlyWhileItRuns) {
  session("s");
  create(request("r", "s"));
  exec("UPDATE chat_stream_runs SET accepted_seq = 7, durable_seq = 7, checkpoint_seq = 3");

  EXPECT_EQ(insert_stream_attempt(*db, "r", 1, "p", "m", "shape"), 7);
  EXPECT_EQ(text("SELECT status || '/' || accepted_seq || '/' || durable_seq || '/' || checkpoint_seq"
                 " FROM chat_stream_attempts WHERE attempt_no = 1"),
            "running/7/7/7");

  const auto refusal = [&](const std::string& run, std::int64_t attempt_no) -> std::string {
    try {
      insert_stream_attempt(*db, run, attempt_no, std::nullopt, std::nullopt, std::nullopt);
    } catch (const std::exception& e) {
      return ov::error_text(e);
    }
    return "";
  };
  EXPECT_THAT(refusal("r", 1), HasSubstr("UNIQUE constraint failed"));
  EXPECT_EQ(refusal("r", 0), "stream attempt numbers start at 1, got 0");
  EXPECT_EQ(refusal("no-such-run", 1), "cannot start attempt 1 of stream run no-such-run: the run is not running");
  interrupt_stream_run(*db, "r", ChatTurnStatus::Failed, std::nullopt, "boom");
  EXPECT_EQ(refusal("r", 2), "cannot start attempt 2 of stream run r: the run is not running");
  EXPECT_EQ(number("SELECT COUNT(*) FROM chat_stream_attempts"), 1);
}

TEST_F(StreamRunsTest, ContextCheckpointsRaiseTheRunningAttemptAndRun) {
  session("s");
  create(request("r", "s"));
  insert_stream_attempt(*db, "r", 1, "p", "m", "shape");

  write_stream_context_checkpoint(*db, "r", 1, 4, R"({"v":1})");
  write_stream_context_checkpoint(*db, "r", 1, 4, R"({"v":2})");  // replaces the row of seq 4
  EXPECT_EQ(text("SELECT COUNT(*) || '/' || context_json FROM chat_stream_context_checkpoints"), R"(1/{"v":2})");
  EXPECT_EQ(number("SELECT checkpoint_seq FROM chat_stream_attempts"), 4);
  EXPECT_EQ(number("SELECT checkpoint_seq FROM chat_stream_runs"), 4);

  const auto refusal = [&](std::int64_t attempt_no, std::int64_t through) -> std::string {
    try {
      write_stream_context_checkpoint(*db, "r", attempt_no, through, "{}");
    } catch (const std::exception& e) {
      return ov::error_text(e);
    }
    return "";
  };
  // Attempt 2 does not exist: its checkpoint row fails the foreign key before any update.
  EXPECT_THAT(refusal(2, 5), HasSubstr("FOREIGN KEY constraint failed"));

  exec("UPDATE chat_stream_runs SET status = 'committed'");
  EXPECT_EQ(refusal(1, 6), "run checkpoint update affected 0 rows");
  exec("UPDATE chat_stream_attempts SET status = 'succeeded'");
  EXPECT_EQ(refusal(1, 6), "attempt checkpoint update affected 0 rows");
  // Nothing of the refused checkpoints stayed.
  EXPECT_EQ(number("SELECT COUNT(*) FROM chat_stream_context_checkpoints"), 1);
  EXPECT_EQ(number("SELECT checkpoint_seq FROM chat_stream_attempts"), 4);
}

}  // namespace
}  // namespace ov::core::session
