// ov/agent_runtime/streaming_loop/turn_start_compaction.hpp: the compaction a turn runs once
// before its first round, and the gate around it that enforces the session's pending Tier 3
// recovery requirement.
//
// A session whose earlier request overflowed the model window (or could not be projected
// within capacity) carries a requirement that the next turn produce a Tier 3 summary before
// any provider request. The gate lets exactly one turn claim the single automatic attempt,
// refuses requests while another turn's attempt is in progress, and marks a failed attempt
// exhausted so that later turns stop retrying it:
//
//   TurnStartCompaction start = turn_start_compaction(*agent, {.compaction = {...}, .events = &route});
//   TurnStartLabels labels = settle_turn_start_outcome(*agent, start, checkpoint);  // throws when closed
//   ... rounds ...          // `start.claim` lives until the turn ends
//
// The claim is held by a Tier3ClaimGuard that the loop keeps for the whole turn: whatever
// way the turn ends (an answer, an error, a cancellation, an exception) a claim that no
// applied summary settled is exhausted, so a turn that stops half way never leaves its
// session refusing every later turn.
//
// Thread safety: one turn's loop thread calls these; the store and the incognito registry
// serialise turns of one session (the claim is one conditional update / test-and-set).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/agent/context_compaction.hpp"
#include "ov/core/session/compaction_recovery.hpp"

namespace ov::core {
class AssistantAgent;
struct AgentEventEmitter;
namespace session {
class SessionDB;
}  // namespace session
}  // namespace ov::core

namespace ov::agent_runtime::streaming_loop {

using ov::core::CompactionOutcome;
using ov::core::RequestProjectionMode;
using ov::core::Tier3Trigger;

// The error with which a turn fails when the gate or its compaction closed it; the cause is
// the outcome's error.
inline constexpr std::string_view kCompactionRecoveryFailedClosed = "context compaction recovery failed closed";

// Texts of the gate's outcome errors.
inline constexpr std::string_view kTier3InProgressRefusal =
    "Tier 3 recovery summary is in progress or its delivery is unknown; refusing concurrent Provider request";
inline constexpr std::string_view kTier3AlreadyClaimedRefusal =
    "Tier 3 recovery attempt was already claimed; refusing concurrent Provider request";

// A claimed automatic Tier 3 attempt of one session, owned by the turn that claimed it.
// Destroying a guard that still holds its claim exhausts the attempt (durable: the store's
// conditional update; incognito: the registry), logging (category "context", source
// "tier3_recovery") and never throwing. Movable, not copyable.
class Tier3ClaimGuard {
 public:
  Tier3ClaimGuard() = default;
  // A guard for a claim made on `db` (durable) or in the incognito registry (`db` null).
  Tier3ClaimGuard(std::shared_ptr<ov::core::session::SessionDB> db, std::string session_id,
                  ov::core::session::Tier3RequirementKind kind);
  Tier3ClaimGuard(Tier3ClaimGuard&& other) noexcept;
  Tier3ClaimGuard& operator=(Tier3ClaimGuard&& other) noexcept;
  Tier3ClaimGuard(const Tier3ClaimGuard&) = delete;
  Tier3ClaimGuard& operator=(const Tier3ClaimGuard&) = delete;
  ~Tier3ClaimGuard();

  bool holds_claim() const { return held_; }
  std::optional<ov::core::session::Tier3RequirementKind> kind() const;
  const std::string& session_id() const { return session_id_; }

  // Exhausts the claimed attempt now and gives up the claim. Returns nothing on success,
  // else the error text ("Tier 3 recovery attempt state conflict", "Tier 3 recovery
  // finalize DB unavailable", their incognito forms, or a store error). The claim is given
  // up either way. Without a claim: nothing.
  std::optional<std::string> exhaust();
  // Gives up the claim without exhausting it: an applied summary's checkpoint cleared the
  // requirement.
  void release() { held_ = false; }

 private:
  std::shared_ptr<ov::core::session::SessionDB> db_;  // null: incognito registry
  std::string session_id_;
  ov::core::session::Tier3RequirementKind kind_ = ov::core::session::Tier3RequirementKind::EmergencyOverflow;
  bool held_ = false;
};

// The session's requirement as the gate reads it: the incognito registry for an incognito
// agent, else the agent's store (or the process's) through run_blocking; nothing without a
// session id. Throws ov::Error "cannot verify pending Tier 3 recovery state: " + the cause
// ("Tier 3 recovery state DB unavailable" without a store).
std::optional<ov::core::session::Tier3Requirement> pending_tier3_recovery_requirement(
    ov::core::AssistantAgent& agent);

// Claims the session's automatic attempt for a requirement of `kind` read as pending; the
// returned guard holds the claim. Throws ov::Error kTier3AlreadyClaimedRefusal when another
// turn claimed it first (or there is no session to claim for), and "cannot claim pending
// Tier 3 recovery attempt: " + the cause when the claim itself failed.
Tier3ClaimGuard claim_tier3_recovery_attempt(ov::core::AssistantAgent& agent,
                                             ov::core::session::Tier3RequirementKind kind);

// What the gate reads besides the agent.
struct TurnStartInputs {
  // The user message is already in the history (a continuation turn).
  bool user_message_in_history = false;
  // The compaction request: system prompt, tools, cancellation, reserve (the gate fills the
  // claim fields itself).
  ov::core::ContextCompactionRequest compaction;
  // The turn's event route, for the "failed" compaction progress event; none: no event.
  const ov::core::AgentEventEmitter* events = nullptr;
};

// What the gate hands back: the outcome and, when this turn claimed the attempt and no
// summary settled it yet, the claim.
struct TurnStartCompaction {
  CompactionOutcome outcome;
  Tier3ClaimGuard claim;
};

// The turn-start step (see the file comment): reads the session's requirement (durable store
// through run_blocking, or the incognito registry), refuses an attempt in progress, claims a
// pending one, runs run_context_compaction once (not for continuation turns) and exhausts a
// claimed attempt that applied no summary (emitting the "failed" progress event, except for
// a performed run whose reason is one of the summary time-out / not-applied reasons). The
// store is the agent's database, else the process's. Never throws: every failure is the
// outcome's error (unclassified unless the compaction classified it).
TurnStartCompaction turn_start_compaction(ov::core::AssistantAgent& agent, const TurnStartInputs& inputs);

// The starting labels of the turn's request projection.
struct TurnStartLabels {
  std::optional<Tier3Trigger> trigger;
  RequestProjectionMode projection_mode = RequestProjectionMode::KeepPrefix;
  bool summary_applied = false;  // also: no mid-loop Tier 3 summary in this turn
  bool tools_reset = false;      // the activated deferred tools were cleared: rebuild the tool set
};

// Applies the gate's outcome for the loop. An outcome error throws ov::Error
// kCompactionRecoveryFailedClosed caused by it. After an applied summary:
// `checkpoint_turn_context` persists the new history (its exception propagates; the claim
// stays held, so the guard exhausts it when the turn ends), the claim is released, the
// session's stored tool activations are cleared (durable sessions; errors dropped),
// `activated_deferred_tools` is emptied and `tools_reset` is set. An unset projection mode
// becomes keep_prefix.
TurnStartLabels settle_turn_start_outcome(ov::core::AssistantAgent& agent, TurnStartCompaction& start,
                                          const std::function<void()>& checkpoint_turn_context,
                                          std::vector<std::string>* activated_deferred_tools = nullptr);

}  // namespace ov::agent_runtime::streaming_loop
