// stores/schema_probe.hpp: tells "this table or column is not there" apart from every other
// failure of a schema probe. Private to ov-core.
//
// Older databases are recognised by preparing a probe statement that names the newest table
// or column of a schema. Only SQLite's own "no such table" / "no such column" answer means
// the schema is older; a locked file, an unknown function in a generated column or any
// other error is not evidence of an old shape, and a migration that reacted to it by
// dropping or rebuilding a table would throw away rows that are still good.
#pragma once

#include <string_view>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::schema {

// Prepares `probe_sql` (a constant of the code, never outside text) without running it.
// True when it prepares; false when SQLite answers "no such table" or "no such column";
// otherwise throws ov::Error "<what>: <SQLite message>".
bool probe_prepares(SQLite::Database& db, const char* probe_sql, std::string_view what);

// Whether a table (not a view or an index) named `table` exists.
bool table_exists(SQLite::Database& db, std::string_view table);

}  // namespace ov::core::schema
