// The durable Stop state of sessions.db and the fences checked against it.
#include "ov/core/session/stop_fence.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <vector>

#include "ov/base/crypto.hpp"
#include "ov/base/json_reader.hpp"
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

constexpr const char* kStopFenceImportedSession =
    "SELECT EXISTS(SELECT 1 FROM session_import_sources WHERE session_id = ?1)";

std::array<std::uint8_t, 32> stop_fence_session_digest(std::string_view session_id) {
  return ov::crypto::sha256(session_id);
}

std::int64_t bindable_epoch(std::uint64_t epoch) {
  if (epoch > ov::sqlite::kMaxInteger) throw ov::Error("global Stop epoch exceeds SQLite INTEGER range");
  return static_cast<std::int64_t>(epoch);
}

bool stop_fence_flag(SQLite::Database& db, const char* sql, std::string_view session_id) {
  SQLite::Statement st(db, sql);
  st.bind(1, std::string(session_id));
  st.executeStep();
  return st.getColumn(0).getInt() != 0;
}

}  // namespace

std::int64_t stored_global_stop_epoch(SQLite::Database& db) {
  SQLite::Statement st(db, "SELECT epoch FROM runtime_control_epochs WHERE key = 'global_stop'");
  if (!st.executeStep()) throw ov::Error("runtime control epoch 'global_stop' is missing");
  return st.getColumn(0).getInt64();
}

std::uint64_t current_global_stop_epoch(SQLite::Database& db) {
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
  return stop_fence_flag(db, kLineageOpenPause, session_id);
}

void ensure_subagent_launch_allowed(SQLite::Database& db, std::string_view parent_session_id) {
  if (stop_fence_flag(db, kStopFenceImportedSession, parent_session_id))
    throw ov::Error("Imported Codex conversations are read-only");
  if (lineage_has_open_pause(db, parent_session_id))
    throw ov::Error("Parent session is paused by Stop; use Continue before spawning or resuming sub-agents");
}

StopFence capture_stop_fence(SQLite::Database& db, std::optional<std::string_view> session_id) {
  StopFence fence;
  // The epoch first, so that the global-Stop pauses are counted against the epoch recorded.
  fence.global_stop_epoch = current_global_stop_epoch(db);
  if (!session_id) return fence;
  fence.lineage_pause_count = count_lineage_pauses(db, *session_id);
  fence.lineage_global_stop_pause_count =
      count_lineage_global_stop_pauses(db, *session_id, fence.global_stop_epoch);
  fence.session_digest = stop_fence_session_digest(*session_id);
  return fence;
}

StopFenceView stop_fence_view(const StopFence& fence, std::string_view session_id) {
  if (fence.session_digest && *fence.session_digest == stop_fence_session_digest(session_id))
    return {fence.lineage_pause_count, fence.global_stop_epoch, fence.lineage_global_stop_pause_count};
  return {0, fence.global_stop_epoch, 0};
}

bool admission_survives_stop_fence(SQLite::Database& db, std::string_view session_id, const StopFence& fence) {
  const StopFenceView seen = stop_fence_view(fence, session_id);
  if (current_global_stop_epoch(db) > seen.global_stop_epoch) return false;
  const std::uint64_t pauses = count_lineage_pauses(db, session_id);
  const std::uint64_t global = count_lineage_global_stop_pauses(db, session_id, seen.global_stop_epoch);
  const std::uint64_t added = pauses > seen.lineage_pause_count ? pauses - seen.lineage_pause_count : 0;
  const std::uint64_t added_global =
      global > seen.lineage_global_stop_pause_count ? global - seen.lineage_global_stop_pause_count : 0;
  // Pauses written by a global Stop the fence had already seen do not cross it.
  return added <= added_global;
}

std::vector<std::string> parse_run_id_list(std::string_view text, int column) {
  try {
    const ov::json::Value value = ov::json::parse(text);
    if (!value.is_array()) throw ov::Error("invalid type: " + ov::json::describe(value) + ", expected a sequence");
    std::vector<std::string> ids;
    ids.reserve(value.size());
    for (const ov::json::Value& item : value) {
      if (!item.is_string()) throw ov::Error("invalid type: " + ov::json::describe(item) + ", expected a string");
      ids.push_back(item.get<std::string>());
    }
    return ids;
  } catch (const ov::Error& e) {
    throw ColumnConversionError(column, "Text", e.what());
  }
}

AutonomyPause read_autonomy_pause(SQLite::Statement& row) {
  AutonomyPause pause;
  pause.id = row.getColumn(0).getString();
  pause.session_id = row.getColumn(1).getString();
  pause.goal_id = ov::sqlite::optional_text(row.getColumn(2));
  pause.workflow_run_ids = parse_run_id_list(row.getColumn(3).getString(), 3);
  pause.subagent_run_ids = parse_run_id_list(row.getColumn(4).getString(), 4);
  pause.created_at = row.getColumn(5).getString();
  pause.resumed_at = ov::sqlite::optional_text(row.getColumn(6));
  return pause;
}

}  // namespace ov::core::session
