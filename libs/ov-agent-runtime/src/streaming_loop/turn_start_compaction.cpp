#include "ov/agent_runtime/streaming_loop/turn_start_compaction.hpp"

#include <array>
#include <exception>
#include <utility>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/core/agent/agent_events.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/compaction_progress.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/tool_activations.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

using ov::core::CompactionError;
using ov::core::CompactionRunKind;
using ov::core::session::IncognitoTier3Registry;
using ov::core::session::SessionDB;
using ov::core::session::Tier3RecoveryState;
using ov::core::session::Tier3Requirement;
using ov::core::session::Tier3RequirementKind;

// Reasons of a performed run whose summary was not applied for an expected cause (a time-out
// or a summary that was not installed): the run already told the user, so no "failed" event.
constexpr std::array<std::string_view, 4> kQuietSummaryReasons = {
    "summarization_timed_out",
    "summarization_timed_out_sync_compaction_only",
    "summarization_not_applied",
    "summarization_not_applied_sync_compaction_only",
};

CompactionOutcome turn_start_gate_error(std::string text) {
  CompactionOutcome outcome;
  outcome.kind = CompactionRunKind::NotPerformed;
  outcome.error = CompactionError{std::move(text), std::nullopt};
  return outcome;
}

CompactionOutcome turn_start_short_outcome(RequestProjectionMode mode) {
  CompactionOutcome outcome;
  outcome.kind = CompactionRunKind::NotPerformed;
  outcome.projection_mode = mode;
  return outcome;
}

// The session store for the requirement: the agent's own, else the process's.
std::shared_ptr<SessionDB> turn_start_store(ov::core::AssistantAgent& agent) {
  if (std::shared_ptr<SessionDB> db = agent.session_db()) return db;
  return ov::core::session::session_db_if_published();
}

bool turn_start_quiet_failure(const CompactionOutcome& outcome) {
  if (outcome.kind != CompactionRunKind::Performed) return false;
  for (const std::string_view reason : kQuietSummaryReasons) {
    if (outcome.reason == reason) return true;
  }
  return false;
}

}  // namespace

// ---- Tier3ClaimGuard

Tier3ClaimGuard::Tier3ClaimGuard(std::shared_ptr<SessionDB> db, std::string session_id, Tier3RequirementKind kind)
    : db_(std::move(db)), session_id_(std::move(session_id)), kind_(kind), held_(true) {}

Tier3ClaimGuard::Tier3ClaimGuard(Tier3ClaimGuard&& other) noexcept
    : db_(std::move(other.db_)),
      session_id_(std::move(other.session_id_)),
      kind_(other.kind_),
      held_(std::exchange(other.held_, false)) {}

Tier3ClaimGuard& Tier3ClaimGuard::operator=(Tier3ClaimGuard&& other) noexcept {
  if (this != &other) {
    // Settle what this guard held before it takes over another claim.
    if (held_) (void)exhaust();
    db_ = std::move(other.db_);
    session_id_ = std::move(other.session_id_);
    kind_ = other.kind_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

Tier3ClaimGuard::~Tier3ClaimGuard() {
  if (!held_) return;
  try {
    if (const std::optional<std::string> error = exhaust()) {
      OV_LOG_WARN("context", "tier3_recovery",
                  "could not exhaust the Tier 3 recovery attempt of session {} left by its turn: {}", session_id_,
                  *error);
    } else {
      OV_LOG_WARN("context", "tier3_recovery",
                  "turn ended with the Tier 3 recovery attempt of session {} unsettled; marked it exhausted",
                  session_id_);
    }
  } catch (...) {
    // A destructor runs during unwinding too: nothing may escape it.
  }
}

std::optional<Tier3RequirementKind> Tier3ClaimGuard::kind() const {
  if (!held_) return std::nullopt;
  return kind_;
}

std::optional<std::string> Tier3ClaimGuard::exhaust() {
  if (!held_) return std::nullopt;
  held_ = false;
  if (!db_) {
    if (session_id_.empty()) return std::string("incognito Tier 3 recovery session is unavailable");
    if (!IncognitoTier3Registry::shared().exhaust(session_id_)) {
      return std::string("incognito Tier 3 recovery attempt state conflict");
    }
    return std::nullopt;
  }
  if (session_id_.empty()) return std::string("Tier 3 recovery session is unavailable");
  try {
    const bool exhausted = ov::run_blocking("exhaust_tier3_recovery_attempt", [db = db_, id = session_id_] {
      return ov::core::session::exhaust_tier3_automatic_attempt(*db, id);
    });
    if (!exhausted) return std::string("Tier 3 recovery attempt state conflict");
  } catch (const std::exception& e) {
    return ov::error_text(e);
  }
  return std::nullopt;
}

// ---- the gate

std::optional<Tier3Requirement> pending_tier3_recovery_requirement(ov::core::AssistantAgent& agent) {
  const std::optional<std::string> session_id = agent.session_id();
  if (agent.is_incognito()) {
    if (!session_id) return std::nullopt;
    return IncognitoTier3Registry::shared().find(*session_id);
  }
  if (!session_id || session_id->empty()) return std::nullopt;
  const std::shared_ptr<SessionDB> db = turn_start_store(agent);
  if (!db) throw ov::Error("cannot verify pending Tier 3 recovery state: Tier 3 recovery state DB unavailable");
  try {
    return ov::run_blocking("pending_tier3_recovery_requirement",
                            [&] { return ov::core::session::load_tier3_recovery_state(*db, *session_id); });
  } catch (const std::exception& e) {
    throw ov::Error("cannot verify pending Tier 3 recovery state: " + ov::error_text(e));
  }
}

Tier3ClaimGuard claim_tier3_recovery_attempt(ov::core::AssistantAgent& agent, Tier3RequirementKind kind) {
  const std::optional<std::string> session_id = agent.session_id();
  if (agent.is_incognito()) {
    if (!session_id || !IncognitoTier3Registry::shared().claim(*session_id)) {
      throw ov::Error(std::string(kTier3AlreadyClaimedRefusal));
    }
    return Tier3ClaimGuard(nullptr, *session_id, kind);
  }
  if (!session_id || session_id->empty()) throw ov::Error(std::string(kTier3AlreadyClaimedRefusal));
  const std::shared_ptr<SessionDB> db = turn_start_store(agent);
  if (!db) throw ov::Error("cannot claim pending Tier 3 recovery attempt: Tier 3 recovery claim DB unavailable");
  bool claimed = false;
  try {
    claimed = ov::run_blocking("claim_tier3_recovery_attempt", [&] {
      return ov::core::session::claim_tier3_automatic_attempt(*db, *session_id);
    });
  } catch (const std::exception& e) {
    throw ov::Error("cannot claim pending Tier 3 recovery attempt: " + ov::error_text(e));
  }
  if (!claimed) throw ov::Error(std::string(kTier3AlreadyClaimedRefusal));
  return Tier3ClaimGuard(db, *session_id, kind);
}

TurnStartCompaction turn_start_compaction(ov::core::AssistantAgent& agent, const TurnStartInputs& inputs) {
  TurnStartCompaction result;

  // 1. The requirement.
  std::optional<Tier3Requirement> requirement;
  try {
    requirement = pending_tier3_recovery_requirement(agent);
  } catch (const std::exception& e) {
    result.outcome = turn_start_gate_error(e.what());
    return result;
  }

  const bool claimable = requirement && requirement->state == Tier3RecoveryState::Pending;
  // 2. A continuation turn recovers through its projection, without a summary of its own.
  if (inputs.user_message_in_history && claimable) {
    result.outcome = turn_start_short_outcome(requirement->kind == Tier3RequirementKind::CapacityProjection
                                                  ? RequestProjectionMode::CapacityRecovery
                                                  : RequestProjectionMode::Emergency);
    return result;
  }
  // 3. Another turn's attempt is running or its fate is unknown.
  if (requirement && requirement->state == Tier3RecoveryState::InProgress) {
    result.outcome = turn_start_gate_error(std::string(kTier3InProgressRefusal));
    return result;
  }
  // 4. Any other continuation turn keeps its prefix.
  if (inputs.user_message_in_history) {
    result.outcome = turn_start_short_outcome(RequestProjectionMode::KeepPrefix);
    return result;
  }

  // 5. Claim the automatic attempt; from here on the guard owns the claim, so any way out of
  // the turn settles it.
  if (claimable) {
    try {
      result.claim = claim_tier3_recovery_attempt(agent, requirement->kind);
    } catch (const std::exception& e) {
      result.outcome = turn_start_gate_error(e.what());
      return result;
    }
  }

  // 6. The compaction.
  ov::core::ContextCompactionRequest request = inputs.compaction;
  request.tier3_claim = result.claim.kind();
  result.outcome = ov::core::run_context_compaction(agent, request);

  // 7. A claimed attempt that produced no summary is spent.
  if (result.claim.holds_claim() && !result.outcome.summary_applied) {
    if (inputs.events != nullptr && !turn_start_quiet_failure(result.outcome)) {
      (void)ov::core::emit_compaction_progress(*inputs.events, "failed");
    }
    if (const std::optional<std::string> error = result.claim.exhaust()) {
      const std::optional<ov::core::FailureKind> kind =
          result.outcome.error ? result.outcome.error->kind : std::optional<ov::core::FailureKind>{};
      result.outcome.error = CompactionError{"cannot finalize failed Tier 3 recovery attempt: " + *error, kind};
    }
  }
  return result;
}

TurnStartLabels settle_turn_start_outcome(ov::core::AssistantAgent& agent, TurnStartCompaction& start,
                                          const std::function<void()>& checkpoint_turn_context,
                                          std::vector<std::string>* activated_deferred_tools) {
  const CompactionOutcome& outcome = start.outcome;
  if (outcome.error) ov::core::throw_compaction_failed_closed(outcome, kCompactionRecoveryFailedClosed);
  TurnStartLabels labels;
  labels.trigger = outcome.trigger;
  labels.projection_mode = outcome.projection_mode.value_or(RequestProjectionMode::KeepPrefix);
  if (!outcome.summary_applied) return labels;

  // The checkpoint clears the requirement in the same commit as the new history; until it
  // succeeds the claim stays with the guard.
  if (checkpoint_turn_context) checkpoint_turn_context();
  start.claim.release();
  labels.summary_applied = true;

  // Tools activated for the summarised history are not offered to the new one.
  const std::optional<std::string> session_id = agent.session_id();
  if (session_id && !agent.is_incognito()) {
    if (std::shared_ptr<SessionDB> db = turn_start_store(agent)) {
      try {
        ov::core::session::clear_session_tool_activations(*db, *session_id);
      } catch (const std::exception&) {
        // Stale activations only offer a tool too many; the turn goes on.
      }
    }
  }
  if (activated_deferred_tools != nullptr) activated_deferred_tools->clear();
  labels.tools_reset = true;
  return labels;
}

}  // namespace ov::agent_runtime::streaming_loop
