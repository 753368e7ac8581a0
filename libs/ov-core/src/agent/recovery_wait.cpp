#include "ov/core/agent/recovery_wait.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "ov/base/ids.hpp"

namespace ov::core {
namespace {

constexpr std::chrono::milliseconds kRecoveryPollInterval{10};

struct RecoveryWaitRegistry {
  std::mutex m;
  std::map<std::string, std::weak_ptr<RecoveryControl>, std::less<>> waits;  // guarded by m
};

RecoveryWaitRegistry& recovery_wait_registry() {
  static RecoveryWaitRegistry registry;
  return registry;
}

std::optional<RecoveryWaitResult> recovery_wait_answer(const RecoveryControl& control, const std::atomic<bool>* cancel) {
  switch (control.load()) {
    case static_cast<std::uint8_t>(RecoveryAction::RetryNow):
      return RecoveryWaitResult::RetryNow;
    case static_cast<std::uint8_t>(RecoveryAction::SwitchModel):
      return RecoveryWaitResult::SwitchModel;
    default:
      break;
  }
  if (cancel != nullptr && cancel->load()) return RecoveryWaitResult::Cancelled;
  return std::nullopt;
}

}  // namespace

std::string_view to_string(RecoveryWaitResult result) noexcept {
  switch (result) {
    case RecoveryWaitResult::Slept:
      return "slept";
    case RecoveryWaitResult::RetryNow:
      return "retry_now";
    case RecoveryWaitResult::SwitchModel:
      return "switch_model";
    case RecoveryWaitResult::Cancelled:
      return "cancelled";
  }
  return "slept";
}

RecoveryWait::RecoveryWait(std::string id, std::shared_ptr<RecoveryControl> control)
    : id_(std::move(id)), control_(std::move(control)) {}

RecoveryWait::~RecoveryWait() {
  if (id_.empty()) return;  // moved from
  RecoveryWaitRegistry& registry = recovery_wait_registry();
  std::lock_guard lock(registry.m);
  registry.waits.erase(id_);
}

RecoveryWait register_recovery_wait() {
  auto control = std::make_shared<RecoveryControl>(static_cast<std::uint8_t>(RecoveryAction::None));
  std::string id = "recovery-" + ov::new_uuid_v4();
  RecoveryWaitRegistry& registry = recovery_wait_registry();
  {
    std::lock_guard lock(registry.m);
    registry.waits[id] = control;
  }
  return RecoveryWait(std::move(id), std::move(control));
}

bool answer_recovery_wait(std::string_view id, RecoveryAction action) {
  std::shared_ptr<RecoveryControl> control;
  {
    RecoveryWaitRegistry& registry = recovery_wait_registry();
    std::lock_guard lock(registry.m);
    const auto it = registry.waits.find(id);
    if (it == registry.waits.end()) return false;
    control = it->second.lock();
  }
  if (!control) return false;
  control->store(static_cast<std::uint8_t>(action));
  return true;
}

RecoveryWaitResult wait_for_recovery(std::chrono::milliseconds duration, const RecoveryControl& control,
                                     const std::atomic<bool>* cancel) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (const auto answer = recovery_wait_answer(control, cancel)) return *answer;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return RecoveryWaitResult::Slept;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRecoveryPollInterval, deadline - now));
  }
}

bool sleep_unless_cancelled(std::chrono::milliseconds duration, const std::atomic<bool>* cancel) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (cancel != nullptr && cancel->load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRecoveryPollInterval, deadline - now));
  }
}

std::uint64_t retry_backoff_base(std::uint32_t retry_index, std::uint64_t base_ms, std::uint64_t cap_ms) {
  std::uint64_t delay = base_ms;
  for (std::uint32_t i = 0; i < retry_index && delay < cap_ms; ++i) {
    delay = delay > cap_ms / 2 ? cap_ms : delay * 2;
  }
  return std::min(delay, cap_ms);
}

std::uint64_t retry_backoff_delay(std::uint32_t retry_index, std::uint64_t base_ms, std::uint64_t cap_ms) {
  const std::uint64_t delay = retry_backoff_base(retry_index, base_ms, cap_ms);
  const std::uint64_t spread = delay / 10;
  if (spread == 0) return delay;
  thread_local std::mt19937_64 jitter_source{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> pick(0, 2 * spread);
  return delay - spread + pick(jitter_source);
}

}  // namespace ov::core
