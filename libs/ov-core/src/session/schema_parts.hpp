// Pieces of the feature schema steps that opening the session database runs on their own,
// between the repairs and rebuilds that older databases need (session_migrations.cpp).
// Each creates only what is missing; the ensure_*_schema functions run all of them.
#pragma once

#include <span>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

struct LaterColumn;

// subagent_runs, subagent_provider_recovery, subagent_threads, subagent_dispatches and
// subagent_result_deliveries with their indexes, but not the one-active-run index.
void create_subagent_run_tables(SQLite::Database& db);
// The columns later releases added to subagent_runs, in the order they were added.
std::span<const LaterColumn> subagent_run_later_columns();
// The unique index idx_subagent_one_active_run_per_thread; fails while a child session has
// more than one active run.
void create_subagent_active_run_index(SQLite::Database& db);
// managed_worktrees in its current shape, without its indexes.
void create_managed_worktrees_table(SQLite::Database& db);

// The stored tool result tables with their indexes.
void create_result_tables(SQLite::Database& db);
// The request payload tables, context_projection_migration_meta and the guards of the stored
// results and payloads.
void create_payload_tables(SQLite::Database& db);
// Drops every trigger of the projection tables (and the retired payload transition trigger).
void drop_projection_triggers(SQLite::Database& db);
// The projection tables, their indexes and triggers.
void create_projection_schema(SQLite::Database& db);

}  // namespace ov::core::session
