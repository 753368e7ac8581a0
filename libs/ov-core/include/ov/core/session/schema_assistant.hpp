// ov/core/session/schema_assistant.hpp: the personal assistant requests, items, budgets and
// attention tables of the session database (sessions.db): the personal assistant's profile, private
// sessions, owner requests and watches, budgeted items with their runs, execution contexts,
// budgets, reports, updates, follow-ups and questions, receipts, the policy gate and the attention
// tables.
//
// A schema step: the session store runs it on its writer connection while it creates its schema,
// after sessions (`id`, `kind`, `parent_session_id`, `forked_from_session_id`, `incognito`,
// `archived_at`, `is_cron`, `project_id`), chat_turns and chat_stream_runs (with `session_id`),
// ask_user_questions, queued_turn_user_messages, session_import_sources and the tables of
// ensure_subagents_schema exist.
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
void ensure_assistant_schema(SQLite::Database& db);

}  // namespace ov::core::session
