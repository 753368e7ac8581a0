// ov/core/session/request_plans.hpp: the durable record of a provider request before it is
// sent: the request projection plan, the request-local projection epoch with one item per
// decision the context projection made about a stored tool result, and the checks that keep
// a plan, its epoch and the session's context version in agreement.
//
//   PreparedRequestPlan prepared{.plan = record, .body = body_json, .items = items};
//   PersistedRequestPlan stored = persist_prepared_request_plan(*db, prepared);
//   // stored.plan.state == "prepared"; stored.body_storage says how the body may be kept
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

class SessionDB;

// Exact provider request bodies longer than this are neither validated nor stored.
inline constexpr std::size_t kMaxCheckedExactBodyBytes = 67108864;  // 64 MiB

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
// inserted in state "prepared" with the next request sequence; plan and epoch must agree; a
// capacity-projection requirement is recorded when asked; the plan is read back. Any failure
// rolls everything back and is thrown.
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

// In-memory payloads of incognito plans, keyed by owner key. Not synchronised: its users
// hold it exclusively.
struct EphemeralPayloadStore {
  struct Entry {
    std::string session_id;
    std::string payload;
    bool held = false;
  };
  std::map<std::string, Entry, std::less<>> entries;
  std::size_t total_bytes = 0;
};
// Removes the entry of `owner_key` when it belongs to `session_id` and is not held: its bytes
// are overwritten with zeros before they are freed and the total shrinks by their length
// (not below 0). Any other case changes nothing.
void release_ephemeral_payload(EphemeralPayloadStore& store, std::string_view session_id,
                               std::string_view owner_key);

}  // namespace ov::core::session
