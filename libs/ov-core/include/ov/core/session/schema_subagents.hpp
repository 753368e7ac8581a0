// ov/core/session/schema_subagents.hpp: the sub-agent runs, teams, goals, workflows, loops and
// managed worktrees tables of the session database (sessions.db): sub-agent runs, threads,
// dispatches and result deliveries, external agent runs, teams, goals, managed git worktrees,
// project bootstrap and git operation runs, workflow runs with their journal, controls and agent
// attempts, saved workflow templates, and loops.
//
// A schema step: the session store runs it on its writer connection while it creates its schema,
// after sessions (`id`) exist.
//
// Thread safety: no state; the connection is the caller's to guard.
#pragma once

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

// Creates the tables, indexes, triggers and views of this area that are missing; a database
// that already has them keeps them and its rows. Safe to run on every open. Throws
// ov::Error naming the area, with SQLite's error as the cause.
void ensure_subagents_schema(SQLite::Database& db);

}  // namespace ov::core::session
