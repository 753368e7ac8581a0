// ov/agent_runtime/streaming_loop/environment_scan.hpp: the round environment scan of a turn,
// serialized across the whole process and bounded in time.
//
// Listing a working directory can be slow (network mounts, huge folders). Scans therefore pass
// one process-wide gate with a single permit, and each turn waits at most 2000 ms for its own
// scan, queueing included. A scan that loses the race is abandoned for that turn: its blocking
// work still runs to its end in the background and keeps the gate until then, so a hanging
// scan makes later turns time out too instead of piling up more blocked threads.
//
//   EnvironmentScanResult r = run_serialized_round_environment_scan(
//       [&] { return core::run_environment_scan(inputs); }, cancel);
//   if (r.outcome == EnvironmentScanOutcome::Cancelled) return empty_reply();
//   turn.environment_text = r.text;   // nothing after a time-out
//
// Thread safety: any thread; the gate is shared by every caller of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ov {
class Semaphore;
}  // namespace ov

namespace ov::agent_runtime::streaming_loop {

// How long a turn waits for its scan, the wait for the gate included.
inline constexpr std::chrono::milliseconds kEnvironmentScanTimeout{2000};

enum class EnvironmentScanOutcome {
  Completed,  // the scan finished first; `text` is its answer
  TimedOut,   // the time-out came first (logged); no text for this turn
  Cancelled,  // the turn's cancellation flag came first; the turn ends with an empty reply
};

struct EnvironmentScanResult {
  EnvironmentScanOutcome outcome = EnvironmentScanOutcome::Completed;
  std::optional<std::string> text;
};

// The blocking scan itself; it may throw (a failed scan counts as a scan without text).
using EnvironmentScanFn = std::function<std::optional<std::string>()>;

// The process-wide gate: one permit, created on first use, never closed.
Semaphore& environment_scan_gate();

// Races `cancel`, a timer of `timeout` and `scan`. The scan first takes the gate's permit, then
// runs on the blocking pool holding it; the permit is released only when the scan's work ends.
// On a time-out logs the warning "Round environment file scan exceeded 2000 ms; omitting it
// for this turn" (category "agent", source "round_environment_timeout", with the time-out's
// milliseconds). Never throws for a failing scan (it yields Completed without text); throws
// ov::rt::Cancelled when the runtime is shutting down.
EnvironmentScanResult run_serialized_round_environment_scan(EnvironmentScanFn scan, const std::atomic<bool>& cancel,
                                                            std::chrono::milliseconds timeout = kEnvironmentScanTimeout);

}  // namespace ov::agent_runtime::streaming_loop
