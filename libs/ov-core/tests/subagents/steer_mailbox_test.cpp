#include "ov/core/subagents/steer_mailbox.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>

#include "ov/core/session/session_db.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::subagents {
namespace {

TEST(SteerMailboxTest, TakeEmptiesOnlyTheRunsOwnList) {
  push_steer_message("mailbox-run-a", {.text = "one", .dispatch_id = std::nullopt});
  push_steer_message("mailbox-run-b", {.text = "other", .dispatch_id = "d-b"});
  push_steer_message("mailbox-run-a", {.text = "two", .dispatch_id = "d-2"});
  EXPECT_EQ(take_steer_messages("mailbox-run-a"),
            (std::vector<SteerMessage>{{"one", std::nullopt}, {"two", "d-2"}}));
  EXPECT_TRUE(take_steer_messages("mailbox-run-a").empty());
  EXPECT_EQ(take_steer_messages("mailbox-run-b").size(), 1u);
  EXPECT_TRUE(take_steer_messages("never-pushed").empty());
}

TEST(SteerMailboxTest, AcknowledgementMarksOnlyAcceptedDispatches) {
  ov::testing::TempDataDir dir;
  auto db = session::SessionDB::open(dir / "sessions.db");
  {
    auto w = db->lock_writer();
    w.db().exec(R"sql(
INSERT INTO subagent_dispatches (id, thread_id, source_run_id, dispatch_kind, owner_kind, owner_id, message, state,
                                 created_at, delivered_at) VALUES
  ('d1', 't', 'r', 'steer', 'parent_session', 'p', 'm', 'accepted', 'c', NULL),
  ('d2', 't', 'r', 'steer', 'parent_session', 'p', 'm', 'delivered', 'c', 'earlier'),
  ('d3', 't', 'r', 'steer', 'parent_session', 'p', 'm', 'cancelled', 'c', NULL);
)sql");
  }
  acknowledge_steer_dispatches(*db, "now", {"d1", "d2", "d3", "missing"});
  auto r = db->acquire_reader();
  SQLite::Statement q(r.db(), "SELECT id, state, COALESCE(delivered_at, '-') FROM subagent_dispatches ORDER BY id");
  std::vector<std::string> rows;
  while (q.executeStep()) {
    rows.push_back(q.getColumn(0).getString() + "|" + q.getColumn(1).getString() + "|" + q.getColumn(2).getString());
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"d1|delivered|now", "d2|delivered|earlier", "d3|cancelled|-"}));
}

}  // namespace
}  // namespace ov::core::subagents
