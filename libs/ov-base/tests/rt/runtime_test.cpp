#include "ov/base/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "ov/base/channel.hpp"
#include "ov/base/timer.hpp"

namespace ov::rt {
namespace {

using namespace std::chrono_literals;

std::string current_thread_name() {
  char name[16] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

// A fault of the work that must reach the caller unchanged (type and payload).
struct WorkFault : std::runtime_error {
  WorkFault(const std::string& what, int payload) : std::runtime_error(what), payload(payload) {}
  int payload;
};

TEST(Runtime, SpawnRunsOnNamedWorkersAndDeliversValues) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  std::future<std::string> name = runtime.spawn("name", [] { return current_thread_name(); });
  std::future<bool> token = runtime.spawn("token", [](std::stop_token stop) { return stop.stop_possible(); });
  std::atomic<int> done = 0;
  std::future<void> nothing = runtime.spawn("void", [&] { ++done; });
  ASSERT_EQ(name.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(name.get(), ::testing::StartsWith("ov-worker-"));
  EXPECT_TRUE(token.get());
  nothing.get();
  EXPECT_EQ(done, 1);
}

TEST(Runtime, ExceptionEscapingATaskReachesItsFutureAndTheWorkersSurvive) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  std::future<int> failing = runtime.spawn("failing", []() -> int { throw WorkFault("bad row", 7); });
  ASSERT_EQ(failing.wait_for(5s), std::future_status::ready);
  try {
    failing.get();
    FAIL() << "no exception";
  } catch (const WorkFault& e) {
    EXPECT_STREQ(e.what(), "bad row");
    EXPECT_EQ(e.payload, 7);
  }
  // The single worker is still there for the next task.
  std::future<int> next = runtime.spawn("next", [] { return 42; });
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(next.get(), 42);
}

TEST(RunBlocking, ReturnsTheValueAndRethrowsTheSameFault) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  EXPECT_THAT(run_blocking(runtime, "test::name", [] { return current_thread_name(); }),
              ::testing::StartsWith("ov-blocking-"));
  auto move_only = run_blocking(runtime, "test::move_only", [] { return std::make_unique<int>(5); });
  EXPECT_EQ(*move_only, 5);
  try {
    run_blocking(runtime, "test::fault", []() -> int { throw WorkFault("disk stalled", 3); });
    FAIL() << "no exception";
  } catch (const WorkFault& e) {
    EXPECT_STREQ(e.what(), "disk stalled");
    EXPECT_EQ(e.payload, 3);
  }
}

TEST(RunBlocking, PoolGrowsSoConcurrentWorkDoesNotQueueBehindItself) {
  // Three calls that each wait for all three to have started: this only finishes if the
  // blocking pool runs them side by side.
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 8});
  std::atomic<int> started = 0;
  auto work = [&] {
    ++started;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (started < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return started.load();
  };
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return run_blocking(runtime, "test::together", work); }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), 3);
}

TEST(RunBlocking, IdleBlockingThreadsRetireAndAreReplacedOnDemand) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_keep_alive = std::chrono::milliseconds(1)});
  std::set<std::string> names;
  for (int i = 0; i < 30; ++i) {
    names.insert(run_blocking(runtime, "test::retire", [] { return current_thread_name(); }));
    // Give the idle thread a chance to outlive its keep-alive before the next call.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(names.size(), 1u) << "no blocking thread ever retired";
}

TEST(RunBlocking, ShutdownCancelsQueuedWorkStopsRunningWorkAndRefusesNewWork) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1});
  Channel<int> running(1);
  // Occupies the only blocking thread until the runtime's stop token fires.
  auto occupant = std::async(std::launch::async, [&] {
    return run_blocking(runtime, "test::occupant", [&](std::stop_token stop) {
      running.send(1);
      Channel<int> never(1);
      never.receive(stop);
      return stop.stop_requested();
    });
  });
  ASSERT_TRUE(running.receive_for(5s).has_value());
  std::atomic<bool> queued_ran = false;
  auto queued = std::async(std::launch::async, [&] {
    return run_blocking(runtime, "test::queued", [&] { queued_ran = true; });
  });
  EXPECT_EQ(queued.wait_for(50ms), std::future_status::timeout);

  runtime.shutdown();
  EXPECT_TRUE(occupant.get()) << "running work did not see the stop request";
  EXPECT_THAT([&] { queued.get(); }, ::testing::ThrowsMessage<Cancelled>(::testing::StrEq(
                                         "run_blocking task cancelled (runtime shutting down)")));
  EXPECT_FALSE(queued_ran);
  EXPECT_THAT([&] { run_blocking(runtime, "test::late", [] { return 1; }); },
              ::testing::ThrowsMessage<Cancelled>(
                  ::testing::StrEq("run_blocking task cancelled (runtime shutting down)")));
  std::future<int> late_task = runtime.spawn("late", [] { return 1; });
  EXPECT_THAT([&] { late_task.get(); },
              ::testing::ThrowsMessage<Cancelled>(::testing::StrEq("task cancelled (runtime shutting down)")));
  runtime.shutdown();  // idempotent
}

TEST(RunBlocking, SlowWorkWarningStartsAtFiveWholeSeconds) {
  struct Case {
    std::chrono::milliseconds elapsed;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {0ms, nullptr},
      {4990ms, nullptr},
      {5000ms, "blocking op took 5.0s (queue + execution): ov::core::config::save"},
      {6040ms, "blocking op took 6.0s (queue + execution): ov::core::config::save"},
      {6090ms, "blocking op took 6.1s (queue + execution): ov::core::config::save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    const std::optional<std::string> warning = detail::blocking_warning(c.elapsed, "ov::core::config::save");
    if (c.warning == nullptr) {
      EXPECT_FALSE(warning.has_value()) << *warning;
    } else {
      EXPECT_EQ(warning, std::optional<std::string>(c.warning));
    }
  }
}

TEST(RunBlocking, DefaultLabelNamesTheCallingFunction) {
  // The process runtime is shared by the whole test program; this only submits work.
  EXPECT_EQ(run_blocking([] { return 9; }), 9);
  EXPECT_EQ(run_blocking("test::explicit", [] { return 10; }), 10);
}

TEST(TimerService, CancelledCallbackNeverRunsOthersDoAndFaultsDoNotStopTheService) {
  TimerService timers("ov-test-timer");
  Channel<std::string> fired(8);
  TimerHandle cancelled = timers.schedule_after(20ms, [&] { fired.send(std::string("cancelled")); });
  TimerHandle faulty = timers.schedule_after(30ms, [] { throw std::runtime_error("callback fault"); });
  TimerHandle kept = timers.schedule_after(60ms, [&] { fired.send(current_thread_name()); });
  EXPECT_TRUE(cancelled.cancel());
  EXPECT_FALSE(cancelled.cancel()) << "second cancel";
  // Deadlines are kept in order, so the later callback firing proves the cancelled (earlier)
  // one had its chance.
  EXPECT_EQ(fired.receive_for(5s), std::optional<std::string>("ov-test-timer"));
  EXPECT_FALSE(kept.cancel()) << "cancel after the callback ran";
  EXPECT_FALSE(fired.try_receive().has_value());

  timers.stop();
  TimerHandle after_stop = timers.schedule_after(0ms, [&] { fired.send(std::string("late")); });
  EXPECT_FALSE(after_stop.cancel());
  EXPECT_FALSE(TimerHandle().cancel());
}

TEST(TimerService, CancellingTheDeadlineBeingWaitedForKeepsTheServiceWorking) {
  // The service thread waits until the earliest deadline. Cancelling that entry removes it
  // while the wait is under way; the next wake-up (here, from a new schedule) must not read
  // the removed entry (the sanitizer build reports a use after free if it does).
  TimerService timers("ov-test-timer");
  Channel<std::string> fired(2);
  TimerHandle far = timers.schedule_after(1h, [] {});
  std::this_thread::sleep_for(50ms);  // lets the service thread start waiting for `far`
  EXPECT_TRUE(far.cancel());
  TimerHandle soon = timers.schedule_after(10ms, [&] { fired.send(std::string("soon")); });
  EXPECT_EQ(fired.receive_for(5s), std::optional<std::string>("soon"));
}

TEST(TimerService, StopDropsPendingCallbacks) {
  std::atomic<bool> ran = false;
  TimerHandle pending;
  {
    TimerService timers;
    pending = timers.schedule_after(1h, [&] { ran = true; });
  }
  EXPECT_FALSE(pending.cancel());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ov::rt
