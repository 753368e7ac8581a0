#include "ov/base/semaphore.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "ov/base/channel.hpp"

namespace ov {
namespace {

using namespace std::chrono_literals;

// Waits (with a deadline) until `count` callers are queued on `semaphore`.
void await_waiters(const Semaphore& semaphore, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (semaphore.waiters() < count) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiters never queued";
    std::this_thread::yield();
  }
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Semaphore semaphore(0);
  Channel<int> served(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      std::optional<Semaphore::Permit> permit = semaphore.acquire();
      served.send(i);
      permit->release();  // hand the permit straight back, or keep it: both must keep order
    });
    await_waiters(semaphore, static_cast<std::size_t>(i + 1));
  }
  semaphore.add_permits(1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(served.receive_for(5s), std::optional<int>(i));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, LaterSmallerRequestDoesNotOvertakeAnEarlierLargerOne) {
  Semaphore semaphore(1);
  std::optional<Semaphore::Permit> held = semaphore.try_acquire();
  ASSERT_TRUE(held.has_value());
  auto big = std::async(std::launch::async, [&] { return semaphore.acquire(2); });
  await_waiters(semaphore, 1);
  auto small = std::async(std::launch::async, [&] { return semaphore.acquire(1); });
  await_waiters(semaphore, 2);

  held.reset();  // one permit free: enough for `small`, but `big` is first in line
  EXPECT_EQ(small.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(semaphore.try_acquire().has_value()) << "try_acquire jumped the queue";

  semaphore.add_permits(1);
  ASSERT_EQ(big.wait_for(5s), std::future_status::ready);
  std::optional<Semaphore::Permit> big_permit = big.get();
  ASSERT_TRUE(big_permit.has_value());
  EXPECT_EQ(big_permit->count(), 2u);
  EXPECT_EQ(small.wait_for(50ms), std::future_status::timeout);
  big_permit.reset();
  ASSERT_EQ(small.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(small.get().has_value());
}

TEST(Semaphore, CancelledOrTimedOutHeadWaiterLetsTheNextOneThrough) {
  Semaphore semaphore(1);
  std::optional<Semaphore::Permit> held = semaphore.try_acquire();
  std::stop_source stop;
  auto head = std::async(std::launch::async, [&] { return semaphore.acquire(2, stop.get_token()); });
  await_waiters(semaphore, 1);
  auto next = std::async(std::launch::async, [&] { return semaphore.acquire(1); });
  await_waiters(semaphore, 2);
  held.reset();

  stop.request_stop();
  ASSERT_EQ(head.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(head.get().has_value());
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(next.get().has_value());
  EXPECT_EQ(semaphore.waiters(), 0u);

  const auto start = std::chrono::steady_clock::now();
  std::optional<Semaphore::Permit> first = semaphore.try_acquire();
  EXPECT_FALSE(semaphore.acquire_for(1, 30ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(semaphore.waiters(), 0u);
}

TEST(Semaphore, PermitsReturnOnDestructionMoveAndOutliveTheSemaphore) {
  std::optional<Semaphore::Permit> survivor;
  {
    Semaphore semaphore(3);
    std::optional<Semaphore::Permit> two = semaphore.acquire(2);
    EXPECT_EQ(semaphore.available(), 1u);
    Semaphore::Permit moved = std::move(*two);
    two.reset();
    EXPECT_EQ(semaphore.available(), 1u) << "a moved-from permit released twice";
    moved.release();
    EXPECT_EQ(semaphore.available(), 3u);
    survivor = semaphore.try_acquire();
  }
  survivor.reset();  // the state outlived the semaphore; releasing is safe
}

}  // namespace
}  // namespace ov
