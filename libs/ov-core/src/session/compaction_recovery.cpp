#include "ov/core/session/compaction_recovery.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core::session {

namespace {

constexpr std::string_view kEmergencyOverflow = "emergency_overflow";
constexpr std::string_view kCapacityProjection = "capacity_projection";

// The row of an emergency requirement, written over whatever the session had: an overflow
// supersedes any earlier requirement and restarts the automatic attempt.
constexpr const char* kRequireEmergency = R"sql(
INSERT INTO session_context_compaction_recovery (
  session_id, tier3_required, automatic_attempt_exhausted, automatic_attempt_in_progress,
  reason, requirement_kind, source_request_plan_id, source_canonical_generation,
  required_at, last_automatic_attempt_at, updated_at)
SELECT id, 1, 0, 0, 'history_pressure_after_tier4', 'emergency_overflow', NULL, NULL,
  ?2, NULL, ?2
FROM sessions WHERE id = ?1 AND incognito = 0
ON CONFLICT(session_id) DO UPDATE SET
  tier3_required = 1,
  automatic_attempt_exhausted = 0,
  automatic_attempt_in_progress = 0,
  reason = 'history_pressure_after_tier4',
  requirement_kind = 'emergency_overflow',
  source_request_plan_id = NULL,
  source_canonical_generation = NULL,
  required_at = excluded.required_at,
  last_automatic_attempt_at = NULL,
  updated_at = excluded.updated_at
)sql";

// A capacity requirement binds only through a plan of the session in the state ?5: the SELECT
// yields no row (and the statement changes nothing) when the plan or the session does not
// qualify. An existing emergency requirement is never downgraded; one of the same generation
// keeps its attempt, so an exhausted attempt is not retried for the same history.
constexpr const char* kRequireCapacity = R"sql(
INSERT INTO session_context_compaction_recovery (
  session_id, tier3_required, automatic_attempt_exhausted, automatic_attempt_in_progress,
  reason, requirement_kind, source_request_plan_id, source_canonical_generation,
  required_at, last_automatic_attempt_at, updated_at)
SELECT s.id, 1, 0, 0, 'history_pressure_after_tier4', 'capacity_projection',
  p.request_plan_id, ?3, ?4, NULL, ?4
FROM sessions s JOIN request_projection_plans p ON p.session_id = s.id
WHERE s.id = ?1 AND s.incognito = 0 AND p.request_plan_id = ?2 AND p.state = ?5
ON CONFLICT(session_id) DO UPDATE SET
  tier3_required = 1,
  reason = 'history_pressure_after_tier4',
  updated_at = excluded.updated_at,
  automatic_attempt_exhausted = CASE
    WHEN requirement_kind = 'emergency_overflow'
      OR source_canonical_generation IS excluded.source_canonical_generation
    THEN automatic_attempt_exhausted ELSE 0 END,
  automatic_attempt_in_progress = CASE
    WHEN requirement_kind = 'emergency_overflow'
      OR source_canonical_generation IS excluded.source_canonical_generation
    THEN automatic_attempt_in_progress ELSE 0 END,
  source_request_plan_id = CASE
    WHEN requirement_kind = 'emergency_overflow'
      OR source_canonical_generation IS excluded.source_canonical_generation
    THEN source_request_plan_id ELSE excluded.source_request_plan_id END,
  required_at = CASE
    WHEN requirement_kind = 'emergency_overflow'
      OR source_canonical_generation IS excluded.source_canonical_generation
    THEN required_at ELSE excluded.required_at END,
  last_automatic_attempt_at = CASE
    WHEN requirement_kind = 'emergency_overflow'
      OR source_canonical_generation IS excluded.source_canonical_generation
    THEN last_automatic_attempt_at ELSE NULL END,
  source_canonical_generation = CASE
    WHEN requirement_kind = 'emergency_overflow' THEN source_canonical_generation
    ELSE excluded.source_canonical_generation END,
  requirement_kind = CASE
    WHEN requirement_kind = 'emergency_overflow' THEN requirement_kind
    ELSE excluded.requirement_kind END
)sql";

Tier3RecoveryState state_from_flags(bool exhausted, bool in_progress) {
  if (in_progress) return Tier3RecoveryState::InProgress;
  if (exhausted) return Tier3RecoveryState::Exhausted;
  return Tier3RecoveryState::Pending;
}

}  // namespace

std::string_view to_string(Tier3RequirementKind kind) {
  switch (kind) {
    case Tier3RequirementKind::EmergencyOverflow: return kEmergencyOverflow;
    case Tier3RequirementKind::CapacityProjection: return kCapacityProjection;
  }
  return kEmergencyOverflow;
}

void set_compaction_recovery_requirement(SQLite::Database& db, std::string_view session_id,
                                         CompactionRecoveryChange change) {
  switch (change) {
    case CompactionRecoveryChange::Keep:
      return;
    case CompactionRecoveryChange::Clear: {
      SQLite::Statement clear(db, "DELETE FROM session_context_compaction_recovery WHERE session_id = ?1");
      clear.bind(1, std::string(session_id));
      clear.exec();
      return;
    }
    case CompactionRecoveryChange::RequireEmergencyOverflow: {
      // No row count is checked: an incognito or missing session simply gets no requirement.
      SQLite::Statement require(db, kRequireEmergency);
      require.bind(1, std::string(session_id));
      require.bind(2, session_timestamp_now());
      require.exec();
      return;
    }
  }
}

namespace {
bool bind_capacity_requirement(SQLite::Database& db, std::string_view session_id, std::string_view request_plan_id,
                               std::int64_t canonical_generation, const char* plan_state) {
  SQLite::Statement require(db, kRequireCapacity);
  require.bind(1, std::string(session_id));
  require.bind(2, std::string(request_plan_id));
  require.bind(3, static_cast<int64_t>(canonical_generation));
  require.bind(4, session_timestamp_now());
  require.bind(5, plan_state);
  return require.exec() == 1;
}
}  // namespace

void require_capacity_projection_tier3(SQLite::Database& db, std::string_view session_id,
                                       std::string_view request_plan_id,
                                       std::int64_t canonical_generation) {
  if (!bind_capacity_requirement(db, session_id, request_plan_id, canonical_generation, "context_committed")) {
    throw ov::Error("capacity-projection Tier 3 requirement could not bind to committed request plan");
  }
}

void record_capacity_projection_requirement(SQLite::Database& db, std::string_view session_id,
                                            std::string_view request_plan_id, std::int64_t canonical_generation) {
  if (!bind_capacity_requirement(db, session_id, request_plan_id, canonical_generation, "prepared")) {
    throw ov::Error("capacity-projection Tier 3 requirement could not bind to prepared request plan");
  }
}

std::optional<Tier3Requirement> load_tier3_recovery_state(SessionDB& db, std::string_view session_id) {
  auto reader = db.acquire_reader();
  SQLite::Statement query(reader.db(), R"sql(
SELECT r.automatic_attempt_exhausted, r.automatic_attempt_in_progress, r.requirement_kind
FROM session_context_compaction_recovery r JOIN sessions s ON s.id = r.session_id
WHERE r.session_id = ?1 AND r.tier3_required = 1 AND s.incognito = 0
)sql");
  query.bind(1, std::string(session_id));
  if (!query.executeStep() || query.getColumn(2).isNull()) return std::nullopt;
  const std::string kind_text = query.getColumn(2).getString();
  Tier3Requirement requirement;
  if (kind_text == kEmergencyOverflow) {
    requirement.kind = Tier3RequirementKind::EmergencyOverflow;
  } else if (kind_text == kCapacityProjection) {
    requirement.kind = Tier3RequirementKind::CapacityProjection;
  } else {
    throw ov::Error("unknown Tier 3 recovery requirement kind: " + kind_text);
  }
  requirement.state = state_from_flags(query.getColumn(0).getInt64() != 0, query.getColumn(1).getInt64() != 0);
  return requirement;
}

std::optional<Tier3RecoveryState> tier3_recovery_status(SessionDB& db, std::string_view session_id) {
  std::optional<Tier3Requirement> requirement = load_tier3_recovery_state(db, session_id);
  if (!requirement) return std::nullopt;
  return requirement->state;
}

bool claim_tier3_automatic_attempt(SessionDB& db, std::string_view session_id) {
  auto writer = db.lock_writer();
  SQLite::Statement claim(writer.db(), R"sql(
UPDATE session_context_compaction_recovery
SET automatic_attempt_in_progress = 1, automatic_attempt_exhausted = 0,
    last_automatic_attempt_at = ?2, updated_at = ?2
WHERE session_id = ?1 AND tier3_required = 1
  AND automatic_attempt_in_progress = 0 AND automatic_attempt_exhausted = 0
  AND EXISTS (SELECT 1 FROM sessions WHERE id = ?1 AND incognito = 0)
)sql");
  claim.bind(1, std::string(session_id));
  claim.bind(2, session_timestamp_now());
  return claim.exec() == 1;
}

bool exhaust_tier3_automatic_attempt(SessionDB& db, std::string_view session_id) {
  auto writer = db.lock_writer();
  SQLite::Statement exhaust(writer.db(), R"sql(
UPDATE session_context_compaction_recovery
SET automatic_attempt_in_progress = 0, automatic_attempt_exhausted = 1, updated_at = ?2
WHERE session_id = ?1 AND tier3_required = 1 AND automatic_attempt_in_progress = 1
)sql");
  exhaust.bind(1, std::string(session_id));
  exhaust.bind(2, session_timestamp_now());
  return exhaust.exec() == 1;
}

std::vector<std::string> exhaust_interrupted_tier3_attempts(SessionDB& db) {
  auto writer = db.lock_writer();
  SQLite::Statement settle(writer.db(), R"sql(
UPDATE session_context_compaction_recovery
SET automatic_attempt_in_progress = 0, automatic_attempt_exhausted = 1, updated_at = ?1
WHERE automatic_attempt_in_progress = 1
RETURNING session_id
)sql");
  settle.bind(1, session_timestamp_now());
  std::vector<std::string> sessions;
  while (settle.executeStep()) sessions.push_back(settle.getColumn(0).getString());
  std::sort(sessions.begin(), sessions.end());
  return sessions;
}

IncognitoTier3Registry& IncognitoTier3Registry::shared() {
  static IncognitoTier3Registry registry;
  return registry;
}

void IncognitoTier3Registry::require(std::string_view session_id, Tier3RequirementKind kind) {
  std::lock_guard lock(m_);
  entries_.insert_or_assign(std::string(session_id), Tier3Requirement{kind, Tier3RecoveryState::Pending});
}

void IncognitoTier3Registry::remove(std::string_view session_id) {
  std::lock_guard lock(m_);
  if (const auto it = entries_.find(session_id); it != entries_.end()) entries_.erase(it);
}

std::optional<Tier3Requirement> IncognitoTier3Registry::find(std::string_view session_id) const {
  std::lock_guard lock(m_);
  const auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool IncognitoTier3Registry::claim(std::string_view session_id) {
  std::lock_guard lock(m_);
  const auto it = entries_.find(session_id);
  if (it == entries_.end() || it->second.state != Tier3RecoveryState::Pending) return false;
  it->second.state = Tier3RecoveryState::InProgress;
  return true;
}

bool IncognitoTier3Registry::exhaust(std::string_view session_id) {
  std::lock_guard lock(m_);
  const auto it = entries_.find(session_id);
  if (it == entries_.end() || it->second.state != Tier3RecoveryState::InProgress) return false;
  it->second.state = Tier3RecoveryState::Exhausted;
  return true;
}

}  // namespace ov::core::session
