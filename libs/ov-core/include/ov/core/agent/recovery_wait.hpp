// ov/core/agent/recovery_wait.hpp: the waits of a turn's model recovery (a retry delay, a
// chain restart) that a client can cut short, and the delay a retry waits.
//
//   RecoveryWait wait = register_recovery_wait();          // wait.id goes to the clients
//   answer_recovery_wait(wait.id, RecoveryAction::RetryNow); // from a client, any thread
//   RecoveryWaitResult r = wait_for_recovery(std::chrono::milliseconds(2000), *wait.control, cancel.get());
//
// A registered wait stays answerable while its RecoveryWait lives; answering an id that is no
// longer registered does nothing.
// Thread safety: every function may be called from any thread; the registry has one mutex,
// held only for its own lookup.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ov::core {

// What a client asked of a recovery wait; stored in the control as its byte.
enum class RecoveryAction : std::uint8_t { None = 0, RetryNow = 1, SwitchModel = 2 };

// How a recovery wait ended.
enum class RecoveryWaitResult : std::uint8_t { Slept, RetryNow, SwitchModel, Cancelled };
// "slept", "retry_now", "switch_model", "cancelled".
std::string_view to_string(RecoveryWaitResult result) noexcept;

using RecoveryControl = std::atomic<std::uint8_t>;

// One registered wait. Destroying it unregisters the id.
class RecoveryWait {
 public:
  RecoveryWait(std::string id, std::shared_ptr<RecoveryControl> control);
  RecoveryWait(RecoveryWait&&) noexcept = default;
  RecoveryWait& operator=(RecoveryWait&&) noexcept = default;
  RecoveryWait(const RecoveryWait&) = delete;
  RecoveryWait& operator=(const RecoveryWait&) = delete;
  ~RecoveryWait();

  const std::string& id() const { return id_; }
  RecoveryControl& control() const { return *control_; }

 private:
  std::string id_;
  std::shared_ptr<RecoveryControl> control_;
};

// Registers a new wait under a fresh random id ("recovery-" and a UUID).
RecoveryWait register_recovery_wait();

// Sets the control of the registered wait `id`; false when no such wait is registered.
bool answer_recovery_wait(std::string_view id, RecoveryAction action);

// Answers at once with RetryNow when the control holds 1, SwitchModel when it holds 2,
// Cancelled when `cancel` is set; otherwise sleeps `duration` while watching the control and
// the flag (every 10 ms) and answers with the first of them, or Slept. Never throws.
RecoveryWaitResult wait_for_recovery(std::chrono::milliseconds duration, const RecoveryControl& control,
                                     const std::atomic<bool>* cancel);

// Sleeps `duration` unless `cancel` is set first (watched every 10 ms); false when cancelled.
bool sleep_unless_cancelled(std::chrono::milliseconds duration, const std::atomic<bool>* cancel);

// The delay of retry number `retry_index` (0 for the first): base × 2^index, capped at `cap`
// (before jitter), then a random jitter within ±10 % of that value. base 1000, cap 10000:
// about 1000, 2000, 4000, 8000, 10000.
std::uint64_t retry_backoff_delay(std::uint32_t retry_index, std::uint64_t base_ms, std::uint64_t cap_ms);
// The same without jitter.
std::uint64_t retry_backoff_base(std::uint32_t retry_index, std::uint64_t base_ms, std::uint64_t cap_ms);

}  // namespace ov::core
