// The desktop pet's activity notice.

#include "ov/core/events/pet_activity.hpp"

#include <atomic>
#include <exception>

#include <nlohmann/json.hpp>

#include "ov/base/log.hpp"
#include "ov/core/events/event_bus.hpp"

namespace ov::core {
namespace {

std::atomic<std::uint64_t> g_pet_activity_revision{0};

}  // namespace

void notify_pet_activity_changed() {
  const std::uint64_t revision = g_pet_activity_revision.fetch_add(1, std::memory_order_relaxed) + 1;
  try {
    ov::json::Value payload = ov::json::Value::object();
    payload["revision"] = revision;
    emit_event(kPetActivityChangedEvent, payload);
  } catch (const std::exception& e) {
    // The notice is advisory: the change it reports has already committed.
    OV_LOG_WARN("pet", "activity", "Failed to announce pet activity revision {}: {}", revision, e.what());
  }
}

std::uint64_t pet_activity_revision() noexcept { return g_pet_activity_revision.load(std::memory_order_relaxed); }

}  // namespace ov::core
