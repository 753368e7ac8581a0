#include "ov/core/chat_engine/stream_broadcast.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "ov/core/chat_engine/stream_seq.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::chat_engine {
namespace {

using session::ChatTurnStatus;
using session::TurnInterruptReason;

// A live coordinator that only reports its numbers.
class NumbersOnlyCoordinator : public CoordinatedStream {
 public:
  NumbersOnlyCoordinator(std::string session_id, Sequence sequence)
      : CoordinatedStream(std::move(session_id), sequence.run_id, ChatSource::Desktop, std::nullopt, std::nullopt,
                          nullptr),
        sequence_(std::move(sequence)) {}
  std::uint64_t record_stream_event(std::string_view) override { return 0; }
  std::optional<Sequence> sequence_snapshot() const override { return sequence_; }

 private:
  Sequence sequence_;
};

class StreamEndTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<session::SessionDB> db = session::SessionDB::open(dir / "sessions.db");

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }

  // Sessions are named per test so that the process-wide coordinator registry never mixes
  // them up.
  std::string session(bool incognito = false) {
    static std::atomic<int> n{0};
    const std::string id = "stream-end-" + std::to_string(++n);
    exec("INSERT INTO sessions (id, created_at, updated_at, incognito) VALUES ('" + id + "', 't', 't', " +
         (incognito ? "1" : "0") + ")");
    return id;
  }

  void turn(const std::string& id, const std::string& sid, const std::string& status,
            const std::string& assistant_message_id = "NULL") {
    exec("INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at, assistant_message_id) "
         "VALUES ('" + id + "', '" + sid + "', 'desktop', '" + status + "', 't', 't', " + assistant_message_id + ")");
  }

  void run(const std::string& run_id, const std::string& sid, const std::string& status, int accepted, int durable,
           const std::string& started_at = "2026-01-01T00:00:00+00:00") {
    exec("INSERT INTO chat_stream_runs (run_id, session_id, source, status, accepted_seq, durable_seq, started_at) "
         "VALUES ('" + run_id + "', '" + sid + "', 'desktop', '" + status + "', " + std::to_string(accepted) + ", " +
         std::to_string(durable) + ", '" + started_at + "')");
  }

  void message(int id, const std::string& sid, const std::string& role, const std::string& run_id) {
    exec("INSERT INTO messages (id, session_id, role, content, timestamp, persistence_run_id) VALUES (" +
         std::to_string(id) + ", '" + sid + "', '" + role + "', 'x', 't', '" + run_id + "')");
  }

  static StreamEndRequest request(const std::string& sid, std::optional<ChatTurnStatus> status,
                                  std::optional<std::string> turn_id = std::nullopt) {
    StreamEndRequest r;
    r.session_id = sid;
    r.stream_id = "stream-1";
    r.turn_id = std::move(turn_id);
    r.status = status;
    return r;
  }
};

TEST_F(StreamEndTest, NothingKnownIsPendingWithZeroNumbers) {
  const std::string sid = session();
  StreamEndRequest r = request(sid, ChatTurnStatus::Interrupted);
  r.interrupt_reason = TurnInterruptReason::UserStop;
  r.error = "stopped";
  const nlohmann::json expected = {
      {"assistantMessageId", nullptr}, {"durableSeq", 0},         {"error", "stopped"},
      {"finalSeq", 0},                 {"interruptReason", "user_stop"}, {"persistenceStatus", "pending"},
      {"sessionId", sid},              {"status", "interrupted"}, {"streamId", "stream-1"},
      {"turnId", nullptr}};
  EXPECT_EQ(stream_end_payload(db, r), expected);
  // No database at all: the same defaults; a completed turn is then announced as failed.
  EXPECT_EQ(stream_end_payload(nullptr, r), expected);
  const nlohmann::json completed = stream_end_payload(nullptr, request(sid, ChatTurnStatus::Completed, "t"));
  EXPECT_EQ(completed["status"], "failed");
  EXPECT_EQ(completed["persistenceStatus"], "pending");
  EXPECT_TRUE(stream_end_payload(nullptr, request(sid, std::nullopt))["status"].is_null());
}

TEST_F(StreamEndTest, ASettledRunWithEqualNumbersIsCommitted) {
  const std::string sid = session();
  turn("turn-1", sid, "completed");
  run("run-1", sid, "committed", 42, 42);
  message(5, sid, "assistant", "run-1");
  message(9, sid, "assistant", "run-1");
  message(11, sid, "tool", "run-1");
  const nlohmann::json p = stream_end_payload(db, request(sid, ChatTurnStatus::Completed, "turn-1"));
  EXPECT_EQ(p["status"], "completed");
  EXPECT_EQ(p["persistenceStatus"], "committed");
  EXPECT_EQ(p["finalSeq"], 42);
  EXPECT_EQ(p["durableSeq"], 42);
  EXPECT_EQ(p["assistantMessageId"], 9);
  EXPECT_EQ(p["turnId"], "turn-1");
}

TEST_F(StreamEndTest, UndurableEventsLeaveACompletedTurnPendingAndFailed) {
  const std::string sid = session();
  turn("turn-1", sid, "running", "3");
  run("run-1", sid, "committed", 43, 42);
  const nlohmann::json p = stream_end_payload(db, request(sid, ChatTurnStatus::Completed, "turn-1"));
  EXPECT_EQ(p["persistenceStatus"], "pending");
  EXPECT_EQ(p["status"], "failed");
  EXPECT_EQ(p["finalSeq"], 43);
  EXPECT_EQ(p["durableSeq"], 42);
  EXPECT_EQ(p["assistantMessageId"], 3) << "no assistant message in the run: the turn's";
}

TEST_F(StreamEndTest, TheStatusOfTheLatestRunDecides) {
  struct Case {
    const char* run_status;
    std::optional<ChatTurnStatus> given;
    const char* persistence;
    const char* reported;
  };
  const Case cases[] = {
      {"recovered", ChatTurnStatus::Completed, "recovered", "failed"},
      {"recovered", ChatTurnStatus::Interrupted, "recovered", "interrupted"},
      {"interrupted", ChatTurnStatus::Interrupted, "committed", "interrupted"},
      {"failed", ChatTurnStatus::Failed, "committed", "failed"},
      {"running", ChatTurnStatus::Interrupted, "pending", "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run_status);
    const std::string sid = session();
    run("run-" + sid, sid, c.run_status, 5, 5);
    const nlohmann::json p = stream_end_payload(db, request(sid, c.given));
    EXPECT_EQ(p["persistenceStatus"], c.persistence);
    EXPECT_EQ(p["status"], c.reported);
  }
  // Only the latest run counts.
  const std::string sid = session();
  run("old-" + sid, sid, "committed", 5, 5, "2026-01-01T00:00:00+00:00");
  run("new-" + sid, sid, "running", 0, 7, "2026-01-02T00:00:00+00:00");
  const nlohmann::json p = stream_end_payload(db, request(sid, ChatTurnStatus::Interrupted));
  EXPECT_EQ(p["persistenceStatus"], "pending");
  EXPECT_EQ(p["finalSeq"], 7) << "an accepted number of 0 reports the durable one";
  EXPECT_EQ(p["durableSeq"], 7);
}

TEST_F(StreamEndTest, WithoutARunTheTurnRowOrIncognitoDecides) {
  const std::string incognito = session(true);
  EXPECT_EQ(stream_end_payload(db, request(incognito, ChatTurnStatus::Completed))["persistenceStatus"], "committed");
  EXPECT_EQ(stream_end_payload(db, request(incognito, ChatTurnStatus::Completed))["status"], "completed");
  EXPECT_EQ(stream_end_payload(db, request(incognito, ChatTurnStatus::Failed))["persistenceStatus"], "pending");

  const std::string sid = session();
  turn("turn-done", sid, "completed", "12");
  turn("turn-bare", sid, "completed");
  const nlohmann::json done = stream_end_payload(db, request(sid, ChatTurnStatus::Completed, "turn-done"));
  EXPECT_EQ(done["persistenceStatus"], "committed");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["assistantMessageId"], 12);
  const nlohmann::json bare = stream_end_payload(db, request(sid, ChatTurnStatus::Completed, "turn-bare"));
  EXPECT_EQ(bare["persistenceStatus"], "pending") << "a completed row without its answer is not committed";
  EXPECT_EQ(bare["status"], "failed");
}

TEST_F(StreamEndTest, TheLiveCoordinatorsNumbersComeFirst) {
  const std::string sid = session();
  run("run-1", sid, "committed", 9, 9);
  auto coordinator = std::make_shared<NumbersOnlyCoordinator>(sid, CoordinatedStream::Sequence{"run-1", 12, 10});
  ASSERT_TRUE(register_coordinator(coordinator));
  const nlohmann::json p = stream_end_payload(db, request(sid, ChatTurnStatus::Interrupted));
  EXPECT_EQ(p["finalSeq"], 12);
  EXPECT_EQ(p["durableSeq"], 10);
  EXPECT_EQ(p["persistenceStatus"], "committed") << "the persistence status reads the stored run";
  close_coordinator(*coordinator, "interrupted");
}

TEST_F(StreamEndTest, FinalizePublishesOneEventOnTheBus) {
  init_event_bus();
  auto events = event_bus()->subscribe();
  const std::string sid = session();
  finalize_chat_stream(db, request(sid, ChatTurnStatus::Interrupted, "turn-x"));
  int seen = 0;
  while (auto e = events->try_receive()) {
    if (e->topic != kStreamEndEvent || (*e->payload)["sessionId"] != sid) continue;
    ++seen;
    EXPECT_EQ((*e->payload)["turnId"], "turn-x");
  }
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace ov::core::chat_engine
