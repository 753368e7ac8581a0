#include "ov/base/timer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ov/base/thread_name.hpp"
#include "ov/base/runtime.hpp"

namespace ov::rt {

struct TimerHandle::Shared {
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Clock::time_point when;
    std::function<void()> callback;
  };

  std::mutex m;
  std::condition_variable cv;
  bool stopping = false;                                       // guarded by m
  std::uint64_t next_id = 1;                                   // guarded by m
  std::multimap<Clock::time_point, std::uint64_t> by_deadline;  // guarded by m
  std::unordered_map<std::uint64_t, Pending> pending;          // guarded by m
  std::thread thread;  // set once in the constructor, joined by stop()
  std::once_flag stopped;

  void loop() {
    std::unique_lock lock(m);
    while (!stopping) {
      if (by_deadline.empty()) {
        cv.wait(lock);
        continue;
      }
      const auto first = by_deadline.begin();
      // A copy: while the lock is released, cancel() or stop() may remove the entry, and the
      // wait reads its deadline again when it wakes.
      const Clock::time_point deadline = first->first;
      if (Clock::now() < deadline) {
        cv.wait_until(lock, deadline);
        continue;
      }
      const std::uint64_t id = first->second;
      by_deadline.erase(first);
      auto found = pending.find(id);
      std::function<void()> callback = std::move(found->second.callback);
      pending.erase(found);
      lock.unlock();
      try {
        callback();
      } catch (...) {
        detail::report_failure("timer callback", std::current_exception());
      }
      lock.lock();
    }
  }
};

bool TimerHandle::cancel() const {
  const std::shared_ptr<Shared> shared = service_.lock();
  if (!shared) return false;
  std::lock_guard lock(shared->m);
  const auto found = shared->pending.find(id_);
  if (found == shared->pending.end()) return false;
  const auto range = shared->by_deadline.equal_range(found->second.when);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == id_) {
      shared->by_deadline.erase(it);
      break;
    }
  }
  shared->pending.erase(found);
  // The thread may be waiting for this deadline; it recomputes on its next wake-up.
  return true;
}

TimerService::TimerService(std::string thread_name) : shared_(std::make_shared<TimerHandle::Shared>()) {
  // The thread holds only a raw pointer: stop() joins it before `shared_` can go away.
  TimerHandle::Shared* shared = shared_.get();
  shared_->thread = std::thread([shared, name = std::move(thread_name)] {
    set_current_thread_name(name);
    shared->loop();
  });
}

TimerService::~TimerService() { stop(); }

TimerHandle TimerService::schedule_after(std::chrono::steady_clock::duration delay, std::function<void()> callback) {
  return schedule_at(std::chrono::steady_clock::now() + delay, std::move(callback));
}

TimerHandle TimerService::schedule_at(std::chrono::steady_clock::time_point when, std::function<void()> callback) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared_->m);
    if (shared_->stopping) return TimerHandle();
    id = shared_->next_id++;
    shared_->pending.emplace(id, TimerHandle::Shared::Pending{when, std::move(callback)});
    shared_->by_deadline.emplace(when, id);
  }
  shared_->cv.notify_one();
  return TimerHandle(shared_, id);
}

void TimerService::stop() {
  std::call_once(shared_->stopped, [&] {
    {
      std::lock_guard lock(shared_->m);
      shared_->stopping = true;
      shared_->pending.clear();
      shared_->by_deadline.clear();
    }
    shared_->cv.notify_all();
    if (shared_->thread.joinable()) shared_->thread.join();
  });
}

}  // namespace ov::rt
