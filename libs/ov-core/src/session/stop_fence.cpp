// The durable Stop state of sessions.db and the fences checked against it.
#include "ov/core/session/stop_fence.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <limits>

#include "ov/base/crypto.hpp"
#include "ov/base/sqlite.hpp"

namespace ov::core::session {
namespace {

using ov::sqlite::non_negative;
// The session and its ancestors through parent_session_id; UNION (not UNION ALL) makes a
// cycle of parents end the walk instead of looping.
#define OV_SESSION_LINEAGE_CTE                                                   \
  "WITH RECURSIVE session_lineage(id, parent_session_id) AS ("                   \
  " SELECT id, parent_session_id FROM sessions WHERE id = ?1"                    \
  " UNION"                                                                       \
  " SELECT parent.id, parent.parent_session_id FROM sessions parent"             \
  " JOIN session_lineage child ON parent.id = child.parent_session_id) "

constexpr const char* kLineagePauses =
    OV_SESSION_LINEAGE_CTE
    "SELECT COUNT(*) FROM session_autonomy_pauses pause"
    " JOIN session_lineage lineage ON lineage.id = pause.session_id";

constexpr const char* kLineageGlobalStopPauses =
    OV_SESSION_LINEAGE_CTE
    "SELECT COUNT(*) FROM session_autonomy_pauses pause"
    " JOIN session_lineage lineage ON lineage.id = pause.session_id"
    " WHERE pause.global_stop_epoch IS NOT NULL AND pause.global_stop_epoch <= ?2";

constexpr const char* kLineageOpenPause =
    OV_SESSION_LINEAGE_CTE
    "SELECT EXISTS(SELECT 1 FROM session_autonomy_pauses pause"
    " JOIN session_lineage lineage ON lineage.id = pause.session_id"
    " WHERE pause.resumed_at IS NULL)";

#undef OV_SESSION_LINEAGE_CTE

constexpr std::uint64_t kMaxSqliteInteger =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::int64_t stored_global_stop_epoch(SQLite::Database& db) {
  SQLite::Statement st(db, "SELECT epoch FROM runtime_control_epochs WHERE key = 'global_stop'");
  if (!st.executeStep()) throw ov::Error("runtime control epoch 'global_stop' is missing");
  return st.getColumn(0).getInt64();
}

std::array<std::uint8_t, 32> session_digest(std::string_view session_id) {
  return ov::crypto::blake3(session_id);
}

std::int64_t bindable_epoch(std::uint64_t epoch) {
  if (epoch > kMaxSqliteInteger) throw ov::Error("global Stop epoch exceeds SQLite INTEGER range");
  return static_cast<std::int64_t>(epoch);
}

std::string_view error_code(PersonalAssistantErrorKind kind) {
  switch (kind) {
    case PersonalAssistantErrorKind::Unavailable: return "unavailable";
    case PersonalAssistantErrorKind::InvalidRequest: return "invalid_request";
    case PersonalAssistantErrorKind::IdentityReused: return "identity_reused";
    case PersonalAssistantErrorKind::AwaitingEarlierTurn: return "awaiting_earlier_turn";
    case PersonalAssistantErrorKind::SupersededByStop: return "superseded_by_stop";
    case PersonalAssistantErrorKind::ActiveItemLimit: return "active_item_limit";
  }
  return "unavailable";
}

}  // namespace

std::string_view personal_assistant_error_text(PersonalAssistantErrorKind kind) noexcept {
  switch (kind) {
    case PersonalAssistantErrorKind::Unavailable:
      return "Personal assistant source or target is unavailable";
    case PersonalAssistantErrorKind::InvalidRequest: return "Invalid personal assistant request";
    case PersonalAssistantErrorKind::IdentityReused:
      return "Personal assistant request identity was already used differently";
    case PersonalAssistantErrorKind::AwaitingEarlierTurn:
      return "Personal assistant target is awaiting an earlier turn";
    case PersonalAssistantErrorKind::SupersededByStop:
      return "Personal assistant request was superseded by Stop";
    case PersonalAssistantErrorKind::ActiveItemLimit: return "Personal assistant active item limit reached";
  }
  return "Personal assistant source or target is unavailable";
}

PersonalAssistantError::PersonalAssistantError(PersonalAssistantErrorKind kind)
    : CodedError(std::string(error_code(kind)), std::string(personal_assistant_error_text(kind))),
      kind_(kind) {}

std::uint64_t query_global_stop_epoch(SQLite::Database& db) {
  return non_negative(stored_global_stop_epoch(db));
}

std::int64_t count_autonomy_pauses(SQLite::Database& db, std::string_view session_id) {
  SQLite::Statement st(db, "SELECT COUNT(*) FROM session_autonomy_pauses WHERE session_id = ?1");
  st.bind(1, std::string(session_id));
  st.executeStep();
  return st.getColumn(0).getInt64();
}

std::uint64_t count_lineage_pauses(SQLite::Database& db, std::string_view session_id) {
  SQLite::Statement st(db, kLineagePauses);
  st.bind(1, std::string(session_id));
  st.executeStep();
  return non_negative(st.getColumn(0).getInt64());
}

std::uint64_t count_lineage_global_stop_pauses(SQLite::Database& db, std::string_view session_id,
                                               std::uint64_t epoch) {
  const std::int64_t bound = bindable_epoch(epoch);
  SQLite::Statement st(db, kLineageGlobalStopPauses);
  st.bind(1, std::string(session_id));
  st.bind(2, bound);
  st.executeStep();
  return non_negative(st.getColumn(0).getInt64());
}

bool lineage_has_open_pause(SQLite::Database& db, std::string_view session_id) {
  SQLite::Statement st(db, kLineageOpenPause);
  st.bind(1, std::string(session_id));
  st.executeStep();
  return st.getColumn(0).getInt() != 0;
}

DurableStopAdmission capture_durable_stop_admission(SQLite::Database& db,
                                                    std::optional<std::string_view> session_id) {
  DurableStopAdmission admission;
  // The epoch first, so that the global-Stop pauses are counted against the epoch recorded.
  admission.global_stop_epoch = query_global_stop_epoch(db);
  if (!session_id) return admission;
  admission.lineage_pause_count = count_lineage_pauses(db, *session_id);
  admission.lineage_global_stop_pause_count =
      count_lineage_global_stop_pauses(db, *session_id, admission.global_stop_epoch);
  admission.session_digest = session_digest(*session_id);
  return admission;
}

bool check_durable_stop_fence(SQLite::Database& db, std::string_view session_id,
                              const DurableStopAdmission& admission) {
  const bool same_session =
      admission.session_digest && *admission.session_digest == session_digest(session_id);
  const std::uint64_t admitted_pauses = same_session ? admission.lineage_pause_count : 0;
  const std::uint64_t admitted_global = same_session ? admission.lineage_global_stop_pause_count : 0;

  if (query_global_stop_epoch(db) > admission.global_stop_epoch) return false;
  const std::uint64_t pauses = count_lineage_pauses(db, session_id);
  const std::uint64_t global = count_lineage_global_stop_pauses(db, session_id, admission.global_stop_epoch);
  const std::uint64_t added = pauses > admitted_pauses ? pauses - admitted_pauses : 0;
  const std::uint64_t added_global = global > admitted_global ? global - admitted_global : 0;
  // Pauses written by a global Stop the admission had already seen do not cross the fence.
  return added <= added_global;
}

void check_session_stop_fence(SQLite::Database& db, std::string_view session_id,
                              std::uint64_t global_stop_epoch) {
  if (global_stop_epoch > kMaxSqliteInteger)
    throw PersonalAssistantError(PersonalAssistantErrorKind::InvalidRequest);
  if (stored_global_stop_epoch(db) != static_cast<std::int64_t>(global_stop_epoch))
    throw PersonalAssistantError(PersonalAssistantErrorKind::SupersededByStop);
  SQLite::Statement st(db,
                       "SELECT EXISTS(SELECT 1 FROM session_autonomy_pauses"
                       " WHERE session_id = ?1 AND resumed_at IS NULL)");
  st.bind(1, std::string(session_id));
  st.executeStep();
  if (st.getColumn(0).getInt() != 0) throw PersonalAssistantError(PersonalAssistantErrorKind::SupersededByStop);
}

}  // namespace ov::core::session
