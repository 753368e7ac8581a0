// The round environment scan behind its process-wide gate.
#include "ov/agent_runtime/streaming_loop/environment_scan.hpp"

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/base/semaphore.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

// How often a waiting turn looks at its cancellation flag.
constexpr std::chrono::milliseconds kEnvironmentScanPoll{10};

void environment_scan_log_timeout(std::chrono::milliseconds timeout) {
  OV_LOG_WARN("agent", "round_environment_timeout",
              "Round environment file scan exceeded {} ms; omitting it for this turn", timeout.count());
}

}  // namespace

Semaphore& environment_scan_gate() {
  // Never destroyed: a scan abandoned by its turn may still hold a permit at process exit.
  static Semaphore* gate = new Semaphore(1);
  return *gate;
}

EnvironmentScanResult run_serialized_round_environment_scan(EnvironmentScanFn scan, const std::atomic<bool>& cancel,
                                                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto cancelled = [&] { return cancel.load(std::memory_order_acquire); };

  // Wait for the gate. The wait is part of the scan's time: a turn queued behind a slow scan
  // gives up at its own deadline without ever running its scan.
  std::optional<Semaphore::Permit> permit;
  while (!permit) {
    if (cancelled()) return {EnvironmentScanOutcome::Cancelled, std::nullopt};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      environment_scan_log_timeout(timeout);
      return {EnvironmentScanOutcome::TimedOut, std::nullopt};
    }
    permit = environment_scan_gate().acquire_for(1, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                              kEnvironmentScanPoll));
  }

  // The permit travels with the blocking work and is released only when that work ends, even
  // when this turn stopped waiting for it long before.
  auto held = std::make_shared<Semaphore::Permit>(std::move(*permit));
  std::future<std::optional<std::string>> work = rt::runtime().spawn_blocking(
      "ov_agent_runtime::streaming_loop::run_serialized_round_environment_scan",
      [held, scan = std::move(scan)]() mutable -> std::optional<std::string> {
        std::optional<std::string> text;
        try {
          text = scan();
        } catch (const std::exception& e) {
          OV_LOG_WARN("agent", "round_environment_scan", "Round environment scan failed: {}", e.what());
        }
        held->release();
        return text;
      });
  held.reset();

  while (true) {
    if (cancelled()) return {EnvironmentScanOutcome::Cancelled, std::nullopt};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      environment_scan_log_timeout(timeout);
      return {EnvironmentScanOutcome::TimedOut, std::nullopt};
    }
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kEnvironmentScanPoll);
    if (work.wait_for(slice) == std::future_status::ready) {
      // Rethrows the runtime's shutdown cancellation; the scan's own errors were caught above.
      return {EnvironmentScanOutcome::Completed, work.get()};
    }
  }
}

}  // namespace ov::agent_runtime::streaming_loop
