#include "ov/base/channel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

namespace ov {
namespace {

using namespace std::chrono_literals;

TEST(Channel, TrySendReportsFullAndLeavesTheValueWithTheCaller) {
  Channel<std::unique_ptr<int>> channel(2);
  EXPECT_EQ(channel.try_send(std::make_unique<int>(1)), SendStatus::Sent);
  EXPECT_EQ(channel.try_send(std::make_unique<int>(2)), SendStatus::Sent);
  auto third = std::make_unique<int>(3);
  EXPECT_EQ(channel.try_send(std::move(third)), SendStatus::Full);
  ASSERT_NE(third, nullptr) << "a refused value must not be consumed";
  EXPECT_EQ(channel.size(), 2u);

  EXPECT_EQ(*channel.try_receive().value(), 1);
  EXPECT_EQ(channel.try_send(std::move(third)), SendStatus::Sent);
  EXPECT_EQ(*channel.receive().value(), 2);
  EXPECT_EQ(*channel.receive().value(), 3);
  EXPECT_FALSE(channel.try_receive().has_value());
}

TEST(Channel, CloseRefusesSendersWakesWaitersAndDrainsQueuedValues) {
  Channel<std::string> channel(4);
  ASSERT_EQ(channel.send(std::string("a")), SendStatus::Sent);
  ASSERT_EQ(channel.send(std::string("b")), SendStatus::Sent);
  channel.close();
  std::string kept = "kept";
  EXPECT_EQ(channel.try_send(kept), SendStatus::Closed);
  EXPECT_EQ(channel.send(std::move(kept)), SendStatus::Closed);
  EXPECT_EQ(kept, "kept");
  EXPECT_EQ(channel.receive().value(), "a");
  EXPECT_EQ(channel.receive().value(), "b");
  EXPECT_FALSE(channel.receive().has_value());

  // A receiver blocked on an empty channel is released by close.
  Channel<int> empty(1);
  auto receiver = std::async(std::launch::async, [&] { return empty.receive(); });
  EXPECT_EQ(receiver.wait_for(50ms), std::future_status::timeout);
  empty.close();
  ASSERT_EQ(receiver.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(receiver.get().has_value());

  // So is a sender blocked on a full one.
  Channel<int> full(1);
  ASSERT_EQ(full.send(1), SendStatus::Sent);
  auto sender = std::async(std::launch::async, [&] { return full.send(2); });
  EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout);
  full.close();
  ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sender.get(), SendStatus::Closed);
}

TEST(Channel, TimeoutsExpireAfterTheirDuration) {
  Channel<int> channel(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(channel.receive_for(30ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  ASSERT_EQ(channel.send(1), SendStatus::Sent);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.send_for(2, 30ms), SendStatus::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(channel.receive_for(1s).value(), 1);
}

TEST(Channel, StopTokenEndsBlockedReceiveAndSend) {
  Channel<int> channel(1);
  std::stop_source stop_receive;
  auto receiver = std::async(std::launch::async, [&] { return channel.receive(stop_receive.get_token()); });
  EXPECT_EQ(receiver.wait_for(50ms), std::future_status::timeout);
  stop_receive.request_stop();
  ASSERT_EQ(receiver.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(receiver.get().has_value());

  ASSERT_EQ(channel.send(1), SendStatus::Sent);
  std::stop_source stop_send;
  auto sender = std::async(std::launch::async, [&] { return channel.send_for(2, 1h, stop_send.get_token()); });
  EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout);
  stop_send.request_stop();
  ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sender.get(), SendStatus::Stopped);
  EXPECT_EQ(channel.size(), 1u);
}

TEST(Channel, BlockedSenderProceedsWhenRoomAppearsAndOrderIsKept) {
  Channel<int> channel(1);
  constexpr int kCount = 200;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(channel.send(i), SendStatus::Sent);
    channel.close();
  });
  int expected = 0;
  while (std::optional<int> value = channel.receive_for(5s)) {
    ASSERT_EQ(*value, expected++);
  }
  producer.join();
  EXPECT_EQ(expected, kCount);
}

}  // namespace
}  // namespace ov
