#include "ov/core/events/event_bus.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ov::core {
namespace {

using namespace std::chrono_literals;

TEST(EventBus, EverySubscriberGetsItsOwnCopyInOrder) {
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  bus.emit("config:changed", {{"category", "pet"}});
  bus.emit("process:completed", {{"id", 7}});
  for (auto* queue : {&a, &b}) {
    auto first = (*queue)->receive_for(2s);
    auto second = (*queue)->receive_for(2s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->topic, "config:changed");
    EXPECT_EQ(*first->payload, (nlohmann::json{{"category", "pet"}}));
    EXPECT_EQ(second->topic, "process:completed");
  }
}

TEST(EventBus, ALaggingSubscriberMissesEventsWithoutHoldingUpOthers) {
  EventBus bus;
  auto slow = bus.subscribe(/*capacity=*/2);
  auto fast = bus.subscribe();
  for (int i = 0; i < 5; ++i) bus.emit("tick", {{"n", i}});
  std::vector<int> slow_seen;
  while (auto e = slow->try_receive()) slow_seen.push_back((*e->payload)["n"].get<int>());
  EXPECT_EQ(slow_seen, (std::vector<int>{0, 1}));
  int fast_count = 0;
  while (fast->try_receive()) ++fast_count;
  EXPECT_EQ(fast_count, 5);
}

TEST(EventBus, DroppedSubscriptionIsForgotten) {
  EventBus bus;
  std::weak_ptr<ov::Channel<Event>> gone;
  {
    auto temporary = bus.subscribe();
    gone = temporary;
  }
  bus.emit("tick", nlohmann::json::object());
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace ov::core
