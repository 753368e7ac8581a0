#include "ov/core/session/user_turn_persistence.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ov/core/assistant/assistant_research.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/events/pet_activity.hpp"
#include "ov/core/session/assistant_guards.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stop_fence.hpp"
#include "ov/core/session/turn_queue.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"
#include "session_test_support.hpp"

namespace ov::core::session {
namespace {

using ov::testing::error_of;
using ::testing::ElementsAre;

// The tables a user turn's persistence may touch, dumped whole: two equal dumps mean nothing
// stored changed.
constexpr const char* kPersistTables[] = {
    "sessions", "messages", "chat_turns", "chat_stream_runs", "direct_turn_admissions",
    "queued_turn_user_messages", "personal_assistant_requests", "personal_assistant_private_sessions",
    "personal_assistant_continue_receipts", "assistant_items", "assistant_item_runs", "assistant_owner_turns",
    "assistant_execution_contexts", "session_autonomy_pauses", "runtime_control_epochs"};

class UserTurnPersistenceTest : public ::testing::Test {
 protected:
  UserTurnPersistenceTest() {
    init_event_bus();
    events_ = event_bus()->subscribe();
  }

  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");
  EventBus::Subscription events_;

  std::string new_session(const std::string& kind = "regular") {
    const std::string sid = create_session(*db, "ov-main").id;
    if (kind != "regular") exec("UPDATE sessions SET kind = ?1 WHERE id = ?2", {kind, sid});
    return sid;
  }

  void exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(), sql);
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    st.exec();
  }

  std::string text(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(), sql);
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    if (!st.executeStep()) return "no row";
    return st.getColumn(0).isNull() ? "NULL" : st.getColumn(0).getString();
  }

  std::int64_t count(const std::string& sql) {
    auto w = db->lock_writer();
    return test::count(w.db(), sql);
  }

  std::string stored_state() {
    auto w = db->lock_writer();
    std::string out;
    for (const char* table : kPersistTables) {
      SQLite::Statement st(w.db(), std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      out += table;
      out += ":";
      while (st.executeStep()) {
        for (int c = 0; c < st.getColumnCount(); ++c)
          out += (st.getColumn(c).isNull() ? "~" : st.getColumn(c).getString()) + "|";
        out += "\n";
      }
    }
    return out;
  }

  StopFence fence(const std::string& sid) {
    auto w = db->lock_writer();
    return capture_stop_fence(w.db(), std::string_view(sid));
  }

  static NewSessionMessage user_message(const std::string& content = "hello",
                                        std::optional<std::string> source = std::nullopt) {
    NewSessionMessage m = test::message(MessageRole::User, content);
    m.source = std::move(source);
    return m;
  }

  static PersistUserTurnRequest request(const std::string& turn_id, const std::string& sid,
                                        const std::string& source = "channel") {
    PersistUserTurnRequest r;
    r.turn_id = turn_id;
    r.session_id = sid;
    r.source = source;
    r.message = user_message("hello", source);
    return r;
  }

  static NewQueuedTurnUserMessage queued(const std::string& request_id, const std::string& sid,
                                         QueuedMessageSource source = QueuedMessageSource::Desktop) {
    return test::queued_message(request_id, sid, "hello", source);
  }

  std::vector<std::string> queue_events() { return test::queue_events(events_); }

  // The assistant's home session (there is at most one).
  std::string home_session() {
    if (home_.empty()) home_ = new_session("personal_assistant");
    return home_;
  }

  // A personal-assistant request of the home session into `target`, queued at the end of its
  // queue, with an item when `with_item`. Returns the home session id.
  std::string add_assistant_request(const std::string& target, const std::string& request_id, bool with_item) {
    const std::string home = home_session();
    exec("INSERT INTO personal_assistant_requests (id, home_session_id, source_turn_id, source_message_id,"
         " item_key, target_session_id, instruction, global_stop_epoch, source_stop_epoch, target_stop_epoch,"
         " created_at, updated_at) VALUES (?1, ?2, 'owner-turn', 1, ?1, ?3, 'do it', 0, 0, 0, 't', 't')",
         {request_id, home, target});
    {
      auto w = db->lock_writer();
      enqueue_personal_assistant_request_message(w.db(), request_id, target, "do it");
    }
    if (with_item) {
      exec("INSERT INTO assistant_items (id, request_id, expires_at, created_at, updated_at)"
           " VALUES (?1, ?2, 4102444800, 't', 't')",
           {"item-" + request_id, request_id});
    }
    return home;
  }

  PersistUserTurnRequest assistant_delivery(const std::string& turn_id, const std::string& target,
                                            const std::string& home, const std::string& request_id) {
    PersistUserTurnRequest r = request(turn_id, target, "session_tool");
    r.message.source = std::nullopt;
    r.message.attachments_meta = nlohmann::json{{"personal_assistant_request_id", request_id}, {"x", 1}}.dump();
    r.cross_session = CrossSessionTurn{0, home};
    return r;
  }

 private:
  std::string home_;
};

int count_commit(void* counter) {
  ++*static_cast<int*>(counter);
  return 0;
}

TEST_F(UserTurnPersistenceTest, AnAdmittedDesktopTurnIsWrittenInOneCommitAndASecondTurnIsRefused) {
  const std::string sid = new_session();
  TurnAdmission first = admit_turn_user_message(*db, queued("req-1", sid), "turn-1");
  ASSERT_TRUE(first.direct.has_value());
  ASSERT_EQ(count("SELECT COUNT(*) FROM direct_turn_admissions"), 1);

  PersistUserTurnRequest r = request("turn-1", sid, "desktop");
  r.stream_id = "stream-1";
  r.ui_surface = ChatUiSurface::MainChat;
  r.client_request_id = "client-1";
  r.request_fingerprint = "0123456789abcdef0123456789abcdef";
  r.admission_stop_fence = fence(sid);
  r.stream_run = StreamRunRequest{.run_id = "run-1", .stream_id = "stream-1", .provider_shape = "openai"};

  int commits = 0;
  {
    auto w = db->lock_writer();
    sqlite3_commit_hook(w.db().getHandle(), count_commit, &commits);
  }
  const PersistedUserTurn done = persist_user_turn(*db, r);
  {
    auto w = db->lock_writer();
    sqlite3_commit_hook(w.db().getHandle(), nullptr, nullptr);
  }
  EXPECT_EQ(commits, 1);

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(text("SELECT role || ':' || content || ':' || source FROM messages WHERE id = " +
                 std::to_string(done.user_message_id)),
            "user:hello:desktop");
  EXPECT_EQ(done.turn.status, ChatTurnStatus::Running);
  EXPECT_EQ(done.turn.user_message_id, done.user_message_id);
  EXPECT_EQ(done.turn.stream_id, "stream-1");
  EXPECT_EQ(done.turn.ui_surface, ChatUiSurface::MainChat);
  EXPECT_EQ(done.turn.started_at, done.turn.updated_at);
  EXPECT_EQ(done.turn.ended_at, std::nullopt);
  EXPECT_EQ(get_chat_turn(*db, "turn-1"), done.turn);
  EXPECT_EQ(text("SELECT timestamp FROM messages"), done.turn.started_at);
  EXPECT_EQ(text("SELECT updated_at FROM sessions WHERE id = ?1", {sid}), done.turn.started_at);
  EXPECT_EQ(text("SELECT client_request_id || ':' || request_fingerprint FROM chat_turns"),
            "client-1:0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(done.stream_run.has_value());
  EXPECT_TRUE(done.stream_run->persistent);
  EXPECT_EQ(text("SELECT session_id || ':' || turn_id || ':' || status FROM chat_stream_runs WHERE run_id = 'run-1'"),
            sid + ":turn-1:running");
  EXPECT_EQ(count("SELECT COUNT(*) FROM direct_turn_admissions"), 0) << "the admission was consumed";

  // A second message while the turn runs waits in the queue; its turn cannot be persisted.
  TurnAdmission second = admit_turn_user_message(*db, queued("req-2", sid), "turn-2");
  EXPECT_FALSE(second.direct.has_value());
  ASSERT_TRUE(second.queued.has_value());
  EXPECT_EQ(second.busy, SessionBusyReason::TurnRunning);

  const std::string before = stored_state();
  EXPECT_EQ(error_of([&] { persist_user_turn(*db, request("turn-2", sid, "desktop")); }),
            "Session '" + sid + "' already has an active desktop turn (turn-1)");
  EXPECT_EQ(stored_state(), before);
}

TEST_F(UserTurnPersistenceTest, AMismatchedDispatchIdentityIsRefusedBeforeTheWriterIsTaken) {
  const std::string sid = new_session();
  const std::string before = stored_state();
  for (bool with_id : {true, false}) {
    SCOPED_TRACE(with_id ? "id only" : "fingerprint only");
    PersistUserTurnRequest r = request("turn-1", sid, "desktop");
    (with_id ? r.client_request_id : r.request_fingerprint) = "abc";
    std::future<std::string> refused;
    {
      // The writer stays held by this thread: a call that took it would not finish in time.
      auto w = db->lock_writer();
      refused = std::async(std::launch::async, [&, r] { return error_of([&] { persist_user_turn(*db, r); }); });
      ASSERT_EQ(refused.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    EXPECT_EQ(refused.get(), "UI chat dispatch identity requires both client_request_id and request_fingerprint");
  }
  EXPECT_EQ(stored_state(), before);
}

TEST_F(UserTurnPersistenceTest, EveryRefusalLeavesTheStoreAsItWas) {
  struct Case {
    const char* name;
    // Prepares the store for the session and returns the request to persist.
    std::function<PersistUserTurnRequest(const std::string& sid)> setup;
    // The expected error, with "{sid}" standing for the session id.
    std::string error;
  };
  const Case cases[] = {
      {"an empty turn id", [&](const std::string& sid) { return request("", sid); },
       "turn_id must contain 1..=512 non-NUL UTF-8 bytes"},
      {"a desktop turn whose admission is gone",
       [&](const std::string& sid) { return request("turn-1", sid, "desktop"); },
       "direct turn lost its durable admission"},
      {"an http turn whose admission is gone",
       [&](const std::string& sid) { return request("turn-1", sid, "http"); },
       "direct turn lost its durable admission"},
      {"an admission of another turn",
       [&](const std::string& sid) {
         exec("INSERT INTO direct_turn_admissions (session_id, turn_id, source, created_at) VALUES (?1, 'other', "
              "'desktop', 't')",
              {sid});
         return request("turn-1", sid, "desktop");
       },
       "direct turn does not own the durable admission"},
      {"a queued message that is not dispatching for this turn",
       [&](const std::string& sid) {
         enqueue_turn_user_message(*db, queued("req-q-" + sid, sid, QueuedMessageSource::Channel));
         PersistUserTurnRequest r = request("turn-1", sid);
         r.message.queue_request_id = "req-q-" + sid;
         return r;
       },
       "queued message dispatch was not owned by this turn"},
      {"a queued message dispatching for another turn",
       [&](const std::string& sid) {
         enqueue_turn_user_message(*db, queued("req-q-" + sid, sid, QueuedMessageSource::Channel));
         EXPECT_EQ(claim_channel_queue_head(*db, sid, "req-q-" + sid, "turn-0"), QueueClaim::Claimed);
         PersistUserTurnRequest r = request("turn-1", sid);
         r.message.queue_request_id = "req-q-" + sid;
         return r;
       },
       "queued message dispatch was not owned by this turn"},
      {"a Stop after admission",
       [&](const std::string& sid) {
         PersistUserTurnRequest r = request("turn-1", sid);
         r.admission_stop_fence = fence(sid);
         exec("INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('p-' || ?1, ?1, 't')", {sid});
         return r;
       },
       "foreground request crossed a durable Stop fence"},
      {"a global Stop between the sender's observation and persistence",
       [&](const std::string& sid) {
         PersistUserTurnRequest r = request("turn-1", sid, "session_tool");
         r.cross_session = CrossSessionTurn{0, std::nullopt};
         exec("UPDATE runtime_control_epochs SET epoch = 1 WHERE key = 'global_stop'");
         return r;
       },
       "Global Stop began before the cross-session turn was persisted"},
      {"a source session that is gone",
       [&](const std::string& sid) {
         PersistUserTurnRequest r = request("turn-1", sid, "session_tool");
         r.cross_session = CrossSessionTurn{0, "no-such-session"};
         return r;
       },
       "Source session 'no-such-session' no longer exists"},
      {"an incognito source session",
       [&](const std::string& sid) {
         const std::string source = new_session();
         exec("UPDATE sessions SET incognito = 1 WHERE id = ?1", {source});
         PersistUserTurnRequest r = request("turn-1", sid, "session_tool");
         r.cross_session = CrossSessionTurn{0, source};
         return r;
       },
       "Refusing cross-session messaging from an incognito session"},
      {"an incognito target",
       [&](const std::string& sid) {
         exec("UPDATE sessions SET incognito = 1 WHERE id = ?1", {sid});
         PersistUserTurnRequest r = request("turn-1", sid, "session_tool");
         r.cross_session = CrossSessionTurn{0, new_session()};
         return r;
       },
       "Refusing to send to incognito session '{sid}'"},
      {"a target whose parent is paused",
       [&](const std::string& sid) {
         const std::string parent = new_session();
         exec("UPDATE sessions SET parent_session_id = ?1 WHERE id = ?2", {parent, sid});
         exec("INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('p-' || ?1, ?1, 't')", {parent});
         PersistUserTurnRequest r = request("turn-1", sid, "session_tool");
         r.cross_session = CrossSessionTurn{0, new_session()};
         return r;
       },
       "Target session '{sid}' is paused; use Continue before delegating another turn"},
      {"a desktop turn in a messaging view",
       [&](const std::string& sid) {
         exec("UPDATE sessions SET kind = 'personal_assistant_im' WHERE id = ?1", {sid});
         return request("turn-1", sid, "desktop");
       },
       "Restricted IM context requires a paired channel source"},
      {"a channel turn in a messaging view without a link",
       [&](const std::string& sid) {
         exec("UPDATE sessions SET kind = 'personal_assistant_im' WHERE id = ?1", {sid});
         return request("turn-1", sid, "channel");
       },
       "assistant_im_unavailable"},
      {"a command turn of an older link generation",
       [&](const std::string& sid) {
         exec("UPDATE sessions SET kind = 'personal_assistant_im' WHERE id = ?1", {sid});
         exec("INSERT INTO assistant_im_connection (singleton, state_json) VALUES (1,"
              " '{\"view\":{\"connectionId\":\"c1\",\"generation\":3,\"state\":\"active\"}}')");
         const std::string home = home_session();
         exec("INSERT INTO assistant_im_views (session_id, home_session_id, connection_id, generation, scope_key)"
              " VALUES (?1, ?2, 'c1', 2, '{}')",
              {sid, home});
         exec("INSERT INTO assistant_im_commands (request_id, connection_id, generation, text, grant_revisions,"
              " global_stop_epoch, home_stop_epoch, target_stop_epochs, view_stop_epoch, state, created_at)"
              " VALUES ('turn-1', 'c1', 2, 'hi', '{}', 0, 0, '{}', 0, 'running', 1)");
         exec("INSERT INTO assistant_im_command_views (request_id, view_session_id) VALUES ('turn-1', ?1)", {sid});
         return request("turn-1", sid, "channel");
       },
       "assistant_im_permission_denied"},
      {"an assistant delivery without its request id",
       [&](const std::string& sid) {
         const std::string home = add_assistant_request(sid, "par-" + sid, false);
         PersistUserTurnRequest r = assistant_delivery("turn-1", sid, home, "par-" + sid);
         r.message.attachments_meta = "{\"personal_assistant_request_id\": 7}";
         return r;
       },
       "personal assistant request identity is required"},
      {"an assistant request second in the queue",
       [&](const std::string& sid) {
         enqueue_turn_user_message(*db, queued("ahead-" + sid, sid, QueuedMessageSource::Channel));
         const std::string home = add_assistant_request(sid, "par-" + sid, true);
         return assistant_delivery("turn-1", sid, home, "par-" + sid);
       },
       "Personal assistant target is awaiting an earlier turn"},
      {"an assistant request whose item used its turns",
       [&](const std::string& sid) {
         const std::string home = add_assistant_request(sid, "par-" + sid, true);
         exec("UPDATE assistant_items SET turns_used = turn_limit WHERE request_id = ?1", {"par-" + sid});
         return assistant_delivery("turn-1", sid, home, "par-" + sid);
       },
       "Personal assistant active item limit reached"},
      {"an expired assistant delegation",
       [&](const std::string& sid) {
         const std::string home = add_assistant_request(sid, "par-" + sid, true);
         exec("UPDATE assistant_items SET expires_at = 1 WHERE request_id = ?1", {"par-" + sid});
         return assistant_delivery("turn-1", sid, home, "par-" + sid);
       },
       "Assistant delegation expired"},
      // Last: the shared home session stays stopped.
      {"an assistant request after a Stop of its home session",
       [&](const std::string& sid) {
         const std::string home = add_assistant_request(sid, "par-" + sid, true);
         exec("INSERT INTO session_autonomy_pauses (id, session_id, created_at, resumed_at)"
              " VALUES ('p-' || ?1, ?1, 't', 't')",
              {home});
         return assistant_delivery("turn-1", sid, home, "par-" + sid);
       },
       "Personal assistant request was superseded by Stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = new_session();
    const PersistUserTurnRequest r = c.setup(sid);
    const std::string before = stored_state();
    const std::uint64_t pet_before = pet_activity_revision();
    std::string want = c.error;
    if (const auto at = want.find("{sid}"); at != std::string::npos) want.replace(at, 5, r.session_id);
    EXPECT_EQ(error_of([&] { persist_user_turn(*db, r); }), want);
    EXPECT_EQ(stored_state(), before);
    EXPECT_EQ(pet_activity_revision(), pet_before);
    EXPECT_EQ(get_chat_turn(*db, "turn-1"), std::nullopt);
    exec("UPDATE runtime_control_epochs SET epoch = 0 WHERE key = 'global_stop'");
    queue_events();
  }
}

TEST_F(UserTurnPersistenceTest, TurnsWithoutADirectAdmissionAndQueuedDispatches) {
  // A channel turn needs no admission row.
  const std::string channel = new_session();
  const BasicPersistedUserTurn basic =
      persist_user_turn_basic(*db, "turn-c", channel, "channel", user_message("from im", "channel"), fence(channel));
  EXPECT_EQ(basic.turn.source, "channel");
  EXPECT_EQ(basic.turn.stream_id, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_stream_runs"), 0);

  // A queued message claimed for the turn: its row goes with the persistence and the queue hears of it.
  const std::string sid = new_session();
  enqueue_turn_user_message(*db, queued("req-q", sid, QueuedMessageSource::Channel));
  ASSERT_EQ(claim_channel_queue_head(*db, sid, "req-q", "turn-q"), QueueClaim::Claimed);
  queue_events();
  PersistUserTurnRequest r = request("turn-q", sid);
  r.message.queue_request_id = "req-q";
  const PersistedUserTurn done = persist_user_turn(*db, r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM queued_turn_user_messages"), 0);
  EXPECT_EQ(text("SELECT queue_request_id FROM messages WHERE id = " + std::to_string(done.user_message_id)), "req-q");
  EXPECT_THAT(queue_events(), ElementsAre("dispatched:req-q"));

  // A desktop turn with a queued message of its own does not look for an admission.
  const std::string desk = new_session();
  enqueue_turn_user_message(*db, queued("req-d", desk, QueuedMessageSource::Channel));
  ASSERT_EQ(claim_channel_queue_head(*db, desk, "req-d", "turn-d"), QueueClaim::Claimed);
  PersistUserTurnRequest d = request("turn-d", desk, "desktop");
  d.message.queue_request_id = "req-d";
  EXPECT_NO_THROW(persist_user_turn(*db, d));
}

TEST_F(UserTurnPersistenceTest, CrossSessionMessagesNameTheirSender) {
  const std::string parent = new_session();
  const std::string side = new_session("side");
  exec("UPDATE sessions SET forked_from_session_id = ?1, title = 'Side talk' WHERE id = ?2", {parent, side});
  const std::string plain = new_session();

  struct Case {
    const char* name;
    std::string sender;
    std::optional<std::string> existing_meta;
    std::string want;
  };
  const Case cases[] = {
      {"a side session", side, std::nullopt,
       R"({"session_message":{"sessionId":")" + side + R"(","sideParentSessionId":")" + parent +
           R"(","title":"Side talk"}})"},
      {"an ordinary session", plain, std::nullopt,
       R"({"session_message":{"sessionId":")" + plain + R"(","sideParentSessionId":null,"title":null}})"},
      {"an ordinary session, with attachments", plain, R"([{"name":"a.txt"}])",
       R"({"session_message":{"sessionId":")" + plain +
           R"(","sideParentSessionId":null,"title":null},"user_attachments":[{"name":"a.txt"}]})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = new_session();
    PersistUserTurnRequest r = request("turn-" + std::to_string(n++), target, "session_tool");
    r.message.attachments_meta = c.existing_meta;
    r.cross_session = CrossSessionTurn{0, c.sender};
    const PersistedUserTurn done = persist_user_turn(*db, r);
    EXPECT_EQ(text("SELECT attachments_meta FROM messages WHERE id = " + std::to_string(done.user_message_id)),
              c.want);
  }
}

TEST_F(UserTurnPersistenceTest, ThePetHearsOfTurnsThatHaveOrFollowAWindow) {
  const std::string sid = new_session();
  auto persisted_notices = [&](const std::string& turn_id, std::optional<ChatUiSurface> surface) {
    const std::uint64_t before = pet_activity_revision();
    PersistUserTurnRequest r = request(turn_id, sid);
    r.ui_surface = surface;
    persist_user_turn(*db, r);
    EXPECT_TRUE(finish_chat_turn(*db, turn_id, ChatTurnStatus::Completed, std::nullopt, std::nullopt));
    return pet_activity_revision() - before;
  };
  // Counted are the notices of persistence only: finishing a surfaced turn adds one more.
  EXPECT_EQ(persisted_notices("t1", std::nullopt), 0u) << "a first turn without a window";
  EXPECT_EQ(persisted_notices("t2", ChatUiSurface::PetChat), 2u) << "a turn with a window (and its finish)";
  EXPECT_EQ(persisted_notices("t3", std::nullopt), 1u) << "a turn after a turn with a window";
  EXPECT_EQ(persisted_notices("t4", std::nullopt), 0u) << "a turn after one without";
}

TEST_F(UserTurnPersistenceTest, AnAssistantRequestIsClaimedWithItsBudgetAndLinkedToTheTurn) {
  const std::string sid = new_session();
  const std::string home = add_assistant_request(sid, "par-1", true);
  const PersistedUserTurn done = persist_user_turn(*db, assistant_delivery("turn-1", sid, home, "par-1"));

  EXPECT_EQ(text("SELECT attachments_meta FROM messages WHERE id = " + std::to_string(done.user_message_id)),
            R"({"personal_assistant":true})");
  EXPECT_EQ(text("SELECT status || ':' || turn_id FROM personal_assistant_requests WHERE id = 'par-1'"),
            "running:turn-1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM queued_turn_user_messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM personal_assistant_private_sessions WHERE session_id = '" + sid + "'"), 1);
  EXPECT_EQ(text("SELECT turns_used FROM assistant_items"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_owner_turns WHERE execution_id = 'turn-1'"), 1);
  EXPECT_EQ(text("SELECT item_id || ':' || request_id || ':' || continuation_owner FROM assistant_item_runs"
                 " WHERE turn_id = 'turn-1'"),
            "item-par-1:par-1:worker");

  // The same request cannot be delivered twice.
  ASSERT_TRUE(finish_chat_turn(*db, "turn-1", ChatTurnStatus::Completed, std::nullopt, std::nullopt));
  const std::string before = stored_state();
  EXPECT_EQ(error_of([&] { persist_user_turn(*db, assistant_delivery("turn-2", sid, home, "par-1")); }),
            "Personal assistant request identity was already used differently");
  EXPECT_EQ(stored_state(), before);
}

TEST_F(UserTurnPersistenceTest, AnOwnerTurnOfTheHomeSessionRecordsContinueReceiptsForOrdinaryPauses) {
  const std::string home = new_session("personal_assistant");
  const std::string paused = new_session();
  const std::string paused_private = new_session();
  exec("UPDATE sessions SET incognito = 1 WHERE id = ?1", {paused_private});
  exec("INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('p-old', ?1, 't')", {paused});
  exec("UPDATE session_autonomy_pauses SET resumed_at = 't'");
  exec("INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('p-open', ?1, 't2')", {paused});
  exec("INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('p-private', ?1, 't2')",
       {paused_private});
  exec("UPDATE runtime_control_epochs SET epoch = 4 WHERE key = 'global_stop'");
  exec("INSERT INTO direct_turn_admissions (session_id, turn_id, source, created_at) VALUES (?1, 'owner-1', "
       "'desktop', 't')",
       {home});

  PersistUserTurnRequest r = request("owner-1", home, "desktop");
  r.stream_run = StreamRunRequest{.run_id = "run-owner", .stream_id = "s", .provider_shape = "openai"};
  persist_user_turn(*db, r);
  EXPECT_EQ(text("SELECT group_concat(target_session_id || ':' || pause_id || ':' || source_stop_epoch || ':' ||"
                 " target_stop_epoch || ':' || global_stop_epoch || ':' || admitted_source_stop_epoch || ':' ||"
                 " admitted_global_receipt_count) FROM personal_assistant_continue_receipts"),
            paused + ":p-open:0:2:4:0:0");

  // Without a stream run, or for a channel turn, nothing is recorded.
  finish_chat_turn(*db, "owner-1", ChatTurnStatus::Completed, std::nullopt, std::nullopt);
  exec("UPDATE chat_stream_runs SET status = 'committed'");
  exec("DELETE FROM personal_assistant_continue_receipts");
  PersistUserTurnRequest channel = request("owner-2", home, "channel");
  channel.stream_run = StreamRunRequest{.run_id = "run-2", .stream_id = "s", .provider_shape = "openai"};
  persist_user_turn(*db, channel);
  EXPECT_EQ(count("SELECT COUNT(*) FROM personal_assistant_continue_receipts"), 0);
}

TEST_F(UserTurnPersistenceTest, ConcurrentTurnsOfOneSessionPersistExactlyOnce) {
  const std::string sid = new_session();
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::string> errors(kThreads);
  std::atomic<int> persisted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      errors[i] = error_of([&] {
        persist_user_turn_basic(*db, "turn-" + std::to_string(i), sid, "channel", user_message("m", "channel"),
                                std::nullopt);
        ++persisted;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(persisted.load(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_turns"), 1);
  const std::string winner = text("SELECT id FROM chat_turns");
  for (int i = 0; i < kThreads; ++i) {
    if ("turn-" + std::to_string(i) == winner) continue;
    EXPECT_EQ(errors[i], "Session '" + sid + "' already has an active channel turn (" + winner + ")");
  }
}

TEST_F(UserTurnPersistenceTest, AGlobalStopFromAnotherProgramRefusesEveryLaterDelivery) {
  constexpr int kDeliveries = 60;
  std::vector<std::string> targets;
  for (int i = 0; i < kDeliveries; ++i) targets.push_back(new_session());
  const std::string sender = new_session();

  // Every sender observed epoch 0; after a third of the deliveries another program sharing the
  // database (its own connection) records a global Stop.
  std::vector<std::string> outcomes(kDeliveries);
  int delivered = 0;
  for (int i = 0; i < kDeliveries; ++i) {
    PersistUserTurnRequest r = request("turn-" + std::to_string(i), targets[i], "session_tool");
    r.cross_session = CrossSessionTurn{0, sender};
    outcomes[i] = error_of([&] { persist_user_turn(*db, r); });
    if (outcomes[i].empty() && ++delivered == kDeliveries / 3) {
      SQLite::Database other((dir / "sessions.db").string(), SQLite::OPEN_READWRITE);
      other.setBusyTimeout(5000);
      other.exec("UPDATE runtime_control_epochs SET epoch = epoch + 1 WHERE key = 'global_stop'");
    }
  }

  int first_refused = kDeliveries;
  for (int i = 0; i < kDeliveries; ++i) {
    SCOPED_TRACE(i);
    if (!outcomes[i].empty()) {
      EXPECT_EQ(outcomes[i], "Global Stop began before the cross-session turn was persisted");
      first_refused = std::min(first_refused, i);
    } else {
      EXPECT_LT(i, first_refused) << "a delivery went through after the Stop";
    }
  }
  EXPECT_EQ(first_refused, kDeliveries / 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), delivered);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_turns"), delivered);
}

}  // namespace
}  // namespace ov::core::session
