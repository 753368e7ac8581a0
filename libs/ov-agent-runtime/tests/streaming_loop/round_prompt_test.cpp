#include "ov/agent_runtime/streaming_loop/round_prompt.hpp"

#include <gmock/gmock.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ov/core/agent/streaming_adapter.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RoundPromptTest, ToolCallLimitNoticeNamesTheConfiguredLimit) {
  EXPECT_EQ(tool_call_limit_notice(3),
            "# Tool-Call Limit Reached\n\nThis is the final allowed response for this user turn: the tool-call limit "
            "of 3 rounds has been reached and tools are now unavailable. Tell the user this limit was reached, "
            "summarize what is done, list what remains, and ask them to send a new message such as \"继续\" if they "
            "want you to continue. Do not claim the whole task is complete unless every required item has actually "
            "been verified.");
}

TEST(RoundPromptTest, JoinSkipsMissingAndEmptySections) {
  struct Case {
    std::optional<std::string> a, b, expected;
  };
  const Case cases[] = {
      {"A", "B", "A\n\nB"}, {"A", std::nullopt, "A"}, {std::nullopt, "B", "B"},
      {"", "B", "B"},       {"A", "", "A"},           {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.value_or("<none>") + "|" + c.b.value_or("<none>"));
    EXPECT_EQ(join_prompt_sections(c.a, c.b), c.expected);
  }
}

// Every input a distinct marker, so that the order of the 14 sections shows in one string.
RoundPromptInputs all_round_inputs() {
  RoundPromptInputs in;
  in.pieces = {.base_prompt = "BASE",
               .attached_knowledge = "P1",
               .im_attachment_data = "P2",
               .im_attached = true,
               .user_profile = "P3",
               .session_policy = "P4",
               .goal_state = "P5",
               .mcp_mentions = "MCP",
               .environment = "ENV"};
  in.cached = {.awareness = "AW",
               .active_recall = "AR",
               .legacy_memory = "LM",
               .coding_profile = "CP",
               .procedure = "PR",
               .knowledge_recall = "KR"};
  in.plan = {.plan_prompt = "PLAN", .plan_document = "DOC"};
  in.final_round_limit = 3;
  in.runtime_notes = {"N1", "N2"};
  in.carried_runtime_notes = "CARRIED";
  in.lsp_diagnostics = "LSP";
  return in;
}

TEST(RoundPromptTest, RoundSystemPromptHasItsFourteenSectionsInOrder) {
  const RoundNotices notices{.task_snapshot = "SNAP", .recovery_block = "RECOVERY", .pause_reminder = "PAUSE"};
  const RoundPrompt prompt = compose_round_prompt(all_round_inputs(), notices);
  const std::string section_1 = fmt::format("PLAN\n\nP4\n\n{}\n\n{}\n\n{}\n\nRECOVERY\n\nPAUSE", kImAttachmentNotice,
                                            tool_call_limit_notice(3), task_tracker_contract());
  EXPECT_EQ(prompt.section_1, section_1);
  EXPECT_EQ(prompt.section_2, "DOC\n\nP5\n\nP2");
  EXPECT_EQ(prompt.runtime_notes_text, "CARRIED\n\nN1\n\nN2");
  EXPECT_EQ(prompt.runtime_context, "SNAP\n\nCARRIED\n\nN1\n\nN2");
  EXPECT_EQ(prompt.system_prompt,
            "BASE\n\n" + section_1 +
                "\n\nDOC\n\nP5\n\nP2\n\nAW\n\nAR\n\nLM\n\nCP\n\nPR\n\nKR\n\nP1\n\nMCP\n\nP3\n\nENV\n\nLSP\n\n"
                "SNAP\n\nCARRIED\n\nN1\n\nN2");

  core::ProviderRequest request;
  prompt.apply_to(request);
  EXPECT_EQ(request.system_prompt, "BASE");
  EXPECT_EQ(request.extra_system_block, section_1);
  EXPECT_EQ(request.extra_system_block_2, "DOC\n\nP5\n\nP2\n\nCP");
  EXPECT_EQ(request.round_context.related_notes, "KR");
  EXPECT_EQ(request.round_context.capability_catalog, "MCP");
  EXPECT_EQ(request.round_context.lsp_diagnostics, "LSP");
  EXPECT_EQ(request.round_context.task_and_hook_context, "SNAP\n\nCARRIED\n\nN1\n\nN2");
}

TEST(RoundPromptTest, NoticesAppearOnlyWhenTheirConditionHolds) {
  RoundPromptInputs in;
  in.pieces.base_prompt = "BASE";
  const RoundPrompt plain = compose_round_prompt(in, {});
  EXPECT_EQ(plain.system_prompt, "BASE");
  EXPECT_FALSE(plain.section_1.has_value());

  // Not the final round: no limit notice; no snapshot: no contract; notes without a snapshot.
  in.runtime_notes = {"note"};
  const RoundPrompt notes_only = compose_round_prompt(in, {.recovery_block = "RECOVERY"});
  EXPECT_EQ(notes_only.section_1, "RECOVERY");
  EXPECT_EQ(notes_only.runtime_context, "note");
  EXPECT_THAT(notes_only.system_prompt, Not(HasSubstr("Tool-Call Limit")));
  EXPECT_THAT(notes_only.system_prompt, Not(HasSubstr("Task Tracker Contract")));
}

TEST(RoundPromptTest, TurnStartPromptPutsTheMessagingDataLast) {
  const RoundPromptInputs in = all_round_inputs();
  EXPECT_EQ(compose_turn_system_prompt(in.pieces, in.cached, in.plan),
            "BASE\n\nPLAN\n\nP4\n\nDOC\n\nP5\n\nAW\n\nAR\n\nLM\n\nCP\n\nPR\n\nKR\n\nP1\n\nMCP\n\nP3\n\nENV\n\nP2");
}

TEST(RoundPromptTest, ActiveTaskSnapshotLinesAndSummary) {
  auto task = [](std::int64_t id, std::string status, std::optional<std::string> form = std::nullopt) {
    return SessionTaskLine{id, fmt::format("task {}", id), std::move(form), std::move(status)};
  };
  struct Case {
    const char* name;
    std::vector<SessionTaskLine> tasks;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"seven, two in progress",
       {task(1, "in_progress", "Doing 1"), task(2, "pending"), task(3, "blocked"), task(4, "in_progress"),
        task(5, "pending"), task(6, "pending"), task(7, "pending")},
       "Active task tracker snapshot (single source of truth for progress):\n"
       "  - [in_progress] (id=1) Doing 1\n  - [pending] (id=2) task 2\n  - [pending] (id=3) task 3\n"
       "  - [in_progress] (id=4) task 4\n  - [pending] (id=5) task 5\n  - … 2 more active task(s)\n\n"
       "2 in_progress, 5 pending task(s) remain."},
      {"all in progress, empty active form",
       {task(8, "in_progress", ""), task(9, "in_progress")},
       "Active task tracker snapshot (single source of truth for progress):\n"
       "  - [in_progress] (id=8) task 8\n  - [in_progress] (id=9) task 9\n\n2 task(s) currently marked in_progress."},
      {"only pending", {task(3, "pending")},
       "Active task tracker snapshot (single source of truth for progress):\n  - [pending] (id=3) task 3\n\n"
       "1 pending task(s) remain."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_active_task_snapshot(c.tasks), c.expected);
  }
}

// The store-backed notices, on a real sessions.db: parent "p" with child "c".
class RoundNoticesTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<core::session::SessionDB> db = core::session::SessionDB::open(dir / "sessions.db");

  void SetUp() override {
    exec("INSERT INTO sessions (id, parent_session_id, created_at, updated_at) VALUES ('p', NULL, 't', 't'), "
         "('c', 'p', 't', 't'), ('q', NULL, 't', 't')");
  }
  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }
  // A current sub-agent run of session "p" on its own thread.
  void run(const std::string& id, const std::string& status, const std::string& reason, const std::string& started) {
    exec(fmt::format("INSERT INTO subagent_runs (run_id, parent_session_id, parent_agent_id, child_agent_id, "
                     "child_session_id, task, status, started_at, terminal_reason, owner_kind, owner_id) VALUES "
                     "('{0}', 'p', 'a', 'b', 'child-{0}', 't', '{1}', '{3}', {2}, 'parent_session', 'p')",
                     id, status, reason.empty() ? "NULL" : "'" + reason + "'", started));
    exec(fmt::format("INSERT INTO subagent_threads (thread_id, parent_session_id, parent_agent_id, child_agent_id, "
                     "depth, owner_kind, owner_id, current_run_id, created_at, updated_at) VALUES "
                     "('child-{0}', 'p', 'a', 'b', 1, 'parent_session', 'p', '{0}', 't', 't')",
                     id));
  }
};

TEST_F(RoundNoticesTest, TaskSnapshotOnlyForOpenTasks) {
  exec("INSERT INTO tasks (session_id, content, status) VALUES ('q', 'done', 'completed')");
  EXPECT_FALSE(collect_round_notices(db.get(), std::string("q")).task_snapshot.has_value());
  exec("INSERT INTO tasks (session_id, content, active_form, status) VALUES ('q', 'open', 'Opening', 'in_progress')");
  EXPECT_THAT(collect_round_notices(db.get(), std::string("q")).task_snapshot.value_or(""),
              HasSubstr("] (id=2) Opening\n\n1 task(s) currently marked in_progress."));
  EXPECT_FALSE(collect_round_notices(nullptr, std::string("q")).task_snapshot.has_value());
  EXPECT_FALSE(collect_round_notices(db.get(), std::nullopt).task_snapshot.has_value());
}

TEST_F(RoundNoticesTest, RecoveryBlockListsRunsNeedingADecisionUntilDelivered) {
  run("r-paused", "interrupted", "session_paused", "2026-01-01");
  run("r-done", "completed", "success", "2026-01-02");
  exec("INSERT INTO subagent_result_deliveries (run_id, parent_session_id, state, suppress_reason, requested_at) "
       "VALUES ('r-done', 'p', 'suppressed', 'provider_retries_exhausted', 't')");
  run("r-fine", "completed", "success", "2026-01-03");
  run("r-retry", "running", "", "2026-01-04");
  exec("INSERT INTO subagent_provider_recovery (run_id, attempt, max_attempts, next_attempt_at, last_error, "
       "updated_at) VALUES ('r-retry', 2, 5, '2026-01-04T10:00:00Z', 'e', 't')");

  const std::optional<std::string> block = collect_round_notices(db.get(), std::string("p")).recovery_block;
  ASSERT_TRUE(block.has_value());
  EXPECT_THAT(*block, HasSubstr("<runtime-recovery>\nThe following current sub-agent attempts need a recovery"));
  EXPECT_THAT(*block,
              HasSubstr("\n- run_id=r-retry thread_id=child-r-retry owner=parent_session:p status=retrying_provider "
                        "attempt=2/5 next_attempt_at=2026-01-04T10:00:00Z\n"
                        "- run_id=r-done thread_id=child-r-done owner=parent_session:p "
                        "status=result_delivery_exhausted action=inspect_completed_result\n"
                        "- run_id=r-paused thread_id=child-r-paused owner=parent_session:p status=interrupted "
                        "reason=session_paused\n</runtime-recovery>"));
  EXPECT_THAT(*block, Not(HasSubstr("r-fine")));

  exec("INSERT INTO subagent_result_deliveries (run_id, parent_session_id, state, requested_at) "
       "VALUES ('r-paused', 'p', 'delivered', 't')");
  EXPECT_THAT(collect_round_notices(db.get(), std::string("p")).recovery_block.value_or(""),
              Not(HasSubstr("r-paused")));
}

TEST_F(RoundNoticesTest, RecoveryBlockKeepsTheEightNewestRuns) {
  for (int i = 0; i < 10; ++i) run(fmt::format("r{}", i), "timeout", "deadline_exceeded", fmt::format("2026-01-{:02}", i + 1));
  const std::string block = collect_round_notices(db.get(), std::string("p")).recovery_block.value_or("");
  EXPECT_THAT(block, HasSubstr("- run_id=r9 "));
  EXPECT_THAT(block, HasSubstr("- run_id=r2 "));
  EXPECT_THAT(block, Not(HasSubstr("- run_id=r1 ")));
  EXPECT_THAT(block, Not(HasSubstr("- run_id=r0 ")));
}

TEST_F(RoundNoticesTest, PauseOfTheParentIsRemindedInTheChild) {
  exec("INSERT INTO session_autonomy_pauses (id, session_id, workflow_run_ids_json, subagent_run_ids_json, "
       "created_at) VALUES ('pause-1', 'p', '[\"w1\"]', '[]', 't')");
  const std::optional<std::string> reminder = collect_round_notices(db.get(), std::string("c")).pause_reminder;
  ASSERT_TRUE(reminder.has_value());
  EXPECT_THAT(*reminder, HasSubstr("<session-paused>\nThe user previously stopped this conversation"));
  EXPECT_THAT(*reminder, HasSubstr("\n- pause_id=pause-1\n- root_session_id=p\n- goal_id=none\n"
                                   "- workflow_run_ids=[\"w1\"]\n- subagent_run_ids=[]\n</session-paused>"));
  EXPECT_FALSE(collect_round_notices(db.get(), std::string("q")).pause_reminder.has_value());
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
