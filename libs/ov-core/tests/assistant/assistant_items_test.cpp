#include "ov/core/assistant/assistant_items.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/testing/temp_dir.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace ov::core::assistant {
namespace {

TEST(AssistantItemsTest, LiveHandoffKeysLastAsLongAsTheirHandle) {
  EXPECT_FALSE(is_live_assistant_handoff("approval:items-test"));
  {
    LiveAssistantHandoff handoff("approval:items-test");
    EXPECT_TRUE(is_live_assistant_handoff("approval:items-test"));
    EXPECT_THROW(LiveAssistantHandoff("approval:items-test"), ov::Error);
    LiveAssistantHandoff moved = std::move(handoff);
    EXPECT_TRUE(is_live_assistant_handoff("approval:items-test"));
  }
  EXPECT_FALSE(is_live_assistant_handoff("approval:items-test"));
  EXPECT_TRUE(add_live_assistant_handoff("question:items-test"));
  EXPECT_FALSE(add_live_assistant_handoff("question:items-test"));
  EXPECT_TRUE(remove_live_assistant_handoff("question:items-test"));
  EXPECT_FALSE(remove_live_assistant_handoff("question:items-test"));
}

TEST(AssistantItemsTest, ConcurrentHandoffsOfOneKeyHaveOneOwner) {
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] { if (add_live_assistant_handoff("approval:race")) ++added; });
  for (auto& th : threads) th.join();
  EXPECT_EQ(added.load(), 1);
  EXPECT_TRUE(remove_live_assistant_handoff("approval:race"));
}

TEST(AssistantItemsTest, PausedReadsTheRequestedPolicy) {
  ov::testing::TempDataDir dir;
  auto db = ov::core::session::SessionDB::open(dir / "sessions.db");
  auto w = db->lock_writer();
  EXPECT_FALSE(is_assistant_paused(w.db()));  // no gate row yet
  w.db().exec("INSERT INTO assistant_policy_gate (singleton, requested_revision, applied_revision, requested_json,"
              " applied_json) VALUES (1, 1, 1, '{\"paused\":true}', '{\"paused\":false}')");
  EXPECT_TRUE(is_assistant_paused(w.db()));
  w.db().exec("UPDATE assistant_policy_gate SET requested_json = '{\"paused\":false}', applied_json = '{\"paused\":true}'");
  EXPECT_FALSE(is_assistant_paused(w.db()));
}

}  // namespace
}  // namespace ov::core::assistant
