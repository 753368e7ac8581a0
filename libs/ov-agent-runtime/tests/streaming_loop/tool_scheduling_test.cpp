// The tool calls of one round on real threads: the bounded parallel batch of concurrent-safe
// tools, the sequential walk, and the durable announcement of each call through a real stream
// coordinator.
#include "ov/agent_runtime/streaming_loop/tool_scheduling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_engine/coordinator_test_support.hpp"
#include "ov/core/chat_engine/durability_writer.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/testing/error_of.hpp"
#include "streaming_loop/tool_test_support.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tool_testing::EventLog;
using tool_testing::frozen_registry;

// Counts calls in flight and lets a call wait, bounded, for a condition on the counts.
class ToolFlightBoard {
 public:
  void enter() {
    std::lock_guard lock(m_);
    ++in_flight_;
    ++started_;
    peak_ = std::max(peak_, in_flight_);
    cv_.notify_all();
  }
  void leave(int index) {
    std::lock_guard lock(m_);
    --in_flight_;
    finished_.push_back(index);
    cv_.notify_all();
  }
  // Waits until `ready` holds or `limit` (five seconds by default) passed; a regression
  // fails, never hangs.
  template <class P>
  bool wait(P ready) {
    return wait_for(5s, ready);
  }
  template <class P>
  bool wait_for(std::chrono::milliseconds limit, P ready) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return ready(started_, finished_); });
  }
  int peak() {
    std::lock_guard lock(m_);
    return peak_;
  }
  std::vector<int> finished() {
    std::lock_guard lock(m_);
    return finished_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int in_flight_ = 0;
  int started_ = 0;
  int peak_ = 0;
  std::vector<int> finished_;
};

std::vector<ModelToolCall> scheduling_calls(const std::vector<std::string>& names) {
  std::vector<ModelToolCall> calls;
  for (std::size_t i = 0; i < names.size(); ++i) {
    calls.push_back({.id = "c" + std::to_string(i), .name = names[i], .arguments = json({{"i", i}}).dump()});
  }
  return calls;
}

// The names the catalogue marks concurrent-safe: only "read" here.
std::vector<std::string> scheduling_safe_names() {
  core::ToolCatalogue catalogue;
  EXPECT_EQ(catalogue.add({{.name = "read", .concurrent_safe = true}, {.name = "exec", .concurrent_safe = false}}),
            std::nullopt);
  return core::concurrent_safe_tool_names(catalogue);
}

TEST(ToolScheduling, TenConcurrentSafeCallsNeverRunMoreThanEightAtOnce) {
  tool_testing::AllowAllToolCalls allow_all;
  ToolFlightBoard board;
  auto registry = frozen_registry({{"read", [&](const json&, core::tools::ToolExecContext&) {
                                      board.enter();
                                      // Every call waits for all ten to have started: a batch
                                      // without its bound runs all ten at once; a bounded one
                                      // lets the first eight go at the deadline, then the rest.
                                      board.wait_for(1s, [](int started, auto&) { return started >= 10; });
                                      board.leave(0);
                                      return std::string("ok");
                                    }}});
  const std::vector<std::string> safe = scheduling_safe_names();
  const std::vector<ModelToolCall> calls = scheduling_calls(std::vector<std::string>(10, "read"));
  EventLog log;
  const std::atomic<bool> cancel{false};
  const core::tools::ToolExecContext round_context;
  std::vector<ScheduledToolOutcome> outcomes;
  const std::size_t ran = run_tool_calls({.calls = calls,
                                          .registry = *registry,
                                          .concurrent_safe = safe,
                                          .round_context = round_context,
                                          .cancel = cancel,
                                          .emitter = log.emitter()},
                                         [&](ScheduledToolOutcome o) { outcomes.push_back(std::move(o)); });
  EXPECT_EQ(ran, 10u);
  EXPECT_EQ(board.peak(), 8);
  ASSERT_EQ(outcomes.size(), 10u);
  for (const ScheduledToolOutcome& o : outcomes) {
    EXPECT_EQ(o.result.result, "ok");
    EXPECT_TRUE(o.replay_safe);
  }
}

TEST(ToolScheduling, TwentyCallsTakeTurnsForEightSlotsAndAnswerInCallOrder) {
  tool_testing::AllowAllToolCalls allow_all;
  ToolFlightBoard board;
  std::mutex m;
  std::condition_variable cv;
  std::set<int> released;  // guarded by m
  const auto release = [&](int index) {
    {
      std::lock_guard lock(m);
      released.insert(index);
    }
    cv.notify_all();
  };
  auto registry = frozen_registry({{"read", [&](const json& args, core::tools::ToolExecContext&) {
                                      const int index = args["i"].get<int>();
                                      board.enter();
                                      {
                                        // Held until the test releases this call (bounded).
                                        std::unique_lock lock(m);
                                        cv.wait_for(lock, 5s, [&] { return released.count(index) > 0; });
                                      }
                                      board.leave(index);
                                      return "result " + std::to_string(index);
                                    }}});
  const std::vector<std::string> safe = scheduling_safe_names();
  const std::vector<ModelToolCall> calls = scheduling_calls(std::vector<std::string>(20, "read"));
  EventLog log;
  const std::atomic<bool> cancel{false};
  const core::tools::ToolExecContext round_context;
  std::vector<ScheduledToolOutcome> outcomes;
  std::thread round([&] {
    run_tool_calls({.calls = calls,
                    .registry = *registry,
                    .concurrent_safe = safe,
                    .round_context = round_context,
                    .cancel = cancel,
                    .emitter = log.emitter()},
                   [&](ScheduledToolOutcome o) { outcomes.push_back(std::move(o)); });
  });
  // Eight start; the ninth waits for a slot however long the eight take.
  EXPECT_TRUE(board.wait([](int started, auto&) { return started >= 8; }));
  EXPECT_FALSE(board.wait_for(100ms, [](int started, auto&) { return started > 8; }));
  // One call finishing frees exactly one slot.
  release(5);
  EXPECT_TRUE(board.wait([](int started, auto&) { return started >= 9; }));
  EXPECT_FALSE(board.wait_for(50ms, [](int started, auto&) { return started > 9; }));
  // The rest finish in reverse order of the calls.
  for (int i = 19; i >= 0; --i) release(i);
  round.join();
  EXPECT_EQ(board.peak(), 8);
  ASSERT_EQ(outcomes.size(), 20u);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].ordinal, i);
    EXPECT_EQ(outcomes[i].result.result, "result " + std::to_string(i));
  }
}

TEST(ToolScheduling, BatchOutcomesComeBackInCallOrderWhenTheFirstCallFinishesLast) {
  tool_testing::AllowAllToolCalls allow_all;
  ToolFlightBoard board;
  auto registry = frozen_registry({{"read", [&](const json& args, core::tools::ToolExecContext&) {
                                      const int i = args["i"].get<int>();
                                      board.enter();
                                      if (i == 0) {
                                        // Finishes after the nine others.
                                        board.wait([](int, const std::vector<int>& finished) { return finished.size() >= 9; });
                                      }
                                      board.leave(i);
                                      return "r" + std::to_string(i);
                                    }}});
  const std::vector<std::string> safe = scheduling_safe_names();
  const std::vector<ModelToolCall> calls = scheduling_calls(std::vector<std::string>(10, "read"));
  EventLog log;
  const std::atomic<bool> cancel{false};
  const core::tools::ToolExecContext round_context;
  std::vector<std::uint64_t> ordinals;
  std::vector<std::string> results;
  run_tool_calls({.calls = calls,
                  .registry = *registry,
                  .concurrent_safe = safe,
                  .round_context = round_context,
                  .cancel = cancel,
                  .emitter = log.emitter()},
                 [&](ScheduledToolOutcome o) {
                   ordinals.push_back(o.ordinal);
                   results.push_back(o.result.result);
                 });
  ASSERT_FALSE(board.finished().empty());
  EXPECT_EQ(board.finished().back(), 0) << "call 0 should have finished last";
  EXPECT_EQ(ordinals, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(results.front(), "r0");
  EXPECT_EQ(results.back(), "r9");
}

TEST(ToolScheduling, SplitIsExactOnTheNameAsSent) {
  const std::vector<std::string> safe = scheduling_safe_names();
  const ToolSchedules s = split_tool_calls(scheduling_calls({"read", "Read", "exec", "read ", "read", "nope"}), safe);
  EXPECT_EQ(s.parallel, (std::vector<std::size_t>{0, 4}));
  EXPECT_EQ(s.sequential, (std::vector<std::size_t>{1, 2, 3, 5}));
}

TEST(ToolScheduling, TheContextFigureAddsTheOutputReserveAndSaturates) {
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> cases = {
      {0, 16'384},
      {100'000, 116'384},
      {kMax32 - 16'384, static_cast<std::uint32_t>(kMax32)},
      {kMax32, static_cast<std::uint32_t>(kMax32)},
      {std::numeric_limits<std::uint64_t>::max(), static_cast<std::uint32_t>(kMax32)},
  };
  for (const auto& [bound, figure] : cases) {
    SCOPED_TRACE(bound);
    EXPECT_EQ(tool_context_figure(bound), figure);
  }
}

class ToolSchedulingDurableTest : public core::chat_engine::testing::CoordinatorTest {
 protected:
  tool_testing::AllowAllToolCalls allow_all_;
  std::shared_ptr<core::chat_engine::StreamCoordinator> coordinator =
      core::chat_engine::StreamCoordinator::from_admission(params_for(open_turn(new_session())));
  // The stream route of the turn: events go into the coordinator.
  core::AgentEventEmitter emitter{.session_id = "s",
                                  .turn_id = std::nullopt,
                                  .gate = {},
                                  .output_pending = std::make_shared<std::atomic<bool>>(false),
                                  .accept = [this](std::string_view, std::optional<std::string_view>,
                                                   std::string_view event) {
                                    coordinator->record_stream_event(event);
                                    return true;
                                  }};
  void SetUp() override { coordinator->begin_attempt("p", "m", "openai_chat"); }

  // "type:call_id:replay_safe" of the events the coordinator delivered (they are durable).
  std::vector<std::string> delivered_tool_events() {
    std::vector<std::string> out;
    for (const std::string& text : delivered.texts()) {
      const json e = json::parse(text);
      if (e["type"] == "tool_call") {
        out.push_back("tool_call:" + e["call_id"].get<std::string>() + ":" + (e["replay_safe"].get<bool>() ? "1" : "0"));
      }
    }
    return out;
  }
};

TEST_F(ToolSchedulingDurableTest, SafeCallsRunFirstAndEveryCallIsDurablyAnnouncedBeforeItRuns) {
  // Each tool reports how many announcements were durable when it started.
  const auto durable_at_start = [this](const json&, core::tools::ToolExecContext&) {
    return std::to_string(coordinator->durable_seq());
  };
  auto registry = frozen_registry({{"read", durable_at_start}, {"exec", durable_at_start}});
  const std::vector<std::string> safe = scheduling_safe_names();
  const std::vector<ModelToolCall> calls = scheduling_calls({"read", "exec", "read"});
  const std::atomic<bool> cancel{false};
  const core::tools::ToolExecContext round_context;
  std::vector<std::string> outcomes;
  run_tool_calls({.calls = calls,
                  .registry = *registry,
                  .concurrent_safe = safe,
                  .round_context = round_context,
                  .cancel = cancel,
                  .emitter = emitter,
                  .sink = coordinator.get()},
                 [&](ScheduledToolOutcome o) {
                   outcomes.push_back(o.call.id + (o.replay_safe ? " batch " : " alone ") + o.result.result);
                 });
  EXPECT_EQ(outcomes, (std::vector<std::string>{"c0 batch 2", "c2 batch 2", "c1 alone 3"}));
  EXPECT_EQ(delivered_tool_events(), (std::vector<std::string>{"tool_call:c0:1", "tool_call:c2:1", "tool_call:c1:0"}));
}

TEST_F(ToolSchedulingDurableTest, AFailedFlushEndsTheRoundBeforeAnyToolRuns) {
  std::atomic<int> runs{0};
  auto registry = frozen_registry({{"read", [&](const json&, core::tools::ToolExecContext&) { ++runs; return "x"; }},
                                   {"exec", [&](const json&, core::tools::ToolExecContext&) { ++runs; return "x"; }}});
  const std::vector<std::string> safe = scheduling_safe_names();
  for (const std::vector<std::string>& names : {std::vector<std::string>{"read", "exec"}, {"exec"}}) {
    SCOPED_TRACE(names.front());
    auto failing = core::chat_engine::StreamCoordinator::from_admission(params_for(open_turn(new_session())));
    failing->begin_attempt("p", "m", "openai_chat");
    // The writer is held, so the announcements stay pending; the journal then fails.
    core::AgentEventEmitter failing_route = emitter;
    failing_route.accept = [&](std::string_view, std::optional<std::string_view>, std::string_view event) {
      failing->record_stream_event(event);
      failing->mark_persistence_unavailable("disk full");
      return true;
    };
    const std::vector<ModelToolCall> calls = scheduling_calls(names);
    const std::atomic<bool> cancel{false};
    const core::tools::ToolExecContext round_context;
    int outcomes = 0;
    std::string error;
    {
      auto hold = core::chat_engine::DurabilityWriter::hold_cycles();
      error = ov::testing::error_of([&] {
        run_tool_calls({.calls = calls,
                        .registry = *registry,
                        .concurrent_safe = safe,
                        .round_context = round_context,
                        .cancel = cancel,
                        .emitter = failing_route,
                        .sink = failing.get()},
                       [&](ScheduledToolOutcome) { ++outcomes; });
      });
    }
    EXPECT_EQ(error, "persistence unavailable: disk full");
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(outcomes, 0);
  }
}

TEST(ToolScheduling, ACancelledBatchStillAnswersEveryCallButNoSequentialCallStarts) {
  tool_testing::AllowAllToolCalls allow_all;
  std::atomic<bool> cancel{false};
  ToolFlightBoard board;
  std::atomic<int> exec_runs{0};
  auto registry = frozen_registry(
      {{"read", [&](const json&, core::tools::ToolExecContext& ctx) {
          board.enter();
          // Both batch calls are running: the turn is cancelled now.
          if (board.wait([](int started, auto&) { return started >= 2; })) cancel = true;
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, ctx.cancel, 5s, [] { return false; });
          board.leave(0);
          return std::string("read done");
        }},
       {"exec", [&](const json&, core::tools::ToolExecContext&) { ++exec_runs; return "exec done"; }}});
  const std::vector<std::string> safe = scheduling_safe_names();
  const std::vector<ModelToolCall> calls = scheduling_calls({"read", "exec", "read"});
  EventLog log;
  const core::tools::ToolExecContext round_context;
  std::vector<std::string> results;
  const std::size_t ran = run_tool_calls({.calls = calls,
                                          .registry = *registry,
                                          .concurrent_safe = safe,
                                          .round_context = round_context,
                                          .cancel = cancel,
                                          .emitter = log.emitter()},
                                         [&](ScheduledToolOutcome o) { results.push_back(o.result.result); });
  EXPECT_EQ(ran, 2u);
  EXPECT_EQ(results, (std::vector<std::string>{cancelled_tool_call_text("read"), cancelled_tool_call_text("read")}));
  EXPECT_EQ(exec_runs.load(), 0);
  EXPECT_EQ(log.summary(), (std::vector<std::string>{"tool_call:c0", "tool_call:c2"}));
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
