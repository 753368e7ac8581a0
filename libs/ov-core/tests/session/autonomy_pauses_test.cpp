#include "ov/core/session/autonomy_pauses.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>

#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_tasks.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::session {
namespace {

// Sessions: root <- child <- grandchild, and "other"; "loop-a" and "loop-b" name each other.
class SessionRuntimeReadsTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");

  void SetUp() override {
    exec(R"sql(
INSERT INTO sessions (id, parent_session_id, created_at, updated_at) VALUES
  ('root', NULL, 't', 't'), ('child', 'root', 't', 't'), ('grandchild', 'child', 't', 't'),
  ('other', NULL, 't', 't'), ('loop-a', 'loop-b', 't', 't'), ('loop-b', 'loop-a', 't', 't');
)sql");
  }
  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }
};

TEST_F(SessionRuntimeReadsTest, AncestorPauseHoldsDescendantsAndResumedPausesDoNot) {
  exec(R"sql(
INSERT INTO session_autonomy_pauses (id, session_id, goal_id, workflow_run_ids_json, subagent_run_ids_json,
                                     created_at, resumed_at) VALUES
  ('old', 'root', NULL, '[]', '[]', '2026-01-01', '2026-01-02'),
  ('open', 'root', NULL, '["w1"]', '["r1","r2"]', '2026-01-03', NULL);
)sql");
  std::optional<AutonomyPause> pause = find_active_autonomy_pause(*db, "grandchild");
  ASSERT_TRUE(pause.has_value());
  EXPECT_EQ(pause->id, "open");
  EXPECT_EQ(pause->session_id, "root");
  EXPECT_EQ(pause->goal_id, std::nullopt);
  EXPECT_EQ(pause->workflow_run_ids, std::vector<std::string>{"w1"});
  EXPECT_EQ(pause->subagent_run_ids, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_FALSE(find_active_autonomy_pause(*db, "other").has_value());
  // A pause of a descendant does not hold its ancestor.
  exec("UPDATE session_autonomy_pauses SET resumed_at = 'x' WHERE id = 'open'");
  exec("INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('low', 'grandchild', '2026-02-01')");
  EXPECT_FALSE(find_active_autonomy_pause(*db, "root").has_value());
  EXPECT_EQ(find_active_autonomy_pause(*db, "grandchild")->id, "low");
}

TEST_F(SessionRuntimeReadsTest, NewestOpenPauseOfTheLineageWinsAndCyclesEnd) {
  exec(R"sql(
INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES
  ('p-root', 'root', '2026-01-01'), ('p-child', 'child', '2026-03-01'), ('p-loop', 'loop-b', '2026-01-05');
)sql");
  EXPECT_EQ(find_active_autonomy_pause(*db, "grandchild")->id, "p-child");
  EXPECT_EQ(find_active_autonomy_pause(*db, "loop-a")->id, "p-loop");
}

TEST_F(SessionRuntimeReadsTest, ListsTasksInIdOrderWithOptionalColumns) {
  exec(R"sql(
INSERT INTO tasks (session_id, content, active_form, batch_id, status) VALUES
  ('root', 'write tests', 'Writing tests', 'b1', 'in_progress'),
  ('other', 'not mine', NULL, NULL, 'pending'),
  ('root', 'ship', NULL, NULL, 'completed');
)sql");
  std::vector<SessionTask> tasks = list_session_tasks(*db, "root");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].content, "write tests");
  EXPECT_EQ(tasks[0].active_form, "Writing tests");
  EXPECT_EQ(tasks[0].batch_id, "b1");
  EXPECT_EQ(tasks[1].status, "completed");
  EXPECT_EQ(tasks[1].active_form, std::nullopt);
  EXPECT_LT(tasks[0].id, tasks[1].id);
}

}  // namespace
}  // namespace ov::core::session
