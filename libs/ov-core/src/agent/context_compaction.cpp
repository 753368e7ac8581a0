#include "ov/core/agent/context_compaction.hpp"

#include <mutex>
#include <utility>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/core/agent/provider_failover.hpp"

namespace ov::core {

namespace {

struct CompactionRunnerSlot {
  std::mutex m;
  ContextCompactionRunner runner;  // guarded by m
};

CompactionRunnerSlot& compaction_runner_slot() {
  static CompactionRunnerSlot slot;
  return slot;
}

}  // namespace

std::string_view to_string(Tier3Trigger value) {
  switch (value) {
    case Tier3Trigger::HighWatermark: return "high_watermark";
    case Tier3Trigger::RequiredAfterRecovery: return "required_after_recovery";
    case Tier3Trigger::Manual: return "manual";
    case Tier3Trigger::EmergencyFollowup: return "emergency_followup";
  }
  return "high_watermark";
}

std::string_view to_string(RequestProjectionMode value) {
  switch (value) {
    case RequestProjectionMode::KeepPrefix: return "keep_prefix";
    case RequestProjectionMode::SummaryOnce: return "summary_once";
    case RequestProjectionMode::CapacityRecovery: return "capacity_recovery";
    case RequestProjectionMode::Emergency: return "emergency";
    case RequestProjectionMode::CompatibilityProjection: return "compatibility_projection";
  }
  return "keep_prefix";
}

ContextCompactionRunner set_context_compaction_runner(ContextCompactionRunner runner) {
  CompactionRunnerSlot& slot = compaction_runner_slot();
  std::lock_guard lock(slot.m);
  return std::exchange(slot.runner, std::move(runner));
}

CompactionOutcome run_context_compaction(AssistantAgent& agent, const ContextCompactionRequest& request) {
  ContextCompactionRunner runner;
  {
    CompactionRunnerSlot& slot = compaction_runner_slot();
    std::lock_guard lock(slot.m);
    runner = slot.runner;
  }
  if (!runner) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      OV_LOG_WARN("context", "compact",
                  "context compaction is not available in this program; no compaction runs and a required "
                  "Tier 3 summary fails closed");
    });
    CompactionOutcome outcome;
    outcome.kind = CompactionRunKind::NotPerformed;
    outcome.reason = std::string(kCompactionNotBuiltReason);
    if (request.tier3_claim || request.required_recovery) {
      outcome.error = CompactionError{std::string(kCompactionNotBuiltError), std::nullopt};
    }
    return outcome;
  }
  try {
    return runner(agent, request);
  } catch (const std::exception& e) {
    CompactionOutcome outcome;
    outcome.kind = CompactionRunKind::NotPerformed;
    outcome.error = CompactionError{ov::error_text(e), std::nullopt};
    return outcome;
  }
}

void throw_compaction_failed_closed(const CompactionOutcome& outcome, std::string_view context) {
  const std::string text = outcome.error ? outcome.error->text : std::string("compaction failed");
  try {
    if (outcome.error && outcome.error->kind) throw ProviderCallError(*outcome.error->kind, text);
    throw ov::Error(text);
  } catch (...) {
    ov::rethrow_with_context(std::string(context));
  }
}

}  // namespace ov::core
