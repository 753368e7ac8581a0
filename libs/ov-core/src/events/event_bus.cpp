// The process-wide event bus.

#include "ov/core/events/event_bus.hpp"

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

namespace ov::core {

EventBus::Subscription EventBus::subscribe(std::size_t capacity) {
  auto queue = std::make_shared<ov::Channel<Event>>(capacity);
  std::lock_guard lock(m_);
  subscribers_.push_back(queue);
  return queue;
}

void EventBus::emit(std::string_view topic, const ov::json::Value& payload) {
  std::vector<std::shared_ptr<ov::Channel<Event>>> live;
  {
    std::lock_guard lock(m_);
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    live.reserve(subscribers_.size());
    for (const auto& weak : subscribers_) {
      if (auto queue = weak.lock()) live.push_back(std::move(queue));
    }
  }
  if (live.empty()) return;
  const auto shared = std::make_shared<const ov::json::Value>(payload);
  // Outside the lock: a full queue drops this event for that subscriber only.
  for (const auto& queue : live) queue->try_send(Event{std::string(topic), shared});
}

namespace {
std::atomic<std::shared_ptr<EventBus>> g_bus;
std::once_flag g_bus_once;
}  // namespace

void init_event_bus() {
  std::call_once(g_bus_once, [] { g_bus.store(std::make_shared<EventBus>()); });
}

std::shared_ptr<EventBus> event_bus() { return g_bus.load(); }

void emit_event(std::string_view topic, const ov::json::Value& payload) {
  if (auto bus = event_bus()) bus->emit(topic, payload);
}

}  // namespace ov::core
