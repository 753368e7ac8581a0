// ov/core/agent/context_compaction.hpp: the compaction run that the round loop calls at the
// start of a turn, between rounds and in capacity recovery, and the outcome it reports.
//
//   ContextCompactionRequest req{.system_prompt = prompt, .tools = &tools, .cancel = stop};
//   CompactionOutcome out = run_context_compaction(agent, req);
//   if (out.error) throw_compaction_failed_closed(out, "mid-loop context compaction failed closed");
//
// The run itself (Tier 0-2 projection of old history and the Tier 3 summary) is installed
// with set_context_compaction_runner by the library that builds it. Until one is installed,
// run_context_compaction warns once and compacts nothing: a request that needs a Tier 3
// summary (a claimed recovery attempt or a required recovery inside a round) gets an
// outcome error, so the caller fails closed instead of sending a request that cannot fit.
//
// Failures of the run never escape as exceptions: they are carried in the outcome.
// Thread safety: run_context_compaction may be called from any thread; the runner slot is
// guarded by a mutex held only to copy or swap it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/agent/failure_kind.hpp"
#include "ov/core/session/compaction_recovery.hpp"

namespace ov::core {

class AssistantAgent;

// Why a Tier 3 summary ran. Wire texts: "high_watermark", "required_after_recovery",
// "manual", "emergency_followup".
enum class Tier3Trigger : std::uint8_t { HighWatermark, RequiredAfterRecovery, Manual, EmergencyFollowup };
std::string_view to_string(Tier3Trigger value);

// How the next request is projected from the history. Wire texts: "keep_prefix",
// "summary_once", "capacity_recovery", "emergency", "compatibility_projection".
enum class RequestProjectionMode : std::uint8_t {
  KeepPrefix,
  SummaryOnce,
  CapacityRecovery,
  Emergency,
  CompatibilityProjection,
};
std::string_view to_string(RequestProjectionMode value);

// Whether the compaction ran. NotPerformed: the PreCompact hook blocked it, its Tier 3
// summary was cancelled, or no compaction is available.
enum class CompactionRunKind : std::uint8_t { Performed, NotPerformed };

// An error carried in an outcome; `kind` is nothing for the unclassified kind.
struct CompactionError {
  std::string text;
  std::optional<FailureKind> kind;
  friend bool operator==(const CompactionError&, const CompactionError&) = default;
};

// What one compaction run (or the turn-start gate around it) reports.
struct CompactionOutcome {
  CompactionRunKind kind = CompactionRunKind::Performed;
  bool summary_applied = false;    // a Tier 3 summary replaced part of the history
  bool tier3_cancelled = false;    // the Tier 3 summary was cancelled
  std::string reason;              // e.g. "summarized", "summarization_timed_out"
  std::optional<CompactionError> error;
  std::optional<Tier3Trigger> trigger;
  std::optional<RequestProjectionMode> projection_mode;
  std::uint32_t tokens_after = 0;  // token count of the history after the run
};

// What a compaction run is asked to do.
struct ContextCompactionRequest {
  std::string system_prompt;
  const std::vector<nlohmann::json>* tools = nullptr;  // provider-form definitions; borrowed
  std::stop_token cancel;
  std::optional<std::uint32_t> token_estimate;  // the next request's estimate, when known
  std::uint32_t output_reserve = 16384;
  bool tier3_allowed = true;  // a Tier 3 summary may run (the mid-loop throttle's answer)
  // The turn claimed the session's automatic recovery attempt for a requirement of this kind.
  std::optional<session::Tier3RequirementKind> tier3_claim;
  // A recovery required inside a round: a Tier 3 summary must be produced, keeping the
  // current tool group from `protected_group_start` and the user item at
  // `protected_user_index`.
  bool required_recovery = false;
  std::optional<std::size_t> protected_group_start;
  std::optional<std::size_t> protected_user_index;
};

using ContextCompactionRunner = std::function<CompactionOutcome(AssistantAgent&, const ContextCompactionRequest&)>;

// Installs the runner; returns the previous one (empty when none was installed).
ContextCompactionRunner set_context_compaction_runner(ContextCompactionRunner runner);

// The error text of an outcome made without a runner for a request that needs a summary.
inline constexpr std::string_view kCompactionNotBuiltError =
    "Tier 3 summary is unavailable: context compaction is not built into this program";
// The reason of an outcome made without a runner.
inline constexpr std::string_view kCompactionNotBuiltReason = "compaction_unavailable";

// Runs the installed runner. Without one: warns once per process (category "context",
// source "compact") and returns a NotPerformed outcome with reason kCompactionNotBuiltReason,
// carrying the unclassified error kCompactionNotBuiltError when the request claimed a Tier 3
// attempt or requires recovery. An exception thrown by the runner becomes an unclassified
// outcome error with its text. Never throws.
CompactionOutcome run_context_compaction(AssistantAgent& agent, const ContextCompactionRequest& request);

// Throws ov::Error(`context`) whose cause is the outcome's error: a plain ov::Error of its
// text for the unclassified kind, else a ProviderCallError of its kind. `outcome.error`
// must be set (otherwise the cause reads "compaction failed").
[[noreturn]] void throw_compaction_failed_closed(const CompactionOutcome& outcome, std::string_view context);

}  // namespace ov::core
