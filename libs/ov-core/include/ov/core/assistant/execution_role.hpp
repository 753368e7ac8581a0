// ov/core/assistant/execution_role.hpp: what a stream run is to the personal assistant — the
// main execution of a work item, a subtask or research execution, or neither.
//
//   ExecutionRole role = load_execution_role(reader.db(), run_id);
//
// Thread safety: a plain function; the connection belongs to the calling thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::assistant {

enum class ExecutionRole : std::uint8_t {
  Main = 0,               // an execution receipt that is not a subtask
  SubtaskOrResearch = 1,  // a subtask receipt, or the execution of a research run
  Neither = 2,
};

// The role of the stream run `execution_id`: its `assistant_execution_receipts` row decides
// between Main and SubtaskOrResearch; without one, an `assistant_research_runs` row with that
// execution id gives SubtaskOrResearch; otherwise Neither. SQLite errors are thrown.
ExecutionRole load_execution_role(SQLite::Database& db, std::string_view execution_id);

}  // namespace ov::core::assistant
