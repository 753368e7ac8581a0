// ov/core/session/research_guard.hpp: the checks that keep a private research execution's
// conversation to itself.
//
// A session belongs to a private research execution when `assistant_research_runs` has a
// run for it or its kind is "personal_assistant_research". Its messages and context are
// written only by the sealed stream of its current execution and never handed out:
//
//   auto writer = db->lock_writer();
//   if (is_research_session(writer.db(), session_id)) return std::nullopt;
//   require_current_research_execution(writer.db(), session_id, run_id);  // throws on refusal
//
// Both take a connection the caller holds (the writer or a reader, inside the caller's
// transaction when it has one). SQLite errors propagate as exceptions.
#pragma once

#include <optional>
#include <string_view>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

// Whether `session_id` belongs to a private research execution.
bool is_research_session(SQLite::Database& db, std::string_view session_id);

// Passes for every session that is not a research session. For a research session the
// context may be written only by the session's own research execution, named by `run_id`
// (its `execution_id`); otherwise throws ov::Error with "A sealed current research execution
// is required" (no run id), "Research execution identity is missing" (no research run has
// that execution id) or "Research execution does not own this context" (it belongs to
// another session).
void require_current_research_execution(SQLite::Database& db, std::string_view session_id,
                                        std::optional<std::string_view> run_id);

}  // namespace ov::core::session
