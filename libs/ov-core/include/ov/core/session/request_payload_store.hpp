// ov/core/session/request_payload_store.hpp: where the exact body of a provider request is
// kept while its request projection plan may still have to prove what was sent, and how that
// keeping ends.
//
// A durable session stores the body (enciphered) as one object of `request_payload_objects`,
// owned by the plan (`request_payload_owners`, owner id = request_plan_id) under a quota
// reservation. Two operations move those rows for the plans:
//
//   hold_send_unknown_payload(*db, plan_id, payload_id);   // the request may have been sent
//   release_request_payload(*db, plan_id, payload_id, ExactPayloadScrubReason::RequestTerminal);
//   // -> Released (queued for scrubbing), Scrubbed, Held (a send-unknown hold stays), NotFound
//
// An incognito session's coordinator keeps bodies only in memory, in an EphemeralPayloadStore
// bound to the session; nothing of it reaches the disk and every body is overwritten with
// zeros when it leaves the store.
//
// Thread safety: the database operations lock the writer themselves and block (callers on the
// runtime run them through run_blocking). EphemeralPayloadStore is internally synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ov::core::session {

class SessionDB;

// State of a payload owner (`owner_state`).
enum class ExactPayloadOwnerState : std::uint8_t {
  Active,            // "active": the plan may still be sent or is in flight
  SendUnknown,       // "send_unknown": the request may have reached the provider; the body stays
  CleanupTombstone,  // "cleanup_tombstone": the session is gone; only scrubbing remains
  Released,          // "released": nothing of the owner is left unscrubbed
};
std::string_view to_string(ExactPayloadOwnerState state);
// Throws "invalid ExactPayloadOwnerState: <text>" for any other text (case-sensitive).
ExactPayloadOwnerState parse_exact_payload_owner_state(std::string_view text);

// State of a payload object (`object_state`).
enum class ExactPayloadObjectState : std::uint8_t {
  Live,          // "live"
  ScrubPending,  // "scrub_pending"
  Scrubbed,      // "scrubbed"
  Lost,          // "lost"
};
std::string_view to_string(ExactPayloadObjectState state);
// Throws "invalid ExactPayloadObjectState: <text>" for any other text (case-sensitive).
ExactPayloadObjectState parse_exact_payload_object_state(std::string_view text);

// Why a body is released (written to `scrub_reason`).
enum class ExactPayloadScrubReason : std::uint8_t {
  RequestTerminal,      // "request_terminal"
  RequestSuperseded,    // "request_superseded"
  SendUnknownResolved,  // "send_unknown_resolved"
  SessionDeleted,       // "session_deleted"
  RetentionExpired,     // "retention_expired"
  ReconcileCorrupt,     // "reconcile_corrupt"
};
std::string_view to_string(ExactPayloadScrubReason reason);

// What a release found and did.
enum class PayloadReleaseResult : std::uint8_t {
  Released,  // the object is queued for scrubbing, or already was
  Scrubbed,  // nothing left to release: already scrubbed, or a lost object has just been scrubbed
  Held,      // the owner keeps the body of a send-unknown request; the reason may not end that
  NotFound,  // no object with this payload id and owner
};
std::string_view to_string(PayloadReleaseResult result);

// Throws "payload_id must contain 1..=512 non-NUL UTF-8 bytes" or "payload_id must be a
// UUID".
void validate_payload_id(std::string_view payload_id);

// Releases the object `payload_id` of `owner_id` for scrubbing, in one BEGIN IMMEDIATE
// transaction on the writer. Identifiers are checked first ("owner_id must contain ...",
// validate_payload_id). A "lost" object is scrubbed at once (its owner becomes "released"
// when it has no other unscrubbed object; a "send_unknown" owner refuses that and the whole
// release rolls back); a "live" object becomes "scrub_pending" (retention "release_pending")
// unless its owner holds it under "send_unknown" and the reason is neither
// SendUnknownResolved nor SessionDeleted (Held). SendUnknownResolved also gives the owner back
// its "active" state. Errors roll everything back and are thrown.
PayloadReleaseResult release_request_payload(SessionDB& db, std::string_view owner_id, std::string_view payload_id,
                                             ExactPayloadScrubReason reason);

// Holds the body of a request whose sending is uncertain: when the object `payload_id` of
// `owner_id` is "live" and "retained" and its owner is "active" or "send_unknown", the owner
// becomes "send_unknown" and the result is true. Otherwise nothing changes and the result is
// false (an owner that is tombstoned or released cannot hold a body, whatever the object
// says). One BEGIN IMMEDIATE transaction; identifier errors before it.
bool hold_send_unknown_payload(SessionDB& db, std::string_view owner_id, std::string_view payload_id);

// Room of an incognito session's in-memory payload store.
inline constexpr std::size_t kEphemeralPayloadCapacity = 67108864;  // 64 MiB

// The storage kind an in-memory hold reports.
inline constexpr std::string_view kEphemeralStorageKind = "incognito:ephemeral";

// A body placed in the ephemeral store.
struct EphemeralPayloadHold {
  std::string payload_id;      // random UUID
  std::string reservation_id;  // random UUID
  std::string storage_kind{kEphemeralStorageKind};
  std::size_t bytes = 0;
  friend bool operator==(const EphemeralPayloadHold&, const EphemeralPayloadHold&) = default;
};

// The in-memory exact bodies of one incognito session's plans, keyed by payload id. Bodies
// never reach the disk: each is overwritten with zeros when it is released and when the store
// is destroyed (held entries included).
class EphemeralPayloadStore {
 public:
  explicit EphemeralPayloadStore(std::string session_id, std::size_t capacity = kEphemeralPayloadCapacity);
  ~EphemeralPayloadStore();
  EphemeralPayloadStore(const EphemeralPayloadStore&) = delete;
  EphemeralPayloadStore& operator=(const EphemeralPayloadStore&) = delete;

  // Places a copy of `body` for the plan `owner_id` of `session_id`. Throws "owner_id must
  // contain 1..=512 non-NUL UTF-8 bytes", the exact-request check's message (a non-empty JSON
  // object without a transport credential field) or "incognito payload store belongs to
  // another session". A body longer than the room left gets no hold (nothing, no error).
  std::optional<EphemeralPayloadHold> place(std::string_view session_id, std::string_view owner_id,
                                            std::string_view body);
  // Marks the entry held (a send-unknown request keeps its body); throws "incognito
  // send-unknown payload hold was lost" unless an entry `payload_id` of `owner_id` exists.
  void mark_held(std::string_view payload_id, std::string_view owner_id);
  // Removes the entry `payload_id` when it belongs to `owner_id` and is not held, zeroing its
  // bytes. Anything else leaves the store as it is.
  void release(std::string_view payload_id, std::string_view owner_id);

  const std::string& session_id() const noexcept { return session_id_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t bytes_in_use() const;
  std::size_t entry_count() const;
  // Whether the entry exists, and whether it is held.
  std::optional<bool> entry_held(std::string_view payload_id) const;

 private:
  struct Entry {
    std::string owner_id;
    std::string body;
    bool held = false;
  };

  const std::string session_id_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::size_t bytes_in_use_ = 0;
};

}  // namespace ov::core::session
