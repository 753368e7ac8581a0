// ov/core/session/stop_fence.hpp: the durable Stop state of sessions.db and the fences that
// keep admitted work from crossing a Stop recorded after it was admitted.
//
// A Stop leaves durable traces: a global Stop raises the `epoch` of the
// `runtime_control_epochs` row "global_stop"; a Stop of one session adds a
// `session_autonomy_pauses` row (open until Continue sets `resumed_at`). Work admitted in the
// foreground takes a `DurableStopAdmission` when it is admitted and checks it again inside the
// transaction that writes it:
//
//   DurableStopAdmission admission = capture_durable_stop_admission(writer.db(), session_id);
//   ...                                         // later, in the write transaction
//   if (!check_durable_stop_fence(writer.db(), session_id, admission))
//     throw ov::Error("foreground request crossed a durable Stop fence");
//
// The session lineage is the session and every ancestor reached through
// `sessions.parent_session_id` (a cycle ends the walk). Every function takes a connection the
// caller holds (the writer or a reader); the answers hold only inside the caller's
// transaction. SQLite errors propagate as exceptions.
// Thread safety: plain functions; the connection belongs to the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ov/base/error.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

// The closed set of refusals of the personal assistant's checks. The numeric values are the
// kinds' stable numbers; message() gives the fixed text.
enum class PersonalAssistantErrorKind : std::uint8_t {
  Unavailable = 0,           // "Personal assistant source or target is unavailable"
  InvalidRequest = 1,        // "Invalid personal assistant request"
  IdentityReused = 2,        // "Personal assistant request identity was already used differently"
  AwaitingEarlierTurn = 3,   // "Personal assistant target is awaiting an earlier turn"
  SupersededByStop = 4,      // "Personal assistant request was superseded by Stop"
  ActiveItemLimit = 5,       // "Personal assistant active item limit reached"
};

// The fixed text of `kind`.
std::string_view personal_assistant_error_text(PersonalAssistantErrorKind kind) noexcept;

// A refusal of the personal assistant's checks; what() is the kind's fixed text and code()
// one of "unavailable", "invalid_request", "identity_reused", "awaiting_earlier_turn",
// "superseded_by_stop", "active_item_limit".
class PersonalAssistantError : public ov::CodedError {
 public:
  explicit PersonalAssistantError(PersonalAssistantErrorKind kind);
  PersonalAssistantErrorKind kind() const noexcept { return kind_; }

 private:
  PersonalAssistantErrorKind kind_;
};

// The durable Stop state seen when a foreground request was admitted. Plain data that may
// travel with the work between threads; it keeps only a digest of the session id, so that
// work of an incognito session carries no session identity. Callers create it with
// capture_durable_stop_admission and hand it on; they do not inspect the fields.
struct DurableStopAdmission {
  // The global Stop epoch at capture.
  std::uint64_t global_stop_epoch = 0;
  // Pause rows (open and resumed) of the session's lineage at capture; 0 without a session.
  std::uint64_t lineage_pause_count = 0;
  // Of those, the rows whose `global_stop_epoch` is set and at most `global_stop_epoch`.
  std::uint64_t lineage_global_stop_pause_count = 0;
  // BLAKE3 of the session id the admission was taken for; nothing without a session.
  std::optional<std::array<std::uint8_t, 32>> session_digest;

  friend bool operator==(const DurableStopAdmission&, const DurableStopAdmission&) = default;
};

// The `epoch` of the "global_stop" row of `runtime_control_epochs`, a stored value below 0
// read as 0. A missing row is an ov::Error.
std::uint64_t query_global_stop_epoch(SQLite::Database& db);

// The number of `session_autonomy_pauses` rows of the session, open or resumed.
std::int64_t count_autonomy_pauses(SQLite::Database& db, std::string_view session_id);

// The lineage pause count: pause rows (open and resumed) of the session and its ancestors.
// A session without a row has an empty lineage and counts 0.
std::uint64_t count_lineage_pauses(SQLite::Database& db, std::string_view session_id);

// The pause rows of the lineage whose `global_stop_epoch` is set and at most `epoch`.
// Throws "global Stop epoch exceeds SQLite INTEGER range" for an epoch above 2^63 - 1,
// before any query runs.
std::uint64_t count_lineage_global_stop_pauses(SQLite::Database& db, std::string_view session_id,
                                               std::uint64_t epoch);

// Whether any pause row of the session's lineage is open (`resumed_at` IS NULL).
bool lineage_has_open_pause(SQLite::Database& db, std::string_view session_id);

// The admission of now: the global epoch read first, then (with a session) the lineage
// counts against that epoch and the session's digest. Without a session only the epoch.
DurableStopAdmission capture_durable_stop_admission(SQLite::Database& db,
                                                    std::optional<std::string_view> session_id);

// True while `admission` still holds for `session_id`: the global epoch has not advanced past
// the admitted one, and every pause added to the lineage since then belongs to a global Stop
// of an epoch the admission had already seen. False when a durable Stop was recorded after
// the admission. An admission taken without a session, or for another session, counts as
// having seen no pauses. SQLite errors are thrown, never read as false.
bool check_durable_stop_fence(SQLite::Database& db, std::string_view session_id,
                              const DurableStopAdmission& admission);

// The Stop fence of a personal-assistant delegation: throws PersonalAssistantError kind
// InvalidRequest for an epoch above 2^63 - 1, kind SupersededByStop when the stored global
// epoch differs from `global_stop_epoch` or the session itself has an open pause.
void check_session_stop_fence(SQLite::Database& db, std::string_view session_id,
                              std::uint64_t global_stop_epoch);

}  // namespace ov::core::session
