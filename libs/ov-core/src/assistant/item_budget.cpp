#include "ov/core/assistant/item_budget.hpp"

#include <mutex>
#include <utility>

namespace ov::core::assistant {
namespace {

struct ItemBudgetSlot {
  std::mutex m;
  std::shared_ptr<ItemBudget> budget;  // guarded by m
};

ItemBudgetSlot& item_budget_slot() {
  static ItemBudgetSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<ItemBudget> set_item_budget(std::shared_ptr<ItemBudget> budget) {
  ItemBudgetSlot& slot = item_budget_slot();
  std::lock_guard lock(slot.m);
  return std::exchange(slot.budget, std::move(budget));
}

std::shared_ptr<ItemBudget> item_budget() {
  ItemBudgetSlot& slot = item_budget_slot();
  std::lock_guard lock(slot.m);
  return slot.budget;
}

}  // namespace ov::core::assistant
