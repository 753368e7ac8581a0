// ov/core/session/schema_review.hpp: the review, verification and evaluation tables of the session
// database (sessions.db): local reviews, verification runs, coding evaluation and benchmark
// campaigns, improvement proposals and workflow retrospectives, domain workflow templates,
// evidence, quality runs and domain evaluation.
//
// A schema step: the session store runs it on its writer connection while it creates its schema,
// after sessions (`id`) and the goal and workflow tables of ensure_subagents_schema exist.
//
// Thread safety: no state; the connection is the caller's to guard.
#pragma once

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

// Creates the tables, indexes and views of this area that are missing; a database
// that already has them keeps them and its rows. Safe to run on every open. Throws
// ov::Error naming the area, with SQLite's error as the cause.
void ensure_review_schema(SQLite::Database& db);

}  // namespace ov::core::session
