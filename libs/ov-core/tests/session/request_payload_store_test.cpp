#include "ov/core/session/request_payload_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ov/testing/error_of.hpp"
#include "request_payload_fixture.hpp"

namespace ov::core::session::testing {
namespace {

using ::testing::StartsWith;

class PayloadStoreTest : public RequestPayloadTest {
 protected:
  // A live stored body owned by "plan-1" with its owner in `owner_state`.
  std::string payload_with_owner(const std::string& owner_state) {
    const std::string payload = store_payload("plan-1");
    if (owner_state != "active") {
      exec("UPDATE request_payload_owners SET owner_state = '" + owner_state + "' WHERE owner_id = 'plan-1'");
    }
    return payload;
  }
};

TEST_F(PayloadStoreTest, ASendUnknownHoldEndsOnlyForResolutionOrDeletion) {
  struct Case {
    ExactPayloadScrubReason reason;
    PayloadReleaseResult result;
    std::string object;
    std::string owner;
  };
  const Case cases[] = {
      {ExactPayloadScrubReason::RequestTerminal, PayloadReleaseResult::Held,
       "live/stored/committed/retained/-", "send_unknown"},
      {ExactPayloadScrubReason::RequestSuperseded, PayloadReleaseResult::Held,
       "live/stored/committed/retained/-", "send_unknown"},
      {ExactPayloadScrubReason::SendUnknownResolved, PayloadReleaseResult::Released,
       "scrub_pending/stored/committed/release_pending/send_unknown_resolved", "active"},
      {ExactPayloadScrubReason::SessionDeleted, PayloadReleaseResult::Released,
       "scrub_pending/stored/committed/release_pending/session_deleted", "send_unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.reason)));
    exec("DELETE FROM request_payload_objects; DELETE FROM request_payload_reservations; "
         "DELETE FROM request_payload_owners");
    const std::string payload = payload_with_owner("send_unknown");
    const std::string before = everything();
    EXPECT_EQ(release_request_payload(*db, "plan-1", payload, c.reason), c.result);
    EXPECT_EQ(object_of(payload), c.object);
    EXPECT_EQ(owner_of("plan-1"), c.owner);
    if (c.result == PayloadReleaseResult::Held) {
      EXPECT_EQ(everything(), before);
    }
  }
}

TEST_F(PayloadStoreTest, ReleasingTwiceStaysReleasedUntilTheScrubberRan) {
  const std::string payload = payload_with_owner("active");
  EXPECT_EQ(release_request_payload(*db, "plan-1", payload, ExactPayloadScrubReason::RequestTerminal),
            PayloadReleaseResult::Released);
  EXPECT_EQ(object_of(payload), "scrub_pending/stored/committed/release_pending/request_terminal");
  // The second release leaves the object as the first one made it.
  EXPECT_EQ(release_request_payload(*db, "plan-1", payload, ExactPayloadScrubReason::RequestSuperseded),
            PayloadReleaseResult::Released);
  EXPECT_EQ(object_of(payload), "scrub_pending/stored/committed/release_pending/request_terminal");

  exec("UPDATE request_payload_objects SET object_state = 'scrubbed', availability = 'unavailable', nonce = NULL, "
       "inline_ciphertext = NULL, ciphertext_bytes = 0, quota_state = 'released', retention_state = 'released'");
  const std::string before = everything();
  EXPECT_EQ(release_request_payload(*db, "plan-1", payload, ExactPayloadScrubReason::RequestTerminal),
            PayloadReleaseResult::Scrubbed);
  EXPECT_EQ(everything(), before);

  // Another owner's payload, or no payload at all.
  EXPECT_EQ(release_request_payload(*db, "plan-2", payload, ExactPayloadScrubReason::RequestTerminal),
            PayloadReleaseResult::NotFound);
  EXPECT_EQ(release_request_payload(*db, "plan-1", next_uuid(), ExactPayloadScrubReason::RequestTerminal),
            PayloadReleaseResult::NotFound);
}

TEST_F(PayloadStoreTest, ALostObjectIsScrubbedAndReleasesItsOwnerUnlessTheOwnerHoldsIt) {
  const std::string payload = payload_with_owner("active");
  exec("UPDATE request_payload_objects SET object_state = 'lost', availability = 'lost', quota_state = 'released', "
       "retention_state = 'released'");
  EXPECT_EQ(release_request_payload(*db, "plan-1", payload, ExactPayloadScrubReason::RequestTerminal),
            PayloadReleaseResult::Scrubbed);
  EXPECT_EQ(object_of(payload), "scrubbed/unavailable/released/released/request_terminal");
  EXPECT_EQ(text("SELECT COALESCE(nonce, 'none') || ciphertext_bytes FROM request_payload_objects"), "none0");
  EXPECT_EQ(owner_of("plan-1"), "released");

  // A send-unknown owner cannot be released: the table refuses and nothing stays changed.
  exec("DELETE FROM request_payload_objects; DELETE FROM request_payload_reservations; "
       "DELETE FROM request_payload_owners");
  const std::string held = payload_with_owner("send_unknown");
  exec("UPDATE request_payload_objects SET object_state = 'lost', availability = 'lost', quota_state = 'released', "
       "retention_state = 'released'");
  const std::string before = everything();
  EXPECT_EQ(error_of([&] { release_request_payload(*db, "plan-1", held, ExactPayloadScrubReason::RequestTerminal); }),
            "invalid request payload owner state transition");
  EXPECT_EQ(everything(), before);
}

TEST_F(PayloadStoreTest, IdentifiersAreCheckedBeforeTheDatabase) {
  const std::string payload = payload_with_owner("active");
  const std::string before = everything();
  struct Case {
    std::string owner;
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {"plan-1", "pay-1", "payload_id must be a UUID"},
      {"plan-1", "", "payload_id must contain 1..=512 non-NUL UTF-8 bytes"},
      {std::string(513, 'o'), payload, "owner_id must contain 1..=512 non-NUL UTF-8 bytes"},
      {std::string("pl\0n", 4), payload, "owner_id must contain 1..=512 non-NUL UTF-8 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of([&] { release_request_payload(*db, c.owner, c.payload, ExactPayloadScrubReason::RequestTerminal); }),
              c.error);
    EXPECT_EQ(error_of([&] { hold_send_unknown_payload(*db, c.owner, c.payload); }), c.error);
  }
  EXPECT_EQ(everything(), before);
  EXPECT_NO_THROW(validate_payload_id("0123456789ABCDEF0123456789abcdef"));
}

TEST_F(PayloadStoreTest, OnlyALiveRetainedBodyOfAKeepingOwnerIsHeld) {
  const std::string payload = payload_with_owner("active");
  EXPECT_TRUE(hold_send_unknown_payload(*db, "plan-1", payload));
  EXPECT_EQ(owner_of("plan-1"), "send_unknown");
  EXPECT_TRUE(hold_send_unknown_payload(*db, "plan-1", payload));  // holding again keeps it

  // A body already queued for scrubbing cannot be held.
  exec("UPDATE request_payload_owners SET owner_state = 'active'");
  exec("UPDATE request_payload_objects SET object_state = 'scrub_pending', retention_state = 'release_pending'");
  EXPECT_FALSE(hold_send_unknown_payload(*db, "plan-1", payload));
  EXPECT_EQ(owner_of("plan-1"), "active");

  // The session is gone: its owner is a tombstone and its live body will be scrubbed, so the
  // hold must not be reported.
  exec("DELETE FROM request_payload_objects; DELETE FROM request_payload_reservations; "
       "DELETE FROM request_payload_owners");
  const std::string orphan = store_payload("plan-2");
  exec("UPDATE request_payload_owners SET owner_state = 'cleanup_tombstone', tombstoned_at = 't'");
  const std::string before = everything();
  EXPECT_FALSE(hold_send_unknown_payload(*db, "plan-2", orphan));
  EXPECT_EQ(everything(), before);
}

TEST(PayloadStates, TextsParseExactly) {
  EXPECT_EQ(parse_exact_payload_object_state("scrub_pending"), ExactPayloadObjectState::ScrubPending);
  EXPECT_EQ(parse_exact_payload_owner_state("cleanup_tombstone"), ExactPayloadOwnerState::CleanupTombstone);
  EXPECT_EQ(ov::testing::error_of([] { parse_exact_payload_object_state("Live"); }),
            "invalid ExactPayloadObjectState: Live");
  EXPECT_EQ(ov::testing::error_of([] { parse_exact_payload_owner_state("active "); }),
            "invalid ExactPayloadOwnerState: active ");
}

TEST(EphemeralPayloads, BodiesFitTheRoomAndStayWithTheirPlan) {
  EphemeralPayloadStore store("s1", 10);
  const std::string ten = R"({"a":"12"})";
  const std::string eleven = R"({"a":"123"})";
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(store.place("s1", "plan-1", eleven), std::nullopt);
  const auto hold = store.place("s1", "plan-1", ten);
  ASSERT_TRUE(hold.has_value());
  EXPECT_EQ(hold->storage_kind, "incognito:ephemeral");
  EXPECT_EQ(hold->bytes, 10u);
  EXPECT_EQ(store.bytes_in_use(), 10u);
  EXPECT_EQ(store.place("s1", "plan-2", R"({})"), std::nullopt);  // no room left

  // Refusals.
  EXPECT_EQ(ov::testing::error_of([&] { store.place("s2", "plan-2", "{}"); }),
            "incognito payload store belongs to another session");
  EXPECT_EQ(ov::testing::error_of([&] { store.place("s1", "plan-2", R"({"api_key":"k"})"); }),
            "exact Provider request JSON contains a transport credential field");
  EXPECT_EQ(ov::testing::error_of([&] { store.mark_held(hold->payload_id, "plan-2"); }),
            "incognito send-unknown payload hold was lost");

  // Another plan's release, or a held entry, changes nothing.
  store.release(hold->payload_id, "plan-2");
  store.mark_held(hold->payload_id, "plan-1");
  store.release(hold->payload_id, "plan-1");
  EXPECT_EQ(store.entry_held(hold->payload_id), std::optional<bool>(true));
  EXPECT_EQ(store.bytes_in_use(), 10u);
}

TEST(EphemeralPayloads, AReleasedBodyGivesItsRoomBack) {
  EphemeralPayloadStore store("s1", 10);
  const auto hold = store.place("s1", "plan-1", R"({"a":"12"})");
  ASSERT_TRUE(hold.has_value());
  store.release(hold->payload_id, "plan-1");
  EXPECT_EQ(store.entry_count(), 0u);
  EXPECT_EQ(store.bytes_in_use(), 0u);
  EXPECT_TRUE(store.place("s1", "plan-2", R"({"a":"12"})").has_value());
}

}  // namespace
}  // namespace ov::core::session::testing
