// The `projects` table of the session database and its start-up migration.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/workspace_tables.hpp"

namespace ov::core::session {
namespace {

constexpr const char* kProjectsSchema = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  color TEXT,
  default_agent_id TEXT,
  default_model_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  logo TEXT,
  working_dir TEXT,
  linked_dirs_json TEXT NOT NULL DEFAULT '[]',
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_projects_archived ON projects(archived, updated_at DESC);
)sql";

// Gap between neighbouring sort positions, so that a project can later be moved between two
// others without renumbering.
constexpr std::int64_t kSortOrderStep = 1024;

void backfill_sort_order(SQLite::Database& db) {
  std::vector<std::string> ids;
  SQLite::Statement query(db, "SELECT id FROM projects ORDER BY updated_at DESC, created_at DESC");
  while (query.executeStep()) ids.push_back(query.getColumn(0).getString());
  SQLite::Statement update(db, "UPDATE projects SET sort_order = ?1 WHERE id = ?2");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    update.bind(1, static_cast<std::int64_t>(i + 1) * kSortOrderStep);
    update.bind(2, ids[i]);
    update.exec();
    update.reset();
  }
}

void drop_column_if_present(SQLite::Database& db, const char* column, const char* drop_sql) {
  if (ov::sqlite::column_exists(db, "projects", column)) db.exec(drop_sql);
}

void run_project_migration(SQLite::Database& db) {
  db.exec(kProjectsSchema);
  ov::sqlite::add_column_if_missing(db, "projects", "logo", "TEXT");
  ov::sqlite::add_column_if_missing(db, "projects", "working_dir", "TEXT");
  ov::sqlite::add_column_if_missing(db, "projects", "linked_dirs_json", "TEXT NOT NULL DEFAULT '[]'");
  if (ov::sqlite::add_column_if_missing(db, "projects", "sort_order", "INTEGER NOT NULL DEFAULT 0")) {
    backfill_sort_order(db);
  }
  drop_column_if_present(db, "emoji", "ALTER TABLE projects DROP COLUMN emoji;");
  drop_column_if_present(db, "instructions", "ALTER TABLE projects DROP COLUMN instructions;");
  db.exec(
      "CREATE INDEX IF NOT EXISTS idx_projects_archived_sort ON projects(archived, sort_order ASC, "
      "updated_at DESC);"
      "DROP INDEX IF EXISTS idx_projects_bound_channel;");
  // Each retired channel column is dropped on its own probe, so a table that kept only one of
  // the pair is still migrated instead of failing start-up.
  drop_column_if_present(db, "bound_channel_id", "ALTER TABLE projects DROP COLUMN bound_channel_id;");
  drop_column_if_present(db, "bound_channel_account_id",
                         "ALTER TABLE projects DROP COLUMN bound_channel_account_id;");
  db.exec(
      "DROP INDEX IF EXISTS idx_project_files_project;"
      "DROP TABLE IF EXISTS project_files;");
}

}  // namespace

void migrate_project_tables(SQLite::Database& db) {
  try {
    ov::sqlite::in_transaction(db, [&] { run_project_migration(db); },
                               ov::sqlite::TransactionMode::Immediate);
  } catch (const std::exception& e) {
    const std::string cause = error_text(e);
    std::fprintf(stderr, "[FATAL] Cannot run project DB migration: %s\n", cause.c_str());
    std::fflush(stderr);
    throw Error(fmt::format("project DB migration failed: {}", cause));
  }
}

}  // namespace ov::core::session
