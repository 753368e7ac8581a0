// ov/core/events/event_bus.hpp: the process-wide event bus: named events with a JSON payload,
// broadcast to every subscriber's own queue.
//
//   ov::core::init_event_bus();                                 // once, at start-up
//   auto events = ov::core::event_bus()->subscribe();           // a queue of 256 events
//   ov::core::emit_event("config:changed", {{"category", "app"}});
//   std::optional<ov::core::Event> e = events->receive_for(std::chrono::seconds(5));
//   // (*e->payload)["category"] == "app"
//
// Emitting never waits: a subscriber whose queue is full misses the event (it has lagged),
// and so a slow subscriber never holds up the code that emits.
// Thread safety: every function and method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/json.hpp"

#include "ov/base/channel.hpp"

namespace ov::core {

// One emitted event.
struct Event {
  std::string topic;           // e.g. "config:changed"
  // A JSON object, shared by every subscriber's copy of the event.
  std::shared_ptr<const ov::json::Value> payload;
};

// Capacity of each subscriber's queue.
inline constexpr std::size_t kEventQueueCapacity = 256;

class EventBus {
 public:
  // A subscriber's queue; the subscription ends when the last handle is dropped.
  using Subscription = std::shared_ptr<ov::Channel<Event>>;

  Subscription subscribe(std::size_t capacity = kEventQueueCapacity);
  // Delivers the event to every live subscriber whose queue has room.
  void emit(std::string_view topic, const ov::json::Value& payload);

 private:
  std::mutex m_;
  std::vector<std::weak_ptr<ov::Channel<Event>>> subscribers_;  // guarded by m_
};

// Creates the process-wide bus once; later calls do nothing.
void init_event_bus();
// The process-wide bus, or nullptr before init_event_bus().
std::shared_ptr<EventBus> event_bus();
// Emits on the process-wide bus when it exists; otherwise does nothing.
void emit_event(std::string_view topic, const ov::json::Value& payload);

}  // namespace ov::core
