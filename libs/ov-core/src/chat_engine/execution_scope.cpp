#include "ov/core/chat_engine/execution_scope.hpp"

#include <exception>
#include <utility>

#include "ov/base/runtime.hpp"
#include "ov/core/assistant/execution_role.hpp"
#include "ov/core/session/session_db.hpp"

namespace ov::core::chat_engine {

namespace {

struct ExecutionScopeValues {
  std::optional<ExecutionBudgetScope> budget;
  bool bound = false;
};

thread_local ExecutionScopeValues execution_scope_values;

// Puts the previous values back however the scoped work ends.
class ExecutionScopeRestore {
 public:
  explicit ExecutionScopeRestore(ExecutionScopeValues next)
      : previous_(std::exchange(execution_scope_values, std::move(next))) {}
  ~ExecutionScopeRestore() { execution_scope_values = std::move(previous_); }
  ExecutionScopeRestore(const ExecutionScopeRestore&) = delete;
  ExecutionScopeRestore& operator=(const ExecutionScopeRestore&) = delete;

 private:
  ExecutionScopeValues previous_;
};

}  // namespace

std::optional<ExecutionBudgetScope> current_execution_budget_scope() { return execution_scope_values.budget; }

bool current_execution_bound() { return execution_scope_values.bound; }

void execution_scope(const std::shared_ptr<session::SessionDB>& db, const std::optional<std::string>& stream_run_id,
                     const std::function<void()>& work) {
  if (!stream_run_id) {
    work();
    return;
  }
  bool bound = true;  // a role that cannot be read must not lift the execution's limits
  try {
    const assistant::ExecutionRole role = ov::run_blocking("ov::core::chat_engine::execution_scope", [&] {
      auto reader = db->acquire_reader();
      return assistant::load_execution_role(reader.db(), *stream_run_id);
    });
    bound = role != assistant::ExecutionRole::Neither;
  } catch (const std::exception&) {
    bound = true;
  }
  ExecutionScopeRestore restore(ExecutionScopeValues{ExecutionBudgetScope{db, *stream_run_id}, bound});
  work();
}

}  // namespace ov::core::chat_engine
