// Whether a personal-assistant execution was closed under its running turn.

#include "ov/core/assistant/execution_closed.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

namespace ov::core::assistant {

bool assistant_execution_closed(SQLite::Database& db, std::string_view execution_id) {
  SQLite::Statement query(db,
                          "SELECT EXISTS (SELECT 1 FROM assistant_execution_contexts"
                          "               WHERE execution_id = ?1 AND closed_for_question = 1)"
                          "    OR EXISTS (SELECT 1 FROM assistant_research_runs"
                          "               WHERE execution_id = ?1 AND state <> 'running')");
  query.bind(1, std::string(execution_id));
  return query.executeStep() && query.getColumn(0).getInt() != 0;
}

}  // namespace ov::core::assistant
