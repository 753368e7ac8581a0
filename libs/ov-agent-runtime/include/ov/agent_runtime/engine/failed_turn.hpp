// ov/agent_runtime/engine/failed_turn.hpp: the end of a turn whose model chain gave up or was
// cancelled.
//
// The failure is classified into the turn's status and interrupt reason, the durable stream
// converges, the partial reply that was streamed is kept, the main request plan settles as
// interrupted, and the executor gets either a cancelled-but-successful result or the chain's
// error:
//
//   FailedTurn failed{.session_id = sid, .turn_id = turn, .db = db, .coordinator = coord,
//                     .user_message = envelope.text, .main_plan_id = plan,
//                     .failure = {.reason = FailureKind::RateLimit, .error = "429 ..."}};
//   TurnResult result = finalise_failed_turn(failed);
//
// The stored context gets the turn's user message once: when the attempt wrote a context
// checkpoint, that checkpoint already holds it and only the partial reply is added.
//
// Thread safety: belongs to the turn's task; blocking steps run on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ov/agent_runtime/engine/turn_result.hpp"
#include "ov/core/agent/failure_kind.hpp"
#include "ov/core/session/turn_source.hpp"
#include "ov/core/session/turns.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::agent_runtime::engine {

// The flush reason of the barrier before a failed turn converges.
inline constexpr std::uint8_t kFlushFailedTurn = 6;

// How the chain loop ended, as it hands it over.
struct ChainFailure {
  std::optional<std::string> overflow_stop;   // the emergency compaction's stop message
  std::optional<core::FailureKind> reason;    // the last attempt's failure reason
  std::optional<std::string> error;           // the last error text
  bool no_auth_profile = false;               // the chain ran out of auth profiles
  bool codex_expiry_announced = false;
};

enum class FailureRecordKind : std::uint8_t { Cancelled, OverflowStop, FailedWithReason, FailedWithoutReason, NoAuthProfile };

// The failure as classified, with its terminal status and interrupt reason.
struct FailureRecord {
  FailureRecordKind kind = FailureRecordKind::NoAuthProfile;
  std::optional<core::FailureKind> reason;
  std::string error;
  bool codex_expiry_announced = false;
  core::session::ChatTurnStatus status = core::session::ChatTurnStatus::Failed;
  core::session::TurnInterruptReason interrupt_reason = core::session::TurnInterruptReason::Unknown;
};

// In order: a set cancellation token gives Cancelled (interrupted, user_stop); an overflow stop
// gives OverflowStop (compaction_failed); unless the chain ran out of auth profiles, a reason
// gives FailedWithReason and an error text alone FailedWithoutReason (unknown); everything else
// NoAuthProfile (no_profile). A reason maps to provider_blocked, request_contract,
// retry_deferred, current_tool_group_overflow and dispatch_unknown by name, any other to
// provider_failed.
FailureRecord classify_chain_failure(const ChainFailure& failure, bool cancelled);

// The error result of a record: class 2 cancelled; 0 no auth profile; 1 for the blocking
// reasons (provider_blocked, request_contract, retry_deferred, evaluation_budget,
// current_tool_group_overflow, dispatch_unknown) and 0 for other reasons; 3 with reason
// context_overflow for an overflow stop; 3 without a reason otherwise.
TurnFailed failed_result_of(const FailureRecord& record, std::string message);

// The final error text: the chain's last error, or "All models in the fallback chain failed.".
std::string final_error_text(const ChainFailure& failure);

struct FailedTurn {
  std::string session_id;
  std::optional<std::string> turn_id;
  core::ChatSource source = core::ChatSource::Desktop;
  std::shared_ptr<core::session::SessionDB> db;                       // required
  std::shared_ptr<core::chat_engine::StreamCoordinator> coordinator;  // required

  std::shared_ptr<std::atomic<bool>> cancel;  // may be null
  std::function<bool()> commit_guard;         // may be empty; a refusal sets the token
  bool skip_pre_final_barrier = false;

  std::string user_message;   // the user message as the model received it
  std::string partial_text;   // the loop's partial reply (used for a non-durable stream)
  // The attempt's main request plan; when absent, the attempt's open main plan is looked up in
  // the store (a durable stream).
  std::optional<std::string> main_plan_id;
  ChainFailure failure;
  TurnCompletionCallback completion;  // may be empty
  // The terminal state another owner already wrote for the turn (a reply came in after it):
  // the turn converges to it instead of being classified, and a convergence failure is the
  // turn's failure ("externally-terminal stream convergence failed: <error>").
  std::optional<FailureRecord> settled_elsewhere;
};

// Classifies, converges (flush 6, spool import, partial reply from the journal's current
// attempt, context, interrupted commit with the request plan settled) and returns the
// executor's result. A convergence failure is logged (error, "chat", "stream_durability",
// "failed to converge terminal stream <run>: <error>") and never replaces the turn's result.
// A cancelled turn returns TurnSucceeded with kind Interrupted and no reply unless the
// parameters skip the pre-final barrier; every other turn returns TurnFailed.
TurnResult finalise_failed_turn(const FailedTurn& failed);

}  // namespace ov::agent_runtime::engine
