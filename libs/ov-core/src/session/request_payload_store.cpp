// The holds and releases of stored exact request bodies, and the in-memory store of incognito
// sessions.
#include "ov/core/session/request_payload_store.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <openssl/crypto.h>

#include <array>
#include <string>
#include <utility>

#include "ov/base/error.hpp"
#include "ov/base/ids.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/record_checks.hpp"
#include "ov/core/session/request_plans.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "session/enum_table.hpp"
#include "session/uuid_text.hpp"

namespace ov::core::session {
namespace detail_payload_store {

constexpr std::array<std::pair<ExactPayloadOwnerState, std::string_view>, 4> kOwnerStates{{
    {ExactPayloadOwnerState::Active, "active"},
    {ExactPayloadOwnerState::SendUnknown, "send_unknown"},
    {ExactPayloadOwnerState::CleanupTombstone, "cleanup_tombstone"},
    {ExactPayloadOwnerState::Released, "released"},
}};

constexpr std::array<std::pair<ExactPayloadObjectState, std::string_view>, 4> kObjectStates{{
    {ExactPayloadObjectState::Live, "live"},
    {ExactPayloadObjectState::ScrubPending, "scrub_pending"},
    {ExactPayloadObjectState::Scrubbed, "scrubbed"},
    {ExactPayloadObjectState::Lost, "lost"},
}};

constexpr std::array<std::pair<ExactPayloadScrubReason, std::string_view>, 6> kScrubReasons{{
    {ExactPayloadScrubReason::RequestTerminal, "request_terminal"},
    {ExactPayloadScrubReason::RequestSuperseded, "request_superseded"},
    {ExactPayloadScrubReason::SendUnknownResolved, "send_unknown_resolved"},
    {ExactPayloadScrubReason::SessionDeleted, "session_deleted"},
    {ExactPayloadScrubReason::RetentionExpired, "retention_expired"},
    {ExactPayloadScrubReason::ReconcileCorrupt, "reconcile_corrupt"},
}};

void check_payload_ids(std::string_view owner_id, std::string_view payload_id) {
  check_identifier("owner_id", owner_id);
  validate_payload_id(payload_id);
}

// Sets the owner "released" once none of its objects is left outside "scrubbed" and "lost".
// A "send_unknown" owner cannot move there: the table refuses and the caller rolls back.
void release_owner_when_empty(SQLite::Database& db, const std::string& owner_id, const std::string& now) {
  SQLite::Statement st(db,
                       "UPDATE request_payload_owners SET owner_state = 'released', updated_at = ?2 "
                       "WHERE owner_id = ?1 AND owner_state != 'released' AND NOT EXISTS ("
                       "SELECT 1 FROM request_payload_objects WHERE owner_id = ?1 "
                       "AND object_state NOT IN ('scrubbed', 'lost'))");
  st.bind(1, owner_id);
  st.bind(2, now);
  st.exec();
}

}  // namespace detail_payload_store

using namespace detail_payload_store;

std::string_view to_string(ExactPayloadOwnerState state) { return enum_table_name(kOwnerStates, state); }
ExactPayloadOwnerState parse_exact_payload_owner_state(std::string_view text) {
  return enum_table_parse(kOwnerStates, "ExactPayloadOwnerState", text);
}
std::string_view to_string(ExactPayloadObjectState state) { return enum_table_name(kObjectStates, state); }
ExactPayloadObjectState parse_exact_payload_object_state(std::string_view text) {
  return enum_table_parse(kObjectStates, "ExactPayloadObjectState", text);
}
std::string_view to_string(ExactPayloadScrubReason reason) { return enum_table_name(kScrubReasons, reason); }

std::string_view to_string(PayloadReleaseResult result) {
  switch (result) {
    case PayloadReleaseResult::Released:
      return "released";
    case PayloadReleaseResult::Scrubbed:
      return "scrubbed";
    case PayloadReleaseResult::Held:
      return "held";
    case PayloadReleaseResult::NotFound:
      return "not_found";
  }
  return "not_found";
}

void validate_payload_id(std::string_view payload_id) {
  check_identifier("payload_id", payload_id);
  if (!detail::is_uuid_text(payload_id)) throw ov::Error("payload_id must be a UUID");
}

PayloadReleaseResult release_request_payload(SessionDB& db, std::string_view owner_id, std::string_view payload_id,
                                             ExactPayloadScrubReason reason) {
  check_payload_ids(owner_id, payload_id);
  const std::string owner(owner_id);
  const std::string payload(payload_id);
  const std::string why(to_string(reason));
  const std::string now = session_timestamp_now();
  PayloadReleaseResult result = PayloadReleaseResult::NotFound;
  auto writer = db.lock_writer();
  ov::sqlite::in_transaction(
      writer.db(),
      [&] {
        SQLite::Database& w = writer.db();
        SQLite::Statement read(w,
                               "SELECT p.object_state, o.owner_state FROM request_payload_objects p "
                               "JOIN request_payload_owners o ON o.owner_id = p.owner_id "
                               "WHERE p.payload_id = ?1 AND p.owner_id = ?2");
        read.bind(1, payload);
        read.bind(2, owner);
        if (!read.executeStep()) return;  // NotFound; nothing written
        const ExactPayloadObjectState object = parse_exact_payload_object_state(read.getColumn(0).getString());
        const std::string owner_state_text = read.getColumn(1).getString();
        read.reset();

        if (object == ExactPayloadObjectState::Scrubbed) {
          result = PayloadReleaseResult::Scrubbed;
          return;
        }
        if (object == ExactPayloadObjectState::Lost) {
          SQLite::Statement scrub(w,
                                  "UPDATE request_payload_objects SET availability = 'unavailable', "
                                  "object_state = 'scrubbed', quota_state = 'released', retention_state = 'released', "
                                  "nonce = NULL, inline_ciphertext = NULL, managed_blob_name = NULL, "
                                  "ciphertext_bytes = 0, scrub_reason = ?3, updated_at = ?4 "
                                  "WHERE payload_id = ?1 AND owner_id = ?2 AND object_state = 'lost'");
          scrub.bind(1, payload);
          scrub.bind(2, owner);
          scrub.bind(3, why);
          scrub.bind(4, now);
          scrub.exec();
          release_owner_when_empty(w, owner, now);
          result = PayloadReleaseResult::Scrubbed;
          return;
        }
        const ExactPayloadOwnerState owner_state = parse_exact_payload_owner_state(owner_state_text);
        if (owner_state == ExactPayloadOwnerState::SendUnknown && reason != ExactPayloadScrubReason::SendUnknownResolved &&
            reason != ExactPayloadScrubReason::SessionDeleted) {
          result = PayloadReleaseResult::Held;
          return;
        }
        SQLite::Statement pend(w,
                               "UPDATE request_payload_objects SET object_state = 'scrub_pending', "
                               "retention_state = 'release_pending', scrub_reason = ?3, updated_at = ?4 "
                               "WHERE payload_id = ?1 AND owner_id = ?2 AND object_state = 'live'");
        pend.bind(1, payload);
        pend.bind(2, owner);
        pend.bind(3, why);
        pend.bind(4, now);
        pend.exec();
        if (reason == ExactPayloadScrubReason::SendUnknownResolved) {
          SQLite::Statement back(w,
                                 "UPDATE request_payload_owners SET owner_state = 'active', updated_at = ?2 "
                                 "WHERE owner_id = ?1 AND owner_state = 'send_unknown'");
          back.bind(1, owner);
          back.bind(2, now);
          back.exec();
        }
        result = PayloadReleaseResult::Released;
      },
      ov::sqlite::TransactionMode::Immediate);
  return result;
}

bool hold_send_unknown_payload(SessionDB& db, std::string_view owner_id, std::string_view payload_id) {
  check_payload_ids(owner_id, payload_id);
  const std::string owner(owner_id);
  const std::string payload(payload_id);
  const std::string now = session_timestamp_now();
  bool held = false;
  auto writer = db.lock_writer();
  ov::sqlite::in_transaction(
      writer.db(),
      [&] {
        SQLite::Statement live(writer.db(),
                               "SELECT 1 FROM request_payload_objects WHERE payload_id = ?1 AND owner_id = ?2 "
                               "AND object_state = 'live' AND retention_state = 'retained'");
        live.bind(1, payload);
        live.bind(2, owner);
        if (!live.executeStep()) return;
        // Only an owner that still keeps its bodies can hold one: a tombstoned or released owner
        // is on its way to scrubbing, and reporting its body as held would be a false promise.
        SQLite::Statement hold(writer.db(),
                               "UPDATE request_payload_owners SET owner_state = 'send_unknown', updated_at = ?2 "
                               "WHERE owner_id = ?1 AND owner_state IN ('active', 'send_unknown')");
        hold.bind(1, owner);
        hold.bind(2, now);
        held = hold.exec() == 1;
      },
      ov::sqlite::TransactionMode::Immediate);
  return held;
}

EphemeralPayloadStore::EphemeralPayloadStore(std::string session_id, std::size_t capacity)
    : session_id_(std::move(session_id)), capacity_(capacity) {}

EphemeralPayloadStore::~EphemeralPayloadStore() {
  // Held bodies too: once the coordinator is gone nobody can prove anything with them, and an
  // incognito body must not linger in freed memory.
  for (auto& [id, entry] : entries_) OPENSSL_cleanse(entry.body.data(), entry.body.size());
}

std::optional<EphemeralPayloadHold> EphemeralPayloadStore::place(std::string_view session_id,
                                                                 std::string_view owner_id, std::string_view body) {
  check_identifier("owner_id", owner_id);
  check_exact_provider_request(body);
  if (session_id != session_id_) throw ov::Error("incognito payload store belongs to another session");
  std::lock_guard lock(mutex_);
  const std::size_t room = capacity_ > bytes_in_use_ ? capacity_ - bytes_in_use_ : 0;
  if (body.size() > room) return std::nullopt;
  EphemeralPayloadHold hold{.payload_id = ov::new_uuid_v4(), .reservation_id = ov::new_uuid_v4(), .bytes = body.size()};
  entries_.emplace(hold.payload_id, Entry{std::string(owner_id), std::string(body), false});
  bytes_in_use_ += body.size();
  return hold;
}

void EphemeralPayloadStore::mark_held(std::string_view payload_id, std::string_view owner_id) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(payload_id);
  if (it == entries_.end() || it->second.owner_id != owner_id) {
    throw ov::Error("incognito send-unknown payload hold was lost");
  }
  it->second.held = true;
}

void EphemeralPayloadStore::release(std::string_view payload_id, std::string_view owner_id) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(payload_id);
  if (it == entries_.end() || it->second.owner_id != owner_id || it->second.held) return;
  std::string& body = it->second.body;
  const std::size_t length = body.size();
  // A cleanse the compiler cannot drop: freeing alone would leave the body in released memory.
  OPENSSL_cleanse(body.data(), body.size());
  entries_.erase(it);
  bytes_in_use_ = bytes_in_use_ > length ? bytes_in_use_ - length : 0;
}

std::size_t EphemeralPayloadStore::bytes_in_use() const {
  std::lock_guard lock(mutex_);
  return bytes_in_use_;
}

std::size_t EphemeralPayloadStore::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<bool> EphemeralPayloadStore::entry_held(std::string_view payload_id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(payload_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.held;
}

}  // namespace ov::core::session
