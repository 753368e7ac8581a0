#include "ov/core/chat_engine/stream_placeholder.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>

#include "ov/core/session/session_db.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::chat_engine {
namespace {

class StreamPlaceholderTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<session::SessionDB> db = session::SessionDB::open(dir / "sessions.db");

  void SetUp() override {
    exec("INSERT INTO sessions (id, created_at, updated_at) VALUES ('s', 't', 'old')");
    placeholder_row();
  }

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }
  void placeholder_row() {
    exec("INSERT INTO messages (id, session_id, role, content, timestamp, stream_status) "
         "VALUES (17, 's', 'assistant', '', 't', 'streaming')");
  }
  std::string text(const std::string& sql) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(), sql);
    if (!st.executeStep()) return "<no row>";
    return st.getColumn(0).isNull() ? "<null>" : st.getColumn(0).getString();
  }
};

TEST_F(StreamPlaceholderTest, WritesTheLastTextAndLetsTheBlockGo) {
  StreamPlaceholderPersister p(db);
  {
    auto s = p.lock();
    s->message_id = 17;
    s->block = PlaceholderBlock::Tool;
    s->tool_output = "line 1";
    s->tool_started_at = std::chrono::steady_clock::now() - std::chrono::milliseconds(250);
    s->unwritten_changes = 3;
  }
  finish_placeholder(p, "completed");
  EXPECT_EQ(text("SELECT content || '|' || stream_status FROM messages WHERE id = 17"), "line 1|completed");
  EXPECT_GE(std::stoll(text("SELECT tool_duration_ms FROM messages WHERE id = 17")), 250);
  EXPECT_NE(text("SELECT updated_at FROM sessions WHERE id = 's'"), "old");
  auto s = p.lock();
  EXPECT_EQ(s->block, PlaceholderBlock::None);
  EXPECT_EQ(s->message_id, std::nullopt);
  EXPECT_TRUE(s->tool_output.empty());
  EXPECT_TRUE(s->tool_finished);
  EXPECT_EQ(s->unwritten_changes, 0u);
  EXPECT_TRUE(s->last_write.has_value());
}

TEST_F(StreamPlaceholderTest, AFailedWriteKeepsTheBlockUntilALaterFinishWritesIt) {
  StreamPlaceholderPersister p(db);
  {
    auto s = p.lock();
    s->message_id = 17;
    s->block = PlaceholderBlock::Text;
    s->text = "Hello";
  }
  exec("DELETE FROM messages WHERE id = 17");
  finish_placeholder(p, "completed");
  {
    auto s = p.lock();
    EXPECT_EQ(s->first_write_error, "stream placeholder update affected 0 rows for message 17");
    EXPECT_EQ(s->block, PlaceholderBlock::Text);
    EXPECT_EQ(s->text, "Hello");
    EXPECT_EQ(s->message_id, 17);
  }
  // The row is back: the next finish writes the kept block and lets it go; the first error
  // stays on record.
  placeholder_row();
  finish_placeholder(p, "interrupted");
  EXPECT_EQ(text("SELECT content || '|' || stream_status FROM messages WHERE id = 17"), "Hello|interrupted");
  auto s = p.lock();
  EXPECT_EQ(s->block, PlaceholderBlock::None);
  EXPECT_TRUE(s->text.empty());
  EXPECT_EQ(s->first_write_error, "stream placeholder update affected 0 rows for message 17");
}

TEST_F(StreamPlaceholderTest, AStoppedPersisterOrOneWithoutRowWritesNothing) {
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped);
    StreamPlaceholderPersister p(db);
    {
      auto s = p.lock();
      if (stopped) s->message_id = 17;
      s->stopped = stopped;
      s->block = PlaceholderBlock::Text;
      s->text = "late";
    }
    finish_placeholder(p, "completed");
    EXPECT_EQ(text("SELECT content || '|' || stream_status FROM messages WHERE id = 17"), "|streaming");
    auto s = p.lock();
    EXPECT_EQ(s->block, PlaceholderBlock::None);
    EXPECT_EQ(s->last_write.has_value(), stopped);
  }
  // No block: nothing at all.
  StreamPlaceholderPersister idle(db);
  finish_placeholder(idle, "completed");
  EXPECT_FALSE(idle.lock()->last_write.has_value());
}

}  // namespace
}  // namespace ov::core::chat_engine
