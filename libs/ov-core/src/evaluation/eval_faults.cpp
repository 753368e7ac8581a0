#include "ov/core/evaluation/eval_faults.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace ov::core::evaluation {
namespace {

struct EvalFaultSlot {
  std::mutex m;
  EvalFaultLookup lookup;  // guarded by m
};

EvalFaultSlot& eval_fault_slot() {
  static EvalFaultSlot slot;
  return slot;
}

}  // namespace

EvalFaultLookup set_eval_fault_lookup(EvalFaultLookup lookup) {
  EvalFaultSlot& slot = eval_fault_slot();
  std::lock_guard lock(slot.m);
  return std::exchange(slot.lookup, std::move(lookup));
}

std::optional<EvalFault> lookup_eval_fault(std::string_view session_id, std::string_view operation) {
  EvalFaultLookup lookup;
  {
    EvalFaultSlot& slot = eval_fault_slot();
    std::lock_guard lock(slot.m);
    lookup = slot.lookup;
  }
  if (!lookup) return std::nullopt;
  return lookup(session_id, operation);
}

bool wait_out_fault_delay(const EvalFault& fault, const std::atomic<bool>& cancel) {
  using Clock = std::chrono::steady_clock;
  constexpr std::uint64_t kMaxDelayMs = 946'080'000ULL * 1000ULL;
  constexpr std::chrono::milliseconds kCancelPoll{25};
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(std::min(fault.delay_ms, kMaxDelayMs));
  for (;;) {
    if (cancel.load()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(kCancelPoll, until - now));
  }
}

}  // namespace ov::core::evaluation
