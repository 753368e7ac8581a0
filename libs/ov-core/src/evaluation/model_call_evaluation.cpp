// The recorder slot of evaluated model calls.

#include "ov/core/evaluation/model_call_evaluation.hpp"

#include <mutex>
#include <utility>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/core/evaluation/evaluation_context.hpp"

namespace ov::core::evaluation {

namespace {

struct ModelCallRecorderSlot {
  std::mutex m;
  EvalModelCallRecorder recorder;  // guarded by m
  bool warned = false;             // guarded by m
};

ModelCallRecorderSlot& model_call_recorder_slot() {
  static ModelCallRecorderSlot slot;
  return slot;
}

}  // namespace

EvalModelCallRecorder set_eval_model_call_recorder(EvalModelCallRecorder recorder) {
  ModelCallRecorderSlot& slot = model_call_recorder_slot();
  std::lock_guard lock(slot.m);
  return std::exchange(slot.recorder, std::move(recorder));
}

void record_eval_model_call(const EvalModelCallRecord& record) {
  if (record.session_id.empty() || !evaluation_context_of(record.session_id)) return;
  EvalModelCallRecorder recorder;
  bool warn = false;
  {
    ModelCallRecorderSlot& slot = model_call_recorder_slot();
    std::lock_guard lock(slot.m);
    recorder = slot.recorder;
    if (!recorder && !slot.warned) warn = slot.warned = true;
  }
  if (!recorder) {
    if (warn) OV_LOG_WARN("eval", "model_call", "evaluation model-call recorder is not wired; model calls go unrecorded");
    return;
  }
  try {
    recorder(record);
  } catch (const std::exception& e) {
    OV_LOG_WARN("eval", "model_call", "recording evaluated model call {} failed: {}", record.request_key,
                ov::error_text(e));
  }
}

}  // namespace ov::core::evaluation
