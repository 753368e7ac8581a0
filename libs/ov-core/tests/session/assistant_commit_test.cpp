#include "ov/core/session/assistant_commit.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ov/core/events/event_bus.hpp"
#include "stream_journal_fixture.hpp"

namespace ov::core::session::testing {
namespace {

class AssistantCommitTest : public JournalTest {
 protected:
  // Text 1..2, then a tool call at 3 with its result at 4.
  void journal_four() {
    append_journal_batch(*db, batch_of(run, 1, 0, {text_event(1, "Look"), text_event(2, "ing")}));
    append_journal_batch(*db, batch_of(run, 1, 1, {tool_call_event(3, "c1"), tool_result_event(4, "c1")}));
  }

  std::int64_t revision() { return number("SELECT context_revision FROM sessions WHERE id = '" + session + "'"); }

  AssistantTurnCommit commit(std::int64_t final_seq = 4) {
    AssistantTurnCommit c;
    c.session_id = session;
    c.context_json = R"([{"role":"user","content":"hi"},{"role":"assistant","content":"Done"}])";
    c.persistence_run_id = run;
    c.attempt_no = 1;
    c.turn_id = turn;
    c.expected_context_revision = revision();
    c.final_seq = final_seq;
    c.final_assistant_message = NewMessage{.role = MessageRole::Assistant, .content = "Done"};
    TurnUsageRecord usage;
    usage.kind = "chat";
    usage.operation = "turn";
    usage.source = "desktop";
    usage.provider_id = "p";
    usage.model_id = "m";
    usage.input_tokens = 64;
    usage.output_tokens = 16;
    usage.cache_read_input_tokens = std::numeric_limits<std::uint64_t>::max();
    usage.metadata_json = R"({"a":1})";
    c.usage = usage;
    return c;
  }

  std::string everything() {
    return dump("messages") + dump("sessions") + dump("chat_turns") + dump("chat_stream_runs") +
           dump("chat_stream_attempts") + dump("model_usage_events") + dump("session_context_compaction_recovery");
  }
};

TEST_F(AssistantCommitTest, CommitsTheTurnOnceAndAnswersARepeatFromTheStoredRows) {
  journal_four();
  init_event_bus();
  auto events = event_bus()->subscribe();

  AssistantTurnCommit c = commit();
  c.compaction_recovery = CompactionRecoveryChange::RequireEmergencyOverflow;
  const AssistantCommitReceipt first = commit_assistant_turn(*db, c);
  EXPECT_EQ(first.persistence_status, PersistenceStatus::Committed);
  EXPECT_EQ(first.context_revision, 1);
  EXPECT_EQ(first.durable_seq, 4u);
  const std::string id = std::to_string(first.assistant_message_id);

  // The journal's blocks, then the reply right after the final sequence.
  EXPECT_EQ(text("SELECT group_concat(logical_block_seq || ':' || role, ' ') FROM (SELECT * FROM messages "
                 "WHERE persistence_run_id = 'run-1' ORDER BY logical_block_seq)"),
            "1:text_block 3:tool 5:assistant");
  EXPECT_EQ(text("SELECT id FROM messages WHERE logical_block_seq = 5"), id);
  EXPECT_EQ(text("SELECT context_revision || ' ' || context_run_id || ' ' || context_json FROM sessions"),
            R"(1 run-1 [{"role":"user","content":"hi"},{"role":"assistant","content":"Done"}])");
  EXPECT_EQ(text("SELECT status || ' ' || (interrupt_reason IS NULL) || (error IS NULL) || ' ' || "
                 "assistant_message_id || ' ' || terminal_message_id || ' ' || (ended_at IS NOT NULL) FROM chat_turns"),
            "completed 11 " + id + " " + id + " 1");
  EXPECT_EQ(text("SELECT status || ' ' || accepted_seq || durable_seq || checkpoint_seq || committed_seq || ' ' || "
                 "(error IS NULL) FROM chat_stream_runs"),
            "committed 4444 1");
  EXPECT_EQ(text("SELECT status || ' ' || accepted_seq || durable_seq || checkpoint_seq FROM chat_stream_attempts"),
            "succeeded 444");
  EXPECT_EQ(text("SELECT request_key || ' ' || kind || ' ' || session_id || ' ' || input_tokens || ' ' || "
                 "output_tokens || ' ' || cache_read_input_tokens || ' ' || (context_input_tokens IS NULL) || ' ' || "
                 "metadata FROM model_usage_events"),
            "message:" + id + " chat " + session + " 64 16 9223372036854775807 1 {\"a\":1}");
  EXPECT_EQ(number("SELECT COUNT(*) FROM session_context_compaction_recovery"), 1);
  auto event = events->receive_for(std::chrono::seconds(5));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->topic, "session:unread_changed");

  // A repeat (a retry after a lost answer) gets the same receipt and changes nothing.
  const std::string before = everything();
  EXPECT_EQ(commit_assistant_turn(*db, c), first);
  EXPECT_EQ(everything(), before);
  EXPECT_FALSE(events->receive_for(std::chrono::milliseconds(100)).has_value());
}

TEST_F(AssistantCommitTest, RefusalsWriteNothing) {
  journal_four();
  const std::string other_session = create_session(*db, "ov-main").id;
  exec("INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at, user_message_id) "
       "VALUES ('done-turn', '" + session + "', 'desktop', 'completed', 't', 't', 41)");

  struct Case {
    const char* name;
    std::function<void(AssistantTurnCommit&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"attempt 0 with a run", [](AssistantTurnCommit& c) { c.attempt_no = 0; },
       "persistent assistant commit requires a Provider attempt"},
      {"run of another session", [&](AssistantTurnCommit& c) { c.session_id = other_session; },
       "persistence run belongs to another session"},
      {"durable sequence behind", [](AssistantTurnCommit& c) { c.final_seq = 7; },
       "final durability barrier incomplete: durable=4, final=7"},
      {"stale revision", [](AssistantTurnCommit& c) { c.expected_context_revision += 1; },
       "context revision conflict for session " + session},
      {"missing placeholder", [](AssistantTurnCommit& c) { c.placeholder_message_id = 999999; },
       "trailing placeholder delete affected 0 rows"},
      {"turn no longer running", [](AssistantTurnCommit& c) { c.turn_id = "done-turn"; },
       "chat turn completion affected 0 rows"},
      {"unknown run", [](AssistantTurnCommit& c) { c.persistence_run_id = "run-missing"; }, "Query returned no rows"},
  };
  const std::string before = everything();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssistantTurnCommit bad = commit();
    c.change(bad);
    EXPECT_EQ(error_of([&] { commit_assistant_turn(*db, bad); }), c.error);
    EXPECT_EQ(everything(), before);
  }

  interrupt_stream_run(*db, run, ChatTurnStatus::Interrupted, "user_stop", std::nullopt);
  EXPECT_EQ(error_of([&] { commit_assistant_turn(*db, commit()); }), "persistence run is not active for this commit");
}

TEST_F(AssistantCommitTest, ATurnWithoutARunWritesNoUsageAndTouchesNoRun) {
  const std::string runs_before = dump("chat_stream_runs") + dump("chat_stream_attempts");
  AssistantTurnCommit c = commit(0);
  c.persistence_run_id.reset();
  c.attempt_no = 0;
  const AssistantCommitReceipt receipt = commit_assistant_turn(*db, c);
  EXPECT_EQ(text("SELECT role || ' ' || content || ' ' || logical_block_seq FROM messages WHERE id = " +
                 std::to_string(receipt.assistant_message_id)),
            "assistant Done 1");
  EXPECT_EQ(text("SELECT status FROM chat_turns"), "completed");
  EXPECT_EQ(revision(), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM model_usage_events"), 0);
  EXPECT_EQ(dump("chat_stream_runs") + dump("chat_stream_attempts"), runs_before);
}

TEST_F(AssistantCommitTest, UsageRowsFollowTheirRecord) {
  struct Case {
    const char* name;
    std::function<void(TurnUsageRecord&)> change;
    std::string row;  // "" for none
  };
  const std::vector<Case> cases = {
      {"blank kind", [](TurnUsageRecord& u) { u.kind = " \t"; }, ""},
      {"own key and time",
       [](TurnUsageRecord& u) {
         u.request_key = "req-1";
         u.timestamp = "2026-01-01T00:00:00+00:00";
       },
       "req-1 2026-01-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM model_usage_events");
    exec("UPDATE chat_stream_runs SET status = 'running'");
    exec("UPDATE chat_stream_attempts SET status = 'running'");
    exec("UPDATE chat_turns SET status = 'running'");
    exec("DELETE FROM messages");
    AssistantTurnCommit commit_in = commit(0);
    c.change(*commit_in.usage);
    commit_assistant_turn(*db, commit_in);
    EXPECT_EQ(text("SELECT request_key || ' ' || timestamp FROM model_usage_events"),
              c.row.empty() ? "<no row>" : c.row);
  }
}

// Another writer of the same database (a second connection, as another process would hold
// it) keeps its write transaction open while the turn commits: the commit waits for the lock
// and succeeds, where one that read before taking the lock failed with "database is locked".
TEST_F(AssistantCommitTest, WaitsForAnotherWriterInsteadOfFailingAfterItsReads) {
  journal_four();
  SQLite::Database other((dir / "sessions.db").string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  other.exec("CREATE TABLE other_writer_marks (x INTEGER)");
  other.exec("INSERT INTO other_writer_marks VALUES (1)");
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    other.exec("COMMIT");
  });
  std::string error = error_of([&] { commit_assistant_turn(*db, commit()); });
  release.get();
  EXPECT_EQ(error, "");
  EXPECT_EQ(text("SELECT status FROM chat_stream_runs"), "committed");
}

TEST_F(AssistantCommitTest, FailStreamRunEndsTheRunAndItsTurnOnce) {
  exec("DELETE FROM chat_stream_attempts");
  fail_stream_run(*db, run, "concurrent_stream", "another durability coordinator is already active");
  EXPECT_EQ(text("SELECT status || ' ' || error FROM chat_stream_runs"),
            "failed another durability coordinator is already active");
  EXPECT_EQ(text("SELECT status || ' ' || interrupt_reason || ' ' || error FROM chat_turns"),
            "failed concurrent_stream another durability coordinator is already active");
  const auto again = [&] { fail_stream_run(*db, run, "writer_start_failed", "global durability writer could not start"); };
  EXPECT_EQ(error_of(again), "interrupt run update affected 0 rows");
}

}  // namespace
}  // namespace ov::core::session::testing
