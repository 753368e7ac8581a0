// ov/core/session/compaction_recovery.hpp: the durable record that a session needs a Tier 3
// summary before its conversation fits the model again, and the single automatic attempt
// to produce it.
//
// One row per session in `session_context_compaction_recovery`; incognito sessions never get
// one. The writers that take a connection run inside the caller's transaction (the write of
// the session context, the commit of a request plan), so the requirement lands or rolls back
// with it:
//
//   auto writer = db->lock_writer();
//   ov::sqlite::in_transaction(writer.db(), [&] {
//     ...  // write the context
//     set_compaction_recovery_requirement(writer.db(), session_id,
//                                         CompactionRecoveryChange::RequireEmergencyOverflow);
//   });
//
// The automatic attempt moves pending -> in progress (claim) -> exhausted (exhaust); a new
// emergency requirement, or a capacity requirement of another canonical generation, makes it
// pending again; Clear removes the row.
//
// Thread safety: every function may be called from any thread. Those taking a SessionDB lock
// what they need themselves; those taking a connection expect the caller to hold it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

class SessionDB;

// What a writer of the session context asks of the requirement.
enum class CompactionRecoveryChange {
  Keep,                      // write nothing
  Clear,                     // delete the session's row
  RequireEmergencyOverflow,  // record (or renew) an emergency requirement
};

// Why Tier 3 is required. Wire texts: "emergency_overflow", "capacity_projection".
enum class Tier3RequirementKind { EmergencyOverflow, CapacityProjection };
std::string_view to_string(Tier3RequirementKind kind);

// The state of the automatic attempt, derived from the row's two flags.
enum class Tier3RecoveryState { Pending, InProgress, Exhausted };

// A recorded requirement: its kind and the state of its automatic attempt.
struct Tier3Requirement {
  Tier3RequirementKind kind = Tier3RequirementKind::EmergencyOverflow;
  Tier3RecoveryState state = Tier3RecoveryState::Pending;
  friend bool operator==(const Tier3Requirement&, const Tier3Requirement&) = default;
};

// Applies `change` for `session_id` on `db`, a connection inside the caller's transaction.
// Keep writes nothing; Clear deletes the row; RequireEmergencyOverflow writes the row of an
// emergency requirement (flags reset, plan and generation cleared, `required_at` renewed)
// for a session that exists and is not incognito, and silently nothing otherwise.
// SQLite errors are thrown; rollback is the caller's.
void set_compaction_recovery_requirement(SQLite::Database& db, std::string_view session_id,
                                         CompactionRecoveryChange change);

// Records a capacity-projection requirement bound to `request_plan_id`, a plan of
// `session_id` in state 'context_committed', projected from `canonical_generation`; runs on
// `db` inside the caller's transaction. An emergency requirement already recorded is kept as
// it is; a capacity requirement of the same generation keeps its attempt, plan and
// `required_at`; one of another generation is replaced and its attempt made pending.
// Throws ov::Error "capacity-projection Tier 3 requirement could not bind to committed
// request plan" when the session is incognito or missing, or the plan is unknown, of another
// session or in another state; SQLite errors are thrown too.
void require_capacity_projection_tier3(SQLite::Database& db, std::string_view session_id,
                                       std::string_view request_plan_id,
                                       std::int64_t canonical_generation);

// The same rules for a plan still in state 'prepared', recorded in the transaction that
// inserts the plan (a request prepared for compaction recovery). Throws ov::Error
// "capacity-projection Tier 3 requirement could not bind to prepared request plan" when it
// cannot bind.
void record_capacity_projection_requirement(SQLite::Database& db, std::string_view session_id,
                                            std::string_view request_plan_id, std::int64_t canonical_generation);

// The session's requirement read on a reader, or nothing when it has none (no row, or an
// incognito session). Throws ov::Error "unknown Tier 3 recovery requirement kind: <text>" for
// a kind this build does not know, and on SQLite errors.
std::optional<Tier3Requirement> load_tier3_recovery_state(SessionDB& db, std::string_view session_id);

// The state of the session's automatic attempt, or nothing without a requirement. Errors as
// load_tier3_recovery_state.
std::optional<Tier3RecoveryState> tier3_recovery_status(SessionDB& db, std::string_view session_id);

// Claims the automatic attempt of a pending requirement on the writer, in one conditional
// statement: true for exactly one of several racing callers; false when there is no pending
// requirement (none, in progress, exhausted, incognito). SQLite errors are thrown.
bool claim_tier3_automatic_attempt(SessionDB& db, std::string_view session_id);

// Marks the running automatic attempt exhausted on the writer: true when an attempt was in
// progress, false otherwise. SQLite errors are thrown.
bool exhaust_tier3_automatic_attempt(SessionDB& db, std::string_view session_id);

// Settles every automatic attempt still marked in progress as exhausted, on the writer in one
// statement, and returns the ids of the sessions it settled (sorted). Meant for start-up,
// before any turn runs: an attempt in progress then belongs to a turn of an earlier process
// that ended between its claim and its outcome, and would otherwise refuse every later turn
// of its session. The requirement itself stays, so the next turn runs its compaction
// unclaimed. SQLite errors are thrown.
std::vector<std::string> exhaust_interrupted_tier3_attempts(SessionDB& db);

// The in-memory counterpart of the requirement rows for incognito sessions, which are never
// stored: session id -> kind and attempt state. The turn durability operations create and
// remove entries; the turn-start gate reads, claims and exhausts them.
// Thread safety: every method may be called from any thread; one mutex, held only for one
// lookup or update.
class IncognitoTier3Registry {
 public:
  // The process-wide registry, created on first use.
  static IncognitoTier3Registry& shared();

  // Records (or replaces) the session's requirement with a pending attempt.
  void require(std::string_view session_id, Tier3RequirementKind kind);
  void remove(std::string_view session_id);
  std::optional<Tier3Requirement> find(std::string_view session_id) const;
  // Pending -> in progress: true only for the caller that made the change.
  bool claim(std::string_view session_id);
  // In progress -> exhausted: true when an attempt was in progress; false for a missing entry
  // or another state.
  bool exhaust(std::string_view session_id);

 private:
  mutable std::mutex m_;
  std::map<std::string, Tier3Requirement, std::less<>> entries_;  // guarded by m_
};

}  // namespace ov::core::session
