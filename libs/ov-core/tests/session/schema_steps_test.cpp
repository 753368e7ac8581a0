// The feature schema steps of the session database: what each creates, that a second run
// changes nothing, and that the guard triggers and constraints refuse what they guard.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ov/base/sqlite.hpp"
#include "ov/core/session/schema_assistant.hpp"
#include "ov/core/session/schema_assistant_research.hpp"
#include "ov/core/session/schema_results.hpp"
#include "ov/core/session/schema_review.hpp"
#include "ov/core/session/schema_subagents.hpp"
#include "ov/testing/temp_dir.hpp"
#include "session/session_test_support.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::core::session {
namespace {

using test::count;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The session store's own tables, reduced to the columns the steps' triggers and views read,
// and the parents of foreign keys that other steps create (a cascade through a foreign key
// with a missing parent table fails).
constexpr const char* kSessionTables = R"sql(
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL DEFAULT 'regular',
  incognito INTEGER NOT NULL DEFAULT 0,
  context_revision INTEGER NOT NULL DEFAULT 0,
  parent_session_id TEXT,
  forked_from_session_id TEXT,
  archived_at TEXT,
  is_cron INTEGER NOT NULL DEFAULT 0,
  project_id TEXT,
  working_dir TEXT,
  context_json TEXT,
  context_run_id TEXT
);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  content TEXT
);
CREATE TABLE chat_turns (id TEXT PRIMARY KEY, session_id TEXT NOT NULL);
CREATE TABLE chat_stream_runs (run_id TEXT PRIMARY KEY, session_id TEXT NOT NULL);
CREATE TABLE ask_user_questions (
  request_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  answered_at TEXT
);
CREATE TABLE queued_turn_user_messages (
  id INTEGER PRIMARY KEY,
  request_id TEXT NOT NULL UNIQUE,
  source TEXT NOT NULL DEFAULT 'desktop'
);
CREATE TABLE session_import_sources (
  provider TEXT NOT NULL,
  source_id TEXT NOT NULL,
  session_id TEXT NOT NULL UNIQUE REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE TABLE session_autonomy_pauses (id TEXT PRIMARY KEY);
CREATE TABLE session_memory_policy (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  use_memories TEXT NOT NULL DEFAULT 'inherit',
  contribute_to_memories TEXT NOT NULL DEFAULT 'inherit',
  updated_at TEXT NOT NULL DEFAULT 't0'
);
CREATE TABLE channel_conversations (id INTEGER PRIMARY KEY, session_id TEXT);
)sql";

struct Step {
  const char* name;
  void (*run)(SQLite::Database&);
};

// In the order the session store runs them: later steps refer to earlier tables.
const Step kSteps[] = {
    {"results", &ensure_results_schema},
    {"subagents", &ensure_subagents_schema},
    {"review", &ensure_review_schema},
    {"assistant", &ensure_assistant_schema},
    {"assistant_research", &ensure_assistant_research_schema},
};

using ObjectSet = std::set<std::pair<std::string, std::string>>;  // (type, name)

ObjectSet schema_objects(SQLite::Database& db) {
  ObjectSet objects;
  SQLite::Statement query(db, "SELECT type, name FROM sqlite_master "
                                "WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%'");
  while (query.executeStep())
    objects.emplace(query.getColumn(0).getString(), query.getColumn(1).getString());
  return objects;
}

std::map<std::string, std::string> schema_sql(SQLite::Database& db) {
  std::map<std::string, std::string> sql;
  SQLite::Statement query(db, "SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL");
  while (query.executeStep()) sql[query.getColumn(0).getString()] = query.getColumn(1).getString();
  return sql;
}

// step name -> the objects it must create, read from the fixture.
std::map<std::string, ObjectSet> expected_objects() {
  std::ifstream in(fs::path(OV_TEST_DATA_DIR) / "session" / "schema_objects.txt");
  if (!in) throw std::runtime_error("missing fixture schema_objects.txt");
  std::map<std::string, ObjectSet> expected;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string step, type, name;
    fields >> step >> type >> name;
    expected[step].emplace(type, name);
  }
  return expected;
}

std::string one_text(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement query(db, sql);
  if (!query.executeStep()) return "<no row>";
  return query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString();
}

class SchemaStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ov::sqlite::StoreOptions options;
    options.foreign_keys = true;
    db_ = ov::sqlite::open_store(dir_.path() / "sessions.db", options);
    db_->exec(kSessionTables);
  }

  void run_all_steps() {
    for (const Step& step : kSteps) step.run(*db_);
  }

  ov::testing::TempDir dir_;
  std::unique_ptr<SQLite::Database> db_;
};

TEST_F(SchemaStepsTest, EachStepCreatesExactlyItsObjects) {
  const auto expected = expected_objects();
  ASSERT_EQ(expected.size(), std::size(kSteps));
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    const ObjectSet before = schema_objects(*db_);
    step.run(*db_);
    ObjectSet created;
    for (const auto& object : schema_objects(*db_))
      if (!before.count(object)) created.insert(object);
    EXPECT_EQ(created, expected.at(step.name));
  }
}

TEST_F(SchemaStepsTest, SecondRunKeepsSchemaAndRows) {
  run_all_steps();
  db_->exec("INSERT INTO sessions (id) VALUES ('s1')");
  db_->exec("UPDATE assistant_scope_changes SET revision = 7, invalidation_revision = 3");
  db_->exec(
      "INSERT INTO goals (id, session_id, objective, state, created_at, updated_at) "
      "VALUES ('g1', 's1', 'ship it', 'active', 't0', 't0')");
  const auto sql_before = schema_sql(*db_);

  run_all_steps();

  EXPECT_EQ(schema_sql(*db_), sql_before);
  EXPECT_EQ(one_text(*db_, "SELECT revision || '/' || invalidation_revision FROM "
                           "assistant_scope_changes"),
            "7/3");
  EXPECT_EQ(one_text(*db_, "SELECT objective FROM goals WHERE id = 'g1'"), "ship it");
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM session_projection_versions"), 1);
}

TEST_F(SchemaStepsTest, OlderTablesGainTheirLaterColumnsAndKeepTheirRows) {
  std::ifstream in(fs::path(OV_TEST_DATA_DIR) / "session" / "older_feature_tables.sql");
  ASSERT_TRUE(in) << "missing fixture older_feature_tables.sql";
  const std::string older{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  db_->exec("INSERT INTO sessions (id) VALUES ('s1')");
  db_->exec(older);

  run_all_steps();

  EXPECT_EQ(one_text(*db_, "SELECT task || '/' || trigger_kind || '/' || delivery_kind || '/' || "
                           "owner_kind || '/' || lease_epoch FROM subagent_runs"),
            "task/spawn/parent/parent_session/0");
  EXPECT_EQ(one_text(*db_, "SELECT objective || '/' || revision || '/' || follow_up_json || '/' "
                           "|| coalesce(closure_decision, '-') FROM goals"),
            "old goal/1/[]/-");
  EXPECT_EQ(one_text(*db_, "SELECT label || '/' || source_type FROM domain_eval_runs"), "l/live");
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM sqlite_master WHERE name = "
                        "'idx_domain_eval_runs_source'"),
            1);
}

TEST_F(SchemaStepsTest, ScopeCountersAreSeededOnce) {
  run_all_steps();
  EXPECT_EQ(one_text(*db_, "SELECT singleton || '/' || revision || '/' || invalidation_revision "
                           "FROM assistant_scope_changes"),
            "1/0/0");
}

// A consistent set of stored-result, payload and projection rows: session s1 with a ready
// result r1 that its message 1 is authorised for, an active session-head epoch e1 that
// projects r1, and a prepared main plan plan1 that holds the committed payload pay1.
class ResultGuardsTest : public SchemaStepsTest {
 protected:
  static constexpr const char* kHex32 = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kHex64 =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  void SetUp() override {
    SchemaStepsTest::SetUp();
    run_all_steps();
    db_->exec(R"sql(
INSERT INTO sessions (id) VALUES ('s1'), ('s2');
INSERT INTO messages (id, session_id) VALUES (1, 's1'), (2, 's2');
INSERT INTO result_objects VALUES
  ('obj1', 'd1', 10, 1, 'effective_verified', 'ready', 'inline_db', 'stored', 't0'),
  ('obj2', 'd2', 10, 1, 'effective_verified', 'staging', 'inline_db', 'stored', 't0');
INSERT INTO tool_result_occurrences (result_id, object_id, run_id, turn_id, attempt, retry_no,
  group_id, call_id, tool_name, effective_bytes, tool_dispatch_attempt_id, execution_key,
  execution_phase, tool_hook_state, capture_status, delivery_role, model_readable,
  readback_policy, created_at) VALUES
  ('r1', 'obj1', 'run1', 'turn1', 0, 0, 'g', 'c1', 'read', 10, 'da1', 'ek1', 'started',
   'not_configured', 'effective_ready', 'provider_tool_result', 1, 'none', 't0'),
  ('r2', 'obj2', 'run1', 'turn1', 0, 0, 'g', 'c2', 'read', 10, 'da2', 'ek2', 'started',
   'not_configured', 'effective_ready', 'provider_tool_result', 1, 'none', 't0');
INSERT INTO result_object_payloads VALUES ('obj1', 1, zeroblob(12), x'00', 't0');
INSERT INTO session_result_refs (ref_id, session_id, result_id, message_id, created_from,
  created_at) VALUES ('ref1', 's1', 'r1', 1, 'direct', 't0');
INSERT INTO request_payload_owners VALUES ('plan1', 's1', 'active', NULL, 't0', 't0');
INSERT INTO request_payload_reservations VALUES
  ('res1', 'plan1', 'pay1', 5, 'committed', 't0', 't0');
)sql");
    db_->exec(fmt::format(R"sql(
INSERT INTO request_payload_objects (payload_id, owner_id, reservation_id, storage_kind,
  availability, object_state, quota_state, retention_state, plaintext_bytes, ciphertext_bytes,
  cipher_version, keyed_digest, nonce, inline_ciphertext, created_at, updated_at) VALUES
  ('pay1', 'plan1', 'res1', 'inline_db', 'stored', 'live', 'committed', 'retained', 5, 21, 1,
   '{0}', zeroblob(12), x'00', 't0', 't0');
INSERT INTO context_projection_epochs VALUES ('e1', 's1', 'main', 'session_head', NULL,
  'cache1', NULL, 0, 0, 'chat', 'pf', 1, 'cp', 'turn_start', 2, NULL, 'ad', 'active', 't0');
INSERT INTO context_projection_items VALUES ('e1', 'k1', 'r1', 0, 'tier2_soft', '{1}', '{1}',
  'managed_result', 'rp', 'tv', NULL, NULL);
)sql",
                          kHex64, kHex32));
    db_->exec(plan_insert({}));
  }

  // An INSERT of a request plan: plan1 as described above, with `changes` (column -> SQL
  // literal) applied.
  static std::string plan_insert(const std::map<std::string, std::string>& changes) {
    std::vector<std::pair<std::string, std::string>> columns = {
        {"request_plan_id", "'plan1'"},
        {"session_id", "'s1'"},
        {"branch_id", "'main'"},
        {"run_id", "'run1'"},
        {"attempt_no", "0"},
        {"request_role", "'main_continuation'"},
        {"request_sequence", "0"},
        {"expected_canonical_generation", "0"},
        {"expected_context_revision", "0"},
        {"projection_epoch_id", "'e1'"},
        {"cache_identity_hash", "'cache1'"},
        {"provider_id", "'prov'"},
        {"model_id", "'model'"},
        {"request_shape", "'chat'"},
        {"writer_version", "1"},
        {"renderer_version", "1"},
        {"policy_fingerprint", "'pf'"},
        {"counter_profile", "'cp'"},
        {"exact_payload_id", "'pay1'"},
        {"exact_payload_reservation_id", "'res1'"},
        {"exact_payload_keyed_digest", fmt::format("'{}'", kHex64)},
        {"exact_payload_storage_kind", "'inline_db'"},
        {"exact_payload_stored_bytes", "5"},
        {"payload_availability", "'stored'"},
        {"projection_bytes", "5"},
        {"final_capacity_count_json", "'{}'"},
        {"prepared_body_fingerprint", fmt::format("'{}'", kHex32)},
        {"prepared_body_bytes", "5"},
        {"endpoint_kind", "'chat'"},
        {"content_type", "'application/json'"},
        {"state", "'prepared'"},
        {"created_at", "'t0'"},
        {"updated_at", "'t0'"},
    };
    std::string names, values;
    for (auto& [column, value] : columns) {
      if (auto it = changes.find(column); it != changes.end()) value = it->second;
      names += (names.empty() ? "" : ", ") + column;
      values += (values.empty() ? "" : ", ") + value;
    }
    return fmt::format("INSERT INTO request_projection_plans ({}) VALUES ({})", names, values);
  }

  // A plan of another role that holds no payload and uses no epoch.
  static std::string side_plan(std::map<std::string, std::string> changes) {
    std::map<std::string, std::string> base = {
        {"request_plan_id", "'plan2'"},
        {"request_role", "'side_query'"},
        {"request_sequence", "0"},
        {"projection_epoch_id", "NULL"},
        {"exact_payload_id", "NULL"},
        {"exact_payload_reservation_id", "NULL"},
        {"exact_payload_keyed_digest", "NULL"},
        {"exact_payload_storage_kind", "NULL"},
        {"exact_payload_stored_bytes", "NULL"},
        {"payload_availability", "'unavailable'"},
    };
    for (auto& [column, value] : changes) base[column] = value;
    return plan_insert(base);
  }

  // Runs `statements` in a savepoint that is rolled back afterwards, so every case starts
  // from the rows of SetUp. Returns SQLite's message, or "" when everything succeeded.
  std::string attempt(const std::vector<std::string>& statements) {
    db_->exec("SAVEPOINT attempt");
    std::string error;
    try {
      for (const auto& statement : statements) db_->exec(statement);
    } catch (const SQLite::Exception& e) {
      error = e.what();
    }
    db_->exec("ROLLBACK TO attempt");
    db_->exec("RELEASE attempt");
    return error;
  }
};

TEST_F(ResultGuardsTest, GuardsRefuseWhatTheyGuard) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;  // the last one must fail
    const char* message;
  };
  const std::string odd_hex = std::string(kHex32) + "a";
  const Case cases[] = {
      {"result metadata", {"UPDATE result_objects SET digest = 'x' WHERE object_id = 'obj1'"},
       "result object metadata is immutable"},
      {"payload body", {"UPDATE result_object_payloads SET ciphertext = x'01'"},
       "result payloads are immutable"},
      {"ref update", {"UPDATE session_result_refs SET created_at = 't1'"},
       "session result refs are immutable; revoke and recreate"},
      {"ref to staging object",
       {"INSERT INTO session_result_refs (ref_id, session_id, result_id, created_from, "
        "created_at) VALUES ('ref2', 's1', 'r2', 'direct', 't0')"},
       "session refs require a ready result object"},
      {"ref to another session's message",
       {"INSERT INTO session_result_refs (ref_id, session_id, result_id, message_id, "
        "created_from, created_at) VALUES ('ref2', 's1', 'r1', 2, 'direct', 't0')"},
       "result ref message must belong to the authorized session"},
      {"ref to another session's source message",
       {"INSERT INTO session_result_refs (ref_id, session_id, result_id, source_message_id, "
        "created_from, created_at) VALUES ('ref2', 's1', 'r1', 2, 'fork', 't0')"},
       "result ref message must belong to the authorized session"},
      {"owner identity", {"UPDATE request_payload_owners SET session_id = 's2'"},
       "request payload owner identity is immutable"},
      {"reservation identity", {"UPDATE request_payload_reservations SET reserved_bytes = 6"},
       "request payload reservation identity is immutable"},
      {"object identity", {"UPDATE request_payload_objects SET keyed_digest = 'ff'"},
       "request payload object identity is immutable"},
      {"owner send_unknown to released",
       {"UPDATE request_payload_owners SET owner_state = 'send_unknown'",
        "UPDATE request_payload_owners SET owner_state = 'released'"},
       "invalid request payload owner state transition"},
      {"owner released to active",
       {"UPDATE request_payload_owners SET owner_state = 'released'",
        "UPDATE request_payload_owners SET owner_state = 'active'"},
       "invalid request payload owner state transition"},
      {"reservation committed to reserved",
       {"UPDATE request_payload_reservations SET quota_state = 'reserved'"},
       "invalid request payload reservation state transition"},
      {"object live to scrubbed", {"UPDATE request_payload_objects SET object_state = 'scrubbed'"},
       "invalid request payload object state transition"},
      {"object quota committed to reserved",
       {"UPDATE request_payload_objects SET quota_state = 'reserved'"},
       "invalid request payload object quota transition"},
      {"object retention back to retained",
       {"UPDATE request_payload_objects SET retention_state = 'release_pending'",
        "UPDATE request_payload_objects SET retention_state = 'retained'"},
       "invalid request payload retention transition"},
      {"epoch metadata", {"UPDATE context_projection_epochs SET policy_fingerprint = 'x'"},
       "projection epoch metadata is immutable"},
      {"item of an unauthorised result",
       {fmt::format("INSERT INTO context_projection_items VALUES ('e1', 'k2', 'r2', 1, "
                    "'tier2_soft', '{0}', '{0}', 'managed_result', 'rp', 'tv', NULL, NULL)",
                    kHex32)},
       "projection result is not authorized for epoch session"},
      {"resultless item in a session-head epoch",
       {fmt::format("INSERT INTO context_projection_items VALUES ('e1', 'k2', NULL, 1, "
                    "'tier0_omit', '{0}', '{0}', 'lost', 'rp', 'tv', 'plan1', NULL)",
                    kHex32)},
       "projection item is not replayable in epoch scope"},
      {"item with a foreign plan in a request-local epoch",
       {fmt::format("INSERT INTO context_projection_epochs VALUES ('e2', 's1', 'main', "
                    "'request_local', 'plan7', 'cache1', NULL, 0, 0, 'chat', 'pf', 1, 'cp', "
                    "'manual', 0, NULL, 'ad', 'active', 't0')"),
        fmt::format("INSERT INTO context_projection_items VALUES ('e2', 'k2', NULL, 1, "
                    "'tier0_omit', '{0}', '{0}', 'exact_plan_only', 'rp', 'tv', 'plan8', NULL)",
                    kHex32)},
       "projection item is not replayable in epoch scope"},
      {"fingerprint not hexadecimal",
       {fmt::format("INSERT INTO context_projection_items VALUES ('e1', 'k2', 'r1', 1, "
                    "'tier2_soft', 'zz{0}', '{0}', 'managed_result', 'rp', 'tv', NULL, NULL)",
                    std::string(kHex32).substr(2))},
       "projection fingerprints must be hexadecimal keyed identities"},
      {"fingerprint of odd length",
       {fmt::format("INSERT INTO context_projection_items VALUES ('e1', 'k2', 'r1', 1, "
                    "'tier2_soft', '{0}', '{1}', 'managed_result', 'rp', 'tv', NULL, NULL)",
                    kHex32, odd_hex)},
       "projection fingerprints must be hexadecimal keyed identities"},
      {"fingerprint too short",
       {fmt::format("INSERT INTO context_projection_items VALUES ('e1', 'k2', 'r1', 1, "
                    "'tier2_soft', 'abcd', '{0}', 'managed_result', 'rp', 'tv', NULL, NULL)",
                    kHex32)},
       "projection fingerprints must be hexadecimal keyed identities"},
      {"item update", {"UPDATE context_projection_items SET action = 'tier0_omit'"},
       "projection item manifest is immutable"},
      {"item delete of an active epoch", {"DELETE FROM context_projection_items"},
       "active projection item cannot be deleted"},
      {"ref delete under an active projection",
       {"DELETE FROM session_result_refs WHERE ref_id = 'ref1'"},
       "active projection must be revoked before result authorization"},
      {"second active main plan",
       {side_plan({{"request_role", "'main_continuation'"}})},
       "another main request plan is still active"},
      {"stale sequence", {side_plan({{"request_sequence", "1"}})},
       "request projection version/sequence is stale"},
      {"stale context revision", {side_plan({{"expected_context_revision", "1"}})},
       "request projection version/sequence is stale"},
      {"incognito session",
       {"INSERT INTO sessions (id, incognito) VALUES ('s3', 1)",
        "INSERT INTO session_projection_versions (session_id) VALUES ('s3')",
        side_plan({{"session_id", "'s3'"}})},
       "request projection version/sequence is stale"},
      {"side plan on a session-head epoch", {side_plan({{"projection_epoch_id", "'e1'"}})},
       "request projection epoch does not match role/scope"},
      {"epoch of another cache identity",
       {"UPDATE request_projection_plans SET state = 'superseded', terminal_outcome = 'x'",
        side_plan({{"request_role", "'main_continuation'"},
                   {"projection_epoch_id", "'e1'"},
                   {"cache_identity_hash", "'cache2'"}})},
       "request projection epoch does not match role/scope"},
      {"revoked epoch",
       {"UPDATE context_projection_epochs SET state = 'revoked'",
        "UPDATE request_projection_plans SET state = 'superseded', terminal_outcome = 'x'",
        side_plan({{"request_role", "'main_continuation'"}, {"projection_epoch_id", "'e1'"}})},
       "request projection epoch does not match role/scope"},
      {"payload columns without a stored payload",
       {side_plan({{"exact_payload_id", "'pay1'"}})},
       "request projection payload hold is inconsistent"},
      {"stored payload of another owner",
       {side_plan({{"exact_payload_id", "'pay1'"},
                   {"exact_payload_reservation_id", "'res1'"},
                   {"exact_payload_keyed_digest", fmt::format("'{}'", kHex64)},
                   {"exact_payload_storage_kind", "'inline_db'"},
                   {"exact_payload_stored_bytes", "5"},
                   {"payload_availability", "'stored'"}})},
       "request projection payload hold is inconsistent"},
      {"body fingerprint not hexadecimal",
       {side_plan({{"prepared_body_fingerprint", "'not a fingerprint'"}})},
       "request projection prepared body identity is invalid"},
      {"empty content type", {side_plan({{"content_type", "''"}})},
       "request projection prepared body identity is invalid"},
      {"plan identity", {"UPDATE request_projection_plans SET model_id = 'other'"},
       "request projection identity is immutable"},
      {"prepared straight to dispatching",
       {"UPDATE request_projection_plans SET state = 'dispatching', request_attempt_id = 'a1', "
        "dispatch_started_at = 't1'"},
       "invalid request projection state transition"},
      {"dispatching without an attempt id",
       {"UPDATE request_projection_plans SET state = 'context_committed'",
        "UPDATE request_projection_plans SET state = 'dispatching', dispatch_started_at = 't1'"},
       "request projection transition metadata is incomplete"},
      {"superseded without an outcome",
       {"UPDATE request_projection_plans SET state = 'superseded'"},
       "request projection transition metadata is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(attempt(c.statements), HasSubstr(c.message));
  }
}

TEST_F(ResultGuardsTest, AllowedChangesPass) {
  const std::string kNextSequence =
      "UPDATE session_projection_versions SET last_request_sequence = 1 WHERE session_id = 's1'";
  struct Case {
    const char* name;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"result lifecycle", {"UPDATE result_objects SET lifecycle = 'deleting'"}},
      {"unchanged states and other columns",
       {"UPDATE request_payload_owners SET owner_state = 'active', updated_at = 't1'",
        "UPDATE request_payload_objects SET object_state = 'live', last_error = 'e'"}},
      {"owner back from send_unknown",
       {"UPDATE request_payload_owners SET owner_state = 'send_unknown'",
        "UPDATE request_payload_owners SET owner_state = 'active'"}},
      {"payload object scrubbed after loss",
       {"UPDATE request_payload_objects SET object_state = 'lost', availability = 'lost', "
        "quota_state = 'released', retention_state = 'released'",
        "UPDATE request_payload_objects SET object_state = 'scrubbed', availability = "
        "'unavailable', nonce = NULL, inline_ciphertext = NULL, ciphertext_bytes = 0"}},
      {"plan through dispatch to terminal",
       {"UPDATE request_projection_plans SET state = 'context_committed'",
        "UPDATE request_projection_plans SET state = 'dispatching', request_attempt_id = 'a1', "
        "dispatch_started_at = 't1'",
        "UPDATE request_projection_plans SET state = 'response_started', "
        "response_started_at = 't2', response_provider_attempt = 0, response_status = 200",
        "UPDATE request_projection_plans SET state = 'terminal', terminal_outcome = 'ok'"}},
      {"new main plan once the first is superseded",
       {"UPDATE request_projection_plans SET state = 'superseded', terminal_outcome = 'x'",
        kNextSequence,
        side_plan({{"request_role", "'main_continuation'"},
                   {"projection_epoch_id", "'e1'"},
                   {"request_sequence", "1"}})}},
      {"request-local epoch owned by the plan",
       {"INSERT INTO context_projection_epochs VALUES ('e2', 's1', 'main', 'request_local', "
        "'plan2', 'cache1', NULL, 0, 0, 'chat', 'pf', 1, 'cp', 'manual', 0, NULL, 'ad', "
        "'active', 't0')",
        kNextSequence, side_plan({{"projection_epoch_id", "'e2'"}, {"request_sequence", "1"}})}},
      {"ref deleted after the epoch is revoked",
       {"UPDATE context_projection_epochs SET state = 'revoked'",
        "DELETE FROM session_result_refs WHERE ref_id = 'ref1'",
        "DELETE FROM context_projection_items"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attempt(c.statements), "");
  }
}

TEST_F(ResultGuardsTest, DeletingASessionTombstonesItsPayloadOwnersAndDropsItsProjection) {
  db_->exec(
      "INSERT INTO request_payload_owners VALUES ('old', 's1', 'released', NULL, 't0', 't0'), "
      "('other', 's2', 'active', NULL, 't0', 't0')");
  db_->exec("DELETE FROM sessions WHERE id = 's1'");

  EXPECT_EQ(one_text(*db_, "SELECT owner_state FROM request_payload_owners WHERE owner_id = "
                           "'plan1'"),
            "cleanup_tombstone");
  EXPECT_THAT(one_text(*db_, "SELECT tombstoned_at FROM request_payload_owners WHERE "
                             "owner_id = 'plan1'"),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}Z"));
  EXPECT_EQ(one_text(*db_, "SELECT owner_state FROM request_payload_owners WHERE owner_id = "
                           "'old'"),
            "released");
  EXPECT_EQ(one_text(*db_, "SELECT owner_state FROM request_payload_owners WHERE owner_id = "
                           "'other'"),
            "active");
  for (const char* table : {"context_projection_epochs", "context_projection_items",
                            "session_result_refs", "request_projection_plans",
                            "session_projection_versions"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(*db_, fmt::format("SELECT count(*) FROM {} WHERE {} = 's1'", table,
                                      std::string(table) == "context_projection_items"
                                          ? "epoch_id IN (SELECT 'e1')"
                                          : "session_id")),
              0);
  }
}

TEST_F(SchemaStepsTest, VersionRowOnlyForOrdinarySessions) {
  run_all_steps();
  db_->exec("INSERT INTO sessions (id, incognito) VALUES ('plain', 0), ('hidden', 1)");
  EXPECT_EQ(one_text(*db_, "SELECT group_concat(session_id || ':' || canonical_generation || "
                           "':' || last_request_sequence) FROM session_projection_versions"),
            "plain:0:0");
}

TEST_F(SchemaStepsTest, WorkConstraintsHold) {
  run_all_steps();
  db_->exec("INSERT INTO sessions (id) VALUES ('s1'), ('s2')");
  const std::string run =
      "INSERT INTO subagent_runs (run_id, parent_session_id, parent_agent_id, child_agent_id, "
      "child_session_id, task, status, started_at) VALUES ('{}', 's1', 'a', 'b', 'child', 't', "
      "'{}', 't0')";
  const std::string goal =
      "INSERT INTO goals (id, session_id, objective, state, created_at, updated_at) "
      "VALUES ('{}', 's1', 'o', '{}', 't0', 't0')";
  const std::string worktree =
      "INSERT INTO managed_worktrees (id, session_id, purpose, state, repo_root, "
      "source_working_dir, path, created_at, updated_at, owner_session_id, "
      "owner_scheduled_task_id) VALUES ('{}', 's1', '{}', 'ready', '/r', '/r', '{}', 't0', "
      "'t0', {}, {})";
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    const char* failure;  // "" when every statement must succeed
  };
  const Case cases[] = {
      {"second active run of a child thread",
       {fmt::format(fmt::runtime(run), "r1", "running"),
        fmt::format(fmt::runtime(run), "r2", "queued")},
       "UNIQUE constraint failed"},
      {"new run after the first completed",
       {fmt::format(fmt::runtime(run), "r1", "completed"),
        fmt::format(fmt::runtime(run), "r2", "spawning")},
       ""},
      {"second open goal",
       {fmt::format(fmt::runtime(goal), "g1", "active"),
        fmt::format(fmt::runtime(goal), "g2", "blocked")},
       "UNIQUE constraint failed"},
      {"open goal beside a completed one",
       {fmt::format(fmt::runtime(goal), "g1", "completed"),
        fmt::format(fmt::runtime(goal), "g2", "active")},
       ""},
      {"worktree with two owners",
       {fmt::format(fmt::runtime(worktree), "w1", "session", "/w1", "'s1'", "'task'")},
       "CHECK constraint failed"},
      {"worktree without owner",
       {fmt::format(fmt::runtime(worktree), "w1", "session", "/w1", "NULL", "NULL")},
       "CHECK constraint failed"},
      {"two worktrees on one path",
       {fmt::format(fmt::runtime(worktree), "w1", "session", "/w", "'s1'", "NULL"),
        fmt::format(fmt::runtime(worktree), "w2", "session", "/w", "'s2'", "NULL")},
       "UNIQUE constraint failed"},
      {"event of a missing goal",
       {"INSERT INTO goal_events (goal_id, seq, kind, payload_json, created_at) "
        "VALUES ('nope', 1, 'k', '{}', 't0')"},
       "FOREIGN KEY constraint failed"},
      {"delete a session in custody of a scheduled worktree",
       {fmt::format(fmt::runtime(worktree), "w1", "scheduled_task", "/w1", "'s2'", "NULL"),
        "DELETE FROM sessions WHERE id = 's2'"},
       "workspace_session_custody"},
      {"delete a session that a scheduled run hands off to",
       {fmt::format(fmt::runtime(worktree), "w1", "scheduled_run", "/w1", "NULL", "'task'"),
        "UPDATE managed_worktrees SET handoff_session_id = 's2'",
        "DELETE FROM sessions WHERE id = 's2'"},
       "workspace_session_custody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_->exec("SAVEPOINT c");
    std::string error;
    try {
      for (const auto& statement : c.statements) db_->exec(statement);
    } catch (const SQLite::Exception& e) {
      error = e.what();
    }
    db_->exec("ROLLBACK TO c");
    db_->exec("RELEASE c");
    if (std::string(c.failure).empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_THAT(error, HasSubstr(c.failure));
  }
}

TEST_F(SchemaStepsTest, DeletingASessionTakesItsOwnWorkWithIt) {
  run_all_steps();
  db_->exec("INSERT INTO sessions (id) VALUES ('s1')");
  db_->exec(
      "INSERT INTO managed_worktrees (id, session_id, purpose, state, repo_root, "
      "source_working_dir, path, created_at, updated_at, owner_session_id) "
      "VALUES ('w1', 's1', 'session', 'ready', '/r', '/r', '/w1', 't0', 't0', 's1')");
  db_->exec(
      "INSERT INTO goals (id, session_id, objective, state, created_at, updated_at) "
      "VALUES ('g1', 's1', 'o', 'active', 't0', 't0')");
  db_->exec(
      "INSERT INTO goal_events (goal_id, seq, kind, payload_json, created_at) "
      "VALUES ('g1', 1, 'k', '{}', 't0')");
  db_->exec("DELETE FROM sessions WHERE id = 's1'");
  for (const char* table : {"managed_worktrees", "goals", "goal_events"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(*db_, fmt::format("SELECT count(*) FROM {}", table)), 0);
  }
}

TEST_F(SchemaStepsTest, VisibleMessagesLeaveOutResearchContent) {
  run_all_steps();
  db_->exec(R"sql(
INSERT INTO sessions (id, kind) VALUES ('plain', 'regular'),
  ('research', 'personal_assistant_research'), ('used', 'regular');
INSERT INTO messages (id, session_id, content) VALUES (1, 'plain', 'a'), (2, 'research', 'b'),
  (3, 'used', 'c'), (4, 'plain', 'd');
)sql");
  db_->exec(
      "INSERT INTO assistant_research_runs (id, session_id, home_session_id, state, "
      "instance_id, policy_revision, global_stop_epoch, home_stop_epoch, created_at) "
      "VALUES ('rr', 'used', 'plain', 'running', 'i', 1, 0, 0, 0)");
  EXPECT_EQ(one_text(*db_, "SELECT group_concat(id || content, ',') FROM "
                           "(SELECT * FROM assistant_visible_messages ORDER BY id)"),
            "1a,4d");
}

TEST_F(SchemaStepsTest, ChannelGuardsWaitForTheChannelTable) {
  auto channel_triggers = [&] {
    return count(*db_, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND "
                       "tbl_name = 'channel_conversations'");
  };
  db_->exec("DROP TABLE channel_conversations");
  run_all_steps();
  EXPECT_EQ(channel_triggers(), 0);
  db_->exec("CREATE TABLE channel_conversations (id INTEGER PRIMARY KEY, session_id TEXT)");
  ensure_assistant_research_schema(*db_);
  EXPECT_EQ(channel_triggers(), 6);
}

// The assistant's home, its private sessions and the research and messaging-view sessions.
class AssistantScopeTest : public SchemaStepsTest {
 protected:
  void SetUp() override {
    SchemaStepsTest::SetUp();
    run_all_steps();
    db_->exec(R"sql(
INSERT INTO sessions (id, kind) VALUES ('home', 'personal_assistant'),
  ('view', 'personal_assistant_im'), ('research', 'personal_assistant_research'),
  ('plain', 'regular'), ('used', 'regular');
INSERT INTO sessions (id, parent_session_id) VALUES ('child', 'home');
INSERT INTO session_memory_policy (session_id, use_memories, contribute_to_memories)
  VALUES ('view', 'deny', 'deny'), ('research', 'deny', 'deny');
INSERT INTO channel_conversations (id, session_id) VALUES (1, 'plain');
INSERT INTO assistant_research_runs (id, session_id, home_session_id, state, instance_id,
  policy_revision, global_stop_epoch, home_stop_epoch, created_at)
  VALUES ('rr', 'used', 'home', 'running', 'i', 1, 0, 0, 0);
)sql");
  }

  std::string attempt(const std::vector<std::string>& statements) {
    db_->exec("SAVEPOINT attempt");
    std::string error;
    try {
      for (const auto& statement : statements) db_->exec(statement);
    } catch (const SQLite::Exception& e) {
      error = e.what();
    }
    db_->exec("ROLLBACK TO attempt");
    db_->exec("RELEASE attempt");
    return error;
  }

  std::string private_sessions() {
    return one_text(*db_, "SELECT group_concat(session_id, ',') FROM (SELECT session_id FROM "
                          "personal_assistant_private_sessions ORDER BY session_id)");
  }
};

TEST_F(AssistantScopeTest, ScopeGuardsRefuseWhatTheyGuard) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;  // the last one must fail
    const char* message;
  };
  const Case cases[] = {
      {"archive the home", {"UPDATE sessions SET archived_at = 't1' WHERE id = 'home'"},
       "personal assistant home scope is fixed"},
      {"move the home into a project", {"UPDATE sessions SET project_id = 'p' WHERE id = 'home'"},
       "personal assistant home scope is fixed"},
      {"turn the home into a plain session",
       {"UPDATE sessions SET kind = 'regular' WHERE id = 'home'"},
       "personal assistant home scope is fixed"},
      {"a second home", {"INSERT INTO sessions (id, kind) VALUES ('h2', 'personal_assistant')"},
       "UNIQUE constraint failed"},
      {"view made incognito", {"UPDATE sessions SET incognito = 1 WHERE id = 'view'"},
       "private assistant IM scope is fixed"},
      {"view forked from elsewhere",
       {"UPDATE sessions SET forked_from_session_id = 'plain' WHERE id = 'view'"},
       "private assistant IM scope is fixed"},
      {"research moved into a project",
       {"UPDATE sessions SET project_id = 'p' WHERE id = 'research'"},
       "research context scope is fixed"},
      {"view memory allowed",
       {"UPDATE session_memory_policy SET use_memories = 'allow' WHERE session_id = 'view'"},
       "private assistant IM memory is disabled"},
      {"view memory policy removed",
       {"DELETE FROM session_memory_policy WHERE session_id = 'view'"},
       "private assistant IM memory is disabled"},
      {"research memory allowed",
       {"DELETE FROM session_memory_policy WHERE session_id = 'research'"},
       "research memory is disabled"},
      {"research memory contributes",
       {"UPDATE session_memory_policy SET contribute_to_memories = 'inherit' "
        "WHERE session_id = 'research'"},
       "research memory is disabled"},
      {"fork of a session research read",
       {"INSERT INTO sessions (id, forked_from_session_id) VALUES ('f', 'used')"},
       "research context cannot be forked"},
      {"re-parent under a session research read",
       {"UPDATE sessions SET parent_session_id = 'used' WHERE id = 'plain'"},
       "research context cannot be forked"},
      {"bind the home to a chat",
       {"INSERT INTO channel_conversations (id, session_id) VALUES (2, 'home')"},
       "private assistant conversation cannot be attached to IM"},
      {"bind a private child to a chat",
       {"INSERT INTO channel_conversations (id, session_id) VALUES (2, 'child')"},
       "private assistant conversation cannot be attached to IM"},
      {"move a chat onto the home",
       {"UPDATE channel_conversations SET session_id = 'home' WHERE id = 1"},
       "private assistant conversation cannot be attached to IM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(attempt(c.statements), HasSubstr(c.message));
  }
}

TEST_F(AssistantScopeTest, OrdinaryChangesPass) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"rename-like update of the home", {"UPDATE sessions SET working_dir = '/w' WHERE id = 'home'"}},
      {"plain session archived and moved", {"UPDATE sessions SET archived_at = 't1', "
                                            "project_id = 'p' WHERE id = 'plain'"}},
      {"plain memory allowed", {"INSERT INTO session_memory_policy (session_id, use_memories) "
                                "VALUES ('plain', 'allow')"}},
      {"view deleted with its policy", {"DELETE FROM sessions WHERE id = 'view'"}},
      {"research deleted with its policy", {"DELETE FROM sessions WHERE id = 'research'"}},
      {"plain session bound to a chat",
       {"INSERT INTO channel_conversations (id, session_id) VALUES (2, 'plain')"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attempt(c.statements), "");
  }
}

TEST_F(AssistantScopeTest, PrivacyFollowsParentsAndForksInEitherOrder) {
  EXPECT_EQ(private_sessions(), "child");
  // x gets a fork before it is private; the fork follows when x moves under the home.
  db_->exec("INSERT INTO sessions (id) VALUES ('x')");
  db_->exec("INSERT INTO sessions (id, forked_from_session_id) VALUES ('x_fork', 'x')");
  db_->exec("INSERT INTO sessions (id, parent_session_id) VALUES ('x_fork_child', 'x_fork')");
  EXPECT_EQ(private_sessions(), "child");
  db_->exec("UPDATE sessions SET parent_session_id = 'home' WHERE id = 'x'");
  EXPECT_EQ(private_sessions(), "child,x,x_fork,x_fork_child");
  // A later fork of the fork is private at once.
  db_->exec("INSERT INTO sessions (id, forked_from_session_id) VALUES ('late', 'x_fork')");
  EXPECT_EQ(private_sessions(), "child,late,x,x_fork,x_fork_child");
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM assistant_attention_private_origins WHERE "
                        "session_id IN ('home', 'view', 'research', 'child', 'x')"),
            5);
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM assistant_attention_private_origins WHERE "
                        "session_id = 'plain'"),
            0);
}

TEST_F(AssistantScopeTest, WatchedGoalRaisesAndResolvesAttention) {
  auto set_goal = [&](const std::string& assignments) {
    db_->exec("UPDATE goals SET " + assignments + " WHERE id = 'g1'");
  };
  auto attention = [&] {
    return one_text(*db_, "SELECT group_concat(reason || '@' || created_at || '-' || "
                          "coalesce(resolved_at, 'open'), ',') FROM (SELECT * FROM "
                          "personal_assistant_attention ORDER BY id)");
  };
  db_->exec(
      "INSERT INTO goals (id, session_id, objective, state, created_at, updated_at) "
      "VALUES ('g1', 'plain', 'o', 'active', 't0', 't0')");
  db_->exec("INSERT INTO personal_assistant_watches VALUES ('g1', 'plain', 't0')");

  set_goal("state = 'blocked', updated_at = 't1'");
  EXPECT_EQ(attention(), "blocked@t1-open");
  set_goal("state = 'active', updated_at = 't2'");
  EXPECT_EQ(attention(), "blocked@t1-t2");
  set_goal("state = 'completed', updated_at = 't3'");
  EXPECT_EQ(attention(), "blocked@t1-t2,awaiting_acceptance@t3-open");
  set_goal("closure_decision = 'accepted', updated_at = 't4'");
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM personal_assistant_watches"), 0);

  // A new goal of the session ends the watch of the old one.
  db_->exec("INSERT INTO personal_assistant_watches VALUES ('g1', 'plain', 't5')");
  db_->exec(
      "INSERT INTO goals (id, session_id, objective, state, created_at, updated_at) "
      "VALUES ('g2', 'plain', 'o', 'active', 't6', 't6')");
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM personal_assistant_watches"), 0);
}

// One owner request from the home session to session "plain", its budgeted item with one run
// (turn t1) and execution (stream run x1), a pending and an answered question of that work,
// and a sub-agent run the execution started.
class AssistantWorkTest : public AssistantScopeTest {
 protected:
  void SetUp() override {
    AssistantScopeTest::SetUp();
    db_->exec(R"sql(
INSERT INTO personal_assistant_requests (id, home_session_id, source_turn_id, source_message_id,
  item_key, target_session_id, instruction, global_stop_epoch, source_stop_epoch,
  target_stop_epoch, created_at, updated_at)
  VALUES ('req1', 'home', 'src', 1, 'k', 'plain', 'do it', 0, 0, 0, 't0', 't0');
INSERT INTO queued_turn_user_messages (request_id, source) VALUES ('req1', 'personal_assistant'),
  ('other', 'desktop');
INSERT INTO chat_turns (id, session_id) VALUES ('t1', 'plain'), ('t_home', 'home');
INSERT INTO chat_stream_runs (run_id, session_id) VALUES ('x1', 'plain'), ('x_home', 'home');
INSERT INTO assistant_items (id, request_id, expires_at, created_at, updated_at)
  VALUES ('item1', 'req1', 0, 't0', 't0');
INSERT INTO assistant_item_runs (turn_id, item_id, request_id, continuation_owner, started_at)
  VALUES ('t1', 'item1', 'req1', 'worker', 0);
INSERT INTO assistant_execution_contexts (execution_id, root_turn_id, item_id, item_revision)
  VALUES ('x1', 't1', 'item1', 1);
INSERT INTO ask_user_questions (request_id, session_id, status) VALUES ('q1', 'plain', 'pending'),
  ('q2', 'plain', 'answered');
INSERT INTO assistant_item_questions (question_id, item_id, item_revision, execution_id)
  VALUES ('q1', 'item1', 1, 'x1');
INSERT INTO subagent_runs (run_id, parent_session_id, parent_agent_id, child_agent_id,
  child_session_id, task, started_at) VALUES ('sub1', 'plain', 'a', 'b', 'child', 't', 't0');
INSERT INTO assistant_owned_sources (source_kind, source_id, parent_session_id, root_turn_id,
  item_id, item_revision, parent_is_subtask) VALUES ('subagent', 'sub1', 'plain', 't1',
  'item1', 1, 0);
)sql");
  }
};

TEST_F(AssistantWorkTest, ReceiptsAndOwnershipAreRecorded) {
  EXPECT_EQ(one_text(*db_, "SELECT session_id || '/' || root_turn_id || '/' || item_id FROM "
                           "assistant_execution_receipts WHERE execution_id = 'x1'"),
            "plain/t1/item1");
  EXPECT_EQ(one_text(*db_, "SELECT child_session_id FROM assistant_source_receipts WHERE "
                           "source_id = 'sub1'"),
            "child");
  db_->exec(
      "INSERT INTO assistant_followups (id, item_id, item_revision, source_turn_id, "
      "instruction, due_at) VALUES ('f1', 'item1', 1, 't1', 'later', 0)");
  db_->exec("UPDATE assistant_followups SET request_id = 'req_f1' WHERE id = 'f1'");
  EXPECT_EQ(one_text(*db_, "SELECT group_concat(request_id, ',') FROM (SELECT request_id FROM "
                           "assistant_attention_owned_requests ORDER BY request_id)"),
            "req1,req_f1");
  EXPECT_EQ(one_text(*db_, "SELECT group_concat(execution_id, ',') FROM (SELECT execution_id "
                           "FROM assistant_attention_private_executions ORDER BY 1)"),
            "t_home,x_home");

  // Receipts outlive the work they record.
  db_->exec("DELETE FROM personal_assistant_requests");
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM assistant_execution_contexts"), 0);
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM assistant_execution_receipts"), 1);
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM assistant_source_receipts"), 1);
}

TEST_F(AssistantWorkTest, RemovedWorkCancelsOnlyItsPendingQuestions) {
  // A second execution of the item whose question was already answered.
  db_->exec(R"sql(
INSERT INTO chat_stream_runs (run_id, session_id) VALUES ('x2', 'plain');
INSERT INTO assistant_execution_contexts (execution_id, root_turn_id, item_id, item_revision)
  VALUES ('x2', 't1', 'item1', 1);
INSERT INTO assistant_item_questions (question_id, item_id, item_revision, execution_id)
  VALUES ('q2', 'item1', 1, 'x2');
)sql");
  db_->exec("DELETE FROM assistant_items WHERE id = 'item1'");
  EXPECT_EQ(one_text(*db_, "SELECT status FROM ask_user_questions WHERE request_id = 'q1'"),
            "cancelled");
  EXPECT_THAT(one_text(*db_, "SELECT answered_at FROM ask_user_questions WHERE request_id = 'q1'"),
              ::testing::EndsWith("Z"));
  EXPECT_EQ(one_text(*db_, "SELECT status || '/' || coalesce(answered_at, '-') FROM "
                           "ask_user_questions WHERE request_id = 'q2'"),
            "answered/-");
}

TEST_F(AssistantWorkTest, RequestsGoWithTheirTargetsScope) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    int requests_left;
  };
  const Case cases[] = {
      {"target archived", {"UPDATE sessions SET archived_at = 't1' WHERE id = 'plain'"}, 0},
      {"target made a cron session", {"UPDATE sessions SET is_cron = 1 WHERE id = 'plain'"}, 0},
      {"target imported",
       {"INSERT INTO session_import_sources VALUES ('p', 's', 'plain')"}, 0},
      {"target renamed", {"UPDATE sessions SET working_dir = '/w' WHERE id = 'plain'"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_->exec("SAVEPOINT c");
    for (const auto& statement : c.statements) db_->exec(statement);
    EXPECT_EQ(count(*db_, "SELECT count(*) FROM personal_assistant_requests"), c.requests_left);
    db_->exec("ROLLBACK TO c");
    db_->exec("RELEASE c");
  }
  db_->exec("DELETE FROM personal_assistant_requests WHERE id = 'req1'");
  EXPECT_EQ(one_text(*db_, "SELECT group_concat(request_id) FROM queued_turn_user_messages"),
            "other");
}

// Session "plain" lent its file a.md (source src1) and b.md (src2) to the assistant; research
// run rr2 in research session "research" read src1 and produced finding fi1; query qa names
// src1, query qb only src2. A delivered attention item relies on src1, another on src2.
class AssistantSourcesTest : public AssistantScopeTest {
 protected:
  void SetUp() override {
    AssistantScopeTest::SetUp();
    db_->exec(R"sql(
UPDATE sessions SET context_json = '{"x":1}', context_revision = 4, context_run_id = 'rr2'
  WHERE id = 'research';
INSERT INTO assistant_sources (id, home_session_id, session_id, relative_path, workspace_key,
  focus, state, expires_at, version, body, global_stop_epoch, home_stop_epoch, next_scan_at,
  next_review_at) VALUES
  ('src1', 'home', 'plain', 'a.md', 'w', 'f', 'active', 0, 'v1', 'body a', 0, 0, 0, 0),
  ('src2', 'home', 'used', 'b.md', 'w', 'f', 'active', 0, 'v1', 'body b', 0, 0, 0, 0);
INSERT INTO assistant_research_runs (id, session_id, home_session_id, state, instance_id,
  policy_revision, global_stop_epoch, home_stop_epoch, created_at, question, reported_json)
  VALUES ('rr2', 'research', 'home', 'completed', 'i', 1, 0, 0, 0, 'why?', '{}');
INSERT INTO assistant_research_inputs (run_id, source_id, revision, version, focus, body)
  VALUES ('rr2', 'src1', 1, 'v1', 'f', 'body a');
INSERT INTO assistant_findings (id, semantic_key, run_id, revision, content_hash, body_json,
  state, created_at, updated_at) VALUES ('fi1', 'sk', 'rr2', 1, 'h', '{"a":1}', 'active', 't0',
  't0');
INSERT INTO assistant_research_queries (id, origin_key, home_session_id, source_set_json,
  question, spec_hash, state, global_stop_epoch, home_stop_epoch, created_at, run_id) VALUES
  ('qa', 'oa', 'home', '[{"sourceId":"src1"},{"sourceId":"src2"}]', 'q?', 'h', 'queued', 0, 0,
   0, 'rr2'),
  ('qb', 'ob', 'home', '[{"sourceId":"src2"}]', 'q?', 'h', 'queued', 0, 0, 0, NULL);
INSERT INTO assistant_attention_delivery_items (delivery_id, ordinal, logical_key, kind,
  subject_id, subject_revision, source_set_json, home_session_id, global_stop_epoch,
  home_stop_epoch, expires_at, candidate_created_at) VALUES
  ('d', 1, 'l1', 'finding', 'fi1', 1, '[{"sourceId":"src1"}]', 'home', 0, 0, 0, 0),
  ('d', 2, 'l2', 'finding', 'fi2', 1, '[{"sourceId":"src2"}]', 'home', 0, 0, 0, 0);
INSERT INTO assistant_attention_payloads VALUES ('d', 1, 'p1', 0), ('d', 2, 'p2', 0);
)sql");
  }

  // "src1 state/revision/body | run | finding | query qa | query qb | counters | context"
  std::string state() {
    return one_text(*db_, R"sql(SELECT
  (SELECT state || '/' || revision || '/' || coalesce(body, '-') FROM assistant_sources
   WHERE id = 'src1') || ' | ' ||
  (SELECT state || '/' || coalesce(outcome_reason, '-') || '/' || coalesce(question, '-')
   FROM assistant_research_runs WHERE id = 'rr2') || ' | ' ||
  (SELECT state || '/' || body_json FROM assistant_findings WHERE id = 'fi1') || ' | ' ||
  (SELECT coalesce(body, '-') FROM assistant_research_inputs WHERE run_id = 'rr2') || ' | ' ||
  (SELECT state || '/' || coalesce(reason, '-') FROM assistant_research_queries
   WHERE id = 'qa') || ' | ' ||
  (SELECT state FROM assistant_research_queries WHERE id = 'qb') || ' | ' ||
  (SELECT revision || '/' || invalidation_revision FROM assistant_scope_changes) || ' | ' ||
  coalesce((SELECT coalesce(context_json, '-') || '/' || context_revision FROM sessions
            WHERE id = 'research'), ''))sql");
  }
};

TEST_F(AssistantSourcesTest, ScopeChangesInvalidateTheSourcesAndTheResearchThatReadThem) {
  const std::string untouched =
      "active/1/body a | completed/-/why? | active/{\"a\":1} | body a | queued/- | queued | 0/0 | "
      "{\"x\":1}/4";
  const std::string invalidated =
      "revoked/2/- | invalidated/source_changed/- | invalidated/{} | - | "
      "cancelled/source_changed | queued | 1/1 | -/5";
  struct Case {
    const char* name;
    const char* statement;
    std::string expected;
  };
  const Case cases[] = {
      {"moved into a project", "UPDATE sessions SET project_id = 'p' WHERE id = 'plain'",
       invalidated},
      {"archived", "UPDATE sessions SET archived_at = 't1' WHERE id = 'plain'", invalidated},
      {"made incognito", "UPDATE sessions SET incognito = 1 WHERE id = 'plain'", invalidated},
      {"working directory changed", "UPDATE sessions SET working_dir = '/w' WHERE id = 'plain'",
       invalidated},
      {"imported", "INSERT INTO session_import_sources VALUES ('p', 's', 'plain')", invalidated},
      {"bound to a chat", "INSERT INTO channel_conversations (id, session_id) VALUES (2, 'plain')",
       invalidated},
      {"another session moved", "UPDATE sessions SET project_id = 'p' WHERE id = 'child'",
       untouched},
      {"unchanged working directory",
       "UPDATE sessions SET working_dir = NULL, context_revision = context_revision "
       "WHERE id = 'plain'",
       untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_->exec("SAVEPOINT c");
    db_->exec(c.statement);
    EXPECT_EQ(state(), c.expected);
    db_->exec("ROLLBACK TO c");
    db_->exec("RELEASE c");
  }
}

TEST_F(AssistantSourcesTest, DeletedSourceInvalidatesItsResearchAndPayloads) {
  db_->exec("DELETE FROM assistant_sources WHERE id = 'src1'");
  EXPECT_EQ(one_text(*db_, "SELECT state || '/' || outcome_reason FROM assistant_research_runs "
                           "WHERE id = 'rr2'"),
            "invalidated/source_changed");
  EXPECT_EQ(one_text(*db_, "SELECT group_concat(body) FROM assistant_attention_payloads"), "p2");
}

TEST_F(AssistantSourcesTest, PayloadsGoWhenTheirSourceIsNoLongerClean) {
  struct Case {
    const char* name;
    const char* statement;
    const char* payloads_left;
  };
  const Case cases[] = {
      {"source error", "UPDATE assistant_sources SET error = 1 WHERE id = 'src1'", "p2"},
      {"new version", "UPDATE assistant_sources SET version = 'v2' WHERE id = 'src2'", "p1"},
      {"home deleted", "DELETE FROM sessions WHERE id = 'home'", ""},
      {"same version again", "UPDATE assistant_sources SET version = 'v1' WHERE id = 'src1'",
       "p1,p2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_->exec("SAVEPOINT c");
    db_->exec(c.statement);
    EXPECT_EQ(one_text(*db_, "SELECT coalesce(group_concat(body), '') FROM (SELECT body FROM "
                             "assistant_attention_payloads ORDER BY ordinal)"),
              c.payloads_left);
    db_->exec("ROLLBACK TO c");
    db_->exec("RELEASE c");
  }
}

TEST_F(AssistantSourcesTest, DeletedResearchSessionInvalidatesItsResearch) {
  db_->exec("DELETE FROM sessions WHERE id = 'research'");
  EXPECT_EQ(state(),
            "active/1/body a | invalidated/context_deleted/- | invalidated/{} | - | "
            "cancelled/context_deleted | queued | 1/1 | ");
}

}  // namespace
}  // namespace ov::core::session
