#include "ov/agent_runtime/streaming_loop/steering.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ov/testing/log_capture.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/subagents/steer_mailbox.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using SteerJson = nlohmann::json;

class SteeringTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<core::session::SessionDB> db = core::session::SessionDB::open(dir / "sessions.db");
  std::vector<SteerJson> canonical{{{"role", "assistant"}, {"content", "working"}}};
  std::vector<SteerJson> request{{{"role", "assistant"}, {"content", "working"}}};
  int checkpoints = 0;
  std::vector<SteerJson> checkpointed;
  SteeringCheckpoint checkpoint = [this](const std::vector<SteerJson>& h) {
    ++checkpoints;
    checkpointed = h;
  };

  void accepted(const std::string& id) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(),
                         "INSERT INTO subagent_dispatches (id, thread_id, source_run_id, dispatch_kind, owner_kind, "
                         "owner_id, message, state, created_at) VALUES (?1, 't', 'r', 'steer', 'parent_session', "
                         "'p', 'm', 'accepted', 'c')");
    st.bind(1, id);
    st.exec();
  }
  std::string state_of(const std::string& id) {
    auto r = db->acquire_reader();
    SQLite::Statement q(r.db(), "SELECT state FROM subagent_dispatches WHERE id = ?1");
    q.bind(1, id);
    return q.executeStep() ? q.getColumn(0).getString() : "<missing>";
  }
};

TEST_F(SteeringTest, MessagesWithoutDispatchesMergeIntoOneUserItemAndAreCheckpointed) {
  ov::testing::LogCapture logs(dir.path());
  core::subagents::push_steer_message("steer-plain", {.text = "first", .dispatch_id = std::nullopt});
  core::subagents::push_steer_message("steer-plain", {.text = "second", .dispatch_id = std::nullopt});
  SteeringOutcome out = apply_parent_steering(std::string("steer-plain"), canonical, request, checkpoint, db);
  EXPECT_EQ(out.appended, 2u);
  EXPECT_TRUE(out.acknowledged.empty());
  const SteerJson expected = {{"content", "[Steer from parent agent]: first\n\n[Steer from parent agent]: second"},
                              {"role", "user"}};
  ASSERT_EQ(canonical.size(), 2u);
  EXPECT_EQ(canonical[1], expected);
  EXPECT_EQ(request[1], expected);
  EXPECT_EQ(checkpoints, 1);
  EXPECT_TRUE(logs.rows("dispatch").empty());
}

TEST_F(SteeringTest, DurableMessagesAreTaggedCheckpointedThenAcknowledgedOnce) {
  ov::testing::LogCapture logs(dir.path());
  for (const char* id : {"d-new", "d-seen", "d-third"}) accepted(id);
  // "d-seen" was taken in by an earlier attempt whose acknowledgement never happened.
  canonical.push_back({{"role", "user"}, {"content", "[Steer from parent agent]: old"},
                       {"_ov_subagent_dispatch_ids", {"d-seen"}}});
  core::subagents::push_steer_message("steer-durable", {.text = "new", .dispatch_id = "d-new"});
  core::subagents::push_steer_message("steer-durable", {.text = "old", .dispatch_id = "d-seen"});
  core::subagents::push_steer_message("steer-durable", {.text = "third", .dispatch_id = "d-third"});

  SteeringOutcome out = apply_parent_steering(std::string("steer-durable"), canonical, request, checkpoint, db);
  EXPECT_EQ(out.appended, 2u);
  EXPECT_EQ(out.acknowledged, (std::vector<std::string>{"d-new", "d-seen", "d-third"}));
  ASSERT_EQ(canonical.size(), 2u);
  EXPECT_EQ(canonical[1]["content"],
            "[Steer from parent agent]: old\n\n[Steer from parent agent]: new\n\n[Steer from parent agent]: third");
  EXPECT_EQ(canonical[1]["_ov_subagent_dispatch_ids"], SteerJson({"d-seen", "d-new", "d-third"}));
  EXPECT_EQ(request[1]["_ov_subagent_dispatch_ids"], SteerJson({"d-new", "d-third"}));
  EXPECT_EQ(checkpointed, canonical);
  for (const char* id : {"d-new", "d-seen", "d-third"}) EXPECT_EQ(state_of(id), "delivered") << id;

  std::vector<ov::testing::LogRow> rows = logs.rows("dispatch");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].category, "subagent");
  EXPECT_EQ(rows[0].message, "checkpointed 3 steer dispatch(es) for run steer-durable");
}

TEST_F(SteeringTest, NothingHappensWithoutRunOrMessages) {
  EXPECT_EQ(apply_parent_steering(std::nullopt, canonical, request, checkpoint, db).appended, 0u);
  EXPECT_EQ(apply_parent_steering(std::string("steer-empty"), canonical, request, checkpoint, db).appended, 0u);
  EXPECT_EQ(checkpoints, 0);
  EXPECT_EQ(canonical.size(), 1u);
}

// The delivered mark must never get ahead of the checkpoint: a failed checkpoint leaves the
// dispatch accepted, so that the parent's machinery delivers it again.
TEST_F(SteeringTest, AFailedCheckpointLeavesTheDispatchAccepted) {
  accepted("d-fail");
  core::subagents::push_steer_message("steer-fail", {.text = "x", .dispatch_id = "d-fail"});
  SteeringCheckpoint failing = [](const std::vector<SteerJson>&) { throw std::runtime_error("disk full"); };
  EXPECT_EQ(ov::testing::error_of([&] { apply_parent_steering(std::string("steer-fail"), canonical, request, failing, db); }),
            "disk full");
  EXPECT_EQ(state_of("d-fail"), "accepted");

  // Without any checkpoint the dispatch is not acknowledged either.
  core::subagents::push_steer_message("steer-fail", {.text = "y", .dispatch_id = "d-fail"});
  SteeringOutcome out = apply_parent_steering(std::string("steer-fail"), canonical, request, nullptr, db);
  EXPECT_TRUE(out.acknowledged.empty());
  EXPECT_EQ(state_of("d-fail"), "accepted");
}

TEST(SteerTagTest, RefusesHistoriesItCannotTag) {
  struct Case {
    const char* name;
    std::vector<SteerJson> history;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "steer message was not appended to conversation history"},
      {"last item not an object", {SteerJson("text")}, "steer message was not appended to conversation history"},
      {"tag not an array",
       {{{"role", "user"}, {"content", "x"}, {"_ov_subagent_dispatch_ids", "d1"}}},
       "invalid durable steer dispatch metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SteerJson> history = c.history;
    EXPECT_EQ(ov::testing::error_of([&] { tag_steer_dispatch(history, "d1"); }), c.error);
  }
  std::vector<SteerJson> history{{{"role", "user"}, {"content", "x"}}};
  tag_steer_dispatch(history, "d1");
  tag_steer_dispatch(history, "d1");
  EXPECT_EQ(history[0]["_ov_subagent_dispatch_ids"], SteerJson({"d1"}));
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
