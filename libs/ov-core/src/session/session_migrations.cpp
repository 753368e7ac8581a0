#include "session/session_migrations.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <set>
#include <vector>

#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/base/lock_file.hpp"
#include "ov/base/log.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/agent/agent_config.hpp"
#include "ov/core/session/schema_assistant.hpp"
#include "ov/core/session/schema_assistant_research.hpp"
#include "ov/core/session/schema_results.hpp"
#include "ov/core/session/schema_review.hpp"
#include "ov/core/session/schema_subagents.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/workspace_tables.hpp"
#include "session/schema_columns.hpp"
#include "session/schema_parts.hpp"
#include "session/schema_triggers.hpp"

namespace ov::core::session {
namespace {

#include "session_db_schema.inc"

// ---------------------------------------------------------------------------------------
// Batches of steps.

// Groups the steps into write transactions. A write transaction under synchronous FULL costs
// a sync of the log at its commit; one per step made opening a fresh file slow. The batch is
// opened with BEGIN IMMEDIATE, so it holds the write lock from its first statement, as each
// step's own transaction would have.
class StepBatch {
 public:
  explicit StepBatch(SQLite::Database& db) : db_(db) {}
  StepBatch(const StepBatch&) = delete;
  StepBatch& operator=(const StepBatch&) = delete;
  // Leaving early (an error between steps) keeps the steps that completed.
  ~StepBatch() {
    if (!open_) return;
    try {
      commit();
    } catch (const std::exception&) {
      rollback_quietly();
    }
  }

  // Runs `fn` in a savepoint of the batch. On failure the step is undone, the steps before
  // it are committed, and the error goes on.
  template <class F>
  void step(F&& fn) {
    begin();
    db_.exec("SAVEPOINT migration_step");
    try {
      fn();
    } catch (...) {
      keep_earlier_steps();
      throw;
    }
    db_.exec("RELEASE migration_step");
  }

  // Like step, but a failure only undoes the step: it is logged and false is returned.
  template <class F>
  bool optional_step(const char* what, F&& fn) {
    begin();
    db_.exec("SAVEPOINT migration_step");
    try {
      fn();
    } catch (const std::exception& e) {
      if (sqlite3_get_autocommit(db_.getHandle()) != 0) {
        // SQLite ended the whole transaction (a full disk, an I/O error): the steps before
        // were lost with it, so this is no longer a failure to pass over.
        open_ = false;
        throw;
      }
      db_.exec("ROLLBACK TO migration_step");
      db_.exec("RELEASE migration_step");
      OV_LOG_WARN("session", "open", "{} failed: {}", what, e.what());
      return false;
    }
    db_.exec("RELEASE migration_step");
    return true;
  }

  // Commits the batch and runs `fn` with no transaction open.
  template <class F>
  void outside(F&& fn) {
    commit();
    fn();
  }

  void commit() {
    if (!open_) return;
    open_ = false;
    db_.exec("COMMIT");
  }

 private:
  void begin() {
    if (open_) return;
    db_.exec("BEGIN IMMEDIATE");
    open_ = true;
  }

  void keep_earlier_steps() noexcept {
    open_ = false;
    if (sqlite3_get_autocommit(db_.getHandle()) != 0) return;  // SQLite rolled back already
    try {
      db_.exec("ROLLBACK TO migration_step");
      db_.exec("RELEASE migration_step");
      db_.exec("COMMIT");
    } catch (const std::exception&) {
      rollback_quietly();
    }
  }

  void rollback_quietly() noexcept {
    open_ = false;
    try {
      if (sqlite3_get_autocommit(db_.getHandle()) == 0) db_.exec("ROLLBACK");
    } catch (const std::exception&) {
      // the connection is closed by the caller's failure path anyway
    }
  }

  SQLite::Database& db_;
  bool open_ = false;
};

// ---------------------------------------------------------------------------------------
// Small helpers.

void add_columns(SQLite::Database& db, std::initializer_list<LaterColumn> columns) {
  for (const auto& c : columns) ov::sqlite::add_column_if_missing(db, c.table, c.column, c.definition);
}

// A table's column names, from PRAGMA table_info.
std::set<std::string> table_columns(SQLite::Database& db, std::string_view table) {
  std::set<std::string> columns;
  SQLite::Statement st(db, "SELECT name FROM pragma_table_info(?1)");
  st.bind(1, std::string(table));
  while (st.executeStep()) columns.insert(st.getColumn(0).getString());
  return columns;
}

// Whether `name` is a table; unlike table_exists of the handle, a failing query is an error.
bool has_table(SQLite::Database& db, std::string_view name) {
  SQLite::Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  st.bind(1, std::string(name));
  return st.executeStep();
}

// Whether preparing `sql` succeeds (the probes of whole tables).
bool prepares(SQLite::Database& db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db.getHandle(), sql, -1, &stmt, nullptr);
  sqlite3_finalize(stmt);
  return rc == SQLITE_OK;
}

int read_user_version(SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt(); }

void write_user_version(SQLite::Database& db, int version) {
  // A PRAGMA takes no bound parameters; the value is our own integer.
  db.exec("PRAGMA user_version = " + std::to_string(version));
}

void exec_with_now(SQLite::Database& db, const char* sql) {
  SQLite::Statement st(db, sql);
  st.bind(1, session_timestamp_now());
  st.exec();
}

// ---------------------------------------------------------------------------------------
// Sub-agent runs.

// A crash between starting a new attempt and ending the old one can leave a child session
// with several active runs; only the newest stays active, so the one-active-run index holds.
void repair_duplicate_active_runs(SQLite::Database& db) {
  exec_with_now(db, R"SQL(
UPDATE subagent_runs
SET status = 'interrupted', terminal_reason = 'process_interrupted',
    error = COALESCE(error, 'Interrupted while repairing duplicate active attempts'),
    finished_at = COALESCE(finished_at, ?1)
WHERE run_id IN (
  SELECT run_id FROM (
    SELECT run_id, ROW_NUMBER() OVER (PARTITION BY child_session_id
                                      ORDER BY started_at DESC, run_id DESC) AS n
    FROM subagent_runs WHERE status IN ('queued', 'spawning', 'running'))
  WHERE n > 1))SQL");
}

// Runs a workflow operation spawned or resumed belong to that workflow run, and each such
// operation has its attempt row.
void backfill_workflow_ownership(SQLite::Database& db) {
  db.exec(R"SQL(
UPDATE subagent_runs
SET owner_kind = 'workflow', delivery_kind = 'workflow',
    owner_id = (SELECT o.run_id FROM workflow_ops o
                WHERE o.op_type IN ('spawnAgent', 'resumeAgent') AND o.child_handle = subagent_runs.run_id
                ORDER BY o.started_at, o.id LIMIT 1)
WHERE EXISTS (SELECT 1 FROM workflow_ops o
              WHERE o.op_type IN ('spawnAgent', 'resumeAgent') AND o.child_handle = subagent_runs.run_id)
  AND (owner_kind != 'workflow' OR delivery_kind != 'workflow'
       OR owner_id IS NOT (SELECT o.run_id FROM workflow_ops o
                           WHERE o.op_type IN ('spawnAgent', 'resumeAgent')
                             AND o.child_handle = subagent_runs.run_id
                           ORDER BY o.started_at, o.id LIMIT 1));
INSERT OR IGNORE INTO workflow_agent_attempts
  (workflow_run_id, thread_id, run_id, source_op_id, continuation_of_run_id, role, control_mode,
   resolution_state, created_at)
SELECT o.run_id, r.child_session_id, r.run_id, o.id, r.continuation_of_run_id,
       CASE WHEN r.owner_kind = 'workflow' AND r.owner_id = o.run_id
            THEN CASE WHEN r.continuation_of_run_id IS NULL THEN 'initial' ELSE 'continuation' END
            ELSE 'imported_read_only' END,
       CASE WHEN r.owner_kind = 'workflow' AND r.owner_id = o.run_id THEN 'control' ELSE 'result_only' END,
       CASE WHEN r.status = 'completed' THEN 'resolved' ELSE 'pending' END,
       o.started_at
FROM workflow_ops o JOIN subagent_runs r ON r.run_id = o.child_handle
WHERE o.op_type IN ('spawnAgent', 'resumeAgent') AND o.child_handle IS NOT NULL AND o.child_handle != '';
)SQL");
}

// Team members' runs belong to their team; every child session has its thread.
void backfill_subagent_ownership(SQLite::Database& db) {
  backfill_workflow_ownership(db);
  db.exec(R"SQL(
UPDATE subagent_runs
SET owner_kind = 'team', delivery_kind = 'group',
    owner_id = (SELECT m.team_id FROM team_members m WHERE m.run_id = subagent_runs.run_id
                ORDER BY m.member_id LIMIT 1)
WHERE EXISTS (SELECT 1 FROM team_members m WHERE m.run_id = subagent_runs.run_id)
  AND (owner_kind != 'team' OR delivery_kind != 'group'
       OR owner_id IS NOT (SELECT m.team_id FROM team_members m WHERE m.run_id = subagent_runs.run_id
                           ORDER BY m.member_id LIMIT 1));
INSERT INTO subagent_threads
  (thread_id, parent_session_id, parent_agent_id, child_agent_id, depth, owner_kind, owner_id,
   lifecycle_state, current_run_id, lease_epoch, created_at, updated_at)
SELECT r.child_session_id, r.parent_session_id, r.parent_agent_id, r.child_agent_id, r.depth,
       r.owner_kind, r.owner_id, 'open', r.run_id, r.lease_epoch,
       (SELECT MIN(f.started_at) FROM subagent_runs f WHERE f.child_session_id = r.child_session_id),
       COALESCE(r.finished_at, r.started_at)
FROM subagent_runs r
WHERE r.run_id = (SELECT l.run_id FROM subagent_runs l WHERE l.child_session_id = r.child_session_id
                  ORDER BY l.started_at DESC, l.run_id DESC LIMIT 1)
  AND NOT EXISTS (SELECT 1 FROM subagent_threads t WHERE t.thread_id = r.child_session_id);
)SQL");
}

// ---------------------------------------------------------------------------------------
// Messages, usage and turns.

// Assistant messages with token counts become usage ledger rows once per database; rows that
// already exist for a message win.
void backfill_usage_ledger(SQLite::Database& db) {
  if ((read_user_version(db) & kUsageBackfilledBit) != 0) return;
  static constexpr const char* kBackfill = R"SQL(
INSERT OR IGNORE INTO model_usage_events (
  request_key, timestamp, kind, operation, source, provider_id, provider_name, model_id,
  session_id, agent_id, input_tokens, output_tokens, cache_creation_input_tokens,
  cache_read_input_tokens, duration_ms, ttft_ms, success)
SELECT 'message:' || m.id, m.timestamp, 'chat', 'chat', COALESCE(m.source, 'desktop'),
       s.provider_id, s.provider_name, COALESCE(m.model, s.model_id), m.session_id, s.agent_id,
       m.tokens_in, m.tokens_out, m.tokens_cache_creation, m.tokens_cache_read,
       m.tool_duration_ms, m.ttft_ms, CASE WHEN COALESCE(m.is_error, 0) = 1 THEN 0 ELSE 1 END
FROM messages m JOIN sessions s ON s.id = m.session_id
WHERE m.role = 'assistant'
  AND (m.tokens_in IS NOT NULL OR m.tokens_out IS NOT NULL
       OR m.tokens_cache_creation IS NOT NULL OR m.tokens_cache_read IS NOT NULL))SQL";
  std::string sql = kBackfill;
  if (ov::sqlite::column_exists(db, "sessions", "incognito")) sql += " AND COALESCE(s.incognito, 0) = 0";
  db.exec(sql);
  write_user_version(db, read_user_version(db) | kUsageBackfilledBit);
}

// Turns recorded before the terminal message was kept get it once: a failed or interrupted
// turn ends at the last message it wrote (after its user message, by its end time, before
// the next turn's user message); otherwise at its assistant message, else its user message.
void add_terminal_message_ids(SQLite::Database& db) {
  if (ov::sqlite::column_exists(db, "chat_turns", "terminal_message_id")) return;
  db.exec("ALTER TABLE chat_turns ADD COLUMN terminal_message_id INTEGER");
  db.exec(R"SQL(
UPDATE chat_turns SET terminal_message_id = COALESCE(
  CASE WHEN status IN ('failed', 'interrupted') THEN (
    SELECT MAX(m.id) FROM messages m
    WHERE m.session_id = chat_turns.session_id
      AND m.id > chat_turns.user_message_id
      AND (chat_turns.ended_at IS NULL OR m.timestamp <= chat_turns.ended_at)
      AND m.id < COALESCE((SELECT MIN(n.user_message_id) FROM chat_turns n
                           WHERE n.session_id = chat_turns.session_id
                             AND n.user_message_id > chat_turns.user_message_id),
                          9223372036854775807))
  END,
  assistant_message_id, user_message_id)
WHERE status IN ('completed', 'failed', 'interrupted'))SQL");
}

// A snapshot table of the pre-release shape referenced sessions; it is rebuilt once in the
// current shape, its rows kept. The batch holds the write lock, as BEGIN IMMEDIATE would.
void rebuild_prerelease_typed_snapshots(SQLite::Database& db) {
  bool references_sessions = false;
  {
    SQLite::Statement st(db, "SELECT \"table\" FROM pragma_foreign_key_list('chat_stream_typed_snapshots')");
    while (st.executeStep()) references_sessions |= st.getColumn(0).getString() == "sessions";
  }
  if (!references_sessions) return;
  db.exec(R"SQL(
DROP TRIGGER IF EXISTS chat_stream_runs_typed_snapshots_bd;
DROP INDEX IF EXISTS idx_chat_stream_typed_snapshots_cleanup;
ALTER TABLE chat_stream_typed_snapshots RENAME TO chat_stream_typed_snapshots_prerelease;
)SQL");
  db.exec(kTypedSnapshots);
  db.exec(R"SQL(
INSERT INTO chat_stream_typed_snapshots (run_id, session_id, snapshot_name, cleanup_pending, created_at)
  SELECT run_id, session_id, snapshot_name, cleanup_pending, created_at
  FROM chat_stream_typed_snapshots_prerelease;
DROP TABLE chat_stream_typed_snapshots_prerelease;
)SQL");
  db.exec(kTypedSnapshots);  // the index and trigger dropped above
}

// Queued messages that a crashed process left mid-flight go back to the queue, unless the
// session's turn lock shows that a live process still runs its turn.
void repair_in_flight_queued_messages(SQLite::Database& db, const std::filesystem::path& locks_dir) {
  std::vector<std::string> sessions;
  {
    SQLite::Statement st(db,
                         "SELECT DISTINCT session_id FROM queued_turn_user_messages "
                         "WHERE status IN ('waiting_tool_boundary', 'inserting', 'dispatching')");
    while (st.executeStep()) sessions.push_back(st.getColumn(0).getString());
  }
  for (const auto& session_id : sessions) {
    auto lock = ov::try_lock_file(turn_lock_file_in(locks_dir, session_id));
    if (!lock) continue;  // its turn is still running in another process
    SQLite::Statement st(db, R"SQL(
UPDATE queued_turn_user_messages
SET mode = 'queue', turn_id = NULL, updated_at = ?1,
    status = CASE WHEN status IN ('waiting_tool_boundary', 'inserting')
                  THEN 'fallback_after_reply' ELSE 'queued' END
WHERE session_id = ?2 AND status IN ('waiting_tool_boundary', 'inserting', 'dispatching'))SQL");
    st.bind(1, session_timestamp_now());
    st.bind(2, session_id);
    st.exec();
  }
}

// ---------------------------------------------------------------------------------------
// Request projection migration.

constexpr const char* kSecureCheckpointKey = "legacy_payload_secure_checkpoint";
constexpr const char* kLegacyPlans = "request_projection_plans_legacy_v1";

bool secure_checkpoint_pending(SQLite::Database& db) {
  SQLite::Statement st(db, "SELECT value FROM context_projection_migration_meta WHERE key = ?1");
  st.bind(1, kSecureCheckpointKey);
  return st.executeStep() && st.getColumn(0).getString() == "pending";
}

// Truncates the write-ahead log so that overwritten payloads leave no copy in it.
void secure_checkpoint(SQLite::Database& db) {
  SQLite::Statement st(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st.executeStep() || st.getColumn(0).getInt() != 0) {
    throw ov::Error("legacy exact request payload WAL could not be securely truncated");
  }
  st.reset();
  SQLite::Statement clear(db, "DELETE FROM context_projection_migration_meta WHERE key = ?1");
  clear.bind(1, kSecureCheckpointKey);
  clear.exec();
}

// Older databases' columns of the projection items and plans, with the values existing rows
// take.
constexpr LaterColumn kNewerPlanColumns[] = {
    {"request_projection_plans", "exact_payload_storage_kind", "TEXT"},
    {"request_projection_plans", "exact_payload_stored_bytes", "INTEGER"},
    {"request_projection_plans", "response_provider_attempt", "INTEGER"},
    {"request_projection_plans", "response_status", "INTEGER"},
    {"request_projection_plans", "prepared_body_fingerprint",
     "TEXT NOT NULL DEFAULT '0000000000000000000000000000000000000000000000000000000000000000'"},
    {"request_projection_plans", "prepared_body_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"request_projection_plans", "endpoint_kind", "TEXT NOT NULL DEFAULT 'legacy-unknown'"},
    {"request_projection_plans", "content_type", "TEXT NOT NULL DEFAULT 'application/octet-stream'"},
};

// Whether the projection tables of an older database need any of the repairs below.
bool projection_upgrade_pending(SQLite::Database& db) {
  if (has_table(db, "context_projection_items")) {
    for (const char* column : {"source_guard", "replacement_fingerprint", "replayability"}) {
      if (!ov::sqlite::column_exists(db, "context_projection_items", column)) return true;
    }
  }
  for (const auto& c : kNewerPlanColumns) {
    if (!ov::sqlite::column_exists(db, c.table, c.column)) return true;
  }
  return db.execAndGet(R"SQL(
SELECT EXISTS (SELECT 1 FROM request_projection_plans
               WHERE (payload_availability = 'stored'
                      AND (exact_payload_storage_kind IS NULL OR exact_payload_stored_bytes IS NULL))
                  OR (prepared_body_bytes = 0 AND projection_bytes != 0)))SQL")
             .getInt() != 0;
}

// The projection tables of a database without legacy plans: newer columns added, payloads
// that cannot be read back marked lost.
void upgrade_projection_tables(SQLite::Database& db) {
  const bool plans = has_table(db, "request_projection_plans");
  // The guards would refuse the repairs below; they are dropped while there is any, and
  // created again with the schema. Dropping and creating unchanged triggers would leave the
  // same schema, so a database with nothing to repair keeps them.
  if (plans && projection_upgrade_pending(db)) drop_projection_triggers(db);
  if (plans && has_table(db, "context_projection_items")) {
    if (!ov::sqlite::column_exists(db, "context_projection_items", "source_guard")) {
      // Items without a source guard cannot be trusted for reuse: heads are dropped and
      // active epochs revoked, so the next request projects afresh.
      db.exec(R"SQL(
DELETE FROM session_projection_heads
WHERE epoch_id IN (SELECT epoch_id FROM context_projection_epochs WHERE scope = 'session_head');
UPDATE context_projection_epochs SET state = 'revoked' WHERE state = 'active';
ALTER TABLE context_projection_items ADD COLUMN source_guard TEXT NOT NULL DEFAULT '';
)SQL");
    }
    add_columns(db, {{"context_projection_items", "replacement_fingerprint", "TEXT NOT NULL DEFAULT ''"},
                     {"context_projection_items", "replayability", "TEXT NOT NULL DEFAULT 'lost'"}});
  }
  if (plans) {
    for (const auto& c : kNewerPlanColumns) {
      ov::sqlite::add_column_if_missing(db, c.table, c.column, c.definition);
    }
    db.exec(R"SQL(
UPDATE request_projection_plans
SET payload_availability = 'lost', exact_payload_id = NULL, exact_payload_reservation_id = NULL,
    exact_payload_keyed_digest = NULL, exact_payload_storage_kind = NULL,
    exact_payload_stored_bytes = NULL
WHERE payload_availability = 'stored'
  AND (exact_payload_storage_kind IS NULL OR exact_payload_stored_bytes IS NULL);
UPDATE request_projection_plans SET prepared_body_bytes = projection_bytes
WHERE prepared_body_bytes = 0 AND projection_bytes != 0;
)SQL");
  }
  create_projection_schema(db);
}

// A legacy column, or `fallback` when the legacy table lacks it. Both are code constants.
std::string legacy_column(const std::set<std::string>& columns, const char* name, const char* fallback) {
  return columns.contains(name) ? fmt::format("l.{}", name) : std::string(fallback);
}

// Copies the plans of the legacy table `table` into the current table, in one transaction.
void copy_legacy_plans(SQLite::Database& db, bool rename) {
  const char* table = kLegacyPlans;  // where the legacy plans are once renamed
  db.exec(R"SQL(
DROP INDEX IF EXISTS idx_request_projection_active_key;
DROP INDEX IF EXISTS idx_request_projection_sequence;
DROP INDEX IF EXISTS idx_request_projection_session_state;
DROP INDEX IF EXISTS idx_request_projection_run_state;
)SQL");
  if (rename) db.exec("ALTER TABLE request_projection_plans RENAME TO request_projection_plans_legacy_v1");
  create_projection_schema(db);
  db.exec(R"SQL(
DROP TRIGGER IF EXISTS request_projection_plan_version_insert;
DROP TRIGGER IF EXISTS request_projection_plan_epoch_scope_insert;
DROP TRIGGER IF EXISTS request_projection_payload_hold_insert;
)SQL");
  const std::set<std::string> columns = table_columns(db, table);
  const std::string generation = legacy_column(columns, "canonical_generation", "0");
  db.exec(fmt::format(R"SQL(
INSERT INTO session_projection_versions (session_id, canonical_generation, last_request_sequence)
SELECT s.id,
       COALESCE((SELECT MAX({0}) FROM {1} l WHERE l.session_id = s.id), 0),
       COALESCE((SELECT MAX(p.request_sequence) FROM request_projection_plans p
                 WHERE p.session_id = s.id), 0)
FROM sessions s WHERE COALESCE(s.incognito, 0) = 0
ON CONFLICT(session_id) DO UPDATE SET
  canonical_generation = MAX(canonical_generation, excluded.canonical_generation),
  last_request_sequence = MAX(last_request_sequence, excluded.last_request_sequence))SQL",
                      generation, table));
  const std::string had_payload = fmt::format(
      "({} IS NOT NULL AND length(CAST({} AS BLOB)) > 0) OR ({} IS NOT NULL AND length(CAST({} AS BLOB)) > 0)",
      legacy_column(columns, "exact_projection_payload", "NULL"),
      legacy_column(columns, "exact_projection_payload", "NULL"),
      legacy_column(columns, "exact_payload_blob_ref", "NULL"),
      legacy_column(columns, "exact_payload_blob_ref", "NULL"));
  const std::string epoch = legacy_column(columns, "projection_epoch_id", "NULL");
  db.exec(fmt::format(R"SQL(
WITH base AS MATERIALIZED (
  SELECT session_id, MAX(request_sequence) AS top FROM request_projection_plans GROUP BY session_id),
numbered AS MATERIALIZED (
  SELECT l.request_plan_id, l.session_id, l.state AS legacy_state, l.created_at,
         {branch} AS branch_id, {run} AS run_id, {role} AS request_role, {generation} AS generation,
         {revision} AS revision, {cache} AS cache_identity_hash, {shape} AS request_shape,
         {writer} AS writer_version, {renderer} AS renderer_version, {policy} AS policy_fingerprint,
         {counter} AS counter_profile, {bytes} AS projection_bytes, {capacity} AS capacity_json,
         {updated} AS updated_at, {outcome} AS terminal_outcome,
         CASE WHEN {epoch} IN (SELECT epoch_id FROM context_projection_epochs) THEN {epoch} END AS epoch_id,
         CASE WHEN {had_payload} THEN 1 ELSE 0 END AS had_payload,
         ROW_NUMBER() OVER (PARTITION BY l.session_id ORDER BY l.created_at, l.request_plan_id) AS n
  FROM {table} l)
INSERT INTO request_projection_plans (
  request_plan_id, session_id, branch_id, run_id, attempt_no, request_role, request_sequence,
  expected_canonical_generation, expected_context_revision, projection_epoch_id,
  cache_identity_hash, provider_id, provider_profile_id, model_id, request_shape, writer_version,
  renderer_version, policy_fingerprint, counter_profile, payload_availability, projection_bytes,
  final_capacity_count_json, prepared_body_fingerprint, prepared_body_bytes, endpoint_kind,
  content_type, state, response_started_at, terminal_outcome, created_at, updated_at)
SELECT x.request_plan_id, x.session_id, x.branch_id, x.run_id, 0, x.request_role,
       COALESCE(b.top, 0) + x.n, x.generation, x.revision, x.epoch_id, x.cache_identity_hash,
       'legacy-unknown', NULL, 'legacy-unknown', x.request_shape, x.writer_version,
       x.renderer_version, x.policy_fingerprint, x.counter_profile,
       CASE WHEN x.had_payload = 1 THEN 'lost' ELSE 'unavailable' END, x.projection_bytes,
       x.capacity_json, '0000000000000000000000000000000000000000000000000000000000000000',
       x.projection_bytes, 'legacy-unknown', 'application/octet-stream',
       CASE WHEN x.legacy_state IN ('dispatching', 'dispatched', 'send_unknown') THEN 'send_unknown'
            WHEN x.legacy_state = 'terminal' THEN 'terminal' ELSE 'superseded' END,
       CASE WHEN x.legacy_state = 'dispatched' THEN x.updated_at END,
       COALESCE(x.terminal_outcome,
                CASE WHEN x.legacy_state IN ('dispatching', 'dispatched', 'send_unknown')
                       THEN 'legacy_migration_send_unknown'
                     WHEN x.legacy_state = 'terminal' THEN 'legacy_migration_terminal'
                     ELSE 'legacy_migration_unrecoverable' END),
       x.created_at, x.updated_at
FROM numbered x LEFT JOIN base b ON b.session_id = x.session_id
WHERE NOT EXISTS (SELECT 1 FROM request_projection_plans p WHERE p.request_plan_id = x.request_plan_id)
)SQL",
                      fmt::arg("branch", legacy_column(columns, "branch_id", "'main'")),
                      fmt::arg("run", legacy_column(columns, "run_id", "''")),
                      fmt::arg("role", legacy_column(columns, "request_role", "'main_continuation'")),
                      fmt::arg("generation", generation),
                      fmt::arg("revision", legacy_column(columns, "base_context_revision", "0")),
                      fmt::arg("cache", legacy_column(columns, "cache_identity_hash", "''")),
                      fmt::arg("shape", legacy_column(columns, "request_shape", "'legacy-unknown'")),
                      fmt::arg("writer", legacy_column(columns, "writer_version", "1")),
                      fmt::arg("renderer", legacy_column(columns, "renderer_version", "1")),
                      fmt::arg("policy", legacy_column(columns, "policy_fingerprint", "''")),
                      fmt::arg("counter", legacy_column(columns, "counter_profile", "''")),
                      fmt::arg("bytes", legacy_column(columns, "projection_bytes", "0")),
                      fmt::arg("capacity", legacy_column(columns, "final_capacity_count_json", "'{}'")),
                      fmt::arg("updated", legacy_column(columns, "updated_at", "l.created_at")),
                      fmt::arg("outcome", legacy_column(columns, "terminal_outcome", "NULL")),
                      fmt::arg("epoch", epoch), fmt::arg("had_payload", had_payload),
                      fmt::arg("table", table)));
  const std::int64_t unresolved = db.execAndGet(fmt::format(R"SQL(
SELECT COUNT(*) FROM {} l
WHERE NOT EXISTS (SELECT 1 FROM request_projection_plans p
                  WHERE p.request_plan_id = l.request_plan_id AND p.session_id = l.session_id))SQL",
                                                            table))
                                      .getInt64();
  if (unresolved != 0) {
    throw ov::Error(fmt::format("legacy request projection migration left {} plan(s) unresolved", unresolved));
  }
  db.exec(R"SQL(
UPDATE session_projection_versions
SET last_request_sequence = (SELECT MAX(p.request_sequence) FROM request_projection_plans p
                             WHERE p.session_id = session_projection_versions.session_id)
WHERE last_request_sequence < (SELECT MAX(p.request_sequence) FROM request_projection_plans p
                               WHERE p.session_id = session_projection_versions.session_id);
DROP TABLE request_projection_plans_legacy_v1;
)SQL");
  create_projection_schema(db);
}

// The legacy path on `table`: its exact payloads are overwritten and the log truncated before
// the plans move over, so the old request bodies leave no readable copy behind.
void migrate_legacy_plans(SQLite::Database& db, const char* table, bool rename) {
  db.exec("PRAGMA secure_delete = ON;");
  const std::set<std::string> columns = table_columns(db, table);
  ov::sqlite::in_transaction(db, [&] {
    SQLite::Statement mark(db, "INSERT OR REPLACE INTO context_projection_migration_meta (key, value) VALUES (?1, 'pending')");
    mark.bind(1, kSecureCheckpointKey);
    mark.exec();
    for (const char* column : {"exact_projection_payload", "exact_payload_blob_ref"}) {
      if (!columns.contains(column)) continue;
      db.exec(fmt::format("UPDATE {0} SET {1} = zeroblob(length(CAST({1} AS BLOB))) "
                          "WHERE {1} IS NOT NULL AND length(CAST({1} AS BLOB)) > 0",
                          table, column));
    }
  }, ov::sqlite::TransactionMode::Immediate);
  secure_checkpoint(db);
  ov::sqlite::in_transaction(db, [&] {
    drop_projection_triggers(db);
    copy_legacy_plans(db, rename);
  }, ov::sqlite::TransactionMode::Immediate);
}

// Every ordinary session has its projection version, at least as high as its plans and
// epochs.
// The projection schema was created in its current form just before (by the upgrade or the
// legacy path), so it is not dropped and created again here.
void settle_projection_versions(SQLite::Database& db) {
  db.exec(R"SQL(
INSERT INTO session_projection_versions (session_id, canonical_generation, last_request_sequence)
SELECT s.id, 0, 0 FROM sessions s
WHERE s.incognito = 0
  AND NOT EXISTS (SELECT 1 FROM session_projection_versions v WHERE v.session_id = s.id);
UPDATE session_projection_versions
SET last_request_sequence = (SELECT MAX(p.request_sequence) FROM request_projection_plans p
                             WHERE p.session_id = session_projection_versions.session_id)
WHERE last_request_sequence < (SELECT MAX(p.request_sequence) FROM request_projection_plans p
                               WHERE p.session_id = session_projection_versions.session_id);
UPDATE session_projection_versions
SET canonical_generation = (SELECT MAX(e.canonical_generation) FROM context_projection_epochs e
                            WHERE e.session_id = session_projection_versions.session_id)
WHERE canonical_generation < (SELECT MAX(e.canonical_generation) FROM context_projection_epochs e
                              WHERE e.session_id = session_projection_versions.session_id);
)SQL");
}

void migrate_request_projection(StepBatch& batch, SQLite::Database& db) {
  bool pending = false;
  bool active = false;
  bool legacy = false;
  bool active_is_legacy = false;
  batch.step([&] {
    pending = secure_checkpoint_pending(db);
    active = has_table(db, "request_projection_plans");
    legacy = has_table(db, kLegacyPlans);
    active_is_legacy = active && !ov::sqlite::column_exists(db, "request_projection_plans", "attempt_no");
  });
  if (pending) batch.outside([&] { secure_checkpoint(db); });
  if (active_is_legacy) {
    if (legacy) throw ov::Error("both active and renamed legacy request projection tables exist");
    batch.outside([&] { migrate_legacy_plans(db, "request_projection_plans", true); });
  } else if (legacy) {
    batch.outside([&] { migrate_legacy_plans(db, kLegacyPlans, false); });
  } else {
    batch.step([&] { upgrade_projection_tables(db); });
  }
  batch.step([&] { settle_projection_versions(db); });
}

// ---------------------------------------------------------------------------------------
// Worktrees and workflows.

// The columns an older managed_worktrees may share with the current shape; the owner columns
// are not among them.
constexpr const char* kWorktreeColumns[] = {
    "id", "session_id", "child_session_id", "workflow_run_id", "purpose", "state", "label",
    "repo_root", "source_working_dir", "path", "base_ref", "base_branch", "base_sha", "git_branch",
    "dirty_snapshot_json", "created_at", "updated_at", "archived_at", "restored_at", "handed_off_at",
    "path_source"};

// A worktree table from before owners were kept gets the current shape; each worktree is owned
// by its session. Foreign keys are off while the table is replaced (no transaction may be open).
void rebuild_worktree_owners(SQLite::Database& db) {
  const std::set<std::string> old_columns = table_columns(db, "managed_worktrees");
  std::string columns;
  for (const char* c : kWorktreeColumns) {
    if (!old_columns.contains(c)) continue;
    if (!columns.empty()) columns += ", ";
    columns += c;
  }
  db.exec("PRAGMA foreign_keys=OFF;");
  try {
    db.exec("BEGIN IMMEDIATE");
    db.exec("ALTER TABLE managed_worktrees RENAME TO managed_worktrees_owner_v1");
    create_managed_worktrees_table(db);
    db.exec(fmt::format("INSERT INTO managed_worktrees ({0}, owner_session_id) "
                        "SELECT {0}, session_id FROM managed_worktrees_owner_v1",
                        columns));
    db.exec("DROP TABLE managed_worktrees_owner_v1");
    db.exec("COMMIT");
  } catch (...) {
    try {
      db.exec("ROLLBACK");
    } catch (const std::exception&) {
      // the batch's own error is the one to report
    }
    db.exec("PRAGMA foreign_keys=ON;");
    throw;
  }
  db.exec("PRAGMA foreign_keys=ON;");
  if (db.execAndGet("PRAGMA foreign_keys").getInt() != 1) {
    throw ov::Error("managed worktree owner migration did not restore foreign key enforcement");
  }
}

// An index of the same name over the older owner column is replaced.
void replace_stale_worktree_index(SQLite::Database& db) {
  SQLite::Statement st(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1");
  st.bind(1, "idx_managed_worktrees_session_updated");
  if (st.executeStep() && st.getColumn(0).getString().find("owner_session_id") == std::string::npos) {
    st.reset();
    db.exec("DROP INDEX idx_managed_worktrees_session_updated");
  }
}

// Workflow run controls from before the metadata hash get it, computed from their metadata.
void add_workflow_meta_hashes(SQLite::Database& db) {
  if (!has_table(db, "workflow_run_controls") ||
      ov::sqlite::column_exists(db, "workflow_run_controls", "meta_hash")) {
    return;
  }
  db.exec("ALTER TABLE workflow_run_controls ADD COLUMN meta_hash TEXT NOT NULL DEFAULT ''");
  std::vector<std::pair<std::string, std::string>> rows;
  {
    SQLite::Statement st(db, "SELECT run_id, meta_json FROM workflow_run_controls WHERE meta_hash = ''");
    while (st.executeStep()) rows.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getString());
  }
  SQLite::Statement update(db, "UPDATE workflow_run_controls SET meta_hash = ?1 WHERE run_id = ?2");
  for (const auto& [run_id, meta] : rows) {
    update.reset();
    update.bind(1, ov::crypto::blake3_hex(meta));
    update.bind(2, run_id);
    update.exec();
  }
}

// ---------------------------------------------------------------------------------------
// Reviews, search, sessions and the assistant.

// Verification runs and steps that a previous process left running can never finish.
void repair_interrupted_verification(SQLite::Database& db) {
  exec_with_now(db, R"SQL(
UPDATE verification_runs
SET state = 'failed', error = COALESCE(error, 'Interrupted before verification completed'),
    summary = CASE WHEN summary = '' THEN 'Verification interrupted before completion.' ELSE summary END,
    updated_at = ?1
WHERE state = 'running')SQL");
  exec_with_now(db, R"SQL(
UPDATE verification_steps
SET state = 'failed', output_preview = COALESCE(output_preview, 'Interrupted before verification completed'),
    updated_at = ?1, completed_at = ?1
WHERE state = 'running')SQL");
}

// A failed rebuild leaves its bit clear, so the next open tries again.
void rebuild_search_tables(StepBatch& batch, SQLite::Database& db) {
  int version = 0;
  batch.step([&] { version = read_user_version(db); });
  const int before = version;
  if ((version & kFtsRebuiltBit) == 0 &&
      batch.optional_step("messages_fts rebuild",
                          [&] { db.exec("INSERT INTO messages_fts(messages_fts) VALUES('rebuild')"); })) {
    version |= kFtsRebuiltBit;
  }
  if ((version & kTrigramRebuiltBit) == 0 &&
      batch.optional_step("messages_trigram_fts rebuild", [&] {
        db.exec("INSERT INTO messages_trigram_fts(messages_trigram_fts) VALUES('rebuild')");
      })) {
    version |= kTrigramRebuiltBit;
  }
  if (version != before) batch.step([&] { write_user_version(db, version); });
}

// Only in the open that added `sandbox_mode`: sessions take their agent's sandbox mode.
void backfill_sandbox_modes(SQLite::Database& db) {
  std::vector<std::string> agents;
  SQLite::Statement list(db, "SELECT DISTINCT agent_id FROM sessions");
  while (list.executeStep()) agents.push_back(list.getColumn(0).getString());
  for (const auto& agent : agents) {
    std::optional<SandboxMode> mode;
    try {
      mode = load_agent_config(agent).capabilities.default_sandbox_mode;
    } catch (const std::exception&) {
      continue;  // an agent whose definition cannot be loaded keeps the column default
    }
    if (!mode) continue;
    SQLite::Statement update(db, "UPDATE sessions SET sandbox_mode = ?1 WHERE agent_id = ?2");
    update.bind(1, std::string(to_string(*mode)));
    update.bind(2, agent);
    update.exec();
  }
}

// The session columns later releases added, in the order they came; the sandbox column takes
// each agent's mode in the open that adds it.
void add_later_session_columns(SQLite::Database& db) {
  add_columns(db, {{"sessions", "plan_mode", "TEXT DEFAULT 'off'"},
                   {"sessions", "plan_steps", "TEXT"},
                   {"sessions", "plan_executing_started_at", "TEXT"},
                   {"sessions", "plan_completed_at", "TEXT"},
                   {"sessions", "tool_permission_mode", "TEXT NOT NULL DEFAULT 'auto'"},
                   {"sessions", "project_id", "TEXT"}});
  add_columns(db, {{"sessions", "awareness_config_json", "TEXT"},
                   {"sessions", "working_dir", "TEXT"},
                   {"sessions", "reasoning_effort", "TEXT"},
                   {"sessions", "temperature", "REAL"},
                   {"sessions", "runtime_defaults_initialized", "INTEGER NOT NULL DEFAULT 0"},
                   {"sessions", "title_source", "TEXT NOT NULL DEFAULT 'manual'"},
                   {"sessions", "permission_mode", "TEXT NOT NULL DEFAULT 'default'"}});
  if (ov::sqlite::add_column_if_missing(db, "sessions", "sandbox_mode", "TEXT NOT NULL DEFAULT 'off'")) {
    backfill_sandbox_modes(db);
  }
}

// The assistant's receipts and attention identities of rows written before their triggers.
void backfill_assistant_records(SQLite::Database& db) {
  db.exec(R"SQL(
INSERT OR IGNORE INTO assistant_execution_receipts
  (execution_id, session_id, root_turn_id, item_id, item_revision, is_subtask)
SELECT c.execution_id, r.session_id, c.root_turn_id, c.item_id, c.item_revision, c.is_subtask
FROM assistant_execution_contexts c JOIN chat_stream_runs r ON r.run_id = c.execution_id;
INSERT OR IGNORE INTO assistant_source_receipts
  (source_kind, source_id, parent_session_id, root_turn_id, item_id, item_revision,
   parent_is_subtask, child_session_id)
SELECT s.source_kind, s.source_id, s.parent_session_id, s.root_turn_id, s.item_id, s.item_revision,
       s.parent_is_subtask,
       CASE WHEN s.source_kind = 'subagent'
            THEN (SELECT child_session_id FROM subagent_runs WHERE run_id = s.source_id) END
FROM assistant_owned_sources s;
UPDATE assistant_source_receipts
SET child_session_id = (SELECT r.child_session_id FROM subagent_runs r WHERE r.run_id = source_id)
WHERE source_kind = 'subagent' AND COALESCE(child_session_id, '') = ''
  AND COALESCE((SELECT r.child_session_id FROM subagent_runs r WHERE r.run_id = source_id), '') != '';
WITH RECURSIVE private(id) AS (
  SELECT id FROM sessions
  WHERE kind IN ('personal_assistant', 'personal_assistant_im', 'personal_assistant_research')
  UNION
  SELECT s.id FROM sessions s JOIN private p
    ON s.parent_session_id = p.id OR s.forked_from_session_id = p.id)
INSERT OR IGNORE INTO assistant_attention_private_origins (session_id) SELECT id FROM private;
INSERT OR IGNORE INTO assistant_attention_private_executions (execution_id)
  SELECT run_id FROM chat_stream_runs
  WHERE session_id IN (SELECT session_id FROM assistant_attention_private_origins)
  UNION
  SELECT id FROM chat_turns
  WHERE session_id IN (SELECT session_id FROM assistant_attention_private_origins);
INSERT OR IGNORE INTO assistant_attention_owned_requests (request_id)
  SELECT request_id FROM assistant_items WHERE request_id IS NOT NULL
  UNION SELECT request_id FROM assistant_followups WHERE request_id IS NOT NULL
  UNION SELECT request_id FROM assistant_item_runs WHERE request_id IS NOT NULL;
INSERT OR IGNORE INTO assistant_attention_boundary (singleton, eligible_after, desktop_eligible_after)
  VALUES (1, CAST(strftime('%s', 'now') AS INTEGER), CAST(strftime('%s', 'now') AS INTEGER));
)SQL");
}

}  // namespace

void migrate_session_database(SQLite::Database& db, const std::filesystem::path& locks_dir) {
  StepBatch batch(db);

  // Sessions, messages, pauses, the usage ledger, search, and the sub-agent runs, whose
  // duplicate active attempts are repaired before the index that forbids them exists.
  batch.step([&] {
    const bool fresh = !has_table(db, "sessions");
    db.exec(kFirstBatch);
    // Adding a column makes SQLite read the whole schema again. On a new file the later
    // session columns are added now, while the schema is small: the same statements in the
    // same order on the same table, so the result is the same as adding them further on,
    // where they are found present.
    if (fresh) add_later_session_columns(db);
    create_subagent_run_tables(db);
    add_columns(db, {{"session_autonomy_pauses", "resume_requested_at", "TEXT"},
                     {"session_autonomy_pauses", "resume_global_stop_epoch", "INTEGER"},
                     {"session_autonomy_pauses", "resume_replayed_at", "TEXT"},
                     {"session_autonomy_pauses", "resume_replay_error", "TEXT"},
                     {"session_autonomy_pauses", "global_stop_epoch", "INTEGER"}});
    for (const LaterColumn& c : subagent_run_later_columns()) {
      ov::sqlite::add_column_if_missing(db, c.table, c.column, c.definition);
    }
  });
  batch.step([&] {
    db.exec("UPDATE subagent_runs SET owner_id = parent_session_id WHERE owner_id = ''");
    repair_duplicate_active_runs(db);
    create_subagent_active_run_index(db);
  });
  batch.step([&] {
    add_columns(db, {{"sessions", "is_cron", "INTEGER NOT NULL DEFAULT 0"}, {"messages", "thinking", "TEXT"}});
    // acp_runs comes with the other sub-agent tables further on; nothing before needs it.
    add_columns(db, {{"messages", "ttft_ms", "INTEGER"},
                     {"messages", "tokens_in_last", "INTEGER"},
                     {"messages", "tokens_cache_creation", "INTEGER"},
                     {"messages", "tokens_cache_read", "INTEGER"},
                     {"messages", "tool_metadata", "TEXT"},
                     {"messages", "stream_status", "TEXT"}});
    db.exec(
        "CREATE INDEX IF NOT EXISTS idx_messages_stream_active ON messages(session_id, stream_status) "
        "WHERE stream_status = 'streaming'");
    add_columns(db, {{"messages", "source", "TEXT"},
                     {"messages", "is_side_snapshot", "INTEGER NOT NULL DEFAULT 0"},
                     {"sessions", "side_snapshot_context_version", "INTEGER NOT NULL DEFAULT 0"},
                     {"sessions", "forked_from_session_id", "TEXT"},
                     {"sessions", "forked_from_message_id", "INTEGER"}});
    db.exec("CREATE INDEX IF NOT EXISTS idx_sessions_forked_from ON sessions(forked_from_session_id)");
    add_columns(db, {{"sessions", "archived_at", "TEXT"}});
    db.exec(
        "CREATE INDEX IF NOT EXISTS idx_sessions_archived_at ON sessions(archived_at DESC) "
        "WHERE archived_at IS NOT NULL");
    add_columns(db, {{"sessions", "origin_json", "TEXT"}});
    db.exec(kImportSources);
    if (ov::sqlite::add_column_if_missing(db, "model_usage_events", "context_input_tokens", "INTEGER")) {
      ov::sqlite::add_column_if_missing(db, "model_usage_events", "fresh_input_tokens", "INTEGER");
    }
  });
  // A failing backfill leaves its bit clear and fails opening.
  batch.step([&] { backfill_usage_ledger(db); });

  // Turns, queued messages and streams.
  batch.step([&] {
    db.exec(kChatTurns);
    add_terminal_message_ids(db);
  });
  batch.step([&] {
    add_columns(db, {{"chat_turns", "ui_surface", "TEXT"},
                     {"chat_turns", "client_request_id", "TEXT"},
                     {"chat_turns", "request_fingerprint", "TEXT"}});
    db.exec(kChatTurnIndexes);
    add_columns(db, {{"messages", "queue_request_id", "TEXT"}});
    db.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_queue_request_id ON messages(queue_request_id) "
        "WHERE queue_request_id IS NOT NULL");
    add_columns(db, {{"messages", "persistence_run_id", "TEXT"},
                     {"messages", "logical_block_seq", "INTEGER"},
                     {"sessions", "context_revision", "INTEGER NOT NULL DEFAULT 0"},
                     {"sessions", "context_run_id", "TEXT"}});
    db.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_persistence_block "
        "ON messages(persistence_run_id, logical_block_seq) "
        "WHERE persistence_run_id IS NOT NULL AND logical_block_seq IS NOT NULL");
    db.exec(kStreamTables);
    db.exec(kTypedSnapshots);
  });
  batch.step([&] { rebuild_prerelease_typed_snapshots(db); });
  batch.step([&] {
    add_columns(db, {{"chat_stream_runs", "checkpoint_seq", "INTEGER NOT NULL DEFAULT 0"},
                     {"chat_stream_attempts", "checkpoint_seq", "INTEGER NOT NULL DEFAULT 0"},
                     {"chat_stream_runs", "base_context_json", "TEXT"}});
    std::filesystem::create_directories(locks_dir);
    db.exec(kQueuedMessages);
    add_columns(db, {{"queued_turn_user_messages", "options_json", "TEXT"},
                     {"queued_turn_user_messages", "source", "TEXT NOT NULL DEFAULT 'desktop'"},
                     {"queued_turn_user_messages", "source_ref", "TEXT"}});
    db.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_queued_turn_messages_scheduled_source_ref "
        "ON queued_turn_user_messages(source_ref) "
        "WHERE source = 'scheduled' AND source_ref IS NOT NULL");
    add_columns(db, {{"queued_turn_user_messages", "channel_origin_json", "TEXT"},
                     {"sessions", "incognito", "INTEGER NOT NULL DEFAULT 0"}});
    create_result_tables(db);
    add_columns(db, {{"tool_result_occurrences", "effective_bytes", "INTEGER NOT NULL DEFAULT 0"}});
    create_payload_tables(db);
  });

  migrate_request_projection(batch, db);

  batch.step([&] {
    db.exec(kCompactionRecovery);
    add_columns(db,
                {{"session_context_compaction_recovery", "automatic_attempt_in_progress",
                  "INTEGER NOT NULL DEFAULT 0 CHECK (automatic_attempt_in_progress IN (0, 1))"},
                 {"session_context_compaction_recovery", "requirement_kind",
                  "TEXT NOT NULL DEFAULT 'emergency_overflow' "
                  "CHECK (requirement_kind IN ('emergency_overflow', 'capacity_projection'))"},
                 {"session_context_compaction_recovery", "source_request_plan_id", "TEXT"},
                 {"session_context_compaction_recovery", "source_canonical_generation", "INTEGER"}});
    // Queued messages that already became messages are done.
    db.exec(
        "DELETE FROM queued_turn_user_messages WHERE request_id IN "
        "(SELECT queue_request_id FROM messages WHERE queue_request_id IS NOT NULL)");
  });
  batch.step([&] { repair_in_flight_queued_messages(db, locks_dir); });

  // Goals, worktrees, workflows, loops and teams. Older worktree tables gain their later
  // columns, or are rebuilt when they predate owners, before the indexes over them.
  bool rebuild_worktrees = false;
  batch.step([&] {
    if (has_table(db, "managed_worktrees")) {
      add_columns(db, {{"managed_worktrees", "child_session_id", "TEXT"},
                       {"managed_worktrees", "workflow_run_id", "TEXT"},
                       {"managed_worktrees", "dirty_snapshot_json", "TEXT"},
                       {"managed_worktrees", "handed_off_at", "TEXT"},
                       {"managed_worktrees", "path_source", "TEXT NOT NULL DEFAULT 'builtin'"}});
      rebuild_worktrees = !prepares(db, "SELECT owner_session_id FROM managed_worktrees LIMIT 1");
    }
    // The custody trigger reads the owner columns; it is created again after the rebuild.
    if (rebuild_worktrees) db.exec("DROP TRIGGER IF EXISTS scheduled_worktree_session_custody_bd");
  });
  if (rebuild_worktrees) batch.outside([&] { rebuild_worktree_owners(db); });
  batch.step([&] {
    replace_stale_worktree_index(db);
    add_workflow_meta_hashes(db);
    ensure_subagents_schema(db);
    backfill_workflow_ownership(db);
  });
  batch.step([&] {
    ensure_review_schema(db);
    repair_interrupted_verification(db);
    db.exec(kTrigramTable);
    replace_changed_triggers(db, kSearchTriggers);
  });
  rebuild_search_tables(batch, db);

  // The later session columns; the sandbox column takes each agent's mode once.
  batch.step([&] {
    add_later_session_columns(db);
    db.exec("CREATE INDEX IF NOT EXISTS idx_sessions_project_id ON sessions(project_id)");
    add_columns(db, {{"sessions", "execution_mode", "TEXT NOT NULL DEFAULT 'off'"},
                     {"sessions", "workflow_mode", "TEXT NOT NULL DEFAULT 'off'"},
                     {"sessions", "pinned_at", "TEXT"}});
    db.exec("CREATE INDEX IF NOT EXISTS idx_sessions_pinned_at ON sessions(pinned_at DESC)");
    add_columns(db, {{"sessions", "kind", "TEXT NOT NULL DEFAULT 'regular'"}});
    db.exec(kAskUserAndTasks);
    add_columns(db, {{"tasks", "active_form", "TEXT"},
                     {"tasks", "batch_id", "TEXT"},
                     {"tasks", "completed_at", "TEXT"}});
    db.exec(kIdeContext);
    db.exec(kSessionSideRecords);
    backfill_subagent_ownership(db);
  });
  // Built-in team templates are written again by their owner; a failure here is harmless.
  batch.optional_step("removing built-in team templates",
                      [&] { db.exec("DELETE FROM team_templates WHERE builtin = 1"); });

  batch.step([&] {
    ensure_assistant_schema(db);
    ensure_assistant_research_schema(db);
    backfill_assistant_records(db);
  });
  batch.commit();

  // Tables that start-up keeps in this file beside the sessions; each migrates in its own
  // transaction. The assistant's guards on chat bindings come with the channel table.
  migrate_project_tables(db);
  migrate_knowledge_tables(db);
  migrate_channel_conversations(db, ensure_assistant_research_schema);
}

}  // namespace ov::core::session
