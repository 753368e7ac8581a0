// The stream coordinator against a real sessions.db: one coordinator per session, the writer
// thread, the event path and its journal.
#include "ov/core/chat_engine/stream_coordinator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_engine/coordinator_test_support.hpp"
#include "ov/core/chat_engine/durability_writer.hpp"
#include "ov/core/session/stream_journal.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::core::chat_engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::OpenTurn;

// The names of this process's threads, from /proc/self/task/*/comm.
std::vector<std::string> coordinator_test_thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

class StreamCoordinatorTest : public testing::CoordinatorTest {};

TEST_F(StreamCoordinatorTest, OneWriterThreadShowsUnderItsKernelName) {
  const std::string session = new_session();
  const auto first = StreamCoordinator::from_admission(params_for(open_turn(session)));
  close_coordinator(*first, "completed");
  const auto second = StreamCoordinator::from_admission(params_for(extra_run(session)));
  const auto names = coordinator_test_thread_names();
  // The kernel keeps the first 15 bytes of "ov-stream-writer".
  EXPECT_EQ(std::count(names.begin(), names.end(), "ov-stream-write"), 1) << ::testing::PrintToString(names);
}

TEST_F(StreamCoordinatorTest, ASecondLiveCoordinatorOfTheSessionIsRefused) {
  const std::string session = new_session();
  const OpenTurn first_turn = open_turn(session);
  const auto first = StreamCoordinator::from_admission(params_for(first_turn));

  // A durable second turn: refused, and its run ends as failed.
  const OpenTurn second_turn = extra_run(session);
  EXPECT_EQ(ov::testing::error_of([&] { StreamCoordinator::from_admission(params_for(second_turn)); }),
            "another durability coordinator is already active for session " + session);
  EXPECT_EQ(run_status(second_turn.run_id), "failed");
  EXPECT_EQ(run_status(first_turn.run_id), "running");
  EXPECT_EQ(coordinator_for_session(session), first);

  // An incognito turn meets the same refusal but writes nothing.
  const OpenTurn incognito = extra_run(session);
  EXPECT_EQ(ov::testing::error_of(
                [&] { StreamCoordinator::from_admission(params_for(incognito, /*durable=*/false)); }),
            "another durability coordinator is already active for session " + session);
  EXPECT_EQ(run_status(incognito.run_id), "running");
}

TEST_F(StreamCoordinatorTest, AClosedOrDroppedCoordinatorFreesItsSession) {
  const std::string session = new_session();
  auto closed = StreamCoordinator::from_admission(params_for(open_turn(session)));
  close_coordinator(*closed, "interrupted");
  EXPECT_EQ(coordinator_for_session(session), nullptr);

  auto dropped = StreamCoordinator::from_admission(params_for(extra_run(session)));
  EXPECT_EQ(coordinator_for_session(session), dropped);
  dropped.reset();
  EXPECT_EQ(coordinator_for_session(session), nullptr);

  const OpenTurn next = extra_run(session);
  const auto live = StreamCoordinator::from_admission(params_for(next));
  EXPECT_EQ(coordinator_for_session(session), live);
  // Releasing another run's entry leaves the live one registered.
  unregister_coordinator(session, "some-other-run");
  EXPECT_EQ(coordinator_for_session(session), live);
}

TEST_F(StreamCoordinatorTest, ABadSessionIdIsRefusedBeforeAnythingHappens) {
  OpenTurn t{"", "run", "turn", "stream"};
  EXPECT_EQ(ov::testing::error_of([&] { StreamCoordinator::from_admission(params_for(t)); }),
            "session_id must contain 1..=512 non-NUL UTF-8 bytes");
}

TEST_F(StreamCoordinatorTest, ConsecutiveDeltasAreJournalledAsOneEventAndDeliveredOneByOne) {
  const std::string session = new_session();
  const OpenTurn t = open_turn(session);
  const auto c = StreamCoordinator::from_admission(params_for(t));
  EXPECT_EQ(ov::testing::error_of([&] { c->record_stream_event(R"({"type":"text_delta","content":"x"})"); }),
            "stream attempt has not begun");
  ASSERT_EQ(c->begin_attempt("p", "m", "openai_chat"), 1u);

  c->record_stream_event(R"({"content":"think","type":"thinking_delta"})");
  c->record_stream_event(R"({"arguments":"{}","call_id":"c1","name":"read","type":"tool_call"})");
  c->record_stream_event(R"({"call_id":"c1","is_error":false,"name":"read","result":"r","type":"tool_result"})");
  c->record_stream_event(R"({"content":"a","type":"text_delta"})");
  c->record_stream_event(R"({"model":"m","type":"model_retry"})");
  c->record_stream_event(R"({"content":"b","type":"thinking_delta"})");
  EXPECT_EQ(c->flush(kFlushBeforeCommit), 6u);
  {
    // Queued while no cycle can take them, so that the three deltas share one batch.
    auto hold = DurabilityWriter::hold_cycles();
    for (const char* part : {"He", "ll", "o"})
      c->record_stream_event(std::string(R"({"content":")") + part + R"(","type":"text_delta"})");
  }
  EXPECT_EQ(c->flush(kFlushBeforeCommit), 9u);

  auto reader = db->acquire_reader();
  const auto blocks = session::load_stream_journal_blocks(reader.db(), t.run_id);
  ASSERT_FALSE(blocks.empty());
  const auto& last = blocks.back();
  EXPECT_EQ(last.seq_start, 7u);
  EXPECT_EQ(last.seq_end, 9u);
  const auto events = session::decode_journal_payload(last.payload);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].seq_start, 7u);
  EXPECT_EQ(events[0].seq, 9u);
  EXPECT_EQ(events[0].event, R"({"_ov_seq":9,"_ov_stream_id":")" + t.stream_id + R"(","_ov_turn_id":")" + t.turn_id +
                                 R"(","content":"Hello","type":"text_delta"})");
  const auto decoded = session::decode_journal_events(t.run_id, blocks);
  EXPECT_FALSE(decoded.truncation_note.has_value());
  EXPECT_EQ(decoded.durable_seq, 9u);

  // Listeners get every event as it was accepted, numbered from 1 without a gap.
  const auto texts = delivered.texts();
  ASSERT_EQ(texts.size(), 9u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(nlohmann::json::parse(texts[i])["_ov_seq"], i + 1);
  }
  EXPECT_EQ(texts[7], R"({"content":"ll","type":"text_delta","_ov_seq":8,"_ov_stream_id":")" + t.stream_id +
                          R"(","_ov_turn_id":")" + t.turn_id + R"("})");
  const StreamIdentity id = c->identity_snapshot();
  EXPECT_EQ(id.accepted_seq, 9u);
  EXPECT_EQ(id.durable_seq, 9u);
  EXPECT_EQ(id.persistence_status, "running");
  EXPECT_TRUE(c->saw_tool_activity());
  EXPECT_TRUE(c->saw_unreplayable_tool_activity());
}

}  // namespace
}  // namespace ov::core::chat_engine
