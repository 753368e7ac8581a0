// chat_stream_bench: the cost of handing a turn's stream events to the chat engine and the
// time they take to reach the session's listeners.
//
// 1. accept: `events` answer pieces accepted one after another on one thread for a desktop
//    turn with a stream registration, a sink and a stream observer, first with no bus
//    subscriber, then with one drained by a listener thread: per-event latency (p50, p99,
//    max) and events per second (event texts are made before the clock starts).
// 2. delta latency: the same stream paced at one event every `pace_us` microseconds; for each
//    "chat:stream_delta" the listener thread takes from the bus, the time from the start of
//    its accept_stream_event call to its receipt (p50, p99, max), and how many arrived.
// 3. tool events: tool calls and results through the agent's emitter (stream gate included)
//    to the turn's sink and observers: the time until the sink holds the event.
//
//   chat_stream_bench [events=200000] [pace_us=20]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/core/agent/agent_events.hpp"
#include "ov/core/chat_engine/stream_seq.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/active_turns.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ov::core::ChatSource;
namespace ce = ov::core::chat_engine;

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

Percentiles percentiles_us(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  return {at(0.50), at(0.99), samples.back()};
}

double us_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

struct CountingObserver : ce::StreamObserver {
  std::atomic<std::uint64_t> seen{0};
  void observe(std::string_view) override { seen.fetch_add(1, std::memory_order_relaxed); }
};

// Drains the bus on its own thread; records when each stream delta of `session_id` arrived.
class BusListener {
 public:
  BusListener(std::string session_id, std::size_t events, std::vector<Clock::time_point>* received)
      : subscription_(ov::core::event_bus()->subscribe(1 << 16)), session_id_(std::move(session_id)),
        received_(received) {
    thread_ = std::thread([this, events] {
      std::size_t got = 0;
      while (got < events && !stop_) {
        auto e = subscription_->receive_for(std::chrono::milliseconds(50));
        if (!e) continue;
        if (e->topic != "chat:stream_delta" || (*e->payload)["sessionId"] != session_id_) continue;
        const auto seq = (*e->payload)["seq"].get<std::uint64_t>();
        if (received_ != nullptr && seq < received_->size()) (*received_)[seq] = Clock::now();
        ++got;
        count_.store(got);
      }
    });
  }
  ~BusListener() {
    stop_ = true;
    thread_.join();
  }
  std::size_t count() const { return count_.load(); }

 private:
  ov::core::EventBus::Subscription subscription_;
  std::string session_id_;
  std::vector<Clock::time_point>* received_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> count_{0};
  std::thread thread_;
};

void bench_accept(std::size_t events, bool with_listener) {
  const std::string sid = with_listener ? "bench-accept-listened" : "bench-accept";
  const std::string stream_id = ce::begin_stream(sid, ChatSource::Desktop).stream_id;
  std::atomic<std::uint64_t> sunk{0};
  auto sink = ce::make_turn_event_sink([&](std::string_view) { sunk.fetch_add(1, std::memory_order_relaxed); });
  auto observer = std::make_shared<CountingObserver>();
  ce::add_stream_observer(sid, observer);
  std::optional<BusListener> listener;
  if (with_listener) listener.emplace(sid, events, nullptr);

  std::vector<std::string> texts;
  texts.reserve(events);
  for (std::size_t i = 0; i < events; ++i) {
    texts.push_back(fmt::format(R"({{"content":"piece {} of the answer ","type":"text_delta"}})", i));
  }
  std::vector<double> latency;
  latency.reserve(events);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < events; ++i) {
    const auto t0 = Clock::now();
    ce::accept_stream_event(sink, sid, ChatSource::Desktop, "turn-1", texts[i]);
    latency.push_back(us_between(t0, Clock::now()));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Percentiles p = percentiles_us(latency);
  std::printf("accept (%s): %zu events in %.3f s = %.0f events/s on one thread; latency p50 %.2f us, p99 %.2f us, "
              "max %.1f us; sink %llu, observer %llu\n",
              with_listener ? "bus listener thread" : "no bus subscriber", events, seconds, events / seconds, p.p50, p.p99, p.max,
              static_cast<unsigned long long>(sunk.load()), static_cast<unsigned long long>(observer->seen.load()));
  ce::end_stream(sid, stream_id);
}

void bench_delta_latency(std::size_t events, int pace_us) {
  const std::string sid = "bench-delta";
  const std::string stream_id = ce::begin_stream(sid, ChatSource::Desktop).stream_id;
  std::vector<Clock::time_point> sent(events + 1);
  std::vector<Clock::time_point> received(events + 1);
  auto sink = ce::make_turn_event_sink([](std::string_view) {});
  {
    BusListener listener(sid, events, &received);
    auto next = Clock::now();
    for (std::size_t i = 1; i <= events; ++i) {
      next += std::chrono::microseconds(pace_us);
      while (Clock::now() < next) {
      }
      sent[i] = Clock::now();
      ce::accept_stream_event(sink, sid, ChatSource::Desktop, "turn-1", R"({"content":"x","type":"text_delta"})");
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (listener.count() < events && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<double> latency;
  for (std::size_t i = 1; i <= events; ++i) {
    if (received[i] != Clock::time_point{}) latency.push_back(us_between(sent[i], received[i]));
  }
  const Percentiles p = percentiles_us(latency);
  std::printf("delta latency to a bus listener (one event every %d us): %zu of %zu received; p50 %.1f us, "
              "p99 %.1f us, max %.1f us\n",
              pace_us, latency.size(), events, p.p50, p.p99, p.max);
  ce::end_stream(sid, stream_id);
}

void bench_tool_events(std::size_t pairs) {
  const std::string sid = "bench-tools";
  const std::string stream_id = ce::begin_stream(sid, ChatSource::Desktop).stream_id;
  ov::core::session::ActiveTurnGuard guard =
      ov::core::session::register_active_turn(sid, "turn-1", ChatSource::Desktop);
  Clock::time_point delivered;
  auto sink = ce::make_turn_event_sink([&](std::string_view) { delivered = Clock::now(); });
  ov::core::AgentEventEmitter emitter;
  emitter.session_id = sid;
  emitter.turn_id = "turn-1";
  emitter.gate = ov::core::session_stream_gate(nullptr);
  emitter.gate.turn_row = nullptr;
  emitter.accept = ce::bind_accept_stream_event(sink, ChatSource::Desktop);
  std::vector<double> latency;
  const std::vector<ov::core::tools::MediaItem> no_media;
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string call_id = fmt::format("call-{}", i);
    auto t0 = Clock::now();
    ov::core::emit_tool_call(emitter, call_id, "read_file", R"({"path":"src/main.cpp"})", true);
    latency.push_back(us_between(t0, delivered));
    t0 = Clock::now();
    ov::core::emit_tool_result(emitter, call_id, "read_file", "line one\nline two", 12, false, no_media, nullptr,
                               true);
    latency.push_back(us_between(t0, delivered));
  }
  const Percentiles p = percentiles_us(latency);
  std::printf("tool events through the emitter to the sink: %zu events; p50 %.2f us, p99 %.2f us, max %.1f us\n",
              latency.size(), p.p50, p.p99, p.max);
  ce::end_stream(sid, stream_id);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const int pace_us = argc > 2 ? std::atoi(argv[2]) : 20;
  ov::core::init_event_bus();
  bench_accept(events, false);
  bench_accept(events, true);
  bench_delta_latency(std::min<std::size_t>(events, 50000), pace_us);
  bench_tool_events(10000);
  return 0;
}
