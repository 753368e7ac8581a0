// ov/core/chat_engine/turn_durability.hpp: the durability sink of a chat turn — the operations
// through which the agent runtime makes a turn's stream survive a crash — and the records
// they exchange.
//
// The agent runtime holds the sink of its turn (a StreamCoordinator, stream_coordinator.hpp)
// and uses it in this order:
//
//   std::uint32_t attempt = sink.begin_attempt("provider", "model", "openai_chat");  // 1
//   std::uint64_t seq = sink.record_stream_event(R"({"content":"Hi","type":"text_delta"})");
//   std::uint64_t durable = sink.flush(kFlushBeforeCommit);   // every accepted event durable
//   StreamIdentity id = sink.identity_snapshot();             // run id and watermarks at commit
//
// Sequence numbers count per run and are never reset between provider attempts; a second
// `begin_attempt` supersedes the running attempt and tells clients so through a
// "stream_attempt_started" event. Durability failures are sticky: after the first one every
// later `record_stream_event` and `flush` fails with "persistence unavailable: " and its text.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/session/request_plans.hpp"

namespace ov::core::chat_engine {

// The reason code that the sink's own operations pass to `flush` (it carries no behaviour).
inline constexpr std::uint8_t kFlushBeforeSupersede = 5;
// A reason code for the flush before a turn's final commit.
inline constexpr std::uint8_t kFlushBeforeCommit = 1;

// One event already handed to the listeners of the current attempt: its journal text (the
// event with "_ov_seq", "_ov_stream_id" and "_ov_turn_id" added) and its sequence number.
struct DeliveredEvent {
  std::string journal;
  std::uint64_t seq = 0;
  friend bool operator==(const DeliveredEvent&, const DeliveredEvent&) = default;
};

// The identity and watermarks of a turn's stream, copied at one moment.
struct StreamIdentity {
  std::string session_id;
  std::string run_id;
  // "running", "persistence_unavailable" or "committed".
  std::string persistence_status;
  std::vector<DeliveredEvent> delivered;  // the current attempt's delivered events
  std::optional<std::string> stream_id;
  std::optional<std::string> turn_id;
  std::uint64_t accepted_seq = 0;   // last sequence number handed out
  std::uint64_t durable_seq = 0;    // last sequence number known durable
  std::uint64_t committed_seq = 0;  // set by the turn's commit
};

// The receiving side of a turn's stream. Every fallible operation throws ov::Error with the
// message its contract names.
class TurnDurabilitySink {
 public:
  virtual ~TurnDurabilitySink() = default;

  // Numbers one stream event (JSON text) with the run's next sequence number and queues it
  // for the journal; listeners get it once it is durable. May block its caller for up to
  // 100 ms at a time while the journal lags (1 MiB or 2 s pending); fails the turn from 4 MiB
  // or 10 s of lag. Throws "stream durability sink is closed", "invalid stream event: ...",
  // "stream attempt has not begun" (durable sink before `begin_attempt`) and the sticky
  // "persistence unavailable: ...".
  virtual std::uint64_t record_stream_event(std::string_view event) = 0;

  // Waits until every event accepted before the call is durable and returns the durable
  // sequence number reached. Throws "persistence unavailable: ..." and, after 10 s,
  // "durability flush timed out" (which becomes the sink's failure).
  virtual std::uint64_t flush(std::uint8_t reason) = 0;
  // The plans of the turn's provider requests, recorded before each request leaves and moved
  // with it (session::RequestPlanLedger: a durable turn keeps them in the session database,
  // an incognito turn in memory only). The plan is recorded for the current attempt; its
  // errors are the ledger's.
  virtual session::RequestPlanMirror prepare_request_plan(session::PreparedRequestPlan prepared) = 0;
  virtual void claim_request_dispatch(std::string_view request_plan_id, const session::RequestDispatchClaim& claim) = 0;
  virtual void mark_request_response_started(std::string_view request_plan_id,
                                             const session::RequestResponseStart& start) = 0;
  virtual void mark_request_send_unknown(std::string_view request_plan_id, std::optional<std::string_view> reason) = 0;
  virtual void mark_request_terminal(std::string_view request_plan_id, session::RequestTerminalOutcome outcome) = 0;
  virtual void supersede_request_plan(std::string_view request_plan_id) = 0;

  // Supersedes the running provider attempt: its unsent request plans, its checkpointed
  // messages and the session context it moved are rolled back in one transaction. `error` is
  // stored on the attempt row. Throws "cannot supersede stream attempt N: a Provider request
  // may have been sent" and the store's errors; on failure nothing changes.
  virtual void supersede_attempt(const std::optional<std::string>& error) = 0;

  // Opens the next provider attempt (superseding a running one first) and returns its number,
  // 1 for the first. `provider_shape` is one of "anthropic", "openai_chat",
  // "openai_responses", "codex".
  virtual std::uint32_t begin_attempt(const std::optional<std::string>& provider_id,
                                      const std::optional<std::string>& model_id,
                                      const std::optional<std::string>& provider_shape) = 0;

  virtual const std::string& run_id() const = 0;
  // 0 before the first attempt.
  virtual std::uint32_t attempt_no() const = 0;
  // The session's `context_revision` the sink last wrote or started from.
  virtual std::int64_t context_revision() const = 0;
  // Whether a "tool_call" or "tool_result" event was recorded during the turn.
  virtual bool saw_tool_activity() const = 0;
  // Whether such an event was recorded without "replay_safe": true.
  virtual bool saw_unreplayable_tool_activity() const = 0;

  virtual StreamIdentity identity_snapshot() const = 0;
};

}  // namespace ov::core::chat_engine
