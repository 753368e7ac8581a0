// ov/core/session/schema_results.hpp: the stored tool results, request payloads and context
// projection tables of the session database (sessions.db): the stored tool results with their per-
// session authorisation, the stored exact request payloads with their quota and retention, and the
// projection of a session's context into provider requests (epochs, items, heads, per-session
// versions and request plans).
//
// A schema step: the session store runs it on its writer connection while it creates its schema,
// after sessions (`id`, `incognito`, `context_revision`) and messages (`id`, `session_id`) exist.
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
void ensure_results_schema(SQLite::Database& db);

}  // namespace ov::core::session
