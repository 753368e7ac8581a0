#include "ov/agent_runtime/streaming_loop/environment_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ov/testing/log_capture.hpp"
#include "ov/base/semaphore.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until no scan holds the gate, so that one test's abandoned scan never
// reaches into the next.
void wait_for_free_scan_gate() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (environment_scan_gate().available() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(environment_scan_gate().available(), 1u) << "a scan still holds the gate";
}

TEST(EnvironmentScanGateTest, ConcurrentTurnsScanOneAtATime) {
  wait_for_free_scan_gate();
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto scan = [&]() -> std::optional<std::string> {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(20ms);
    --inside;
    return "env";
  };
  const std::atomic<bool> cancel{false};
  std::vector<std::future<EnvironmentScanResult>> turns;
  for (int i = 0; i < 4; ++i) {
    turns.push_back(std::async(std::launch::async,
                               [&] { return run_serialized_round_environment_scan(scan, cancel, 5s); }));
  }
  for (auto& turn : turns) {
    ASSERT_EQ(turn.wait_for(10s), std::future_status::ready);
    EnvironmentScanResult r = turn.get();
    EXPECT_EQ(r.outcome, EnvironmentScanOutcome::Completed);
    EXPECT_EQ(r.text, "env");
  }
  EXPECT_EQ(most.load(), 1);
}

// A scan that hangs past its turn's time-out keeps the gate: the next turn times out without
// running its own scan, and only after the hanging scan ends does a turn get its text again.
TEST(EnvironmentScanGateTest, AHangingScanKeepsTheGateUntilItEnds) {
  wait_for_free_scan_gate();
  ov::testing::TempDir dir;
  ov::testing::LogCapture logs(dir.path());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::atomic<bool> cancel{false};

  EnvironmentScanResult first = run_serialized_round_environment_scan(
      [released]() -> std::optional<std::string> {
        released.wait_for(10s);
        return "late";
      },
      cancel, 100ms);
  EXPECT_EQ(first.outcome, EnvironmentScanOutcome::TimedOut);
  EXPECT_FALSE(first.text.has_value());

  std::atomic<bool> second_ran{false};
  EnvironmentScanResult second = run_serialized_round_environment_scan(
      [&]() -> std::optional<std::string> {
        second_ran = true;
        return "second";
      },
      cancel, 100ms);
  EXPECT_EQ(second.outcome, EnvironmentScanOutcome::TimedOut);
  EXPECT_FALSE(second_ran.load());

  release.set_value();
  wait_for_free_scan_gate();
  EnvironmentScanResult third =
      run_serialized_round_environment_scan([]() -> std::optional<std::string> { return "third"; }, cancel, 2s);
  EXPECT_EQ(third.outcome, EnvironmentScanOutcome::Completed);
  EXPECT_EQ(third.text, "third");

  std::vector<ov::testing::LogRow> warnings = logs.rows("round_environment_timeout");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, "warn");
  EXPECT_EQ(warnings[0].category, "agent");
  EXPECT_EQ(warnings[0].message, "Round environment file scan exceeded 100 ms; omitting it for this turn");
}

TEST(EnvironmentScanGateTest, CancellationAndFailingScans) {
  wait_for_free_scan_gate();
  const std::atomic<bool> cancelled{true};
  const auto start = std::chrono::steady_clock::now();
  EnvironmentScanResult r = run_serialized_round_environment_scan(
      []() -> std::optional<std::string> { return "never"; }, cancelled);
  EXPECT_EQ(r.outcome, EnvironmentScanOutcome::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // A cancellation while the scan runs ends the wait at once; the scan finishes in the
  // background and gives the gate back.
  std::atomic<bool> cancel_later{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel_later = true;
  });
  const auto mid_start = std::chrono::steady_clock::now();
  EnvironmentScanResult mid = run_serialized_round_environment_scan(
      [released]() -> std::optional<std::string> {
        released.wait_for(10s);
        return "late";
      },
      cancel_later, 5s);
  canceller.join();
  EXPECT_EQ(mid.outcome, EnvironmentScanOutcome::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - mid_start, 2s);
  release.set_value();
  wait_for_free_scan_gate();

  const std::atomic<bool> running{false};
  EnvironmentScanResult failed = run_serialized_round_environment_scan(
      []() -> std::optional<std::string> { throw std::runtime_error("disk gone"); }, running);
  EXPECT_EQ(failed.outcome, EnvironmentScanOutcome::Completed);
  EXPECT_FALSE(failed.text.has_value());
  wait_for_free_scan_gate();
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
