#include "ov/core/session/research_guard.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <string>

#include "ov/base/error.hpp"

namespace ov::core::session {

bool is_research_session(SQLite::Database& db, std::string_view session_id) {
  SQLite::Statement query(db,
                          "SELECT EXISTS(SELECT 1 FROM assistant_research_runs WHERE session_id=?1) "
                          "OR EXISTS(SELECT 1 FROM sessions WHERE id=?1 AND kind='personal_assistant_research')");
  query.bind(1, std::string(session_id));
  query.executeStep();
  return query.getColumn(0).getInt() != 0;
}

void require_current_research_execution(SQLite::Database& db, std::string_view session_id,
                                        std::optional<std::string_view> run_id) {
  if (!is_research_session(db, session_id)) return;
  if (!run_id) throw ov::Error("A sealed current research execution is required");
  SQLite::Statement owner(db, "SELECT session_id FROM assistant_research_runs WHERE execution_id=?1");
  owner.bind(1, std::string(*run_id));
  if (!owner.executeStep()) throw ov::Error("Research execution identity is missing");
  if (owner.getColumn(0).getString() != session_id) throw ov::Error("Research execution does not own this context");
}

}  // namespace ov::core::session
