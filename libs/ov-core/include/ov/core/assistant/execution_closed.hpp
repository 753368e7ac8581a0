// ov/core/assistant/execution_closed.hpp: whether a personal-assistant execution has been
// closed while its turn still runs, so that the turn's round loop stops after the round.
//
//   auto reader = db->acquire_reader();
//   if (assistant_execution_closed(reader.db(), run_id)) { ... stop the loop ... }
//
// Thread safety: runs on the connection it is given (the caller holds it).
#pragma once

#include <string_view>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::assistant {

// True when the execution's context was closed for a question (assistant_execution_contexts,
// closed_for_question = 1) or its research run is no longer running (assistant_research_runs,
// state other than 'running'); false for an execution that has neither row. SQLite errors
// are thrown.
bool assistant_execution_closed(SQLite::Database& db, std::string_view execution_id);

}  // namespace ov::core::assistant
