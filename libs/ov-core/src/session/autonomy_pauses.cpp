// Finding the Stop that still holds a session.
#include "ov/core/session/autonomy_pauses.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

#include "ov/core/session/session_db.hpp"

namespace ov::core::session {

std::optional<AutonomyPause> find_active_autonomy_pause(SessionDB& db, std::string_view session_id) {
  SessionDB::ReaderGuard reader = db.acquire_reader();
  // UNION (not UNION ALL) ends the walk on a cycle of parent links.
  SQLite::Statement q(reader.db(), R"sql(
WITH RECURSIVE lineage(id) AS (
  SELECT ?1
  UNION
  SELECT s.parent_session_id FROM sessions s JOIN lineage l ON s.id = l.id
  WHERE s.parent_session_id IS NOT NULL
)
SELECT p.id, p.session_id, p.goal_id, p.workflow_run_ids_json, p.subagent_run_ids_json, p.created_at, p.resumed_at
FROM session_autonomy_pauses p
WHERE p.resumed_at IS NULL AND p.session_id IN (SELECT id FROM lineage)
ORDER BY p.created_at DESC, p.rowid DESC
LIMIT 1
)sql");
  q.bind(1, std::string(session_id));
  if (!q.executeStep()) return std::nullopt;
  return read_autonomy_pause(q);
}

}  // namespace ov::core::session
