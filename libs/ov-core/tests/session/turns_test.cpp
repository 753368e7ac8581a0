#include "ov/core/session/turns.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ov/core/events/pet_activity.hpp"
#include "ov/core/session/messages.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"
#include "session_test_support.hpp"

namespace ov::core::session {
namespace {

using ov::testing::error_of;

class ChatTurnsTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");

  std::string new_session() { return create_session(*db, "ov-main").id; }

  std::int64_t add_message(const std::string& sid, MessageRole role) {
    return append_message(*db, sid, test::message(role));
  }

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }

  std::string text(const std::string& sql) {
    auto w = db->lock_writer();
    SQLite::Column c = w.db().execAndGet(sql);
    return c.isNull() ? "NULL" : c.getString();
  }

  // A turn row written directly, for states the public writers never produce.
  void put_turn(const std::string& id, const std::string& sid, const std::string& status,
                const std::string& started_at, const std::string& extra_columns = "",
                const std::string& extra_values = "") {
    exec("INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at" + extra_columns +
         ") VALUES ('" + id + "', '" + sid + "', 'desktop', '" + status + "', '" + started_at + "', '" + started_at +
         "'" + extra_values + ")");
  }
};

TEST_F(ChatTurnsTest, StoredTextsReadAsTheirClosedVocabularies) {
  const std::string sid = new_session();
  struct Case {
    const char* status;
    const char* reason;   // NULL when nullptr
    const char* surface;  // NULL when nullptr
    ChatTurnStatus want_status;
    std::optional<TurnInterruptReason> want_reason;
    std::optional<ChatUiSurface> want_surface;
  };
  const Case cases[] = {
      {"running", nullptr, nullptr, ChatTurnStatus::Running, std::nullopt, std::nullopt},
      {"cancelling", "user_stop", "main_chat", ChatTurnStatus::Cancelling, TurnInterruptReason::UserStop,
       ChatUiSurface::MainChat},
      {"completed", "compaction_failed", "pet_chat", ChatTurnStatus::Completed,
       TurnInterruptReason::CompactionFailed, ChatUiSurface::PetChat},
      {"interrupted", "current_tool_group_overflow", "design_chat", ChatTurnStatus::Interrupted,
       TurnInterruptReason::CurrentToolGroupOverflow, ChatUiSurface::DesignChat},
      {"failed", "unknown", "knowledge_chat", ChatTurnStatus::Failed, TurnInterruptReason::Unknown,
       ChatUiSurface::KnowledgeChat},
      {"exploded", "User_Stop", "MAIN_CHAT", ChatTurnStatus::Failed, std::nullopt, std::nullopt},
      {"", "", "", ChatTurnStatus::Failed, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string id = "t" + std::to_string(n++);
    auto quoted = [](const char* v) { return v == nullptr ? std::string("NULL") : "'" + std::string(v) + "'"; };
    put_turn(id, sid, c.status, "2025-01-01T00:00:0" + std::to_string(n) + "Z", ", interrupt_reason, ui_surface",
             ", " + quoted(c.reason) + ", " + quoted(c.surface));
    const std::optional<ChatTurn> turn = get_chat_turn(*db, id);
    ASSERT_TRUE(turn.has_value());
    EXPECT_EQ(turn->status, c.want_status);
    EXPECT_EQ(turn->interrupt_reason, c.want_reason);
    EXPECT_EQ(turn->ui_surface, c.want_surface);
  }
  for (std::size_t i = 0; i <= static_cast<std::size_t>(TurnInterruptReason::Unknown); ++i) {
    const auto reason = static_cast<TurnInterruptReason>(i);
    EXPECT_EQ(parse_turn_interrupt_reason(to_string(reason)), reason);
  }
  EXPECT_EQ(get_chat_turn(*db, "no-such-turn"), std::nullopt);
  EXPECT_EQ(latest_chat_turn(*db, sid)->id, "t6");
  EXPECT_EQ(latest_chat_turn(*db, new_session()), std::nullopt);
}

TEST_F(ChatTurnsTest, InsertionWritesARunningTurnAndRefusesASecondActiveOne) {
  const std::string sid = new_session();
  const std::int64_t user = add_message(sid, MessageRole::User);
  const ChatTurn turn = insert_chat_turn(*db, "turn-1", sid, "eval", user);
  EXPECT_EQ(turn.status, ChatTurnStatus::Running);
  EXPECT_EQ(turn.user_message_id, user);
  EXPECT_EQ(turn.started_at, turn.updated_at);
  EXPECT_THAT(turn.started_at, ::testing::MatchesRegex(test::kNowTimestampPattern));
  EXPECT_EQ(get_chat_turn(*db, "turn-1"), turn);
  EXPECT_EQ(text("SELECT COALESCE(stream_id, ui_surface, client_request_id, request_fingerprint, terminal_message_id,"
                 " 'all null') FROM chat_turns WHERE id = 'turn-1'"),
            "all null");

  EXPECT_EQ(error_of([&] { insert_chat_turn(*db, "turn-2", sid, "desktop", std::nullopt); }),
            "Session '" + sid + "' already has an active eval turn (turn-1)");
  EXPECT_EQ(get_chat_turn(*db, "turn-2"), std::nullopt);

  // A running stream run holds the session as well, even when the turn is settled.
  ASSERT_TRUE(finish_chat_turn(*db, "turn-1", ChatTurnStatus::Completed, std::nullopt, std::nullopt));
  exec("INSERT INTO chat_stream_runs (run_id, session_id, source, status, started_at) VALUES ('run-9', '" + sid +
       "', 'channel', 'running', 't')");
  EXPECT_EQ(error_of([&] { insert_chat_turn(*db, "turn-2", sid, "desktop", std::nullopt); }),
            "Session '" + sid + "' already has an active channel stream (run-9)");
}

TEST_F(ChatTurnsTest, TheGuardNamesTheOldestActiveTurnAndIgnoresOnlyTheExceptedTurn) {
  const std::string sid = new_session();
  put_turn("b", sid, "cancelling", "2025-01-01T00:00:01Z");
  put_turn("a", sid, "running", "2025-01-01T00:00:01Z");
  put_turn("z", sid, "running", "2025-01-01T00:00:00Z");
  put_turn("done", sid, "completed", "2024-01-01T00:00:00Z");
  auto guard = [&](std::optional<std::string_view> except) {
    auto w = db->lock_writer();
    return error_of([&] { ensure_no_active_turn(w.db(), sid, except); });
  };
  const std::string prefix = "Session '" + sid + "' already has an active desktop turn ";
  EXPECT_EQ(guard(std::nullopt), prefix + "(z)");
  EXPECT_EQ(guard("z"), prefix + "(a)");
  exec("UPDATE chat_turns SET status = 'failed' WHERE id IN ('a', 'b')");
  EXPECT_EQ(guard("z"), "");
  exec("INSERT INTO chat_stream_runs (run_id, session_id, source, turn_id, status, started_at) VALUES ('r2', '" + sid +
       "', 'desktop', 'z', 'running', '2')");
  exec("INSERT INTO chat_stream_runs (run_id, session_id, source, turn_id, status, started_at) VALUES ('r1', '" + sid +
       "', 'http', 'z', 'running', '2')");
  // The excepted turn's own running stream still holds the session.
  EXPECT_EQ(guard("z"), "Session '" + sid + "' already has an active http stream (r1)");
}

TEST_F(ChatTurnsTest, FinishSettlesOnceAndPicksTheTerminalMessage) {
  struct Case {
    const char* name;
    ChatTurnStatus status;
    std::optional<std::int64_t> assistant;  // relative to the user message id
    std::optional<std::int64_t> terminal;   // relative to the user message id
    bool stored_assistant;                  // the row already names the message at +1
    bool with_user_message;
    std::optional<std::int64_t> want_terminal;  // relative to the user message id
    std::optional<std::int64_t> want_assistant;
  };
  // Each session holds: an older message (-1), the user message (0), then +1 and +2.
  const Case cases[] = {
      {"explicit terminal wins", ChatTurnStatus::Failed, 1, 1, false, true, 1, 1},
      {"failed ends at the newest message", ChatTurnStatus::Failed, std::nullopt, std::nullopt, false, true, 2,
       std::nullopt},
      {"interrupted ends at the newest message", ChatTurnStatus::Interrupted, 1, std::nullopt, false, true, 2, 1},
      {"without user message the whole session counts", ChatTurnStatus::Failed, std::nullopt, std::nullopt, false,
       false, 2, std::nullopt},
      {"completed ends at the given assistant", ChatTurnStatus::Completed, 1, std::nullopt, false, true, 1, 1},
      {"completed falls back to the stored assistant", ChatTurnStatus::Completed, std::nullopt, std::nullopt, true,
       true, 1, 1},
      {"completed falls back to the user message", ChatTurnStatus::Completed, std::nullopt, std::nullopt, false,
       true, 0, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = new_session();
    add_message(sid, MessageRole::User);
    const std::int64_t user = add_message(sid, MessageRole::User);
    add_message(sid, MessageRole::Assistant);
    add_message(sid, MessageRole::Assistant);
    auto rel = [&](std::optional<std::int64_t> v) { return v ? std::optional<std::int64_t>(user + *v) : std::nullopt; };
    const std::string id = "turn-" + std::to_string(n++);
    insert_chat_turn(*db, id, sid, "desktop", c.with_user_message ? std::optional<std::int64_t>(user) : std::nullopt);
    if (c.stored_assistant) {
      exec("UPDATE chat_turns SET assistant_message_id = " + std::to_string(user + 1) + " WHERE id = '" + id + "'");
    }

    EXPECT_TRUE(finish_chat_turn_once(*db, id, c.status, TurnInterruptReason::ProviderFailed, "boom",
                                      rel(c.assistant), rel(c.terminal)));
    const auto settled = get_chat_turn(*db, id);
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ(settled->status, c.status);
    EXPECT_EQ(settled->assistant_message_id, rel(c.want_assistant));
    EXPECT_EQ(text("SELECT terminal_message_id FROM chat_turns WHERE id = '" + id + "'"),
              std::to_string(*rel(c.want_terminal)));
    EXPECT_EQ(settled->error, "boom");
    ASSERT_TRUE(settled->ended_at.has_value());

    // A second finish, whatever it asks, changes nothing.
    EXPECT_FALSE(finish_chat_turn_once(*db, id, ChatTurnStatus::Interrupted, TurnInterruptReason::Shutdown,
                                       std::nullopt, user + 2, user + 2));
    EXPECT_EQ(get_chat_turn(*db, id), settled);
  }
  EXPECT_FALSE(finish_chat_turn(*db, "no-such-turn", ChatTurnStatus::Failed, std::nullopt, std::nullopt));
}

TEST_F(ChatTurnsTest, AStopReasonOutlivesTheLaterFailure) {
  const std::string sid = new_session();
  insert_chat_turn(*db, "turn-1", sid, "desktop", std::nullopt);
  exec("UPDATE chat_turns SET error = 'earlier'");
  ASSERT_TRUE(mark_chat_turn_cancelling(*db, "turn-1", TurnInterruptReason::UserStop));
  EXPECT_EQ(get_chat_turn(*db, "turn-1")->status, ChatTurnStatus::Cancelling);

  ASSERT_TRUE(finish_chat_turn(*db, "turn-1", ChatTurnStatus::Failed, TurnInterruptReason::ProviderFailed,
                               std::nullopt));
  const ChatTurn turn = *get_chat_turn(*db, "turn-1");
  EXPECT_EQ(turn.status, ChatTurnStatus::Failed);
  EXPECT_EQ(turn.interrupt_reason, TurnInterruptReason::UserStop);
  EXPECT_EQ(turn.error, std::nullopt);  // replaced, NULL included
  EXPECT_FALSE(mark_chat_turn_cancelling(*db, "turn-1", TurnInterruptReason::UserStop));
}

TEST_F(ChatTurnsTest, AnActiveStatusIsRefusedBeforeTheWriterIsTaken) {
  const std::string sid = new_session();
  insert_chat_turn(*db, "turn-1", sid, "desktop", std::nullopt);
  // Another thread holds the writer for up to ten seconds; a finish that took it first would
  // wait that long.
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, done = false;
  std::thread holder([&] {
    auto writer = db->lock_writer();
    std::unique_lock lock(m);
    holding = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return holding; });
  }
  const auto start = std::chrono::steady_clock::now();
  for (const ChatTurnStatus status : {ChatTurnStatus::Running, ChatTurnStatus::Cancelling}) {
    EXPECT_EQ(error_of([&] { finish_chat_turn_once(*db, "turn-1", status, std::nullopt, std::nullopt, 1, 1); }),
              "finish_chat_turn_once requires terminal status, got " + std::string(stream_status_name(status)));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_EQ(get_chat_turn(*db, "turn-1")->status, ChatTurnStatus::Running);
}

TEST_F(ChatTurnsTest, ThePetHearsOfSurfacedTurnsOnly) {
  const std::string sid = new_session();
  auto notices = [&](const std::function<void()>& act) {
    const std::uint64_t before = pet_activity_revision();
    act();
    return pet_activity_revision() - before;
  };
  // The first turn of a session has no surfaced predecessor.
  EXPECT_EQ(notices([&] { insert_chat_turn(*db, "plain", sid, "desktop", std::nullopt); }), 0u);
  EXPECT_EQ(notices([&] { finish_chat_turn(*db, "plain", ChatTurnStatus::Completed, std::nullopt, std::nullopt); }), 0u);
  put_turn("surfaced", sid, "running", "2999-01-01T00:00:00Z", ", ui_surface", ", 'main_chat'");
  EXPECT_EQ(notices([&] { finish_chat_turn(*db, "surfaced", ChatTurnStatus::Completed, std::nullopt, std::nullopt); }),
            1u);
  EXPECT_EQ(notices([&] { finish_chat_turn(*db, "surfaced", ChatTurnStatus::Failed, std::nullopt, std::nullopt); }), 0u);
  // The next turn follows a surfaced one.
  EXPECT_EQ(notices([&] { insert_chat_turn(*db, "after", sid, "desktop", std::nullopt); }), 1u);
}

TEST_F(ChatTurnsTest, ASettledTurnStaysSettledWhenItsSurfaceCannotBeRead) {
  const std::string sid = new_session();
  insert_chat_turn(*db, "turn-1", sid, "desktop", std::nullopt);
  // A database whose chat_turns lost the surface column: the settlement works, the read after
  // it fails.
  for (const std::string& index : [&] {
         std::vector<std::string> names;
         auto w = db->lock_writer();
         SQLite::Statement st(w.db(),
                              "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'chat_turns'"
                              " AND sql LIKE '%ui_surface%'");
         while (st.executeStep()) names.push_back(st.getColumn(0).getString());
         return names;
       }()) {
    exec("DROP INDEX " + index);
  }
  exec("ALTER TABLE chat_turns DROP COLUMN ui_surface");

  const std::uint64_t before = pet_activity_revision();
  bool settled = false;
  EXPECT_EQ(error_of([&] {
              settled = finish_chat_turn(*db, "turn-1", ChatTurnStatus::Completed, std::nullopt, std::nullopt);
            }),
            "");
  EXPECT_TRUE(settled);
  EXPECT_EQ(text("SELECT status FROM chat_turns WHERE id = 'turn-1'"), "completed");
  // Not knowing whether the pet follows the turn, it is told.
  EXPECT_EQ(pet_activity_revision(), before + 1);
  EXPECT_FALSE(finish_chat_turn(*db, "turn-1", ChatTurnStatus::Failed, std::nullopt, std::nullopt));
}

TEST_F(ChatTurnsTest, RacingWritersSettleOnceAndAdmitOneTurn) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string sid = new_session();
    std::barrier start(kThreads);
    std::atomic<int> admitted{0}, refused{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          try {
            insert_chat_turn(*db, "t-" + std::to_string(round) + "-" + std::to_string(i), sid, "desktop", std::nullopt);
            ++admitted;
          } catch (const std::exception& e) {
            if (std::string(e.what()).find("already has an active desktop turn") != std::string::npos) ++refused;
          }
        });
      }
    }
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
    const std::string turn_id = latest_chat_turn(*db, sid)->id;

    std::atomic<int> settled{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          const auto status = i % 2 == 0 ? ChatTurnStatus::Completed : ChatTurnStatus::Interrupted;
          if (finish_chat_turn_once(*db, turn_id, status, TurnInterruptReason::RuntimeCancel, "thread " + std::to_string(i),
                                    std::nullopt, std::nullopt)) {
            ++settled;
          }
        });
      }
    }
    EXPECT_EQ(settled.load(), 1);
  }
}

}  // namespace
}  // namespace ov::core::session
