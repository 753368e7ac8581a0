// ov/core/chat_engine/execution_scope.hpp: the personal assistant's view of a running turn —
// which execution it is, for the auxiliary model calls made inside it.
//
// The turn kernel runs the agent turn executor inside execution_scope. Code that runs within
// the turn on the same thread (the auxiliary calls of the personal assistant's budget) asks:
//
//   if (std::optional<ExecutionBudgetScope> scope = current_execution_budget_scope()) {
//     charge(scope->db, scope->execution_id);          // the turn's stream run id
//   }
//   bool bound = current_execution_bound();            // a recorded assistant execution
//
// The values belong to the thread that runs the scope and exist only while the scope's work
// runs; work handed to other threads does not see them.
// Thread safety: every function may be called from any thread; each sees its own values.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::core::chat_engine {

// The budget scope of an execution: the session store and the execution id.
struct ExecutionBudgetScope {
  std::shared_ptr<session::SessionDB> db;
  std::string execution_id;
};

// The budget scope of the running execution on this thread, or nothing outside a scope.
std::optional<ExecutionBudgetScope> current_execution_budget_scope();
// Whether the running execution on this thread is a recorded assistant execution (main or
// subtask receipt, or a research execution), or its role could not be read; false outside a
// scope.
bool current_execution_bound();

// Runs `work` and returns nothing else than what it returns (its exceptions pass through).
// Without `stream_run_id` it runs directly, with no scope. Otherwise the run's role is read
// on the blocking pool (a failed read counts as bound) and `work` runs with the budget scope
// (db, stream_run_id) and the bound flag set on this thread; the previous values come back
// when `work` ends, however it ends.
void execution_scope(const std::shared_ptr<session::SessionDB>& db, const std::optional<std::string>& stream_run_id,
                     const std::function<void()>& work);

}  // namespace ov::core::chat_engine
