// ov/core/session/schema_assistant_research.hpp: the personal assistant sources, research and
// messaging tables of the session database (sessions.db): the personal assistant's authorised
// sources, private research runs and its own messaging link with the owner, and the view
// `assistant_visible_messages` of the messages that ordinary history may show.
//
// A schema step: the session store runs it on its writer connection while it creates its schema,
// after sessions (with the scope, lineage and context columns), messages, session_memory_policy,
// session_import_sources and the tables of ensure_assistant_schema exist.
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
// The triggers on the channel store's `channel_conversations` (no private session bound to a
// chat; a binding revokes the session's sources and ends the assistant's watches and requests
// of it) are created only when that table exists; run the step again after creating it.
void ensure_assistant_research_schema(SQLite::Database& db);

}  // namespace ov::core::session
