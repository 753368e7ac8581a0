#include "ov/core/events/pet_activity.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/core/events/event_bus.hpp"

namespace ov::core {
namespace {

using namespace std::chrono_literals;

TEST(PetActivity, EachNoticeCarriesTheNextRevision) {
  init_event_bus();
  auto events = event_bus()->subscribe();
  const std::uint64_t before = pet_activity_revision();
  notify_pet_activity_changed();
  notify_pet_activity_changed();
  EXPECT_EQ(pet_activity_revision(), before + 2);
  std::vector<std::uint64_t> seen;
  while (auto e = events->try_receive()) {
    if (e->topic != kPetActivityChangedEvent) continue;
    ASSERT_EQ(e->payload->size(), 1u) << e->payload->dump();
    seen.push_back((*e->payload)["revision"].get<std::uint64_t>());
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{before + 1, before + 2}));
}

}  // namespace
}  // namespace ov::core
