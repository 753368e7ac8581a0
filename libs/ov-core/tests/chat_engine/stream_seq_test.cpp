#include "ov/core/chat_engine/stream_seq.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/core/agent/agent_events.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/active_turns.hpp"

namespace ov::core::chat_engine {
namespace {

// The registries are process-wide: every test uses session ids of its own.
std::string stream_seq_session(const char* name) {
  static std::atomic<int> n{0};
  return std::string("stream-seq-") + name + "-" + std::to_string(++n);
}

const std::string kTextEvent = R"({"content":"Hi","type":"text_delta"})";

// A sink that keeps what it got. The writer thread may deliver after the test has ended, so
// the sink shares what it keeps.
struct RecordingSink {
  struct State {
    std::mutex m;
    std::vector<std::string> events;  // guarded by m
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::shared_ptr<TurnEventSink> sink = make_turn_event_sink([state = state](std::string_view e) {
    std::lock_guard lock(state->m);
    state->events.emplace_back(e);
  });
  std::vector<std::string> take() {
    std::lock_guard lock(state->m);
    return state->events;
  }
};

struct RecordingObserver : StreamObserver {
  std::mutex m;
  std::vector<std::string> events;
  void observe(std::string_view event) override {
    std::lock_guard lock(m);
    events.emplace_back(event);
  }
};

// The "chat:stream_delta" payloads of one session received on `events` so far.
std::vector<nlohmann::json> stream_deltas(EventBus::Subscription& events, const std::string& session_id) {
  std::vector<nlohmann::json> out;
  while (auto e = events->try_receive()) {
    if (e->topic == "chat:stream_delta" && (*e->payload)["sessionId"] == session_id) out.push_back(*e->payload);
  }
  return out;
}

// A durable coordinator as the durability side builds one: numbers after the run's last
// number, journals, then delivers. It can be told to refuse events.
class JournallingCoordinator : public CoordinatedStream {
 public:
  using CoordinatedStream::CoordinatedStream;
  std::atomic<bool> refuse{false};
  std::vector<std::pair<std::uint64_t, std::string>> journal;
  std::atomic<bool> woken{false};

  std::uint64_t record_stream_event(std::string_view event) override {
    if (refuse) throw ov::Error("journal group unavailable");
    const std::uint64_t seq = ++last_;
    std::string decorated = decorate_stream_event(event, seq, stream_id(), turn_id());
    journal.emplace_back(seq, decorated);
    deliver_coordinated_event(*this, decorated, seq);
    return seq;
  }
  std::optional<Sequence> sequence_snapshot() const override { return Sequence{run_id(), last_, last_}; }
  void wake_durability_writer() override { woken = true; }

 private:
  std::uint64_t last_ = 40;  // an attempt that resumed after 40 journalled events
};

TEST(DecorateStreamEvent, InsertsTheDeliveryKeysOrLeavesTheTextAlone) {
  struct Case {
    const char* event;
    std::optional<std::string_view> stream_id;
    std::optional<std::string_view> turn_id;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"type":"text_delta"})", "s-1", "t-1", R"({"type":"text_delta","_ov_seq":7,"_ov_stream_id":"s-1","_ov_turn_id":"t-1"})"},
      {"{}", std::nullopt, std::nullopt, R"({"_ov_seq":7})"},
      {"{ \n}", std::nullopt, std::nullopt, "{ \n\"_ov_seq\":7}"},
      {"{\"a\":1}  \n", std::nullopt, "t", "{\"a\":1,\"_ov_seq\":7,\"_ov_turn_id\":\"t\"}  \n"},
      {"  {\"a\":1}", "s", std::nullopt, "  {\"a\":1,\"_ov_seq\":7,\"_ov_stream_id\":\"s\"}"},
      // Ids are written as JSON strings: quotes and control characters cannot break out.
      {"{\"a\":1}", "s\",\"x\":\"y", std::nullopt, R"({"a":1,"_ov_seq":7,"_ov_stream_id":"s\",\"x\":\"y"})"},
      // Not one JSON object in text form: unchanged.
      {"[1,2]", "s", "t", "[1,2]"},
      {"{\"a\":1} x", "s", "t", "{\"a\":1} x"},
      {"", "s", "t", ""},
      {"   ", "s", "t", "   "},
      {"}", "s", "t", "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(decorate_stream_event(c.event, 7, c.stream_id, c.turn_id), c.expected);
  }
  // An id with bytes that are not UTF-8 (a turn id from a damaged row) never makes delivery
  // throw at the producer; its bad byte is replaced.
  const std::string bad_id = std::string("t") + static_cast<char>(0xff);
  std::string decorated;
  ASSERT_NO_THROW(decorated = decorate_stream_event("{}", 1, "s", bad_id));
  EXPECT_EQ(ov::json::parse(decorated)["_ov_turn_id"], "t\xEF\xBF\xBD");
  // A decorated object still parses, with the keys in it.
  const auto parsed = ov::json::parse(decorate_stream_event(kTextEvent, 3, "s", "t\n"));
  EXPECT_EQ(parsed["_ov_seq"], 3);
  EXPECT_EQ(parsed["_ov_turn_id"], "t\n");
}

TEST(StreamRegistry, OneRegistrationPerSessionUntilItsStreamEnds) {
  const std::string sid = stream_seq_session("registry");
  EXPECT_EQ(current_stream_id(sid), std::nullopt);
  const BeginStreamResult first = begin_stream(sid, ChatSource::Cron);
  ASSERT_TRUE(first.created);
  EXPECT_EQ(first.stream_id.size(), 36u);
  const BeginStreamResult second = begin_stream(sid, ChatSource::Desktop);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.stream_id, first.stream_id);
  EXPECT_EQ(second.source, ChatSource::Cron);
  EXPECT_EQ(stream_registration_of(sid), (StreamRegistration{ChatSource::Cron, first.stream_id}));

  EXPECT_EQ(next_stream_seq(sid)->seq, 1u);
  EXPECT_EQ(next_stream_seq(sid)->seq, 2u);
  EXPECT_FALSE(end_stream(sid, "another-stream"));
  EXPECT_EQ(current_stream_id(sid), first.stream_id);
  EXPECT_TRUE(end_stream(sid, first.stream_id));
  EXPECT_FALSE(end_stream(sid, first.stream_id));
  EXPECT_EQ(next_stream_seq(sid), std::nullopt);

  // A new registration: a new stream id and a counter from the start.
  const BeginStreamResult third = begin_stream(sid, ChatSource::Desktop);
  ASSERT_TRUE(third.created);
  EXPECT_NE(third.stream_id, first.stream_id);
  EXPECT_EQ(next_stream_seq(sid)->seq, 1u);
  end_stream(sid, third.stream_id);
}

TEST(AcceptStreamEvent, NumbersAClientSequencedStreamFromOneAndPublishesIt) {
  init_event_bus();
  auto events = event_bus()->subscribe(4096);
  const std::string sid = stream_seq_session("numbered");
  const std::string stream_id = begin_stream(sid, ChatSource::Desktop).stream_id;
  RecordingSink sink;
  auto observer = std::make_shared<RecordingObserver>();
  add_stream_observer(sid, observer);

  for (int i = 0; i < 10; ++i) accept_stream_event(sink.sink, sid, ChatSource::Desktop, "turn-1", kTextEvent);

  const auto got = sink.take();
  ASSERT_EQ(got.size(), 10u);
  const auto deltas = stream_deltas(events, sid);
  ASSERT_EQ(deltas.size(), 10u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const auto event = ov::json::parse(got[i]);
    EXPECT_EQ(event["_ov_seq"], i + 1);
    EXPECT_EQ(event["_ov_stream_id"], stream_id);
    EXPECT_EQ(event["_ov_turn_id"], "turn-1");
    EXPECT_EQ(deltas[i]["seq"], i + 1);
    EXPECT_EQ(deltas[i]["streamId"], stream_id);
    EXPECT_EQ(deltas[i]["event"], got[i]) << "the payload carries the decorated text as a string";
  }
  EXPECT_EQ(observer->events, got);
  end_stream(sid, stream_id);
}

TEST(AcceptStreamEvent, ConcurrentProducersGetEveryNumberOnceAndInOrderPerThread) {
  const std::string sid = stream_seq_session("concurrent");
  const std::string stream_id = begin_stream(sid, ChatSource::Http).stream_id;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto sink = make_turn_event_sink(
          [&, t](std::string_view e) { seen[t].push_back(ov::json::parse(e)["_ov_seq"].get<std::uint64_t>()); });
      for (int i = 0; i < kPerThread; ++i) accept_stream_event(sink, sid, ChatSource::Http, std::nullopt, kTextEvent);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (const auto& list : seen) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1) << "no gap, no repeat";
  end_stream(sid, stream_id);
}

TEST(AcceptStreamEvent, WithoutRegistrationOrSequencingTheEventIsNotNumbered) {
  init_event_bus();
  auto events = event_bus()->subscribe(1024);

  // A client-sequenced source without registration: number 0, no stream id.
  const std::string unregistered = stream_seq_session("unregistered");
  RecordingSink sink;
  accept_stream_event(sink.sink, unregistered, ChatSource::Cron, std::nullopt, kTextEvent);
  ASSERT_EQ(sink.take().size(), 1u);
  EXPECT_EQ(sink.take()[0], R"({"content":"Hi","type":"text_delta","_ov_seq":0})");
  const auto deltas = stream_deltas(events, unregistered);
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0]["seq"], 0);
  EXPECT_TRUE(deltas[0]["streamId"].is_null());

  // Sources that are not client-sequenced: the text unchanged, nothing published, even with
  // a registration, whose counter stays untouched.
  for (ChatSource source : {ChatSource::Channel, ChatSource::Subagent, ChatSource::AssistantResearch,
                            ChatSource::Eval, ChatSource::Acp}) {
    SCOPED_TRACE(std::string(chat_source_name(source)));
    const std::string sid = stream_seq_session("plain");
    const std::string stream_id = begin_stream(sid, source).stream_id;
    RecordingSink plain;
    auto observer = std::make_shared<RecordingObserver>();
    add_stream_observer(sid, observer);
    accept_stream_event(plain.sink, sid, source, "turn-1", kTextEvent);
    EXPECT_EQ(plain.take(), std::vector<std::string>{kTextEvent});
    EXPECT_EQ(observer->events, std::vector<std::string>{kTextEvent});
    EXPECT_TRUE(stream_deltas(events, sid).empty());
    EXPECT_EQ(next_stream_seq(sid)->seq, 1u);
    end_stream(sid, stream_id);
  }
  // A missing sink is accepted silently.
  accept_stream_event(nullptr, stream_seq_session("no-sink"), ChatSource::Desktop, std::nullopt, kTextEvent);
}

TEST(AcceptStreamEvent, TurnStatusTellsClientsTheTurnIsBeingCancelled) {
  init_event_bus();
  auto events = event_bus()->subscribe();
  const std::string sid = stream_seq_session("turn-status");
  emit_turn_status(sid, "turn-1");
  std::vector<nlohmann::json> got;
  while (auto e = events->try_receive()) {
    if (e->topic == "chat:turn_status" && (*e->payload)["sessionId"] == sid) got.push_back(*e->payload);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(ov::json::dump(got[0]), R"({"interruptReason":"user_stop","sessionId":")" + sid +
                                        R"(","status":"cancelling","turnId":"turn-1"})");
}

TEST(StreamObservers, DeadObserversAreForgottenAndLiveOnesKeepTheirOrder) {
  const std::string sid = stream_seq_session("observers");
  auto first = std::make_shared<RecordingObserver>();
  auto dead = std::make_shared<RecordingObserver>();
  auto last = std::make_shared<RecordingObserver>();
  std::vector<std::string> order;
  struct Ordered : StreamObserver {
    std::vector<std::string>* order;
    std::string name;
    void observe(std::string_view) override { order->push_back(name); }
  };
  auto a = std::make_shared<Ordered>();
  a->order = &order;
  a->name = "a";
  auto b = std::make_shared<Ordered>();
  b->order = &order;
  b->name = "b";
  add_stream_observer(sid, a);
  add_stream_observer(sid, dead);
  add_stream_observer(sid, b);
  std::weak_ptr<RecordingObserver> dead_weak = dead;
  dead.reset();
  notify_stream_observers(sid, "{}");
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(dead_weak.expired()) << "the table holds observers weakly";
  // An observer of another session sees nothing.
  notify_stream_observers(stream_seq_session("elsewhere"), "{}");
  EXPECT_EQ(order.size(), 2u);
}

TEST(LiveCoordinator, TakesEverySessionEventAndDeliversItAfterJournalling) {
  init_event_bus();
  auto events = event_bus()->subscribe(1024);
  const std::string sid = stream_seq_session("coordinated");
  RecordingSink coordinator_sink;
  auto coordinator = std::make_shared<JournallingCoordinator>(sid, "run-1", ChatSource::Desktop, "stream-1",
                                                              "turn-1", coordinator_sink.sink);
  ASSERT_TRUE(register_coordinator(coordinator));
  auto other = std::make_shared<JournallingCoordinator>(sid, "run-2", ChatSource::Desktop, "stream-2", "turn-2",
                                                        nullptr);
  EXPECT_FALSE(register_coordinator(other)) << "one live coordinator per session";
  auto observer = std::make_shared<RecordingObserver>();
  add_stream_observer(sid, observer);

  // The coordinator's road, whatever the caller's sink and source.
  RecordingSink caller_sink;
  accept_stream_event(caller_sink.sink, sid, ChatSource::Channel, "turn-1", kTextEvent);
  EXPECT_TRUE(caller_sink.take().empty());
  ASSERT_EQ(coordinator->journal.size(), 1u);
  EXPECT_EQ(coordinator->journal[0].first, 41u);
  const std::string expected = R"({"content":"Hi","type":"text_delta","_ov_seq":41,"_ov_stream_id":"stream-1","_ov_turn_id":"turn-1"})";
  EXPECT_EQ(coordinator_sink.take(), std::vector<std::string>{expected});
  EXPECT_EQ(observer->events, std::vector<std::string>{expected});
  const auto deltas = stream_deltas(events, sid);
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0]["seq"], 41);
  EXPECT_EQ(deltas[0]["streamId"], "stream-1");

  // A refused event is dropped: nothing delivered, nothing thrown at the producer.
  coordinator->refuse = true;
  accept_stream_event(caller_sink.sink, sid, ChatSource::Desktop, "turn-1", kTextEvent);
  EXPECT_EQ(coordinator->journal.size(), 1u);
  EXPECT_EQ(coordinator_sink.take().size(), 1u);
  EXPECT_TRUE(caller_sink.take().empty());

  // Cancel reaches the live coordinator of that run and session only.
  EXPECT_FALSE(cancel_coordinated_run("run-1", stream_seq_session("elsewhere")));
  EXPECT_FALSE(cancel_coordinated_run("run-9", sid));
  EXPECT_TRUE(cancel_coordinated_run("run-1", sid));
  EXPECT_TRUE(coordinator->run_cancelled()->load());

  // Unregistering another run's id keeps the entry; closing ends the coordinated road.
  unregister_coordinator(sid, "run-2");
  EXPECT_EQ(coordinator_for_session(sid), coordinator);
  close_coordinator(*coordinator, "interrupted");
  EXPECT_TRUE(coordinator->closed());
  EXPECT_TRUE(coordinator->woken);
  EXPECT_EQ(coordinator->stream_status(), "interrupted");
  EXPECT_EQ(coordinator_for_session(sid), nullptr);
  coordinator->run_cancelled()->store(false);
  EXPECT_FALSE(cancel_coordinated_run("run-1", sid)) << "a closed coordinator is no longer cancelled";
  EXPECT_TRUE(register_coordinator(other));
  close_coordinator(*other, "failed");
}

TEST(LiveCoordinator, AGoneCoordinatorLeavesTheRegistryOnLookup) {
  const std::string sid = stream_seq_session("gone");
  {
    auto coordinator =
        std::make_shared<JournallingCoordinator>(sid, "run-1", ChatSource::Desktop, std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(register_coordinator(coordinator));
  }
  EXPECT_EQ(coordinator_for_session(sid), nullptr);
  // Back on the registry road.
  begin_stream(sid, ChatSource::Desktop);
  RecordingSink sink;
  accept_stream_event(sink.sink, sid, ChatSource::Desktop, std::nullopt, kTextEvent);
  ASSERT_EQ(sink.take().size(), 1u);
  EXPECT_EQ(ov::json::parse(sink.take()[0])["_ov_seq"], 1);
  end_stream(sid, *current_stream_id(sid));
}

TEST(AcceptStreamEvent, TheAgentEmitterFeedsItThroughTheStreamGate) {
  const std::string sid = stream_seq_session("emitter");
  const std::string stream_id = begin_stream(sid, ChatSource::Desktop).stream_id;
  session::ActiveTurnGuard guard = session::register_active_turn(sid, "turn-1", ChatSource::Desktop);
  RecordingSink sink;
  AgentEventEmitter emitter;
  emitter.session_id = sid;
  emitter.turn_id = "turn-1";
  emitter.gate = session_stream_gate(nullptr);
  emitter.gate.turn_row = nullptr;  // no database here: the registry decides
  emitter.accept = bind_accept_stream_event(sink.sink, ChatSource::Desktop);

  emit_tool_call(emitter, "call_1", "read", R"({"path":"a.txt"})", true);
  // Delivery is synchronous: the sink has the tool event when the emitter returns.
  ASSERT_EQ(sink.take().size(), 1u);
  const auto event = ov::json::parse(sink.take()[0]);
  EXPECT_EQ(event["type"], "tool_call");
  EXPECT_EQ(event["_ov_seq"], 1);
  EXPECT_EQ(event["_ov_stream_id"], stream_id);

  // A stopped turn's late events never reach the stream, and take no number.
  session::cancel_active_turn(sid, std::nullopt);
  emit_tool_call(emitter, "call_2", "read", "{}", true);
  EXPECT_EQ(sink.take().size(), 1u);
  EXPECT_EQ(next_stream_seq(sid)->seq, 2u);
  end_stream(sid, stream_id);
}

}  // namespace
}  // namespace ov::core::chat_engine
