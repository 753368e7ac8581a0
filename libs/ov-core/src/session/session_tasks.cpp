// Reading a session's task list.
#include "ov/core/session/session_tasks.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "ov/core/session/session_db.hpp"

namespace ov::core::session {

std::vector<SessionTask> list_session_tasks(SessionDB& db, std::string_view session_id) {
  SessionDB::ReaderGuard reader = db.acquire_reader();
  SQLite::Statement q(reader.db(),
                      "SELECT id, content, active_form, batch_id, status, created_at, updated_at "
                      "FROM tasks WHERE session_id = ?1 ORDER BY id");
  q.bind(1, std::string(session_id));
  std::vector<SessionTask> tasks;
  while (q.executeStep()) {
    SessionTask t;
    t.id = q.getColumn(0).getInt64();
    t.content = q.getColumn(1).getString();
    if (!q.getColumn(2).isNull()) t.active_form = q.getColumn(2).getString();
    if (!q.getColumn(3).isNull()) t.batch_id = q.getColumn(3).getString();
    t.status = q.getColumn(4).getString();
    t.created_at = q.getColumn(5).getString();
    t.updated_at = q.getColumn(6).getString();
    tasks.push_back(std::move(t));
  }
  return tasks;
}

}  // namespace ov::core::session
