// ov/core/session/workspace_tables.hpp: the project, knowledge and channel-conversation
// tables of the session database (sessions.db), created and brought up to date by start-up
// rather than by the session store's own schema.
//
// Each function takes the open session database connection (foreign keys on, as the session
// store opens it; the caller holds its writer lock and no transaction is open) and is safe to
// run on every start: on a database that already has the current shape it changes nothing.
//
//   ov::core::session::migrate_project_tables(db);    // fatal for start-up when it throws
//   ov::core::session::migrate_knowledge_tables(db);  // likewise
//   ov::core::session::migrate_channel_conversations(db, install_assistant_triggers);
//
// Thread safety: the functions hold no state; the connection is the caller's to guard.
#pragma once

#include <functional>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

// Creates `projects` when missing and migrates an older table in place, rows kept: adds
// `logo`, `working_dir`, `linked_dirs_json` ('[]') and `sort_order` where missing (a new
// `sort_order` is filled with 1024, 2048, ... in the order of the most recent update, ties
// by the most recent creation), drops the retired columns `emoji`, `instructions`,
// `bound_channel_id` and `bound_channel_account_id` with the index
// `idx_projects_bound_channel`, creates `idx_projects_archived_sort` and drops the retired
// table `project_files`. All in one transaction: on failure nothing has changed.
// Throws ov::Error "project DB migration failed: <cause>" after writing
// "[FATAL] Cannot run project DB migration: <cause>" to standard error.
void migrate_project_tables(SQLite::Database& db);

// Creates the knowledge tables when missing and migrates older ones in place, rows kept
// (`allow_external_writes`, `external_raw_sync` of knowledge_bases; the version columns and
// `external_raw_path` of knowledge_sources; `background_job_id` of import runs), then
// settles the imports and OCR pages that a previous process left pending or running: they
// become "failed" with the error "interrupted by application restart" (an earlier error is
// kept) and their times are completed with the current Unix milliseconds. One transaction.
// Throws ov::Error "knowledge DB migration failed: <cause>" after writing
// "[FATAL] Cannot run knowledge DB migration: <cause>" to standard error.
void migrate_knowledge_tables(SQLite::Database& db);

// Extra schema steps on `channel_conversations` owned by other subsystems (the personal
// assistant's guard triggers); run right after the table is created. May be empty.
using ChannelSchemaAdditions = std::function<void(SQLite::Database&)>;

// Creates `channel_conversations` with its three indexes. A table of a retired layout (one
// without `source`, or one still carrying `is_primary`) is dropped first, its bindings with
// it; a current table keeps its rows and gains `sender_tenant_id` when it lacks it. Runs
// `additions` after the table exists. One transaction.
// Never throws: a failure is logged as error "channel"/"init": "Failed to run channel DB
// migration: <cause>" and false is returned; start-up goes on without the bindings.
bool migrate_channel_conversations(SQLite::Database& db,
                                   const ChannelSchemaAdditions& additions = {});

}  // namespace ov::core::session
