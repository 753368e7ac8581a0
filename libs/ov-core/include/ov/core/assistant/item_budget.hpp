// ov/core/assistant/item_budget.hpp: the active-time budget of a personal-assistant item, as
// the model calls of an agent that works for the item reserve and settle it.
//
//   std::optional<BudgetLease> lease = item_budget_begin(binding, "model", operation_id, 90);
//   ... the model call, bounded by lease->remaining_active_secs when present ...
//   item_budget_finish(*lease, charged_seconds);
//
// The budget store is a slot filled when the assistant's item store is wired
// (set_item_budget). While it is empty a caller treats every item as having no budget to
// track (no lease needed).
// Thread safety: every function may be called from any thread; the slot has its own mutex,
// held only to copy the pointer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ov/base/error.hpp"

namespace ov::core::assistant {

// The item an agent works for.
struct AssistantItemBinding {
  std::string item_id;
  std::optional<std::string> execution_id;
};

// A granted reservation.
struct BudgetLease {
  std::string item_id;
  std::string operation_id;  // the reservation token
  std::chrono::steady_clock::time_point started;
  std::chrono::nanoseconds pause_clock_at_start{0};  // the process's pause clock then
  std::optional<std::uint64_t> remaining_active_secs;  // T, when the item has a limit
};

// A budget refusal. `retryable()` marks the kind a caller may retry shortly.
class ItemBudgetError : public ov::CodedError {
 public:
  ItemBudgetError(std::string code, const std::string& message, bool retryable)
      : ov::CodedError(std::move(code), message), retryable_(retryable) {}
  bool retryable() const noexcept { return retryable_; }

 private:
  bool retryable_;
};

// The item budget store. Both operations block (callers run them through run_blocking).
class ItemBudget {
 public:
  virtual ~ItemBudget() = default;
  // Records a reservation of `reserved_secs` for the item; nullopt when the item has no budget.
  // Throws ItemBudgetError or the store's error.
  virtual std::optional<BudgetLease> begin(const AssistantItemBinding& binding, std::string_view resource_kind,
                                           std::string_view operation_id, std::uint64_t reserved_secs) = 0;
  // Settles the reservation with the charged seconds. Throws the store's error.
  virtual void finish(const BudgetLease& lease, std::uint64_t charged_secs) = 0;
  // The process's pause clock: time during which item budgets do not run.
  virtual std::chrono::nanoseconds pause_clock() const = 0;
};

// Installs the store; returns the previous one.
std::shared_ptr<ItemBudget> set_item_budget(std::shared_ptr<ItemBudget> budget);
std::shared_ptr<ItemBudget> item_budget();

}  // namespace ov::core::assistant
