// ov/core/events/pet_activity.hpp: the notice that tells the desktop pet to look at the
// conversations it follows again.
//
// The pet follows turns started from a window of the desktop application. Whoever starts or
// settles such a turn calls notify_pet_activity_changed() after its commit; the pet re-reads
// what it shows when it sees "pet:activity_changed" with a revision newer than the last one:
//
//   ov::core::notify_pet_activity_changed();  // emits {"revision": n + 1}
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace ov::core {

// The topic of the notice.
inline constexpr std::string_view kPetActivityChangedEvent = "pet:activity_changed";

// Increments the process-wide revision counter and emits "pet:activity_changed" with the
// payload {"revision": <the new value>} when the event bus exists. Never fails. The counter
// advances also before the bus exists, so revisions stay increasing across its start.
void notify_pet_activity_changed();

// The latest revision handed out (0 before the first notice).
std::uint64_t pet_activity_revision() noexcept;

}  // namespace ov::core
