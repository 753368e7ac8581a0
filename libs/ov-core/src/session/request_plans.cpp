#include "ov/core/session/request_plans.hpp"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <openssl/crypto.h>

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
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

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

constexpr const char* kPlanColumns =
    "request_plan_id, session_id, branch_id, run_id, attempt_no, request_role, request_sequence, "
    "expected_canonical_generation, expected_context_revision, projection_epoch_id, cache_identity_hash, "
    "provider_id, provider_profile_id, model_id, request_shape, writer_version, renderer_version, "
    "policy_fingerprint, counter_profile, exact_payload_id, exact_payload_reservation_id, "
    "exact_payload_keyed_digest, exact_payload_storage_kind, exact_payload_stored_bytes, payload_availability, "
    "projection_bytes, expires_at, final_capacity_count_json, prepared_body_fingerprint, prepared_body_bytes, "
    "endpoint_kind, content_type, state, request_attempt_id, provider_idempotency_key, provider_request_id, "
    "dispatch_started_at, response_started_at, response_provider_attempt, response_status, terminal_outcome, "
    "created_at, updated_at";

RequestPlanRecord request_plan_from_row(SQLite::Statement& row) {
  using ov::sqlite::optional_int;
  using ov::sqlite::optional_text;
  RequestPlanRecord p;
  int i = 0;
  auto text = [&] { return row.getColumn(i++).getString(); };
  auto integer = [&] { return row.getColumn(i++).getInt64(); };
  auto opt_text = [&] { return optional_text(row.getColumn(i++)); };
  auto opt_int = [&] { return optional_int(row.getColumn(i++)); };
  p.request_plan_id = text();
  p.session_id = text();
  p.branch_id = text();
  p.run_id = text();
  p.attempt_no = integer();
  p.request_role = text();
  p.request_sequence = integer();
  p.expected_canonical_generation = integer();
  p.expected_context_revision = integer();
  p.projection_epoch_id = opt_text();
  p.cache_identity_hash = text();
  p.provider_id = text();
  p.provider_profile_id = opt_text();
  p.model_id = text();
  p.request_shape = text();
  p.writer_version = integer();
  p.renderer_version = integer();
  p.policy_fingerprint = text();
  p.counter_profile = text();
  p.exact_payload_id = opt_text();
  p.exact_payload_reservation_id = opt_text();
  p.exact_payload_keyed_digest = opt_text();
  p.exact_payload_storage_kind = opt_text();
  p.exact_payload_stored_bytes = opt_int();
  p.payload_availability = text();
  p.projection_bytes = integer();
  p.expires_at = opt_text();
  p.final_capacity_count_json = text();
  p.prepared_body_fingerprint = text();
  p.prepared_body_bytes = integer();
  p.endpoint_kind = text();
  p.content_type = text();
  p.state = text();
  p.request_attempt_id = opt_text();
  p.provider_idempotency_key = opt_text();
  p.provider_request_id = opt_text();
  p.dispatch_started_at = opt_text();
  p.response_started_at = opt_text();
  p.response_provider_attempt = opt_int();
  p.response_status = opt_int();
  p.terminal_outcome = opt_text();
  p.created_at = text();
  p.updated_at = text();
  return p;
}

}  // namespace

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
        "stale request projection version: expected revision {} generation {}, found revision {} generation {}",
        plan.expected_context_revision, plan.expected_canonical_generation, now.context_revision,
        now.canonical_generation));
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
                                       kPlanColumns));
  st.bind(1, std::string(request_plan_id));
  if (!st.executeStep()) return std::nullopt;
  return request_plan_from_row(st);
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
        if (prepared.compaction_recovery) {
          record_capacity_projection_requirement(writer.db(), plan.session_id, plan.request_plan_id,
                                                 plan.expected_canonical_generation);
        }
        std::optional<RequestPlanRecord> stored = load_request_plan(writer.db(), plan.request_plan_id);
        if (!stored) throw ov::Error("request projection plan not found: " + plan.request_plan_id);
        out.plan = std::move(*stored);
      },
      ov::sqlite::TransactionMode::Immediate);
  return out;
}

void release_ephemeral_payload(EphemeralPayloadStore& store, std::string_view session_id,
                               std::string_view owner_key) {
  auto it = store.entries.find(owner_key);
  if (it == store.entries.end() || it->second.session_id != session_id || it->second.held) return;
  std::string& payload = it->second.payload;
  const std::size_t length = payload.size();
  // Zero the bytes in place (a cleanse the compiler cannot drop): freeing alone would leave
  // the private body in released memory.
  OPENSSL_cleanse(payload.data(), payload.size());
  store.entries.erase(it);
  store.total_bytes = store.total_bytes > length ? store.total_bytes - length : 0;
}

}  // namespace ov::core::session
