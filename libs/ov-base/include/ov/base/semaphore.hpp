// ov/base/semaphore.hpp: a fair (first come, first served) counting semaphore.
//
// Waiters are served strictly in arrival order: a later, smaller request never overtakes an
// earlier one, and `try_acquire` fails while anyone is queued. A permit is an RAII object
// that gives its permits back when destroyed; acquiring can be cancelled by a stop token or
// a deadline.
//
//   ov::Semaphore slots(4);
//   if (std::optional<ov::Semaphore::Permit> permit = slots.acquire(1, stop)) {
//     run_one();   // at most four at a time
//   }              // released here
//
// Thread safety: every method may be called from any thread. Permits keep the semaphore's
// state alive, so they may outlive the Semaphore object.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>

namespace ov {

class Semaphore {
  struct State;

 public:
  // Holds `count()` permits until destroyed or `release()`d. Move-only.
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    std::size_t count() const noexcept { return count_; }
    // Gives the permits back now.
    void release() noexcept;

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<State> state, std::size_t count) : state_(std::move(state)), count_(count) {}
    std::shared_ptr<State> state_;
    std::size_t count_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits in line for `n` permits; nullopt when `stop` fires first.
  std::optional<Permit> acquire(std::size_t n = 1, std::stop_token stop = {});
  // As `acquire`, also nullopt after `timeout`.
  std::optional<Permit> acquire_for(std::size_t n, std::chrono::steady_clock::duration timeout,
                                    std::stop_token stop = {});
  // Takes `n` permits only when they are free and nobody is waiting; never blocks.
  std::optional<Permit> try_acquire(std::size_t n = 1);

  // Adds permits (handing them to queued waiters in order).
  void add_permits(std::size_t n);
  // Permits free right now.
  std::size_t available() const;
  // Callers queued in `acquire` right now.
  std::size_t waiters() const;

 private:
  std::optional<Permit> acquire_until(std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline,
                                      std::stop_token stop);
  std::shared_ptr<State> state_;
};

}  // namespace ov
