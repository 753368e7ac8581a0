#include "ov/core/session/request_plans.hpp"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/ids.hpp"
#include "ov/base/json.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/base/text.hpp"
#include "ov/core/session/compaction_recovery.hpp"
#include "ov/core/session/prompt_cache_key.hpp"
#include "ov/core/session/record_checks.hpp"
#include "ov/core/session/request_plan_settlement.hpp"
#include "ov/core/session/research_guard.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "session/enum_table.hpp"

namespace ov::core::session {
namespace {

constexpr std::array<std::pair<DurableProjectionAction, std::string_view>, 3> kProjectionActionNames{{
    {DurableProjectionAction::Tier0Omit, "tier0_omit"},
    {DurableProjectionAction::Tier2Soft, "tier2_soft"},
    {DurableProjectionAction::Tier2Minimal, "tier2_minimal"},
}};

constexpr std::string_view kPolicyDomain = "request-projection-policy-v1";
constexpr std::string_view kActionsDomain = "request-projection-actions-v1";
constexpr std::string_view kCounterProfile = "final-capacity-count-v1";
constexpr std::string_view kRendererProfile = "request-projection-v1";
constexpr std::int64_t kEpochRendererVersion = 1;
// A cap for the capacity count record, which is small JSON: anything near it is a bug.
constexpr std::size_t kMaxCapacityCountBytes = 1 << 20;

// Top-level keys that carry a credential of the transport, compared lower-cased without '-'
// and '_': a request body must never persist one.
constexpr std::array<std::string_view, 5> kCredentialKeys{"authorization", "apikey", "accesstoken", "oauthtoken",
                                                          "bearertoken"};

// The epoch row built from a plan with items.
struct ProjectionEpochRow {
  std::string epoch_id;
  std::string session_id;
  std::string branch_id;
  std::string owner_request_plan_id;
  std::string cache_identity_hash;
  std::int64_t canonical_generation = 0;
  std::int64_t created_at_revision = 0;
  std::string provider_request_shape;
  std::string policy_fingerprint;
  std::string trigger;
  std::int64_t max_tier = 0;
  std::string earliest_changed_item_key;
  std::string action_digest;
};

bool request_plan_session_incognito(SQLite::Database& db, std::string_view session_id, bool& incognito) {
  SQLite::Statement st(db, "SELECT incognito FROM sessions WHERE id = ?1");
  st.bind(1, std::string(session_id));
  if (!st.executeStep()) return false;
  incognito = st.getColumn(0).getInt64() != 0;
  return true;
}

void check_nonnegative(std::string_view field, std::int64_t value) {
  if (value < 0) throw ov::Error(fmt::format("{} must be nonnegative", field));
}

std::string normalised_credential_key(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '-' || c == '_') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

ExactBodyStorage decide_exact_body_storage(SessionDB& db, std::string_view session_id, std::string_view body) {
  if (body.size() > kMaxCheckedExactBodyBytes) return ExactBodyStorage::TooLarge;
  check_exact_provider_request(body);
  auto reader = db.acquire_reader();
  bool incognito = false;
  if (!request_plan_session_incognito(reader.db(), session_id, incognito)) {
    throw ov::Error("session not found: " + std::string(session_id));
  }
  return incognito ? ExactBodyStorage::Ephemeral : ExactBodyStorage::Persistent;
}

ProjectionEpochRow build_projection_epoch(const RequestPlanRecord& plan, const PreparedRequestPlan& prepared,
                                          const std::vector<ProjectionItemRow>& rows, const std::string& policy,
                                          const std::string& digest) {
  ProjectionEpochRow epoch;
  epoch.epoch_id = ov::new_uuid_v4();
  epoch.session_id = plan.session_id;
  epoch.branch_id = plan.session_id;
  epoch.owner_request_plan_id = plan.request_plan_id;
  epoch.cache_identity_hash = plan.cache_identity_hash;
  epoch.canonical_generation = plan.expected_canonical_generation;
  epoch.created_at_revision = plan.expected_context_revision;
  epoch.provider_request_shape = plan.request_shape;
  epoch.policy_fingerprint = policy;
  epoch.trigger = prepared.tool_loop_counter == 0 ? "turn_start" : "tool_loop";
  epoch.action_digest = digest;
  const ProjectionItemRow* earliest = nullptr;
  for (const ProjectionItemRow& row : rows) {
    if (row.action != DurableProjectionAction::Tier0Omit) epoch.max_tier = 2;
    if (!earliest || row.stable_ordinal < earliest->stable_ordinal) earliest = &row;
  }
  if (earliest) epoch.earliest_changed_item_key = earliest->projection_item_key;
  return epoch;
}

// Every check an epoch and its items must pass before the transaction starts.
void check_projection_epoch(const ProjectionEpochRow& epoch, const std::vector<ProjectionItemRow>& rows) {
  check_bounded_text("epoch_id", epoch.epoch_id, 512);
  check_bounded_text("session_id", epoch.session_id, 512);
  check_bounded_text("branch_id", epoch.branch_id, 512);
  check_bounded_text("cache_identity_hash", epoch.cache_identity_hash, 1024);
  check_bounded_text("provider_request_shape", epoch.provider_request_shape, 512);
  check_bounded_text("policy_fingerprint", epoch.policy_fingerprint, 1024);
  check_bounded_text("counter_profile", kCounterProfile, 512);
  check_bounded_text("action_digest", epoch.action_digest, 1024);
  if (epoch.canonical_generation < 0 || epoch.created_at_revision < 0) {
    throw ov::Error("projection epoch generations/revisions must be nonnegative");
  }
  std::set<std::string_view> keys;
  std::set<std::uint64_t> ordinals;
  for (const ProjectionItemRow& row : rows) {
    check_bounded_text("projection_item_key", row.projection_item_key, 512);
    check_bounded_text("renderer_profile", row.renderer_profile, 512);
    check_bounded_text("source_guard", row.source_guard, 1024);
    check_keyed_fingerprint("source_guard", row.source_guard);
    check_bounded_text("replacement_fingerprint", row.replacement_fingerprint, 1024);
    check_keyed_fingerprint("replacement_fingerprint", row.replacement_fingerprint);
    check_bounded_text("target_variant", row.target_variant, 512);
    if (!keys.insert(row.projection_item_key).second || !ordinals.insert(row.stable_ordinal).second) {
      throw ov::Error("projection items require unique keys and stable ordinals");
    }
  }
}

void insert_projection_epoch(SQLite::Database& db, const ProjectionEpochRow& epoch) {
  SQLite::Statement st(db, R"sql(INSERT INTO context_projection_epochs (
  epoch_id, session_id, branch_id, scope, owner_request_plan_id, cache_identity_hash, parent_epoch_id,
  canonical_generation, created_at_revision, provider_request_shape, policy_fingerprint, renderer_version,
  counter_profile, trigger, max_tier, earliest_changed_item_key, action_digest, state, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, 'active', ?18))sql");
  st.bind(1, epoch.epoch_id);
  st.bind(2, epoch.session_id);
  st.bind(3, epoch.branch_id);
  st.bind(4, "request_local");
  st.bind(5, epoch.owner_request_plan_id);
  st.bind(6, epoch.cache_identity_hash);
  st.bind(7);
  st.bind(8, epoch.canonical_generation);
  st.bind(9, epoch.created_at_revision);
  st.bind(10, epoch.provider_request_shape);
  st.bind(11, epoch.policy_fingerprint);
  st.bind(12, kEpochRendererVersion);
  st.bind(13, std::string(kCounterProfile));
  st.bind(14, epoch.trigger);
  st.bind(15, epoch.max_tier);
  st.bind(16, epoch.earliest_changed_item_key);
  st.bind(17, epoch.action_digest);
  st.bind(18, session_timestamp_now());
  st.exec();
}

void insert_projection_item(SQLite::Database& db, const std::string& epoch_id, const ProjectionItemRow& row) {
  const std::int64_t ordinal = to_sqlite_integer("stable_ordinal", row.stable_ordinal);
  SQLite::Statement st(db, R"sql(INSERT INTO context_projection_items (
  epoch_id, projection_item_key, result_id, stable_ordinal, action, source_guard, replacement_fingerprint,
  replayability, renderer_profile, target_variant, source_plan_id, source_projection_item_key)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12))sql");
  st.bind(1, epoch_id);
  st.bind(2, row.projection_item_key);
  ov::sqlite::bind_optional(st, 3, row.result_id);
  st.bind(4, ordinal);
  st.bind(5, std::string(to_string(row.action)));
  st.bind(6, row.source_guard);
  st.bind(7, row.replacement_fingerprint);
  st.bind(8, row.replayability);
  st.bind(9, row.renderer_profile);
  st.bind(10, row.target_variant);
  ov::sqlite::bind_optional(st, 11, row.source_plan_id);
  ov::sqlite::bind_optional(st, 12, row.source_projection_item_key);
  st.exec();
}

// Writes the epoch and its items inside the caller's transaction, after checking that the
// session's version and result references still allow them.
void write_projection_epoch(SQLite::Database& db, const RequestPlanRecord& plan, const ProjectionEpochRow& epoch,
                            std::vector<ProjectionItemRow> rows) {
  ensure_request_projection_version_current(db, plan);
  ensure_durable_projection_writable(db, plan.session_id);
  const SessionVersionSource now = read_session_version_source(db, plan.session_id);
  if (now.context_revision != epoch.created_at_revision || now.canonical_generation != epoch.canonical_generation) {
    throw ov::Error("projection epoch is stale relative to the SessionDB version source");
  }
  for (const ProjectionItemRow& row : rows) {
    if (!row.result_id) continue;
    SQLite::Statement ref(db, "SELECT 1 FROM session_result_refs WHERE session_id = ?1 AND result_id = ?2");
    ref.bind(1, plan.session_id);
    ref.bind(2, *row.result_id);
    if (!ref.executeStep()) throw ov::Error("projection result is not authorized for epoch session: " + *row.result_id);
  }
  insert_projection_epoch(db, epoch);
  std::stable_sort(rows.begin(), rows.end(), [](const ProjectionItemRow& a, const ProjectionItemRow& b) {
    return a.stable_ordinal < b.stable_ordinal;
  });
  for (const ProjectionItemRow& row : rows) insert_projection_item(db, epoch.epoch_id, row);
}

constexpr std::array<std::pair<RequestProjectionRole, std::string_view>, 3> kPlanRoleNames{{
    {RequestProjectionRole::MainContinuation, "main_continuation"},
    {RequestProjectionRole::Tier3SummaryInput, "tier3_summary_input"},
    {RequestProjectionRole::SideQuery, "side_query"},
}};

constexpr std::array<std::pair<RequestProjectionPlanState, std::string_view>, 7> kStateNames{{
    {RequestProjectionPlanState::Prepared, "prepared"},
    {RequestProjectionPlanState::ContextCommitted, "context_committed"},
    {RequestProjectionPlanState::Dispatching, "dispatching"},
    {RequestProjectionPlanState::ResponseStarted, "response_started"},
    {RequestProjectionPlanState::SendUnknown, "send_unknown"},
    {RequestProjectionPlanState::Terminal, "terminal"},
    {RequestProjectionPlanState::Superseded, "superseded"},
}};

constexpr std::array<std::pair<ExactPayloadAvailability, std::string_view>, 3> kAvailabilityNames{{
    {ExactPayloadAvailability::Stored, "stored"},
    {ExactPayloadAvailability::Unavailable, "unavailable"},
    {ExactPayloadAvailability::Lost, "lost"},
}};

// A column that does not convert: the column and the type it should have been, with the reason
// as the cause.
[[noreturn]] void projection_column_error(int index, std::string_view type, const std::string& reason) {
  try {
    throw ov::Error(reason);
  } catch (...) {
    std::throw_with_nested(ov::Error(fmt::format("projection column {} is not a valid {}", index, type)));
  }
}

// Reads the plan columns one by one, in order.
class PlanColumnReader {
 public:
  explicit PlanColumnReader(SQLite::Statement& row) : row_(row) {}

  std::string text() { return row_.getColumn(next()).getString(); }
  std::optional<std::string> optional_text() { return ov::sqlite::optional_text(row_.getColumn(next())); }
  std::int64_t i64() { return row_.getColumn(next()).getInt64(); }
  std::int64_t u32() { return checked_u32(next()); }
  std::optional<std::int64_t> optional_u32() {
    const int i = next();
    if (row_.getColumn(i).isNull()) return std::nullopt;
    return checked_u32(i);
  }
  std::int64_t u64() { return checked_u64(next()); }
  std::optional<std::int64_t> optional_u64() {
    const int i = next();
    if (row_.getColumn(i).isNull()) return std::nullopt;
    return checked_u64(i);
  }
  std::optional<std::int64_t> optional_u16() {
    const int i = next();
    if (row_.getColumn(i).isNull()) return std::nullopt;
    const std::int64_t v = row_.getColumn(i).getInt64();
    if (v < 0 || v > 65535) projection_column_error(i, "u16", "integer outside u16 range in projection column");
    return v;
  }
  // A text that must parse as one of the plan enumerations.
  template <class Parse>
  std::string checked_text(std::string_view type, Parse parse) {
    const int i = next();
    std::string value = row_.getColumn(i).getString();
    try {
      parse(value);
    } catch (const ov::Error& e) {
      projection_column_error(i, type, e.what());
    }
    return value;
  }

 private:
  int next() { return index_++; }
  std::int64_t checked_u32(int i) {
    const std::int64_t v = row_.getColumn(i).getInt64();
    if (v < 0 || v > 4294967295LL) projection_column_error(i, "u32", "integer outside u32 range in projection column");
    return v;
  }
  std::int64_t checked_u64(int i) {
    const std::int64_t v = row_.getColumn(i).getInt64();
    if (v < 0) projection_column_error(i, "u64", "negative integer in unsigned projection column");
    return v;
  }

  SQLite::Statement& row_;
  int index_ = 0;
};

// Now as a fenced version, for the stale-version messages.
RequestProjectionVersion current_projection_version(SQLite::Database& db, std::string_view session_id) {
  const SessionVersionSource v = read_session_version_source(db, session_id);
  return {v.context_revision, v.canonical_generation};
}

}  // namespace

std::string_view to_string(RequestProjectionRole role) { return enum_table_name(kPlanRoleNames, role); }
RequestProjectionRole parse_request_projection_role(std::string_view text) {
  return enum_table_parse(kPlanRoleNames, "RequestProjectionRole", text);
}
std::string_view to_string(RequestProjectionPlanState state) { return enum_table_name(kStateNames, state); }
RequestProjectionPlanState parse_request_projection_plan_state(std::string_view text) {
  return enum_table_parse(kStateNames, "RequestProjectionPlanState", text);
}
std::string_view to_string(ExactPayloadAvailability availability) {
  return enum_table_name(kAvailabilityNames, availability);
}
ExactPayloadAvailability parse_exact_payload_availability(std::string_view text) {
  return enum_table_parse(kAvailabilityNames, "ExactPayloadAvailability", text);
}

std::string to_string(const RequestProjectionVersion& version) {
  return fmt::format("RequestProjectionVersion {{ context_revision: {}, canonical_generation: {} }}",
                     version.context_revision, version.canonical_generation);
}

const char* const kRequestPlanColumns =
    "request_plan_id, session_id, branch_id, run_id, attempt_no, request_role, request_sequence, "
    "expected_canonical_generation, expected_context_revision, projection_epoch_id, cache_identity_hash, "
    "provider_id, provider_profile_id, model_id, request_shape, writer_version, renderer_version, "
    "policy_fingerprint, counter_profile, exact_payload_id, exact_payload_reservation_id, "
    "exact_payload_keyed_digest, exact_payload_storage_kind, exact_payload_stored_bytes, payload_availability, "
    "projection_bytes, expires_at, final_capacity_count_json, prepared_body_fingerprint, prepared_body_bytes, "
    "endpoint_kind, content_type, state, request_attempt_id, provider_idempotency_key, provider_request_id, "
    "dispatch_started_at, response_started_at, response_provider_attempt, response_status, terminal_outcome, "
    "created_at, updated_at";

RequestProjectionPlan decode_request_projection_plan_row(SQLite::Statement& row) {
  PlanColumnReader c(row);
  RequestProjectionPlan p;
  p.request_plan_id = c.text();
  p.session_id = c.text();
  p.branch_id = c.text();
  p.run_id = c.text();
  p.attempt_no = c.u32();
  p.request_role = c.checked_text("RequestProjectionRole", parse_request_projection_role);
  p.request_sequence = c.u64();
  p.expected_canonical_generation = c.i64();
  p.expected_context_revision = c.i64();
  p.projection_epoch_id = c.optional_text();
  p.cache_identity_hash = c.text();
  p.provider_id = c.text();
  p.provider_profile_id = c.optional_text();
  p.model_id = c.text();
  p.request_shape = c.text();
  p.writer_version = c.u32();
  p.renderer_version = c.u32();
  p.policy_fingerprint = c.text();
  p.counter_profile = c.text();
  p.exact_payload_id = c.optional_text();
  p.exact_payload_reservation_id = c.optional_text();
  p.exact_payload_keyed_digest = c.optional_text();
  p.exact_payload_storage_kind = c.optional_text();
  p.exact_payload_stored_bytes = c.optional_u64();
  p.payload_availability = c.checked_text("ExactPayloadAvailability", parse_exact_payload_availability);
  p.projection_bytes = c.u64();
  p.expires_at = c.optional_text();
  p.final_capacity_count_json = c.text();
  p.prepared_body_fingerprint = c.text();
  p.prepared_body_bytes = c.u64();
  p.endpoint_kind = c.text();
  p.content_type = c.text();
  p.state = c.checked_text("RequestProjectionPlanState", parse_request_projection_plan_state);
  p.request_attempt_id = c.optional_text();
  p.provider_idempotency_key = c.optional_text();
  p.provider_request_id = c.optional_text();
  p.dispatch_started_at = c.optional_text();
  p.response_started_at = c.optional_text();
  p.response_provider_attempt = c.optional_u32();
  p.response_status = c.optional_u16();
  p.terminal_outcome = c.optional_text();
  p.created_at = c.text();
  p.updated_at = c.text();
  return p;
}

std::string_view to_string(DurableProjectionAction action) {
  for (const auto& [value, name] : kProjectionActionNames) {
    if (value == action) return name;
  }
  return "tier0_omit";
}

DurableProjectionAction parse_durable_projection_action(std::string_view text) {
  for (const auto& [value, name] : kProjectionActionNames) {
    if (name == text) return value;
  }
  throw ov::Error("unknown durable projection action: " + std::string(text));
}

void to_json(nlohmann::ordered_json& out, const DurableProjectionItem& item) {
  out = nlohmann::ordered_json::object();
  out["projectionItemKey"] = item.projection_item_key;
  out["resultId"] = item.result_id ? nlohmann::ordered_json(*item.result_id) : nlohmann::ordered_json(nullptr);
  out["stableOrdinal"] = item.stable_ordinal;
  out["action"] = item.action;
  out["sourceGuard"] = item.source_guard;
  out["replacementFingerprint"] = item.replacement_fingerprint;
}

ProjectionItemRow to_projection_item_row(const DurableProjectionItem& item, std::string_view owner_plan_id) {
  ProjectionItemRow row;
  row.projection_item_key = item.projection_item_key;
  row.result_id = item.result_id;
  row.stable_ordinal = item.stable_ordinal;
  row.action = parse_durable_projection_action(item.action);
  row.source_guard = item.source_guard;
  row.replacement_fingerprint = item.replacement_fingerprint;
  row.replayability = item.result_id ? "managed_result" : "exact_plan_only";
  row.renderer_profile = std::string(kRendererProfile);
  row.target_variant = item.action;
  if (!item.result_id) row.source_plan_id = std::string(owner_plan_id);
  return row;
}

void check_exact_provider_request(std::string_view body) {
  if (body.empty()) throw ov::Error("exact Provider request JSON cannot be empty");
  ov::json::Value value;
  try {
    value = ov::json::parse(body);
  } catch (const ov::json::JsonError&) {
    std::throw_with_nested(ov::Error("exact Provider request is not valid JSON"));
  }
  if (!value.is_object()) throw ov::Error("exact Provider request JSON must be an object");
  for (const auto& item : value.items()) {
    const std::string key = normalised_credential_key(item.key());
    if (std::find(kCredentialKeys.begin(), kCredentialKeys.end(), key) != kCredentialKeys.end()) {
      throw ov::Error("exact Provider request JSON contains a transport credential field");
    }
  }
}

void check_request_plan_record(const RequestPlanRecord& plan) {
  check_identifier("request_plan_id", plan.request_plan_id);
  check_identifier("session_id", plan.session_id);
  check_identifier("branch_id", plan.branch_id);
  check_identifier("run_id", plan.run_id);
  check_bounded_text("provider_id", plan.provider_id, 512);
  check_bounded_text("model_id", plan.model_id, 512);
  check_bounded_text("cache_identity_hash", plan.cache_identity_hash, 1024);
  check_bounded_text("request_shape", plan.request_shape, 512);
  check_bounded_text("policy_fingerprint", plan.policy_fingerprint, 1024);
  check_bounded_text("counter_profile", plan.counter_profile, 512);
  check_bounded_text("final_capacity_count_json", plan.final_capacity_count_json, kMaxCapacityCountBytes);
  check_keyed_fingerprint("prepared_body_fingerprint", plan.prepared_body_fingerprint);
  check_bounded_text("endpoint_kind", plan.endpoint_kind, 512);
  check_bounded_text("content_type", plan.content_type, 512);
  check_nonnegative("attempt_no", plan.attempt_no);
  check_nonnegative("expected_canonical_generation", plan.expected_canonical_generation);
  check_nonnegative("expected_context_revision", plan.expected_context_revision);
  check_nonnegative("projection_bytes", plan.projection_bytes);
  check_nonnegative("prepared_body_bytes", plan.prepared_body_bytes);
}

SessionVersionSource read_session_version_source(SQLite::Database& db, std::string_view session_id) {
  SQLite::Statement st(db,
                       "SELECT s.context_revision, v.canonical_generation FROM sessions s "
                       "JOIN session_projection_versions v ON v.session_id = s.id "
                       "WHERE s.id = ?1 AND s.incognito = 0");
  st.bind(1, std::string(session_id));
  if (!st.executeStep()) throw ov::Error("session projection version not found: " + std::string(session_id));
  return {st.getColumn(0).getInt64(), st.getColumn(1).getInt64()};
}

void ensure_durable_projection_writable(SQLite::Database& db, std::string_view session_id) {
  bool incognito = false;
  if (!request_plan_session_incognito(db, session_id, incognito)) {
    throw ov::Error("session not found: " + std::string(session_id));
  }
  if (incognito) throw ov::Error("incognito sessions cannot write durable projection state");
}

void ensure_request_projection_version_current(SQLite::Database& db, const RequestPlanRecord& plan) {
  const SessionVersionSource now = read_session_version_source(db, plan.session_id);
  if (now.context_revision != plan.expected_context_revision ||
      now.canonical_generation != plan.expected_canonical_generation) {
    throw ov::Error(fmt::format(
        "stale request projection version: expected {}, current {}",
        to_string(RequestProjectionVersion{plan.expected_context_revision, plan.expected_canonical_generation}),
        to_string(RequestProjectionVersion{now.context_revision, now.canonical_generation})));
  }
}

void insert_prepared_request_plan(SQLite::Database& db, RequestPlanRecord& plan) {
  std::int64_t last = 0;
  {
    SQLite::Statement read(db, "SELECT last_request_sequence FROM session_projection_versions WHERE session_id = ?1");
    read.bind(1, plan.session_id);
    if (!read.executeStep()) throw ov::Error("request sequence allocation conflict");
    last = read.getColumn(0).getInt64();
  }
  if (last == std::numeric_limits<std::int64_t>::max()) throw ov::Error("request sequence overflow");
  const std::int64_t next = last + 1;
  SQLite::Statement bump(db,
                         "UPDATE session_projection_versions SET last_request_sequence = ?1 "
                         "WHERE session_id = ?2 AND last_request_sequence = ?3");
  bump.bind(1, next);
  bump.bind(2, plan.session_id);
  bump.bind(3, last);
  if (bump.exec() != 1) throw ov::Error("request sequence allocation conflict");
  plan.request_sequence = next;
  plan.state = "prepared";
  const std::string now = session_timestamp_now();
  if (plan.created_at.empty()) plan.created_at = now;
  if (plan.updated_at.empty()) plan.updated_at = now;

  SQLite::Statement st(db, R"sql(INSERT INTO request_projection_plans (
  request_plan_id, session_id, branch_id, run_id, attempt_no, request_role, request_sequence,
  expected_canonical_generation, expected_context_revision, projection_epoch_id, cache_identity_hash,
  provider_id, provider_profile_id, model_id, request_shape, writer_version, renderer_version,
  policy_fingerprint, counter_profile, exact_payload_id, exact_payload_reservation_id,
  exact_payload_keyed_digest, exact_payload_storage_kind, exact_payload_stored_bytes, payload_availability,
  projection_bytes, expires_at, final_capacity_count_json, prepared_body_fingerprint, prepared_body_bytes,
  endpoint_kind, content_type, state, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22,
  ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, 'prepared', ?33, ?34))sql");
  using ov::sqlite::bind_optional;
  st.bind(1, plan.request_plan_id);
  st.bind(2, plan.session_id);
  st.bind(3, plan.branch_id);
  st.bind(4, plan.run_id);
  st.bind(5, plan.attempt_no);
  st.bind(6, plan.request_role);
  st.bind(7, plan.request_sequence);
  st.bind(8, plan.expected_canonical_generation);
  st.bind(9, plan.expected_context_revision);
  bind_optional(st, 10, plan.projection_epoch_id);
  st.bind(11, plan.cache_identity_hash);
  st.bind(12, plan.provider_id);
  bind_optional(st, 13, plan.provider_profile_id);
  st.bind(14, plan.model_id);
  st.bind(15, plan.request_shape);
  st.bind(16, plan.writer_version);
  st.bind(17, plan.renderer_version);
  st.bind(18, plan.policy_fingerprint);
  st.bind(19, plan.counter_profile);
  bind_optional(st, 20, plan.exact_payload_id);
  bind_optional(st, 21, plan.exact_payload_reservation_id);
  bind_optional(st, 22, plan.exact_payload_keyed_digest);
  bind_optional(st, 23, plan.exact_payload_storage_kind);
  bind_optional(st, 24, plan.exact_payload_stored_bytes);
  st.bind(25, plan.payload_availability);
  st.bind(26, plan.projection_bytes);
  bind_optional(st, 27, plan.expires_at);
  st.bind(28, plan.final_capacity_count_json);
  st.bind(29, plan.prepared_body_fingerprint);
  st.bind(30, plan.prepared_body_bytes);
  st.bind(31, plan.endpoint_kind);
  st.bind(32, plan.content_type);
  st.bind(33, plan.created_at);
  st.bind(34, plan.updated_at);
  st.exec();
}

void check_plan_epoch_agreement(SQLite::Database& db, std::string_view session_id, std::string_view plan_id) {
  SQLite::Statement plan(db,
                         "SELECT request_role, branch_id, cache_identity_hash, projection_epoch_id, "
                         "expected_context_revision, expected_canonical_generation, request_shape "
                         "FROM request_projection_plans WHERE session_id = ?1 AND request_plan_id = ?2");
  plan.bind(1, std::string(session_id));
  plan.bind(2, std::string(plan_id));
  if (!plan.executeStep()) throw ov::Error("request projection plan not found: " + std::string(plan_id));
  if (plan.getColumn(3).isNull()) return;
  const std::string role = plan.getColumn(0).getString();
  const std::string epoch_id = plan.getColumn(3).getString();
  SQLite::Statement epoch(db, R"sql(SELECT 1 FROM context_projection_epochs
WHERE epoch_id = ?1 AND state = 'active' AND session_id = ?2 AND branch_id = ?3 AND cache_identity_hash = ?4
  AND created_at_revision = ?5 AND canonical_generation = ?6 AND provider_request_shape = ?7
  AND ((scope = 'request_local' AND owner_request_plan_id = ?8)
    OR (scope = 'session_head' AND ?9 = 'main_continuation')))sql");
  epoch.bind(1, epoch_id);
  epoch.bind(2, std::string(session_id));
  epoch.bind(3, plan.getColumn(1).getString());
  epoch.bind(4, plan.getColumn(2).getString());
  epoch.bind(5, plan.getColumn(4).getInt64());
  epoch.bind(6, plan.getColumn(5).getInt64());
  epoch.bind(7, plan.getColumn(6).getString());
  epoch.bind(8, std::string(plan_id));
  epoch.bind(9, role);
  if (!epoch.executeStep()) {
    throw ov::Error(fmt::format("request projection plan {} does not agree with its epoch {}", plan_id, epoch_id));
  }
}

std::optional<RequestPlanRecord> load_request_plan(SQLite::Database& db, std::string_view request_plan_id) {
  SQLite::Statement st(db, fmt::format("SELECT {} FROM request_projection_plans WHERE request_plan_id = ?1",
                                       kRequestPlanColumns));
  st.bind(1, std::string(request_plan_id));
  if (!st.executeStep()) return std::nullopt;
  return decode_request_projection_plan_row(st);
}

PersistedRequestPlan persist_prepared_request_plan(SessionDB& db, const PreparedRequestPlan& prepared) {
  RequestPlanRecord plan = prepared.plan;
  check_bounded_text("session_id", plan.session_id, 512);
  {
    auto reader = db.acquire_reader();
    ensure_durable_projection_writable(reader.db(), plan.session_id);
    const SessionVersionSource version = read_session_version_source(reader.db(), plan.session_id);
    plan.expected_context_revision = version.context_revision;
    plan.expected_canonical_generation = version.canonical_generation;
  }
  check_identifier("session_id", plan.session_id);
  check_identifier("owner_id", plan.request_plan_id);
  PersistedRequestPlan out;
  out.body_bytes = prepared.body.size();
  out.body_storage = decide_exact_body_storage(db, plan.session_id, prepared.body);

  nlohmann::ordered_json items_json = nlohmann::ordered_json::array();
  for (const DurableProjectionItem& item : prepared.items) items_json.push_back(item);
  const std::string policy = audit_fingerprint(kPolicyDomain, kPolicyDomain);
  const std::string digest = audit_fingerprint(kActionsDomain, ov::json::dump(items_json));
  plan.policy_fingerprint = policy;
  plan.counter_profile = std::string(kCounterProfile);

  std::optional<ProjectionEpochRow> epoch;
  std::vector<ProjectionItemRow> rows;
  if (prepared.items.empty()) {
    plan.projection_epoch_id.reset();
    check_request_plan_record(plan);
  } else {
    rows.reserve(prepared.items.size());
    for (const DurableProjectionItem& item : prepared.items) {
      rows.push_back(to_projection_item_row(item, plan.request_plan_id));
    }
    epoch = build_projection_epoch(plan, prepared, rows, policy, digest);
    plan.projection_epoch_id = epoch->epoch_id;
    check_projection_epoch(*epoch, rows);
    check_request_plan_record(plan);
  }

  auto writer = db.lock_writer();
  ov::sqlite::in_transaction(
      writer.db(),
      [&] {
        if (epoch) write_projection_epoch(writer.db(), plan, *epoch, std::move(rows));
        insert_prepared_request_plan(writer.db(), plan);
        check_plan_epoch_agreement(writer.db(), plan.session_id, plan.request_plan_id);
        // The plan is only useful once its context is fenced: a prepared row nobody commits
        // would block the branch's next main request for nothing.
        commit_request_plan_context(writer.db(), plan.session_id, plan.request_plan_id);
        if (prepared.compaction_recovery) {
          require_capacity_projection_tier3(writer.db(), plan.session_id, plan.request_plan_id,
                                            plan.expected_canonical_generation);
        }
        std::optional<RequestPlanRecord> stored = load_request_plan(writer.db(), plan.request_plan_id);
        if (!stored) throw ov::Error("request projection plan not found: " + plan.request_plan_id);
        out.plan = std::move(*stored);
      },
      ov::sqlite::TransactionMode::Immediate);
  return out;
}

void commit_request_plan_context(SQLite::Database& db, std::string_view session_id,
                                 std::string_view request_plan_id) {
  const std::string session(session_id);
  const std::string plan_id(request_plan_id);
  SQLite::Statement read(db,
                         "SELECT request_role, branch_id, cache_identity_hash, projection_epoch_id, "
                         "expected_context_revision, expected_canonical_generation FROM request_projection_plans "
                         "WHERE session_id = ?1 AND request_plan_id = ?2 AND state = 'prepared'");
  read.bind(1, session);
  read.bind(2, plan_id);
  if (!read.executeStep()) throw ov::Error("new request plan lost its prepared state");
  const std::string role = read.getColumn(0).getString();
  const std::string branch = read.getColumn(1).getString();
  const std::string cache = read.getColumn(2).getString();
  const std::optional<std::string> epoch = ov::sqlite::optional_text(read.getColumn(3));
  const RequestProjectionVersion expected{read.getColumn(4).getInt64(), read.getColumn(5).getInt64()};
  read.reset();

  const RequestProjectionVersion current = current_projection_version(db, session);
  if (current != expected) {
    throw ov::Error(fmt::format("request context fence is stale: expected {}, current {}", to_string(expected),
                                to_string(current)));
  }
  if (epoch && role != "main_continuation") {
    SQLite::Statement own(db,
                          "SELECT 1 FROM context_projection_epochs WHERE epoch_id = ?1 AND session_id = ?2 "
                          "AND branch_id = ?3 AND cache_identity_hash = ?4 AND scope = 'request_local' "
                          "AND owner_request_plan_id = ?5 AND state = 'active'");
    own.bind(1, *epoch);
    own.bind(2, session);
    own.bind(3, branch);
    own.bind(4, cache);
    own.bind(5, plan_id);
    if (!own.executeStep()) throw ov::Error("auxiliary request projection is not request-local to its exact plan");
  } else if (epoch) {
    SQLite::Statement scope(db,
                            "SELECT scope, owner_request_plan_id FROM context_projection_epochs "
                            "WHERE epoch_id = ?1 AND session_id = ?2 AND state = 'active'");
    scope.bind(1, *epoch);
    scope.bind(2, session);
    if (!scope.executeStep()) throw ov::Error("main request projection epoch is not active: " + *epoch);
    const std::string kind = scope.getColumn(0).getString();
    const std::optional<std::string> owner = ov::sqlite::optional_text(scope.getColumn(1));
    if (kind == "request_local" && owner && *owner != plan_id) {
      throw ov::Error("request-local projections cannot be installed as session heads");
    }
    if (kind == "session_head" && !owner) throw ov::Error("session-head projection plans require an explicit head CAS");
    if (!(kind == "request_local" && owner == plan_id)) throw ov::Error("invalid main projection epoch scope");
  }
  SQLite::Statement update(db,
                           "UPDATE request_projection_plans SET state = 'context_committed', updated_at = ?3 "
                           "WHERE session_id = ?1 AND request_plan_id = ?2 AND state = 'prepared'");
  update.bind(1, session);
  update.bind(2, plan_id);
  update.bind(3, session_timestamp_now());
  if (update.exec() != 1) throw ov::Error("new request plan context transition lost its prepared CAS");
}

namespace {

constexpr std::size_t kPlanOutcomeMaxBytes = 4096;

std::string_view terminal_outcome_text(RequestTerminalOutcome outcome) {
  switch (outcome) {
    case RequestTerminalOutcome::Success:
      return "success";
    case RequestTerminalOutcome::ProviderRejected:
      return "provider_rejected";
    case RequestTerminalOutcome::CancelledAfterResponse:
      return "cancelled_after_response";
    case RequestTerminalOutcome::ResponseIncomplete:
      return "response_incomplete";
    case RequestTerminalOutcome::CancelledBeforeSend:
      break;
  }
  throw ov::Error("pre-send cancellation must supersede the unsent request plan");
}

// The stored body of a plan, when it has one, for the release after its end.
std::optional<std::string> stored_payload_of(SessionDB& db, const std::string& session, const std::string& plan_id) {
  auto reader = db.acquire_reader();
  SQLite::Statement st(reader.db(),
                       "SELECT exact_payload_id FROM request_projection_plans WHERE session_id = ?1 "
                       "AND request_plan_id = ?2 AND payload_availability = 'stored'");
  st.bind(1, session);
  st.bind(2, plan_id);
  if (!st.executeStep()) return std::nullopt;
  return ov::sqlite::optional_text(st.getColumn(0));
}

// A plan whose request ended gives its stored body back for scrubbing.
std::optional<PayloadReleaseResult> release_stored_body(SessionDB& db, const std::string& session,
                                                        const std::string& plan_id, ExactPayloadScrubReason reason) {
  const std::optional<std::string> payload = stored_payload_of(db, session, plan_id);
  if (!payload) return std::nullopt;
  return release_request_payload(db, plan_id, *payload, reason);
}

}  // namespace

void claim_request_dispatch(SessionDB& db, std::string_view session_id, std::string_view request_plan_id,
                            const RequestDispatchClaim& claim) {
  check_bounded_text("request_attempt_id", claim.request_attempt_id, kMaxIdentifierBytes);
  if (claim.provider_idempotency_key) {
    check_bounded_text("provider_idempotency_key", *claim.provider_idempotency_key, kMaxIdentifierBytes);
  }
  check_bounded_text("prepared_body_fingerprint", claim.prepared_body_fingerprint, 1024);
  check_keyed_fingerprint("prepared_body_fingerprint", claim.prepared_body_fingerprint);
  check_bounded_text("endpoint_kind", claim.endpoint_kind, kMaxIdentifierBytes);
  check_bounded_text("content_type", claim.content_type, kMaxIdentifierBytes);
  const std::int64_t body_bytes = to_sqlite_integer("prepared_body_bytes", claim.prepared_body_bytes);
  const std::string session(session_id);
  const std::string plan_id(request_plan_id);
  const std::string now = session_timestamp_now();
  auto writer = db.lock_writer();
  std::int64_t changed = 0;
  ov::sqlite::in_transaction(
      writer.db(),
      [&] {
        SQLite::Database& w = writer.db();
        std::optional<std::string> run;
        {
          SQLite::Statement read(w, "SELECT run_id FROM request_projection_plans WHERE session_id=?1 AND request_plan_id=?2");
          read.bind(1, session);
          read.bind(2, plan_id);
          if (read.executeStep()) run = read.getColumn(0).getString();
        }
        require_current_research_execution(w, session, run ? std::optional<std::string_view>(*run) : std::nullopt);
        SQLite::Statement update(w, R"sql(UPDATE request_projection_plans
SET state = 'dispatching', request_attempt_id = ?3, provider_idempotency_key = ?4, dispatch_started_at = ?5,
    updated_at = ?5
WHERE session_id = ?1 AND request_plan_id = ?2 AND state = 'context_committed'
  AND prepared_body_fingerprint = ?6 AND prepared_body_bytes = ?7 AND endpoint_kind = ?8 AND content_type = ?9
  AND EXISTS (SELECT 1 FROM sessions s JOIN session_projection_versions v ON v.session_id = s.id
              WHERE s.id = ?1 AND s.context_revision = request_projection_plans.expected_context_revision
                AND v.canonical_generation = request_projection_plans.expected_canonical_generation)
  AND (projection_epoch_id IS NULL
    OR EXISTS (SELECT 1 FROM context_projection_epochs e
               WHERE e.epoch_id = request_projection_plans.projection_epoch_id AND e.state = 'active'
                 AND e.scope = 'request_local' AND e.owner_request_plan_id = request_projection_plans.request_plan_id)
    OR EXISTS (SELECT 1 FROM session_projection_heads h
               WHERE h.session_id = request_projection_plans.session_id
                 AND h.branch_id = request_projection_plans.branch_id
                 AND h.cache_identity_hash = request_projection_plans.cache_identity_hash
                 AND h.epoch_id = request_projection_plans.projection_epoch_id)))sql");
        update.bind(1, session);
        update.bind(2, plan_id);
        update.bind(3, claim.request_attempt_id);
        ov::sqlite::bind_optional(update, 4, claim.provider_idempotency_key);
        update.bind(5, now);
        update.bind(6, claim.prepared_body_fingerprint);
        update.bind(7, body_bytes);
        update.bind(8, claim.endpoint_kind);
        update.bind(9, claim.content_type);
        changed = update.exec();
      },
      ov::sqlite::TransactionMode::Immediate);
  if (changed != 1) throw ov::Error("request dispatch claim lost its state/version/body CAS");
}

void mark_request_response_started(SessionDB& db, std::string_view session_id, std::string_view request_plan_id,
                                   const RequestResponseStart& start) {
  if (start.response_status < 100 || start.response_status >= 600) {
    throw ov::Error("response status must be an HTTP status code");
  }
  if (start.provider_request_id) {
    check_bounded_text("provider_request_id", *start.provider_request_id, kMaxIdentifierBytes);
  }
  const std::string now = session_timestamp_now();
  auto writer = db.lock_writer();
  SQLite::Statement update(writer.db(), R"sql(UPDATE request_projection_plans
SET state = 'response_started', provider_request_id = COALESCE(?3, provider_request_id),
    response_started_at = COALESCE(?4, response_started_at),
    response_provider_attempt = COALESCE(?5, response_provider_attempt),
    response_status = COALESCE(?6, response_status), terminal_outcome = COALESCE(?7, terminal_outcome),
    updated_at = ?4
WHERE session_id = ?1 AND request_plan_id = ?2 AND state = 'dispatching')sql");
  update.bind(1, std::string(session_id));
  update.bind(2, std::string(request_plan_id));
  ov::sqlite::bind_optional(update, 3, start.provider_request_id);
  update.bind(4, now);
  update.bind(5, static_cast<std::int64_t>(start.response_provider_attempt));
  update.bind(6, static_cast<std::int64_t>(start.response_status));
  update.bind(7);
  if (update.exec() != 1) throw ov::Error("request response-start transition lost its dispatch CAS");
}

void mark_request_send_unknown(SessionDB& db, std::string_view session_id, std::string_view request_plan_id,
                               std::optional<std::string_view> reason) {
  const std::string outcome(reason.value_or(kSendUnknownDefaultReason));
  check_bounded_text("send_unknown_reason", outcome, kPlanOutcomeMaxBytes);
  const std::string session(session_id);
  const std::string plan_id(request_plan_id);
  const std::string now = session_timestamp_now();
  bool changed = false;
  auto writer = db.lock_writer();
  ov::sqlite::in_transaction(
      writer.db(),
      [&] {
        SQLite::Database& w = writer.db();
        SQLite::Statement read(w,
                               "SELECT payload_availability FROM request_projection_plans WHERE session_id = ?1 "
                               "AND request_plan_id = ?2 AND state = 'dispatching'");
        read.bind(1, session);
        read.bind(2, plan_id);
        if (!read.executeStep()) return;
        const bool stored = read.getColumn(0).getString() == "stored";
        read.reset();
        SQLite::Statement update(w,
                                 "UPDATE request_projection_plans SET state = 'send_unknown', terminal_outcome = ?3, "
                                 "updated_at = ?4 WHERE session_id = ?1 AND request_plan_id = ?2 "
                                 "AND state = 'dispatching'");
        update.bind(1, session);
        update.bind(2, plan_id);
        update.bind(3, outcome);
        update.bind(4, now);
        changed = update.exec() == 1;
        if (!changed || !stored) return;
        SQLite::Statement hold(w,
                               "UPDATE request_payload_owners SET owner_state = 'send_unknown', updated_at = ?3 "
                               "WHERE owner_id = ?1 AND session_id = ?2 AND owner_state IN ('active', 'send_unknown')");
        hold.bind(1, plan_id);
        hold.bind(2, session);
        hold.bind(3, now);
        if (hold.exec() != 1) throw ov::Error("stored send-unknown request lost its exact-payload owner hold");
      },
      ov::sqlite::TransactionMode::Immediate);
  if (!changed) throw ov::Error("request send-unknown transition lost its dispatch CAS");
}

std::optional<PayloadReleaseResult> mark_request_terminal(SessionDB& db, std::string_view session_id,
                                                          std::string_view request_plan_id,
                                                          RequestTerminalOutcome outcome) {
  const std::string text(terminal_outcome_text(outcome));
  check_bounded_text("terminal_outcome", text, kPlanOutcomeMaxBytes);
  const std::string session(session_id);
  const std::string plan_id(request_plan_id);
  const std::string now = session_timestamp_now();
  bool changed = false;
  {
    auto writer = db.lock_writer();
    ov::sqlite::in_transaction(
        writer.db(),
        [&] {
          SQLite::Statement update(writer.db(),
                                   "UPDATE request_projection_plans SET state = 'terminal', terminal_outcome = ?3, "
                                   "updated_at = ?4 WHERE session_id = ?1 AND request_plan_id = ?2 AND state = ?5");
          update.bind(1, session);
          update.bind(2, plan_id);
          update.bind(3, text);
          update.bind(4, now);
          update.bind(5, "response_started");
          changed = update.exec() == 1;
          if (changed) revoke_request_local_epochs(writer.db(), session, plan_id);
        },
        ov::sqlite::TransactionMode::Immediate);
  }
  if (!changed) throw ov::Error("request terminal transition requires response-start proof");
  return release_stored_body(db, session, plan_id, ExactPayloadScrubReason::RequestTerminal);
}

std::optional<PayloadReleaseResult> supersede_request_plan(SessionDB& db, std::string_view session_id,
                                                           std::string_view request_plan_id) {
  const std::string session(session_id);
  const std::string plan_id(request_plan_id);
  const std::string now = session_timestamp_now();
  bool changed = false;
  {
    auto writer = db.lock_writer();
    ov::sqlite::in_transaction(
        writer.db(),
        [&] {
          SQLite::Database& w = writer.db();
          SQLite::Statement update(w,
                                   "UPDATE request_projection_plans SET state = 'superseded', "
                                   "terminal_outcome = 'superseded_before_dispatch', updated_at = ?3 "
                                   "WHERE session_id = ?1 AND request_plan_id = ?2 "
                                   "AND state IN ('prepared', 'context_committed')");
          update.bind(1, session);
          update.bind(2, plan_id);
          update.bind(3, now);
          changed = update.exec() == 1;
          if (!changed) return;
          SQLite::Statement recovery(w,
                                     "DELETE FROM session_context_compaction_recovery WHERE session_id = ?1 "
                                     "AND requirement_kind = 'capacity_projection' AND source_request_plan_id = ?2 "
                                     "AND automatic_attempt_in_progress = 0");
          recovery.bind(1, session);
          recovery.bind(2, plan_id);
          recovery.exec();
          revoke_request_local_epochs(w, session, plan_id);
          scrub_owner_payload_objects(w, plan_id, "request_superseded", now);
        },
        ov::sqlite::TransactionMode::Immediate);
  }
  if (!changed) throw ov::Error("request plan is not provably unsent");
  return release_stored_body(db, session, plan_id, ExactPayloadScrubReason::RequestSuperseded);
}

RequestPlanLedger::RequestPlanLedger(std::shared_ptr<SessionDB> db, std::string session_id,
                                     std::size_t ephemeral_capacity)
    : db_(std::move(db)), session_id_(std::move(session_id)), ephemeral_payloads_(session_id_, ephemeral_capacity) {}

RequestPlanMirror& RequestPlanLedger::known(std::string_view id) {
  const auto it = plans_.find(id);
  if (it == plans_.end()) throw ov::Error("unknown request plan: " + std::string(id));
  return it->second;
}

RequestPlanMirror RequestPlanLedger::move_phase(std::string_view id, RequestPlanPhase from, RequestPlanPhase to,
                                                std::string_view refusal, bool apply) {
  std::lock_guard lock(mutex_);
  RequestPlanMirror& mirror = known(id);
  if (mirror.phase != from) throw ov::Error(std::string(refusal));
  if (apply) mirror.phase = to;
  return mirror;
}

RequestPlanMirror RequestPlanLedger::prepare_request_plan(PreparedRequestPlan prepared, std::uint32_t attempt_no) {
  prepared.plan.attempt_no = attempt_no;
  const RequestPlanRecord& plan = prepared.plan;
  const std::string& id = plan.request_plan_id;
  if (plan.prepared_body_bytes < 0 || static_cast<std::uint64_t>(plan.prepared_body_bytes) != prepared.body.size()) {
    throw ov::Error(fmt::format("prepared request body length changed: planned {}, actual {}", plan.prepared_body_bytes,
                                prepared.body.size()));
  }
  if (audit_fingerprint("prepared-provider-request-body-v1", prepared.body) != plan.prepared_body_fingerprint) {
    throw ov::Error("prepared request body fingerprint changed before staging");
  }
  if (attempt_no == 0) throw ov::Error("cannot prepare a Provider request before the stream attempt begins");
  const RequestProjectionRole role = parse_request_projection_role(plan.request_role);
  {
    std::lock_guard lock(mutex_);
    if (plans_.contains(id)) throw ov::Error("request plan already exists: " + id);
    if (role == RequestProjectionRole::MainContinuation) {
      for (const auto& [other_id, other] : plans_) {
        if (other.role == RequestProjectionRole::MainContinuation && other.attempt_no == attempt_no && other.active()) {
          throw ov::Error("another main Provider request plan is still active");
        }
      }
    }
  }

  RequestPlanMirror mirror{.prepared_body_fingerprint = plan.prepared_body_fingerprint,
                           .endpoint_kind = plan.endpoint_kind,
                           .content_type = plan.content_type,
                           .prepared_body_bytes = static_cast<std::uint64_t>(plan.prepared_body_bytes),
                           .attempt_no = attempt_no,
                           .role = role};
  if (db_) {
    const PersistedRequestPlan stored = persist_prepared_request_plan(*db_, prepared);
    mirror.request_sequence = stored.plan.request_sequence;
    mirror.exact_payload_id = stored.plan.exact_payload_id;
  } else {
    if (const auto hold = ephemeral_payloads_.place(plan.session_id, id, prepared.body)) {
      mirror.exact_payload_id = hold->payload_id;
    }
    std::lock_guard lock(mutex_);
    mirror.request_sequence =
        highest_sequence_ == std::numeric_limits<std::int64_t>::max() ? highest_sequence_ : highest_sequence_ + 1;
  }

  std::lock_guard lock(mutex_);
  if (plans_.contains(id)) {
    // The loser's ephemeral body must not stay behind without a plan to release it.
    if (!db_ && mirror.exact_payload_id) ephemeral_payloads_.release(*mirror.exact_payload_id, id);
    throw ov::Error("request plan was concurrently prepared");
  }
  highest_sequence_ = std::max(highest_sequence_, mirror.request_sequence);
  plans_.emplace(id, mirror);
  return mirror;
}

void RequestPlanLedger::claim_request_dispatch(std::string_view request_plan_id, const RequestDispatchClaim& claim) {
  constexpr std::string_view kMismatch = "request dispatch claim does not match the prepared body/state";
  const auto check = [&](bool apply) {
    std::lock_guard lock(mutex_);
    RequestPlanMirror& mirror = known(request_plan_id);
    if (mirror.phase != RequestPlanPhase::Prepared ||
        mirror.prepared_body_fingerprint != claim.prepared_body_fingerprint ||
        mirror.prepared_body_bytes != claim.prepared_body_bytes || mirror.endpoint_kind != claim.endpoint_kind ||
        mirror.content_type != claim.content_type) {
      throw ov::Error(std::string(kMismatch));
    }
    if (apply) mirror.phase = RequestPlanPhase::Dispatching;
  };
  check(false);
  if (db_) session::claim_request_dispatch(*db_, session_id_, request_plan_id, claim);
  check(true);
}

void RequestPlanLedger::mark_request_response_started(std::string_view request_plan_id,
                                                      const RequestResponseStart& start) {
  constexpr std::string_view kRefusal = "request response started from an invalid state";
  move_phase(request_plan_id, RequestPlanPhase::Dispatching, RequestPlanPhase::ResponseStarted, kRefusal, false);
  if (db_) session::mark_request_response_started(*db_, session_id_, request_plan_id, start);
  move_phase(request_plan_id, RequestPlanPhase::Dispatching, RequestPlanPhase::ResponseStarted, kRefusal, true);
}

void RequestPlanLedger::mark_request_send_unknown(std::string_view request_plan_id,
                                                  std::optional<std::string_view> reason) {
  constexpr std::string_view kRefusal = "request send became unknown from an invalid state";
  move_phase(request_plan_id, RequestPlanPhase::Dispatching, RequestPlanPhase::SendUnknown, kRefusal, false);
  if (db_) session::mark_request_send_unknown(*db_, session_id_, request_plan_id, reason);
  const RequestPlanMirror mirror =
      move_phase(request_plan_id, RequestPlanPhase::Dispatching, RequestPlanPhase::SendUnknown, kRefusal, true);
  if (!db_ && mirror.exact_payload_id) ephemeral_payloads_.mark_held(*mirror.exact_payload_id, request_plan_id);
}

void RequestPlanLedger::mark_request_terminal(std::string_view request_plan_id, RequestTerminalOutcome outcome) {
  constexpr std::string_view kRefusal = "request terminal transition requires response-start proof";
  terminal_outcome_text(outcome);  // a pre-send cancellation is refused before anything is read
  move_phase(request_plan_id, RequestPlanPhase::ResponseStarted, RequestPlanPhase::Terminal, kRefusal, false);
  if (db_) session::mark_request_terminal(*db_, session_id_, request_plan_id, outcome);
  const RequestPlanMirror mirror =
      move_phase(request_plan_id, RequestPlanPhase::ResponseStarted, RequestPlanPhase::Terminal, kRefusal, true);
  if (!db_ && mirror.exact_payload_id) ephemeral_payloads_.release(*mirror.exact_payload_id, request_plan_id);
}

void RequestPlanLedger::supersede_request_plan(std::string_view request_plan_id) {
  constexpr std::string_view kRefusal = "request plan is not provably unsent";
  move_phase(request_plan_id, RequestPlanPhase::Prepared, RequestPlanPhase::Superseded, kRefusal, false);
  if (db_) session::supersede_request_plan(*db_, session_id_, request_plan_id);
  const RequestPlanMirror mirror =
      move_phase(request_plan_id, RequestPlanPhase::Prepared, RequestPlanPhase::Superseded, kRefusal, true);
  if (!db_ && mirror.exact_payload_id) ephemeral_payloads_.release(*mirror.exact_payload_id, request_plan_id);
}

std::optional<RequestPlanMirror> RequestPlanLedger::mirror(std::string_view request_plan_id) const {
  std::lock_guard lock(mutex_);
  const auto it = plans_.find(request_plan_id);
  if (it == plans_.end()) return std::nullopt;
  return it->second;
}

std::int64_t RequestPlanLedger::highest_request_sequence() const {
  std::lock_guard lock(mutex_);
  return highest_sequence_;
}

}  // namespace ov::core::session
