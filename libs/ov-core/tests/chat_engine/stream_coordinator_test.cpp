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
#include "ov/core/events/event_bus.hpp"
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

TEST_F(StreamCoordinatorTest, EveryEventOfTheSessionTakesTheCoordinatorRoad) {
  init_event_bus();
  auto bus = event_bus()->subscribe();
  const std::string session = new_session();
  const OpenTurn t = open_turn(session);
  const auto c = StreamCoordinator::from_admission(params_for(t));
  c->begin_attempt("p", "m", "openai_chat");

  // The producer's own sink is not used: the coordinator's sink gets the event once durable.
  std::vector<std::string> producer_sink;
  accept_stream_event(make_turn_event_sink([&](std::string_view e) { producer_sink.emplace_back(e); }), session,
                      ov::core::ChatSource::Desktop, t.turn_id, R"({"content":"Hi","type":"text_delta"})");
  EXPECT_EQ(c->flush(kFlushBeforeCommit), 1u);
  EXPECT_TRUE(producer_sink.empty());
  const std::string journal = R"({"content":"Hi","type":"text_delta","_ov_seq":1,"_ov_stream_id":")" + t.stream_id +
                              R"(","_ov_turn_id":")" + t.turn_id + R"("})";
  EXPECT_THAT(delivered.texts(), ElementsAre(journal));
  std::vector<std::string> deltas;
  while (auto e = bus->try_receive()) {
    if (e->topic == "chat:stream_delta") deltas.push_back((*e->payload)["event"].get<std::string>());
  }
  EXPECT_THAT(deltas, ElementsAre(journal));
}

TEST_F(StreamCoordinatorTest, EventsAcceptedBeforeTheCoordinatorClosedAreStillWritten) {
  // A stopped turn closes its coordinator first and then waits for what it had accepted, so
  // that the journal holds everything the clients were promised.
  const std::string session = new_session();
  const OpenTurn t = open_turn(session);
  const auto c = StreamCoordinator::from_admission(params_for(t));
  c->begin_attempt("p", "m", "openai_chat");
  {
    auto hold = DurabilityWriter::hold_cycles();
    c->record_stream_event(R"({"content":"before stop","type":"text_delta"})");
    close_coordinator(*c, "interrupted");
  }
  EXPECT_EQ(coordinator_for_session(session), nullptr);
  EXPECT_EQ(c->flush(kFlushBeforeCommit), 1u);
  EXPECT_EQ(session::load_stream_journal_blocks(*db, t.run_id).size(), 1u);
  EXPECT_EQ(ov::testing::error_of([&] { c->record_stream_event(R"({"content":"after","type":"text_delta"})"); }),
            "stream durability sink is closed");
}

TEST_F(StreamCoordinatorTest, TheHardLagLimitFailsTheTurnForGood) {
  const std::string session = new_session();
  const OpenTurn t = open_turn(session);
  auto params = params_for(t);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  params.persistence_failed = failed;
  const auto c = StreamCoordinator::from_admission(std::move(params));
  c->begin_attempt("p", "m", "openai_chat");
  const std::string big = R"({"content":")" + std::string(StreamCoordinator::kHardLimitBytes, 'x') +
                          R"(","type":"text_delta"})";
  std::string first_failure;
  {
    auto hold = DurabilityWriter::hold_cycles();  // the writer cannot drain meanwhile
    EXPECT_EQ(c->record_stream_event(big), 1u);
    first_failure = ov::testing::error_of([&] { c->record_stream_event(R"({"content":"y","type":"text_delta"})"); });
  }
  EXPECT_THAT(first_failure, ::testing::MatchesRegex("durable stream lag exceeded hard limit \\(bytes=4194[0-9]+, "
                                                     "lag_ms=[0-9]+\\)"));
  EXPECT_TRUE(failed->load());
  EXPECT_EQ(c->identity_snapshot().persistence_status, "persistence_unavailable");
  EXPECT_EQ(ov::testing::error_of([&] { c->record_stream_event(R"({"type":"usage"})"); }),
            "persistence unavailable: " + first_failure);
  EXPECT_EQ(ov::testing::error_of([&] { c->flush(kFlushBeforeCommit); }), "persistence unavailable: " + first_failure);
}

TEST_F(StreamCoordinatorTest, AnEphemeralTurnDeliversAtOnceAndWritesNothing) {
  const std::string session = new_session();
  const OpenTurn t = extra_run(session);
  const auto c = StreamCoordinator::from_admission(params_for(t, /*durable=*/false, ov::core::ChatSource::Eval));
  // No attempt is needed, and none is written.
  EXPECT_EQ(c->record_stream_event(R"({"content":"a","type":"text_delta"})"), 1u);
  EXPECT_EQ(c->begin_attempt("p", "m", "openai_chat"), 1u);
  EXPECT_EQ(c->record_stream_event(R"({"content":"b","type":"text_delta"})"), 2u);
  EXPECT_EQ(c->identity_snapshot().durable_seq, 2u);
  EXPECT_EQ(delivered.texts().size(), 2u);
  auto reader = db->acquire_reader();
  EXPECT_EQ(reader.db().execAndGet("SELECT COUNT(*) FROM chat_stream_attempts").getInt64(), 0);
  EXPECT_EQ(reader.db().execAndGet("SELECT COUNT(*) FROM chat_stream_journal").getInt64(), 0);
}

TEST_F(StreamCoordinatorTest, UsageEventsReplaceOnlyTheWellFormedFigures) {
  const std::string session = new_session();
  const auto c = StreamCoordinator::from_admission(params_for(extra_run(session), /*durable=*/false));
  c->record_stream_event(R"({"input_tokens":64,"output_tokens":16,"model":"m1","input_coverage":"complete",)"
                         R"("token_accounting_observations":[{"estimate":3}],"type":"usage"})");
  c->record_stream_event(R"({"input_tokens":"70","output_tokens":1.5,"ttft_ms":-3,"input_coverage":"most",)"
                         R"("token_accounting_observations":[{"estimate":4},7],"type":"usage"})");
  const StreamUsage usage = c->latest_usage();
  EXPECT_EQ(usage.input_tokens, 64);
  EXPECT_EQ(usage.output_tokens, 16);
  EXPECT_EQ(usage.ttft_ms, -3);
  EXPECT_EQ(usage.model, "m1");
  EXPECT_EQ(usage.input_coverage, "complete");
  EXPECT_EQ(usage.output_coverage, "missing");
  EXPECT_THAT(usage.token_accounting_observations, ElementsAre(R"({"estimate":3})"));
  EXPECT_EQ(ov::testing::error_of([&] { c->record_stream_event("not json"); }).rfind("invalid stream event: ", 0), 0u);
}

TEST_F(StreamCoordinatorTest, ToolEventsMarkTheTurnUnreplayableUnlessTheySaySo) {
  struct Case {
    const char* event;
    bool tool_activity;
    bool unreplayable;
  };
  const Case cases[] = {
      {R"({"call_id":"c","replay_safe":true,"type":"tool_result"})", true, false},
      {R"({"call_id":"c","replay_safe":"yes","type":"tool_result"})", true, true},
      {R"({"call_id":"c","type":"tool_call"})", true, true},
      {R"({"content":"x","type":"text_delta"})", false, false},
  };
  const std::string session = new_session();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.event);
    const auto c = StreamCoordinator::from_admission(params_for(extra_run(session), /*durable=*/false));
    c->record_stream_event(tc.event);
    EXPECT_EQ(c->saw_tool_activity(), tc.tool_activity);
    EXPECT_EQ(c->saw_unreplayable_tool_activity(), tc.unreplayable);
    close_coordinator(*c, "completed");
  }
}

}  // namespace
}  // namespace ov::core::chat_engine
