#include "ov/core/session/session_db.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <blake3.h>
#include <sqlite3.h>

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
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/workspace_tables.hpp"
#include "session_meta_query.hpp"

namespace ov::core::session {
namespace {

#include "session_db_schema.inc"

constexpr int kBusyTimeoutMs = 5000;

// user_version bits: one-time data migrations that have completed.
constexpr int kFtsRebuilt = 1;
constexpr int kTrigramRebuilt = 2;
constexpr int kUsageBackfilled = 4;

struct ProbedColumn {
  const char* table;
  const char* column;
  const char* definition;
};

void add_columns(SQLite::Database& db, std::initializer_list<ProbedColumn> columns) {
  for (const auto& c : columns) ov::sqlite::add_column_if_missing(db, c.table, c.column, c.definition);
}

int read_user_version(SQLite::Database& db) {
  return db.execAndGet("PRAGMA user_version").getInt();
}

void write_user_version(SQLite::Database& db, int version) {
  // PRAGMA takes no bound parameters; the value is our own integer.
  db.exec("PRAGMA user_version = " + std::to_string(version));
}

// Assistant messages with token counts become usage ledger rows once per database; rows that
// already exist for a message win.
void backfill_usage_ledger(SQLite::Database& db) {
  if ((read_user_version(db) & kUsageBackfilled) != 0) return;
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
  ov::sqlite::in_transaction(db, [&] {
    db.exec(sql);
    write_user_version(db, read_user_version(db) | kUsageBackfilled);
  }, ov::sqlite::TransactionMode::Immediate);
}

// A failed rebuild leaves its bit clear, so the next open tries again.
void rebuild_search_tables(SQLite::Database& db) {
  const int before = read_user_version(db);
  int after = before;
  try {
    if ((after & kFtsRebuilt) == 0) {
      db.exec("INSERT INTO messages_fts(messages_fts) VALUES('rebuild')");
      after |= kFtsRebuilt;
    }
  } catch (const std::exception& e) {
    OV_LOG_WARN("session", "open", "messages_fts rebuild failed: {}", e.what());
  }
  try {
    if ((after & kTrigramRebuilt) == 0) {
      db.exec("INSERT INTO messages_trigram_fts(messages_trigram_fts) VALUES('rebuild')");
      after |= kTrigramRebuilt;
    }
  } catch (const std::exception& e) {
    OV_LOG_WARN("session", "open", "messages_trigram_fts rebuild failed: {}", e.what());
  }
  if (after != before) write_user_version(db, after);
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

// Turns recorded before the terminal message was kept get it once: a failed or interrupted
// turn ends at the last message it wrote (after its user message, by its end time, before
// the next turn's user message); otherwise at its assistant message, else its user message.
void add_terminal_message_ids(SQLite::Database& db) {
  if (ov::sqlite::column_exists(db, "chat_turns", "terminal_message_id")) return;
  ov::sqlite::in_transaction(db, [&] {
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
  }, ov::sqlite::TransactionMode::Immediate);
}

// A snapshot table of the pre-release shape referenced sessions; it is rebuilt once in the
// current shape, its rows kept.
void rebuild_prerelease_typed_snapshots(SQLite::Database& db) {
  bool references_sessions = false;
  {
    SQLite::Statement st(db, "SELECT \"table\" FROM pragma_foreign_key_list('chat_stream_typed_snapshots')");
    while (st.executeStep()) references_sessions |= st.getColumn(0).getString() == "sessions";
  }
  if (!references_sessions) return;
  ov::sqlite::in_transaction(db, [&] {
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
  }, ov::sqlite::TransactionMode::Immediate);
}

std::string blake3_hex(std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * BLAKE3_OUT_LEN);
  for (std::uint8_t b : out) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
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

// Creates or upgrades every object of the store, in the order older databases need: each
// step may rely on the tables and columns of the steps before it.
void create_schema(SQLite::Database& db, const std::filesystem::path& locks_dir) {
  db.exec(kFirstBatch);
  add_columns(db, {{"session_autonomy_pauses", "resume_requested_at", "TEXT"},
                   {"session_autonomy_pauses", "resume_global_stop_epoch", "INTEGER"},
                   {"session_autonomy_pauses", "resume_replayed_at", "TEXT"},
                   {"session_autonomy_pauses", "resume_replay_error", "TEXT"},
                   {"session_autonomy_pauses", "global_stop_epoch", "INTEGER"},
                   {"sessions", "is_cron", "INTEGER NOT NULL DEFAULT 0"},
                   {"messages", "thinking", "TEXT"},
                   {"messages", "ttft_ms", "INTEGER"},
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
  backfill_usage_ledger(db);

  db.exec(kChatTurns);
  add_terminal_message_ids(db);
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
  rebuild_prerelease_typed_snapshots(db);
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

  ensure_results_schema(db);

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
  repair_in_flight_queued_messages(db, locks_dir);

  ensure_subagents_schema(db);
  ensure_review_schema(db);

  db.exec(kSearchTriggers);
  rebuild_search_tables(db);

  const bool sandbox_added = [&] {
    add_columns(db, {{"sessions", "plan_mode", "TEXT DEFAULT 'off'"},
                     {"sessions", "plan_steps", "TEXT"},
                     {"sessions", "plan_executing_started_at", "TEXT"},
                     {"sessions", "plan_completed_at", "TEXT"},
                     {"sessions", "tool_permission_mode", "TEXT NOT NULL DEFAULT 'auto'"},
                     {"sessions", "project_id", "TEXT"}});
    db.exec("CREATE INDEX IF NOT EXISTS idx_sessions_project_id ON sessions(project_id)");
    add_columns(db, {{"sessions", "awareness_config_json", "TEXT"},
                     {"sessions", "working_dir", "TEXT"},
                     {"sessions", "reasoning_effort", "TEXT"},
                     {"sessions", "temperature", "REAL"},
                     {"sessions", "runtime_defaults_initialized", "INTEGER NOT NULL DEFAULT 0"},
                     {"sessions", "title_source", "TEXT NOT NULL DEFAULT 'manual'"},
                     {"sessions", "permission_mode", "TEXT NOT NULL DEFAULT 'default'"}});
    return ov::sqlite::add_column_if_missing(db, "sessions", "sandbox_mode",
                                             "TEXT NOT NULL DEFAULT 'off'");
  }();
  if (sandbox_added) backfill_sandbox_modes(db);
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

  ensure_assistant_schema(db);
  ensure_assistant_research_schema(db);

  // Tables that start-up keeps in this file beside the sessions. The assistant's guards on
  // channel bindings need the channel table, so its step runs again once that exists.
  migrate_project_tables(db);
  migrate_knowledge_tables(db);
  if (migrate_channel_conversations(db)) ensure_assistant_research_schema(db);
}

std::unique_ptr<SQLite::Database> open_reader(const std::filesystem::path& path) {
  return std::make_unique<SQLite::Database>(
      path.string(), SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX, kBusyTimeoutMs);
}

std::mutex g_cell_mutex;
std::shared_ptr<SessionDB> g_cell;

}  // namespace

std::filesystem::path turn_locks_dir_for(const std::filesystem::path& db_path) {
  auto dir = db_path;
  dir.replace_extension("turn-locks");
  return dir;
}

std::filesystem::path turn_lock_file_in(const std::filesystem::path& locks_dir, std::string_view session_id) {
  return locks_dir / blake3_hex(session_id);
}

std::filesystem::path SessionDB::turn_lock_file(std::string_view session_id) const {
  return turn_lock_file_in(turn_locks_dir_, session_id);
}

SessionDB::SessionDB(std::filesystem::path path, std::unique_ptr<SQLite::Database> writer,
                     std::vector<std::unique_ptr<SQLite::Database>> readers)
    : path_(std::move(path)),
      turn_locks_dir_(turn_locks_dir_for(path_)),
      writer_(std::move(writer)),
      readers_(std::move(readers)),
      reader_mutexes_(std::make_unique<std::mutex[]>(readers_.size())) {}

SessionDB::~SessionDB() = default;

std::shared_ptr<SessionDB> SessionDB::open(const std::filesystem::path& path) {
  return ov::with_context("opening session database " + path.string(), [&] {
    auto writer = ov::sqlite::open_store(
        path, {.synchronous = ov::sqlite::Synchronous::Full,
               .foreign_keys = true,
               .busy_timeout = std::chrono::milliseconds(kBusyTimeoutMs),
               .create_parent = true});
    create_schema(*writer, turn_locks_dir_for(path));
    std::vector<std::unique_ptr<SQLite::Database>> readers;
    for (std::size_t i = 0; i < kReaderCount; ++i) readers.push_back(open_reader(path));
    return std::shared_ptr<SessionDB>(new SessionDB(path, std::move(writer), std::move(readers)));
  });
}

SessionDB::WriterGuard SessionDB::lock_writer() {
  return WriterGuard(std::unique_lock(writer_mutex_), *writer_);
}

SessionDB::ReaderGuard SessionDB::acquire_reader() {
  const std::size_t count = readers_.size();
  const std::size_t start = static_cast<std::size_t>(next_reader_.fetch_add(1) % count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = (start + k) % count;
    std::unique_lock lock(reader_mutexes_[i], std::try_to_lock);
    if (lock.owns_lock()) return ReaderGuard(std::move(lock), *readers_[i], i);
  }
  return ReaderGuard(std::unique_lock(reader_mutexes_[start]), *readers_[start], start);
}

std::optional<SessionMeta> SessionDB::get_session(std::string_view session_id) {
  auto writer = lock_writer();
  return ov::with_context("reading session " + std::string(session_id),
                          [&] { return read_session_meta(writer.db(), session_id); });
}

void SessionDB::set_plan_executing_started_at(std::string_view session_id,
                                              const std::optional<std::string>& started_at) {
  auto writer = lock_writer();
  SQLite::Statement st(writer.db(), "UPDATE sessions SET plan_executing_started_at = ?1 WHERE id = ?2");
  if (started_at) st.bind(1, *started_at); else st.bind(1);
  st.bind(2, std::string(session_id));
  st.exec();
}

std::int64_t SessionDB::recover_orphaned_stream_messages(std::string_view session_id) {
  auto writer = lock_writer();
  SQLite::Statement st(writer.db(), R"SQL(
UPDATE messages SET stream_status = 'recovered'
WHERE session_id = ?1 AND stream_status = 'orphaned'
  AND id > COALESCE((SELECT MAX(v.id) FROM assistant_visible_messages v
                     WHERE v.session_id = ?1 AND v.role = 'user'), 0))SQL");
  st.bind(1, std::string(session_id));
  return st.exec();
}

bool publish_session_db(std::shared_ptr<SessionDB> db) {
  OV_ASSERT(db != nullptr, "publishing an empty session database handle");
  std::lock_guard lock(g_cell_mutex);
  if (g_cell) return false;
  g_cell = std::move(db);
  return true;
}

std::shared_ptr<SessionDB> session_db() {
  std::lock_guard lock(g_cell_mutex);
  if (!g_cell) throw ov::Error("Session DB not initialized");
  return g_cell;
}

bool table_exists(SQLite::Database& db, std::string_view name) {
  try {
    SQLite::Statement st(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 LIMIT 1");
    st.bind(1, std::string(name));
    return st.executeStep();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ov::core::session
