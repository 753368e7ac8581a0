// ov/core/session/request_plan_settlement.hpp: what happens to the request projection plans
// of a stream run when its turn ends.
//
// Before each provider request of a turn, a row of `request_projection_plans` records the
// request (session, persistence run, attempt, role, the context projection it was built from)
// and moves through the states "prepared", "context_committed", "dispatching",
// "response_started" and then "send_unknown", "terminal" or "superseded". The plan owns the
// stored copy of its exact request payload (`request_payload_owners`,
// `request_payload_objects`) and may own request-local projection epochs
// (`context_projection_epochs`, scope "request_local").
//
// At the end of a turn the stream coordinator decides how its main request ("main_continuation"
// role) ended, and settle_main_request_plans converges the rows to that decision inside the
// caller's transaction:
//
//   settle_main_request_plans(writer.db(), session_id, run_id, /*selected_attempt=*/2,
//                             {MainRequestPlanSettlement::Succeeded{2, plan_id}}, now);
//   // again with the same settlement: finds "terminal"/"success" and writes nothing
//
// A plan that ends ("terminal" or "superseded") gives up what it owns: its request-local
// epochs are revoked and its live payload objects are queued for scrubbing ("scrub_pending",
// retention "release_pending"), which the payload maintenance finishes later. A plan whose
// dispatch is uncertain ("send_unknown") keeps its payload, and its payload owner is marked
// "send_unknown": such a request is never sent again automatically.
//
// Every transition is a compare-and-set naming the state it expects; a settlement that finds
// the plan already where it would put it succeeds without writing.
//
// Thread safety: plain functions on the caller's connection (the session database's writer,
// inside the caller's transaction); SQLite errors propagate as exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

class SessionDB;

// How far an interrupted main request got.
enum class InterruptedRequestKind : std::uint8_t {
  Unsent,           // never dispatched: the plan is superseded
  DispatchUnknown,  // interrupted while dispatching: nobody knows whether the provider got it
  ResponseStarted,  // the response had begun: the plan ends terminal
  Ambiguous,        // already "send_unknown": nothing is written
};

// The decision the stream coordinator hands over at the end of a turn.
struct MainRequestPlanSettlement {
  // The turn ended without a main request plan.
  struct NoPlan {
    friend bool operator==(const NoPlan&, const NoPlan&) = default;
  };
  // The selected plan received its whole response.
  struct Succeeded {
    std::uint32_t attempt_no = 0;
    std::string request_plan_id;
    friend bool operator==(const Succeeded&, const Succeeded&) = default;
  };
  // The turn stopped while this plan was open. `incomplete` is read only for ResponseStarted.
  struct Interrupted {
    std::uint32_t attempt_no = 0;
    std::string request_plan_id;
    InterruptedRequestKind kind = InterruptedRequestKind::Unsent;
    bool incomplete = false;
    friend bool operator==(const Interrupted&, const Interrupted&) = default;
  };
  // The process died during the run; start-up converges every open plan of the run, of any
  // role.
  struct CrashRecovered {
    friend bool operator==(const CrashRecovered&, const CrashRecovered&) = default;
  };

  std::variant<NoPlan, Succeeded, Interrupted, CrashRecovered> value;
  friend bool operator==(const MainRequestPlanSettlement&, const MainRequestPlanSettlement&) = default;
};

// Converges the plans of (session, run) to `settlement`, writing `now` (RFC 3339) into every
// `updated_at`; the caller's transaction holds it all, so a failure leaves nothing behind.
//   - Without a run (`run_id` absent) only NoPlan is accepted: "nonpersistent turn cannot
//     commit a persistent request plan".
//   - NoPlan: no main plan of the run may be open.
//   - Succeeded: the attempt must be `selected_attempt` ("successful request plan attempt A
//     does not match selected attempt S"); "response_started" becomes "terminal" with outcome
//     "success" ("successful request plan requires response_started proof; found X" from any
//     other state than that or "terminal"/"success").
//   - Interrupted: Unsent supersedes a "prepared" or "context_committed" plan
//     ("interrupted_before_dispatch"); DispatchUnknown moves "dispatching" to "send_unknown"
//     ("dispatch_result_unknown"); ResponseStarted ends "response_started" terminal
//     ("response_incomplete" with `incomplete`, else "cancelled_after_response"); Ambiguous
//     requires "send_unknown" with an outcome already set. A plan in any other state fails with
//     "interrupted request plan expected ...; found X" / "ambiguous request must remain
//     send_unknown; found X".
//   - After Succeeded and Interrupted, no other main plan of the run may be open ("run R has N
//     additional nonterminal main request plan(s)").
//   - CrashRecovered: every open plan of the run is superseded ("crash_recovered_unsent"),
//     marked "send_unknown" ("crash_recovery_dispatch_unknown") or ended terminal
//     ("response_incomplete_crash_recovered"), with the releases above; "startup recovery left
//     N request plan(s) unconverged for run R" when any stays open.
// A plan that changed under a guarded update fails with "... transition lost its state CAS".
void settle_main_request_plans(SQLite::Database& db, std::string_view session_id,
                               std::optional<std::string_view> run_id, std::uint32_t selected_attempt,
                               const MainRequestPlanSettlement& settlement, std::string_view now);

// The stored state of a main plan.
struct MainPlanState {
  std::string state;
  std::optional<std::string> terminal_outcome;
  friend bool operator==(const MainPlanState&, const MainPlanState&) = default;
};

// The state of the "main_continuation" plan `request_plan_id` of (session, run, attempt).
// Throws "request plan P does not belong to run R attempt A" when there is no such row.
MainPlanState read_main_plan_state(SQLite::Database& db, std::string_view session_id, std::string_view run_id,
                                   std::string_view request_plan_id, std::uint32_t attempt_no);

// Throws "run R has N additional nonterminal main request plan(s)" when a main plan of
// (session, run) other than `request_plan_id` is not "terminal" or "superseded".
void ensure_no_other_live_main_plan(SQLite::Database& db, std::string_view session_id, std::string_view run_id,
                                    std::optional<std::string_view> request_plan_id);

// Revokes the session's active request-local projection epochs owned by the plan.
void revoke_request_local_epochs(SQLite::Database& db, std::string_view session_id,
                                 std::string_view request_plan_id);

// Queues the live payload objects of `owner_id` (a request plan id) for scrubbing with
// `scrub_reason` ("request_terminal" or "request_superseded").
void scrub_owner_payload_objects(SQLite::Database& db, std::string_view owner_id, std::string_view scrub_reason,
                                 std::string_view now);

// Settles the ambiguous requests of a session when a person starts a new turn in it: every
// "send_unknown" plan of the session's other runs becomes "terminal" ("manual_retry_as_new"),
// so the new turn counts as a manual retry made as a new request. In one BEGIN IMMEDIATE
// transaction on the writer (blocking; callers on the runtime use run_blocking):
//   - `new_run_id` must be a running stream run of the session ("manual retry requires a live
//     run for the same session") started by a person ("desktop", "http", "channel", "acp"; else
//     "manual retry requires fresh foreground user intent");
//   - every such plan with a stored body must either hold it intact and live under a
//     "send_unknown" owner, or have lost it already (object "lost" or "scrubbed", quota and
//     retention released); anything else fails with "stored send-unknown payload ownership is
//     inconsistent; refusing manual retry";
//   - live bodies are queued for scrubbing ("scrub_pending", "release_pending",
//     "send_unknown_resolved") with their owners back to "active" and their reservations still
//     committed; gone bodies are finished ("scrubbed", "unavailable") with owner and
//     reservation "released"; the plans' request-local epochs are revoked.
// Returns the number of plans moved to "terminal" (0 when there were none, nothing written).
// Any failure rolls everything back: the plans stay "send_unknown". The ids are checked first
// ("session_id"/"new_run_id" ... at most 512 bytes).
std::uint64_t converge_ambiguous_requests_for_manual_retry(SessionDB& db, std::string_view session_id,
                                                           std::string_view new_run_id);

}  // namespace ov::core::session
