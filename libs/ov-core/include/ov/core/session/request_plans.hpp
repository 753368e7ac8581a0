// ov/core/session/request_plans.hpp: the durable record of a provider request before it is
// sent: the request projection plan, the request-local projection epoch with one item per
// decision the context projection made about a stored tool result, and the checks that keep
// a plan, its epoch and the session's context version in agreement.
//
//   PreparedRequestPlan prepared{.plan = record, .body = body_json, .items = items};
//   PersistedRequestPlan stored = persist_prepared_request_plan(*db, prepared);
//   // stored.plan.state == "context_committed"; stored.body_storage says how the body may be kept
//
// Everything that persist_prepared_request_plan writes (the epoch, its items, the plan row and
// a compaction-recovery requirement) lands in one BEGIN IMMEDIATE transaction on the writer,
// or not at all. Incognito sessions never get durable projection state.
// Thread safety: free functions, any thread. The functions taking a connection run on it as
// given (the caller holds it, inside its transaction); persist_prepared_request_plan locks what
// it needs itself and blocks (callers on the runtime run it through run_blocking).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/session/request_payload_store.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace ov::core::session {

class SessionDB;

// Exact provider request bodies longer than this are neither validated nor stored.
inline constexpr std::size_t kMaxCheckedExactBodyBytes = 67108864;  // 64 MiB

// The role of a request (`request_role`); only a main continuation occupies a branch's one
// active main slot.
enum class RequestProjectionRole : std::uint8_t {
  MainContinuation,   // "main_continuation": the turn's own request
  Tier3SummaryInput,  // "tier3_summary_input": feeds a Tier 3 compaction summary
  SideQuery,          // "side_query": an auxiliary request
};
std::string_view to_string(RequestProjectionRole role);
// Throws "invalid RequestProjectionRole: <text>" (exact, case-sensitive comparison).
RequestProjectionRole parse_request_projection_role(std::string_view text);

// How far a request got (`state`). "terminal" and "superseded" are final.
enum class RequestProjectionPlanState : std::uint8_t {
  Prepared,          // "prepared": row inserted, context not yet committed
  ContextCommitted,  // "context_committed": the version it was built from is fenced
  Dispatching,       // "dispatching": claimed for sending; the body may be on the wire
  ResponseStarted,   // "response_started": the provider answered
  SendUnknown,       // "send_unknown": it may or may not have reached the provider
  Terminal,          // "terminal"
  Superseded,        // "superseded": dropped before dispatch, provably unsent
};
std::string_view to_string(RequestProjectionPlanState state);
// Throws "invalid RequestProjectionPlanState: <text>".
RequestProjectionPlanState parse_request_projection_plan_state(std::string_view text);

// Whether a plan holds a stored exact body (`payload_availability`).
enum class ExactPayloadAvailability : std::uint8_t {
  Stored,       // "stored"
  Unavailable,  // "unavailable"
  Lost,         // "lost": a payload was expected but is gone
};
std::string_view to_string(ExactPayloadAvailability availability);
// Throws "invalid ExactPayloadAvailability: <text>".
ExactPayloadAvailability parse_exact_payload_availability(std::string_view text);

// The session version a request was projected from, printed as
// "RequestProjectionVersion { context_revision: R, canonical_generation: G }".
struct RequestProjectionVersion {
  std::int64_t context_revision = 0;
  std::int64_t canonical_generation = 0;
  friend bool operator==(const RequestProjectionVersion&, const RequestProjectionVersion&) = default;
};
std::string to_string(const RequestProjectionVersion& version);

// What the context projection did to one item of the conversation, in one request.
enum class DurableProjectionAction {
  Tier0Omit,     // "tier0_omit"
  Tier2Soft,     // "tier2_soft"
  Tier2Minimal,  // "tier2_minimal"
};
std::string_view to_string(DurableProjectionAction action);
// Throws "unknown durable projection action: <text>".
DurableProjectionAction parse_durable_projection_action(std::string_view text);

// One decision of the context projection about one item (usually a stored tool result).
struct DurableProjectionItem {
  std::string projection_item_key;
  std::optional<std::string> result_id;  // absent for items that exist only in this request
  std::uint64_t stable_ordinal = 0;      // position in the conversation
  std::string action;                    // a DurableProjectionAction name
  std::string source_guard;              // keyed fingerprint of the source content
  std::string replacement_fingerprint;   // keyed fingerprint of what replaces it
  friend bool operator==(const DurableProjectionItem&, const DurableProjectionItem&) = default;
};
// {"projectionItemKey", "resultId" (null when absent), "stableOrdinal", "action",
// "sourceGuard", "replacementFingerprint"}, in this order.
void to_json(nlohmann::ordered_json& out, const DurableProjectionItem& item);

// One row of context_projection_items.
struct ProjectionItemRow {
  std::string projection_item_key;
  std::optional<std::string> result_id;
  std::uint64_t stable_ordinal = 0;
  DurableProjectionAction action = DurableProjectionAction::Tier0Omit;
  std::string source_guard;
  std::string replacement_fingerprint;
  std::string replayability;     // "managed_result" with a result id, else "exact_plan_only"
  std::string renderer_profile;  // "request-projection-v1"
  std::string target_variant;    // the action's name
  std::optional<std::string> source_plan_id;  // the owner plan for an "exact_plan_only" item
  std::optional<std::string> source_projection_item_key;
};
// The row of `item` in an epoch owned by `owner_plan_id`. Throws the action's parse error.
ProjectionItemRow to_projection_item_row(const DurableProjectionItem& item, std::string_view owner_plan_id);

// One row of request_projection_plans. Columns written by later transitions are read back by
// load_request_plan and ignored by the insertion.
struct RequestPlanRecord {
  std::string request_plan_id;
  std::string session_id;
  std::string branch_id;
  std::string run_id;
  std::int64_t attempt_no = 0;
  std::string request_role;  // "main_continuation", "tier3_summary_input", "side_query"
  std::int64_t request_sequence = 0;                 // allocated by the insertion
  std::int64_t expected_canonical_generation = 0;
  std::int64_t expected_context_revision = 0;
  std::optional<std::string> projection_epoch_id;
  std::string cache_identity_hash;
  std::string provider_id;
  std::optional<std::string> provider_profile_id;
  std::string model_id;
  std::string request_shape;
  std::int64_t writer_version = 1;
  std::int64_t renderer_version = 1;
  std::string policy_fingerprint;
  std::string counter_profile;
  std::optional<std::string> exact_payload_id;
  std::optional<std::string> exact_payload_reservation_id;
  std::optional<std::string> exact_payload_keyed_digest;
  std::optional<std::string> exact_payload_storage_kind;
  std::optional<std::int64_t> exact_payload_stored_bytes;
  std::string payload_availability = "unavailable";  // "stored", "unavailable", "lost"
  std::int64_t projection_bytes = 0;
  std::optional<std::string> expires_at;
  std::string final_capacity_count_json;
  std::string prepared_body_fingerprint;
  std::int64_t prepared_body_bytes = 0;
  std::string endpoint_kind;
  std::string content_type;
  std::string state = "prepared";
  std::optional<std::string> request_attempt_id;
  std::optional<std::string> provider_idempotency_key;
  std::optional<std::string> provider_request_id;
  std::optional<std::string> dispatch_started_at;
  std::optional<std::string> response_started_at;
  std::optional<std::int64_t> response_provider_attempt;
  std::optional<std::int64_t> response_status;
  std::optional<std::string> terminal_outcome;
  std::string created_at;  // empty: the insertion stores the current time
  std::string updated_at;
  friend bool operator==(const RequestPlanRecord&, const RequestPlanRecord&) = default;
};

// The row as the durable stream reads it.
using RequestProjectionPlan = RequestPlanRecord;

// Decodes one row of a select of the 43 plan columns in table order (kRequestPlanColumns),
// by position. Integer columns are narrowed with their ranges checked and the state, role and
// availability texts parsed; the first bad column fails with "projection column <i> is not a
// valid <type>" and the reason as its cause ("integer outside u32 range in projection
// column", "negative integer in unsigned projection column", "integer outside u16 range in
// projection column", "invalid RequestProjectionPlanState: done", ...).
RequestProjectionPlan decode_request_projection_plan_row(SQLite::Statement& row);

// The 43 columns of request_projection_plans in the order the decoder reads them.
extern const char* const kRequestPlanColumns;

// The plan the turn kernel hands over before sending a request.
struct PreparedRequestPlan {
  RequestPlanRecord plan;
  std::string body;                   // the exact provider request body
  std::uint32_t tool_loop_counter = 0;  // 0 for the first request of a turn
  bool compaction_recovery = false;   // record a capacity-projection requirement
  std::vector<DurableProjectionItem> items;
};

// How the exact body of a plan may be kept.
enum class ExactBodyStorage {
  Persistent,  // a stored session: the body may go into the durable payload store
  Ephemeral,   // the session turned incognito: memory only
  TooLarge,    // above kMaxCheckedExactBodyBytes: not validated, not stored
};

// The plan as stored (read back) and the storage decision for its body, which the turn
// kernel acts on.
struct PersistedRequestPlan {
  RequestPlanRecord plan;
  ExactBodyStorage body_storage = ExactBodyStorage::Persistent;
  std::size_t body_bytes = 0;
};

// Records a prepared plan. Checks first, without touching the database: the session id, that
// the session is stored and not incognito ("incognito sessions cannot write durable
// projection state", "session not found: <id>"), the identifiers ("owner_id" for the plan
// id), the exact body (bodies up to kMaxCheckedExactBodyBytes must pass
// check_exact_provider_request), the epoch and item fields, unique keys and ordinals
// ("projection items require unique keys and stable ordinals") and the plan record. Then,
// under the writer in one BEGIN IMMEDIATE transaction: with items, the version must still be
// current ("projection epoch is stale relative to the SessionDB version source"), every item
// result must be referenced by the session ("projection result is not authorized for epoch
// session: <id>") and the epoch with its items (by ordinal) is inserted; the plan row is
// inserted in state "prepared" with the next request sequence; plan and epoch must agree; its
// context is committed (commit_request_plan_context, state "context_committed"); a
// capacity-projection requirement bound to it is recorded when asked; the plan is read back.
// Any failure rolls everything back and is thrown.
PersistedRequestPlan persist_prepared_request_plan(SessionDB& db, const PreparedRequestPlan& prepared);

// Throws unless `body` is a non-empty JSON object without a transport credential field at
// its top level (a key that, lower-cased and without '-' and '_', reads "authorization",
// "apikey", "accesstoken", "oauthtoken" or "bearertoken"): "exact Provider request JSON
// cannot be empty", "exact Provider request is not valid JSON" (the parser's error as cause),
// "exact Provider request JSON must be an object", "exact Provider request JSON contains a
// transport credential field".
void check_exact_provider_request(std::string_view body);

// The field checks of a plan record; throws at the first failure.
void check_request_plan_record(const RequestPlanRecord& plan);

// A session's current context version.
struct SessionVersionSource {
  std::int64_t context_revision = 0;
  std::int64_t canonical_generation = 0;
};
// The version of a stored, non-incognito session; throws "session projection version not
// found: <id>" for anything else.
SessionVersionSource read_session_version_source(SQLite::Database& db, std::string_view session_id);

// Throws "session not found: <id>" or "incognito sessions cannot write durable projection
// state"; returns for a stored, non-incognito session.
void ensure_durable_projection_writable(SQLite::Database& db, std::string_view session_id);

// Throws "stale request projection version: expected ..." when the plan's expected context
// revision or canonical generation is no longer the session's.
void ensure_request_projection_version_current(SQLite::Database& db, const RequestPlanRecord& plan);

// Allocates the next request sequence of the plan's session with a compare-and-set ("request
// sequence allocation conflict", "request sequence overflow") and inserts the plan row in
// state "prepared"; sets plan.request_sequence (and empty created_at/updated_at to now).
void insert_prepared_request_plan(SQLite::Database& db, RequestPlanRecord& plan);

// Throws unless the stored plan and its epoch (when it names one) agree: the epoch is active,
// owned by the plan or a session head for a main continuation, with the plan's session,
// branch, cache identity hash, expected generation and revision and request shape.
void check_plan_epoch_agreement(SQLite::Database& db, std::string_view session_id, std::string_view plan_id);

// The plan row with `request_plan_id`, or nothing.
std::optional<RequestPlanRecord> load_request_plan(SQLite::Database& db, std::string_view request_plan_id);

// Moves the freshly inserted plan from "prepared" to "context_committed" on `db` (inside the
// caller's transaction), after checking that the session's version is still the plan's
// ("request context fence is stale: expected <version>, current <version>") and that its
// epoch fits its role: an auxiliary plan's epoch must be its own active request-local one
// ("auxiliary request projection is not request-local to its exact plan"); a main plan may not
// install a session head here ("request-local projections cannot be installed as session
// heads", "session-head projection plans require an explicit head CAS", "invalid main
// projection epoch scope"). "new request plan lost its prepared state" when the plan is not
// "prepared"; "new request plan context transition lost its prepared CAS" when the guarded
// update changes no row.
void commit_request_plan_context(SQLite::Database& db, std::string_view session_id, std::string_view request_plan_id);

// The claim with which a request is sent: it must name the prepared body exactly.
struct RequestDispatchClaim {
  std::string request_attempt_id;
  std::string prepared_body_fingerprint;
  std::string endpoint_kind;
  std::string content_type;
  std::optional<std::string> provider_idempotency_key;
  std::uint64_t prepared_body_bytes = 0;
};

// The first proof that the provider answered.
struct RequestResponseStart {
  std::optional<std::string> provider_request_id;
  std::uint32_t response_provider_attempt = 0;
  std::uint16_t response_status = 0;
};

// How a response-started request ended. CancelledBeforeSend is never stored: an unsent
// request is superseded instead.
enum class RequestTerminalOutcome : std::uint8_t {
  Success,                 // "success"
  ProviderRejected,        // "provider_rejected"
  CancelledBeforeSend,     // refused
  CancelledAfterResponse,  // "cancelled_after_response"
  ResponseIncomplete,      // "response_incomplete"
};

// The default outcome of a request whose transport failed before any response proof.
inline constexpr std::string_view kSendUnknownDefaultReason = "transport_interrupted_before_response_proof";

// The durable transitions of one stored plan. Each runs on the writer and blocks (callers on
// the runtime run it through run_blocking); each is a compare-and-set naming the state it
// expects, and a statement that changes no row is an error, never success. A refusal leaves
// every row as it was.
//
// "context_committed" -> "dispatching" in one BEGIN IMMEDIATE transaction, only while the
// claim names the prepared body (fingerprint, bytes, endpoint kind, content type; exact
// comparison), the session's version is still the plan's and the plan's epoch (if any) is its
// own active request-local epoch or the installed head of its branch. Field checks first
// (request_attempt_id, provider_idempotency_key, prepared_body_fingerprint, endpoint_kind,
// content_type, prepared_body_bytes), then the research-execution guard of the plan's run.
// "request dispatch claim lost its state/version/body CAS" when nothing changed.
void claim_request_dispatch(SessionDB& db, std::string_view session_id, std::string_view request_plan_id,
                            const RequestDispatchClaim& claim);
// "dispatching" -> "response_started" in one statement; an absent provider request id keeps
// the stored one. "response status must be an HTTP status code" outside 100..599; "request
// response-start transition lost its dispatch CAS".
void mark_request_response_started(SessionDB& db, std::string_view session_id, std::string_view request_plan_id,
                                   const RequestResponseStart& start);
// "dispatching" -> "send_unknown" with `reason` (default kSendUnknownDefaultReason; checked as
// "send_unknown_reason", at most 4096 bytes); a stored body's owner becomes "send_unknown" in
// the same transaction ("stored send-unknown request lost its exact-payload owner hold").
// "request send-unknown transition lost its dispatch CAS".
void mark_request_send_unknown(SessionDB& db, std::string_view session_id, std::string_view request_plan_id,
                               std::optional<std::string_view> reason);
// "response_started" -> "terminal" with the outcome's text, revoking the plan's request-local
// epochs; then releases its stored body with "request_terminal" (the release's result, or
// nothing without a body). "pre-send cancellation must supersede the unsent request plan"
// before anything is read; "request terminal transition requires response-start proof".
std::optional<PayloadReleaseResult> mark_request_terminal(SessionDB& db, std::string_view session_id,
                                                          std::string_view request_plan_id,
                                                          RequestTerminalOutcome outcome);
// "prepared"/"context_committed" -> "superseded" ("superseded_before_dispatch"); in the same
// transaction removes the capacity-projection recovery row naming the plan (unless its
// automatic attempt is running), revokes its request-local epochs and queues its live bodies
// for scrubbing; then releases its stored body with "request_superseded". "request plan is not
// provably unsent" when the plan was claimed or ended.
std::optional<PayloadReleaseResult> supersede_request_plan(SessionDB& db, std::string_view session_id,
                                                           std::string_view request_plan_id);

// Where a request of a running turn got, as the turn's coordinator remembers it.
enum class RequestPlanPhase : std::uint8_t {
  Prepared = 0,
  Dispatching = 1,
  ResponseStarted = 2,
  SendUnknown = 3,
  Terminal = 4,
  Superseded = 5,
};

// The coordinator's memory of one plan.
struct RequestPlanMirror {
  std::string prepared_body_fingerprint;
  std::string endpoint_kind;
  std::string content_type;
  std::optional<std::string> exact_payload_id;
  std::uint64_t prepared_body_bytes = 0;
  std::uint32_t attempt_no = 0;
  RequestProjectionRole role = RequestProjectionRole::MainContinuation;
  std::int64_t request_sequence = 0;
  RequestPlanPhase phase = RequestPlanPhase::Prepared;
  bool active() const { return phase != RequestPlanPhase::Terminal && phase != RequestPlanPhase::Superseded; }
};

// The provider requests of one turn: the plans its coordinator prepared, with their phases,
// and where their exact bodies live. A durable ledger (built with a database) writes every
// transition to request_projection_plans first and keeps the stored bodies in the payload
// tables; an ephemeral one (incognito turns, no database) keeps plans and bodies in memory
// only. The turn kernel's coordinator owns one and calls it through run_blocking.
//
//   RequestPlanLedger plans(db, session_id);                  // durable
//   plans.prepare_request_plan(prepared, /*attempt_no=*/1);   // stored "context_committed"
//   plans.claim_request_dispatch(id, claim);                  // right before the body is sent
//   plans.mark_request_response_started(id, {.response_provider_attempt = 1,
//                                            .response_status = 200});
//   plans.mark_request_terminal(id, RequestTerminalOutcome::Success);
//
// Every operation checks the remembered phase before it writes anything, so a call that
// arrives out of order, for an unknown plan or with a claim that does not match is refused
// with the store untouched (unknown plan: "unknown request plan: <id>").
// Thread safety: every method may be called from any thread; the plan table has its own
// mutex, never held across a database step or while the ephemeral store is locked.
class RequestPlanLedger {
 public:
  // `db` null: an ephemeral ledger.
  RequestPlanLedger(std::shared_ptr<SessionDB> db, std::string session_id,
                    std::size_t ephemeral_capacity = kEphemeralPayloadCapacity);

  bool durable() const noexcept { return db_ != nullptr; }

  // Records the plan of a request whose body is final, for the coordinator's current attempt.
  // Refused before anything is written: "prepared request body length changed: planned P,
  // actual A"; "prepared request body fingerprint changed before staging"; "cannot prepare a
  // Provider request before the stream attempt begins" (attempt 0); "request plan already
  // exists: <id>"; "another main Provider request plan is still active" (an active main plan of
  // the same attempt). Durable: persist_prepared_request_plan, stored "context_committed".
  // Ephemeral: the body goes to the in-memory store when it fits (without a hold otherwise) and
  // the request sequence is the highest so far plus one. "request plan was concurrently
  // prepared" when another prepare of the id won meanwhile. The plan row takes `attempt_no`.
  // Returns the plan's mirror.
  RequestPlanMirror prepare_request_plan(PreparedRequestPlan prepared, std::uint32_t attempt_no);
  // Phase prepared -> dispatching; "request dispatch claim does not match the prepared
  // body/state" for another phase or a claim that names another body.
  void claim_request_dispatch(std::string_view request_plan_id, const RequestDispatchClaim& claim);
  // dispatching -> response_started; "request response started from an invalid state".
  void mark_request_response_started(std::string_view request_plan_id, const RequestResponseStart& start);
  // dispatching -> send_unknown; "request send became unknown from an invalid state". An
  // ephemeral body is kept ("incognito send-unknown payload hold was lost" when it is gone; the
  // phase has changed by then).
  void mark_request_send_unknown(std::string_view request_plan_id, std::optional<std::string_view> reason);
  // response_started -> terminal, then the body is released; "request terminal transition
  // requires response-start proof".
  void mark_request_terminal(std::string_view request_plan_id, RequestTerminalOutcome outcome);
  // prepared -> superseded, then the body is released; "request plan is not provably unsent".
  void supersede_request_plan(std::string_view request_plan_id);

  std::optional<RequestPlanMirror> mirror(std::string_view request_plan_id) const;
  // The highest request sequence recorded so far (0 before the first plan).
  std::int64_t highest_request_sequence() const;
  EphemeralPayloadStore& ephemeral_payloads() noexcept { return ephemeral_payloads_; }

 private:
  // The mirror of `id` under the lock; throws "unknown request plan: <id>".
  RequestPlanMirror& known(std::string_view id);
  // Checks (and, when `apply`, makes) one phase move under the lock.
  RequestPlanMirror move_phase(std::string_view id, RequestPlanPhase from, RequestPlanPhase to,
                               std::string_view refusal, bool apply);

  const std::shared_ptr<SessionDB> db_;
  const std::string session_id_;
  mutable std::mutex mutex_;
  std::map<std::string, RequestPlanMirror, std::less<>> plans_;
  std::int64_t highest_sequence_ = 0;
  EphemeralPayloadStore ephemeral_payloads_;
};
}  // namespace ov::core::session
