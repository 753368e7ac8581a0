// The token allowance source of the evaluation context, registered at wiring time.
#include "ov/core/evaluation/eval_token_allowance.hpp"

#include <mutex>
#include <utility>

#include "ov/base/log.hpp"

namespace ov::core::evaluation {

namespace {

struct EvalAllowanceSlot {
  std::mutex m;
  EvalTokenAllowanceSource source;  // guarded by m
};

EvalAllowanceSlot& eval_allowance_slot() {
  static EvalAllowanceSlot slot;
  return slot;
}

}  // namespace

EvalTokenAllowanceSource set_eval_token_allowance_source(EvalTokenAllowanceSource source) {
  EvalAllowanceSlot& slot = eval_allowance_slot();
  std::lock_guard lock(slot.m);
  return std::exchange(slot.source, std::move(source));
}

std::optional<EvalTokenAllowance> eval_token_allowance(std::string_view session_id) {
  EvalTokenAllowanceSource source;
  {
    EvalAllowanceSlot& slot = eval_allowance_slot();
    std::lock_guard lock(slot.m);
    source = slot.source;
  }
  if (!source) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      OV_LOG_WARN("evaluation", "eval_token_allowance",
                  "Evaluation token allowance source is not wired; rounds reserve the full output budget");
    });
    return std::nullopt;
  }
  return source(session_id);
}

}  // namespace ov::core::evaluation
