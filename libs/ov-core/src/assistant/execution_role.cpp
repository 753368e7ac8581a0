#include "ov/core/assistant/execution_role.hpp"

#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

namespace ov::core::assistant {

ExecutionRole load_execution_role(SQLite::Database& db, std::string_view execution_id) {
  const std::string id(execution_id);
  SQLite::Statement receipt(db, "SELECT is_subtask FROM assistant_execution_receipts WHERE execution_id=?1");
  receipt.bind(1, id);
  if (receipt.executeStep()) {
    return receipt.getColumn(0).getInt64() != 0 ? ExecutionRole::SubtaskOrResearch : ExecutionRole::Main;
  }
  SQLite::Statement research(db, "SELECT 1 FROM assistant_research_runs WHERE execution_id=?1");
  research.bind(1, id);
  return research.executeStep() ? ExecutionRole::SubtaskOrResearch : ExecutionRole::Neither;
}

}  // namespace ov::core::assistant
