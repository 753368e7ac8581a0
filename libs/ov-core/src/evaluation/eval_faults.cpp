#include "ov/core/evaluation/eval_faults.hpp"

#include <mutex>
#include <utility>

namespace ov::core::evaluation {
namespace {

struct EvalFaultSlot {
  std::mutex m;
  EvalFaultLookup lookup;  // guarded by m
};

EvalFaultSlot& eval_fault_slot() {
  static EvalFaultSlot slot;
  return slot;
}

}  // namespace

EvalFaultLookup set_eval_fault_lookup(EvalFaultLookup lookup) {
  EvalFaultSlot& slot = eval_fault_slot();
  std::lock_guard lock(slot.m);
  return std::exchange(slot.lookup, std::move(lookup));
}

std::optional<EvalFault> lookup_eval_fault(std::string_view session_id, std::string_view operation) {
  EvalFaultLookup lookup;
  {
    EvalFaultSlot& slot = eval_fault_slot();
    std::lock_guard lock(slot.m);
    lookup = slot.lookup;
  }
  if (!lookup) return std::nullopt;
  return lookup(session_id, operation);
}

}  // namespace ov::core::evaluation
