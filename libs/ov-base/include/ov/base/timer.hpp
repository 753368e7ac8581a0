// ov/base/timer.hpp: one thread that runs delayed callbacks.
//
// The service keeps the pending callbacks ordered by deadline and runs each on its own
// thread when due. Callbacks must be short; longer work is handed to ov::rt::spawn from the
// callback. A handle cancels a callback that has not started yet.
//
//   ov::rt::TimerHandle h = ov::rt::runtime().timers().schedule_after(2s, [] { retry(); });
//   h.cancel();   // true: `retry` will not run
//
// Thread safety: every method may be called from any thread, including from a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ov::rt {

class TimerService;

// Refers to one scheduled callback. Copyable; a default-constructed handle refers to none.
class TimerHandle {
 public:
  TimerHandle() = default;
  // Removes the callback if it has not started: true when it will never run; false when it
  // already ran, is running, was cancelled before or the service stopped.
  bool cancel() const;

 private:
  friend class TimerService;
  struct Shared;
  TimerHandle(std::weak_ptr<Shared> service, std::uint64_t id) : service_(std::move(service)), id_(id) {}
  std::weak_ptr<Shared> service_;
  std::uint64_t id_ = 0;
};

class TimerService {
 public:
  // Starts the service's thread, named `thread_name`.
  explicit TimerService(std::string thread_name = "ov-timer");
  ~TimerService();  // stop()
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs `callback` on the service thread after `delay` (at once when not positive). After
  // stop() the callback is dropped and the handle's cancel() returns false. An exception
  // escaping the callback is caught and reported; the service keeps running.
  TimerHandle schedule_after(std::chrono::steady_clock::duration delay, std::function<void()> callback);
  TimerHandle schedule_at(std::chrono::steady_clock::time_point when, std::function<void()> callback);

  // Drops every pending callback and joins the thread (after a running callback returns).
  // Idempotent. Must not be called from a callback.
  void stop();

 private:
  std::shared_ptr<TimerHandle::Shared> shared_;
};

}  // namespace ov::rt
