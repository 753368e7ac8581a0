#include "ov/base/semaphore.hpp"

#include <condition_variable>
#include <list>
#include <mutex>

namespace ov {

struct Semaphore::State {
  struct Waiter {
    std::size_t need;
    bool granted = false;  // guarded by m
    std::condition_variable_any cv;
  };

  std::mutex m;
  std::size_t available = 0;    // guarded by m
  std::list<Waiter*> waiters;   // guarded by m; arrival order

  // Hands free permits to the waiters at the head of the line, in order. Stops at the first
  // waiter that cannot be served, so nobody behind it overtakes.
  void grant_locked() {
    while (!waiters.empty() && waiters.front()->need <= available) {
      Waiter* head = waiters.front();
      waiters.pop_front();
      available -= head->need;
      head->granted = true;
      head->cv.notify_one();
    }
  }

  void release(std::size_t n) {
    std::lock_guard lock(m);
    available += n;
    grant_locked();
  }
};

Semaphore::Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(other.count_) {
  other.count_ = 0;
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = other.count_;
    other.count_ = 0;
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() noexcept {
  if (state_ && count_ > 0) state_->release(count_);
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::acquire(std::size_t n, std::stop_token stop) {
  return acquire_until(n, std::nullopt, std::move(stop));
}

std::optional<Semaphore::Permit> Semaphore::acquire_for(std::size_t n, std::chrono::steady_clock::duration timeout,
                                                        std::stop_token stop) {
  return acquire_until(n, std::chrono::steady_clock::now() + timeout, std::move(stop));
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->m);
  if (!state_->waiters.empty() || state_->available < n) return std::nullopt;
  state_->available -= n;
  return Permit(state_, n);
}

std::optional<Semaphore::Permit> Semaphore::acquire_until(
    std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token stop) {
  std::unique_lock lock(state_->m);
  if (state_->waiters.empty() && state_->available >= n) {
    state_->available -= n;
    return Permit(state_, n);
  }
  State::Waiter self{.need = n};
  const auto position = state_->waiters.insert(state_->waiters.end(), &self);
  const auto granted = [&] { return self.granted; };
  if (deadline) {
    self.cv.wait_until(lock, stop, *deadline, granted);
  } else {
    self.cv.wait(lock, stop, granted);
  }
  if (self.granted) return Permit(state_, n);
  // Gave up: leave the line; the waiters behind may now be servable.
  state_->waiters.erase(position);
  state_->grant_locked();
  return std::nullopt;
}

void Semaphore::add_permits(std::size_t n) { state_->release(n); }

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->m);
  return state_->available;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lock(state_->m);
  return state_->waiters.size();
}

}  // namespace ov
