// Whether a personal-assistant execution was closed, on a real sessions.db.
#include "ov/core/assistant/execution_closed.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ov/core/session/session_db.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::assistant {
namespace {

TEST(AssistantExecutionClosed, AQuestionOrAnEndedResearchRunClosesTheExecution) {
  ov::testing::TempDataDir dir;
  const std::shared_ptr<session::SessionDB> db = session::SessionDB::open(dir / "sessions.db");
  {
    auto w = db->lock_writer();
    w.db().exec(R"sql(
INSERT INTO sessions (id, kind, created_at, updated_at) VALUES ('home', 'personal_assistant', 't0', 't0'),
  ('plain', 'regular', 't0', 't0'), ('research', 'personal_assistant_research', 't0', 't0'),
  ('research2', 'personal_assistant_research', 't0', 't0');
INSERT INTO personal_assistant_requests (id, home_session_id, source_turn_id, source_message_id,
  item_key, target_session_id, instruction, global_stop_epoch, source_stop_epoch,
  target_stop_epoch, created_at, updated_at)
  VALUES ('req1', 'home', 'src', 1, 'k', 'plain', 'do it', 0, 0, 0, 't0', 't0');
INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at)
  VALUES ('t1', 'plain', 'desktop', 'running', 't0', 't0');
INSERT INTO chat_stream_runs (run_id, session_id, source, started_at) VALUES ('x1', 'plain', 'desktop', 't0');
INSERT INTO assistant_items (id, request_id, expires_at, created_at, updated_at)
  VALUES ('item1', 'req1', 0, 't0', 't0');
INSERT INTO assistant_item_runs (turn_id, item_id, request_id, continuation_owner, started_at)
  VALUES ('t1', 'item1', 'req1', 'worker', 0);
INSERT INTO assistant_execution_contexts (execution_id, root_turn_id, item_id, item_revision)
  VALUES ('x1', 't1', 'item1', 1);
INSERT INTO assistant_research_runs (id, session_id, home_session_id, execution_id, state, instance_id,
  policy_revision, global_stop_epoch, home_stop_epoch, created_at)
  VALUES ('rr1', 'research', 'home', 'r-running', 'running', 'i', 1, 0, 0, 0),
         ('rr2', 'research2', 'home', 'r-ended', 'completed', 'i', 1, 0, 0, 0);
)sql");
  }
  const auto closed = [&](const std::string& execution_id) {
    auto r = db->acquire_reader();
    return assistant_execution_closed(r.db(), execution_id);
  };
  struct Case {
    std::string execution_id;
    bool closed;
  };
  for (const Case& c : std::vector<Case>{{"x1", false}, {"r-running", false}, {"r-ended", true}, {"unknown", false}}) {
    SCOPED_TRACE(c.execution_id);
    EXPECT_EQ(closed(c.execution_id), c.closed);
  }
  {
    auto w = db->lock_writer();
    w.db().exec("UPDATE assistant_execution_contexts SET closed_for_question = 1 WHERE execution_id = 'x1'");
  }
  EXPECT_TRUE(closed("x1"));
}

}  // namespace
}  // namespace ov::core::assistant
