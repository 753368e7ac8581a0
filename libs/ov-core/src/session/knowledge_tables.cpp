// The knowledge tables of the session database and their start-up migration.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/base/time.hpp"
#include "ov/core/session/workspace_tables.hpp"

namespace ov::core::session {
namespace {

// The two indexes on the version columns of `knowledge_sources` are not part of this batch:
// on an older table those columns only exist after the migration below, which then creates
// the indexes.
constexpr const char* kKnowledgeSchema = R"sql(
CREATE TABLE IF NOT EXISTS knowledge_bases (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  emoji TEXT,
  root_dir TEXT,
  allow_external_writes INTEGER NOT NULL DEFAULT 0,
  external_raw_sync TEXT NOT NULL DEFAULT 'disabled',
  archived INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_knowledge_bases_archived ON knowledge_bases(archived, updated_at DESC);

CREATE TABLE IF NOT EXISTS knowledge_schema_profiles (
  kb_id TEXT PRIMARY KEY REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  profile_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS knowledge_evidence_refs (
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  note_title TEXT NOT NULL,
  note_type TEXT,
  source_id TEXT NOT NULL,
  cited_in_json TEXT NOT NULL,
  note_last_compiled_at INTEGER,
  claim_count INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (kb_id, rel_path, source_id)
);
CREATE INDEX IF NOT EXISTS idx_knowledge_evidence_refs_source ON knowledge_evidence_refs(kb_id, source_id);
CREATE INDEX IF NOT EXISTS idx_knowledge_evidence_refs_note ON knowledge_evidence_refs(kb_id, rel_path);

CREATE TABLE IF NOT EXISTS knowledge_evidence_claims (
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  note_title TEXT NOT NULL,
  source_id TEXT NOT NULL,
  claim_index INTEGER NOT NULL,
  section TEXT NOT NULL,
  claim_text TEXT NOT NULL,
  note_last_compiled_at INTEGER,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (kb_id, rel_path, source_id, claim_index)
);
CREATE INDEX IF NOT EXISTS idx_knowledge_evidence_claims_source ON knowledge_evidence_claims(kb_id, source_id, rel_path);

CREATE TABLE IF NOT EXISTS session_knowledge_bases (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  access TEXT NOT NULL DEFAULT 'read' CHECK (access IN ('read','write')),
  created_at INTEGER NOT NULL,
  PRIMARY KEY (session_id, kb_id)
);
CREATE INDEX IF NOT EXISTS idx_session_kb_kb ON session_knowledge_bases(kb_id);

CREATE TABLE IF NOT EXISTS project_knowledge_bases (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  access TEXT NOT NULL DEFAULT 'read' CHECK (access IN ('read','write')),
  created_at INTEGER NOT NULL,
  PRIMARY KEY (project_id, kb_id)
);
CREATE INDEX IF NOT EXISTS idx_project_kb_kb ON project_knowledge_bases(kb_id);

CREATE TABLE IF NOT EXISTS kb_maintenance_proposals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'draft',
  title TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  action_json TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  decided_at INTEGER,
  error TEXT
);
CREATE INDEX IF NOT EXISTS idx_kb_maint_kb_status ON kb_maintenance_proposals(kb_id, status, created_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS uq_kb_maint_fingerprint ON kb_maintenance_proposals(kb_id, fingerprint);

CREATE TABLE IF NOT EXISTS kb_graph_layout (
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  x REAL NOT NULL,
  y REAL NOT NULL,
  PRIMARY KEY (kb_id, rel_path)
);

CREATE TABLE IF NOT EXISTS knowledge_chat_threads (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  anchor_note_path TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_kb_chat_threads_kb ON knowledge_chat_threads(kb_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_kb_chat_threads_note ON knowledge_chat_threads(kb_id, anchor_note_path);

CREATE TABLE IF NOT EXISTS knowledge_sources (
  id TEXT PRIMARY KEY,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  origin_uri TEXT,
  stored_path TEXT NOT NULL,
  external_raw_path TEXT,
  content_hash TEXT NOT NULL,
  extracted_text_hash TEXT,
  status TEXT NOT NULL DEFAULT 'ready',
  compiled_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  version_of_source_id TEXT,
  version_index INTEGER NOT NULL DEFAULT 1,
  superseded_by_source_id TEXT,
  superseded_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_knowledge_sources_kb ON knowledge_sources(kb_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_knowledge_sources_hash ON knowledge_sources(kb_id, content_hash);
CREATE INDEX IF NOT EXISTS idx_knowledge_sources_extracted_hash ON knowledge_sources(kb_id, extracted_text_hash);

CREATE TABLE IF NOT EXISTS knowledge_source_assets (
  id TEXT PRIMARY KEY,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  source_id TEXT NOT NULL REFERENCES knowledge_sources(id) ON DELETE CASCADE,
  asset_kind TEXT NOT NULL,
  stored_path TEXT NOT NULL,
  file_name TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  width INTEGER,
  height INTEGER,
  created_at INTEGER NOT NULL,
  UNIQUE (source_id, asset_kind)
);
CREATE INDEX IF NOT EXISTS idx_knowledge_source_assets_kb ON knowledge_source_assets(kb_id, created_at);
CREATE INDEX IF NOT EXISTS idx_knowledge_source_assets_source ON knowledge_source_assets(source_id, asset_kind);

CREATE TABLE IF NOT EXISTS knowledge_source_chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_id TEXT NOT NULL REFERENCES knowledge_sources(id) ON DELETE CASCADE,
  chunk_index INTEGER NOT NULL,
  body TEXT NOT NULL,
  start_offset INTEGER NOT NULL,
  end_offset INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  UNIQUE (source_id, chunk_index)
);
CREATE INDEX IF NOT EXISTS idx_knowledge_source_chunks_source ON knowledge_source_chunks(source_id, chunk_index);

CREATE TABLE IF NOT EXISTS knowledge_source_import_runs (
  id TEXT PRIMARY KEY,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  background_job_id TEXT,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_knowledge_source_import_runs_kb ON knowledge_source_import_runs(kb_id, created_at DESC);

CREATE TABLE IF NOT EXISTS knowledge_source_import_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL REFERENCES knowledge_source_import_runs(id) ON DELETE CASCADE,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  client_id TEXT,
  label TEXT,
  input_json TEXT NOT NULL,
  kind TEXT,
  status TEXT NOT NULL,
  source_id TEXT REFERENCES knowledge_sources(id) ON DELETE SET NULL,
  duplicate_of_source_id TEXT REFERENCES knowledge_sources(id) ON DELETE SET NULL,
  error TEXT,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_knowledge_source_import_items_run ON knowledge_source_import_items(run_id, position);
CREATE INDEX IF NOT EXISTS idx_knowledge_source_import_items_kb_status ON knowledge_source_import_items(kb_id, status, updated_at DESC);

CREATE TABLE IF NOT EXISTS knowledge_source_ocr_pages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_id TEXT NOT NULL REFERENCES knowledge_sources(id) ON DELETE CASCADE,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  page_number INTEGER NOT NULL,
  status TEXT NOT NULL,
  stage TEXT,
  error TEXT,
  model_label TEXT,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  ocr_text_chars INTEGER,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  updated_at INTEGER NOT NULL,
  UNIQUE (source_id, page_number)
);
CREATE INDEX IF NOT EXISTS idx_knowledge_source_ocr_pages_source ON knowledge_source_ocr_pages(source_id, page_number);
CREATE INDEX IF NOT EXISTS idx_knowledge_source_ocr_pages_kb_status ON knowledge_source_ocr_pages(kb_id, status, updated_at DESC);

CREATE TABLE IF NOT EXISTS knowledge_source_similarity_dismissals (
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  fingerprint TEXT NOT NULL,
  reason TEXT,
  dismissed_at INTEGER NOT NULL,
  PRIMARY KEY (kb_id, fingerprint)
);

CREATE TABLE IF NOT EXISTS knowledge_compile_runs (
  id TEXT PRIMARY KEY,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  source_ids_json TEXT NOT NULL,
  strategy TEXT NOT NULL,
  model_label TEXT,
  fingerprint TEXT NOT NULL,
  error TEXT,
  summary TEXT,
  proposal_count INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  updated_at INTEGER NOT NULL,
  UNIQUE (kb_id, fingerprint)
);
CREATE INDEX IF NOT EXISTS idx_knowledge_compile_runs_kb ON knowledge_compile_runs(kb_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_knowledge_compile_runs_status ON knowledge_compile_runs(kb_id, status, created_at DESC);

CREATE TABLE IF NOT EXISTS knowledge_compile_proposals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL REFERENCES knowledge_compile_runs(id) ON DELETE CASCADE,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'draft',
  title TEXT NOT NULL,
  detail TEXT NOT NULL,
  action_json TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  source_ids_json TEXT NOT NULL,
  before_text TEXT,
  after_text TEXT,
  created_at INTEGER NOT NULL,
  decided_at INTEGER,
  error TEXT,
  UNIQUE (kb_id, fingerprint)
);
CREATE INDEX IF NOT EXISTS idx_knowledge_compile_proposals_run ON knowledge_compile_proposals(run_id, status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_knowledge_compile_proposals_kb ON knowledge_compile_proposals(kb_id, status, created_at DESC);
)sql";

constexpr const char* kInterruptedStatus = "failed";
constexpr const char* kInterruptedError = "interrupted by application restart";

void add_version_columns_if_missing(SQLite::Database& db) {
  if (ov::sqlite::column_exists(db, "knowledge_sources", "version_index")) return;
  // The four columns arrived together; an older table has none of them.
  db.exec(
      "ALTER TABLE knowledge_sources ADD COLUMN version_of_source_id TEXT;"
      "ALTER TABLE knowledge_sources ADD COLUMN version_index INTEGER NOT NULL DEFAULT 1;"
      "ALTER TABLE knowledge_sources ADD COLUMN superseded_by_source_id TEXT;"
      "ALTER TABLE knowledge_sources ADD COLUMN superseded_at INTEGER;");
}

std::int64_t now_millis() { return static_cast<std::int64_t>(ov::now_unix_millis()); }

// Items are settled before their runs: the item statement finds them through their runs'
// "running" status, which the run statement then clears.
void settle_interrupted_imports(SQLite::Database& db) {
  const std::int64_t now = now_millis();
  SQLite::Statement items(
      db,
      "UPDATE knowledge_source_import_items SET status = ?1, error = COALESCE(error, ?2), "
      "started_at = COALESCE(started_at, ?3), finished_at = COALESCE(finished_at, ?3), "
      "updated_at = ?3 WHERE status IN ('pending', 'running') AND run_id IN (SELECT id FROM "
      "knowledge_source_import_runs WHERE status = 'running')");
  items.bind(1, kInterruptedStatus);
  items.bind(2, kInterruptedError);
  items.bind(3, now);
  items.exec();

  SQLite::Statement runs(db,
                         "UPDATE knowledge_source_import_runs SET status = ?1, finished_at = "
                         "COALESCE(finished_at, ?2), updated_at = ?2 WHERE status = 'running'");
  runs.bind(1, kInterruptedStatus);
  runs.bind(2, now);
  runs.exec();

  SQLite::Statement pages(
      db,
      "UPDATE knowledge_source_ocr_pages SET status = ?1, error = COALESCE(error, ?2), "
      "started_at = COALESCE(started_at, ?3), finished_at = COALESCE(finished_at, ?3), "
      "updated_at = ?3 WHERE status IN ('pending', 'running')");
  pages.bind(1, kInterruptedStatus);
  pages.bind(2, kInterruptedError);
  pages.bind(3, now_millis());
  pages.exec();
}

void run_knowledge_migration(SQLite::Database& db) {
  db.exec(kKnowledgeSchema);
  ov::sqlite::add_column_if_missing(db, "knowledge_bases", "allow_external_writes",
                                    "INTEGER NOT NULL DEFAULT 0");
  ov::sqlite::add_column_if_missing(db, "knowledge_bases", "external_raw_sync",
                                    "TEXT NOT NULL DEFAULT 'disabled'");
  add_version_columns_if_missing(db);
  db.exec(
      "CREATE INDEX IF NOT EXISTS idx_knowledge_sources_version_root ON knowledge_sources(kb_id, "
      "version_of_source_id, version_index DESC);"
      "CREATE INDEX IF NOT EXISTS idx_knowledge_sources_superseded ON knowledge_sources(kb_id, "
      "superseded_by_source_id);");
  ov::sqlite::add_column_if_missing(db, "knowledge_sources", "external_raw_path", "TEXT");
  ov::sqlite::add_column_if_missing(db, "knowledge_source_import_runs", "background_job_id", "TEXT");
  settle_interrupted_imports(db);
}

}  // namespace

void migrate_knowledge_tables(SQLite::Database& db) {
  try {
    ov::sqlite::in_transaction(db, [&] { run_knowledge_migration(db); },
                               ov::sqlite::TransactionMode::Immediate);
  } catch (const std::exception& e) {
    const std::string cause = error_text(e);
    std::fprintf(stderr, "[FATAL] Cannot run knowledge DB migration: %s\n", cause.c_str());
    std::fflush(stderr);
    throw Error(fmt::format("knowledge DB migration failed: {}", cause));
  }
}

}  // namespace ov::core::session
