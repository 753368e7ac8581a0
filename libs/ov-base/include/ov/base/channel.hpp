// ov/base/channel.hpp: a bounded, closable multi-producer multi-consumer queue.
//
// The hand-off between threads: producers block (or give up, with `try_send`) while the
// channel is full, consumers block while it is empty; every wait can end by a deadline or a
// stop token. After `close()` senders fail at once and receivers drain what is queued, then
// get nullopt.
//
//   ov::Channel<Event> events(/*capacity=*/64);
//   events.send(Event{...});                                  // producer
//   while (std::optional<Event> e = events.receive(stop)) {}  // consumer, ends on close/stop
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "ov/base/error.hpp"

namespace ov {

enum class SendStatus {
  Sent,      // the value is queued
  Full,      // try_send only: no room; the value was not taken
  Closed,    // the channel is closed; the value was not taken
  TimedOut,  // send_for only: no room before the deadline; the value was not taken
  Stopped,   // the stop token fired while waiting for room; the value was not taken
};

template <class T>
class Channel {
 public:
  // `capacity` is the most values queued at once; at least 1.
  explicit Channel(std::size_t capacity) : capacity_(capacity) {
    OV_ASSERT(capacity > 0, "a channel needs a capacity of at least 1");
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value` when there is room. The value is moved from only when Sent.
  template <class U>
  SendStatus try_send(U&& value) {
    std::unique_lock lock(m_);
    if (closed_) return SendStatus::Closed;
    if (queue_.size() >= capacity_) return SendStatus::Full;
    push_locked(lock, std::forward<U>(value));
    return SendStatus::Sent;
  }

  // Waits for room, then queues `value`: Sent, Closed or Stopped. Moved from only when Sent.
  template <class U>
  SendStatus send(U&& value, std::stop_token stop = {}) {
    std::unique_lock lock(m_);
    if (!not_full_.wait(lock, stop, [&] { return closed_ || queue_.size() < capacity_; })) {
      return SendStatus::Stopped;
    }
    if (closed_) return SendStatus::Closed;
    push_locked(lock, std::forward<U>(value));
    return SendStatus::Sent;
  }

  // As `send`, giving up with TimedOut after `timeout`.
  template <class U, class Rep, class Period>
  SendStatus send_for(U&& value, std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_);
    if (!not_full_.wait_until(lock, stop, deadline, [&] { return closed_ || queue_.size() < capacity_; })) {
      return stop.stop_requested() ? SendStatus::Stopped : SendStatus::TimedOut;
    }
    if (closed_) return SendStatus::Closed;
    push_locked(lock, std::forward<U>(value));
    return SendStatus::Sent;
  }

  // The oldest queued value, without waiting; nullopt when empty.
  std::optional<T> try_receive() {
    std::unique_lock lock(m_);
    if (queue_.empty()) return std::nullopt;
    return pop_locked(lock);
  }

  // Waits for a value. nullopt when the channel is closed and drained, or on stop.
  std::optional<T> receive(std::stop_token stop = {}) {
    std::unique_lock lock(m_);
    if (!not_empty_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); }) || queue_.empty()) {
      return std::nullopt;
    }
    return pop_locked(lock);
  }

  // As `receive`, also nullopt after `timeout`.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_);
    if (!not_empty_.wait_until(lock, stop, deadline, [&] { return closed_ || !queue_.empty(); }) ||
        queue_.empty()) {
      return std::nullopt;
    }
    return pop_locked(lock);
  }

  // Refuses further sends and wakes every waiter; queued values stay receivable.
  void close() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  template <class U>
  void push_locked(std::unique_lock<std::mutex>& lock, U&& value) {
    queue_.emplace_back(std::forward<U>(value));
    lock.unlock();
    not_empty_.notify_one();
  }
  T pop_locked(std::unique_lock<std::mutex>& lock) {
    T value = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable_any not_full_;   // waited on by senders
  std::condition_variable_any not_empty_;  // waited on by receivers
  std::deque<T> queue_;                    // guarded by m_
  bool closed_ = false;                    // guarded by m_
};

}  // namespace ov
