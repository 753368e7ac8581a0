// ov/core/session/session_queries.hpp: small queries of sessions.db that several parts of the
// store share: schema probes for optional tables and columns, the unsigned column read, and
// the refusal of persistent file observation in sessions under evaluation.
//
//   if (table_exists(db, "channel_conversations")) { ... }          // errors propagate
//   if (!table_exists_lenient(db, "memories")) continue;             // any failure: no
//   std::uint64_t n = column_as_unsigned(row.getColumn(3).getInt64(), 3);
//
// Every function takes a connection the caller holds (the writer or a reader); the answers
// hold only inside the caller's transaction.
// Thread safety: plain functions; the connection belongs to the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ov/base/error.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

// A column whose stored value does not convert to what its reader expects; the row's read
// ends with it. what() is "Conversion error from type <source type> at index: <column>,
// <reason>".
class ColumnConversionError : public ov::Error {
 public:
  ColumnConversionError(int column, std::string source_type, std::string reason);
  int column() const noexcept { return column_; }
  const std::string& source_type() const noexcept { return source_type_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  int column_;
  std::string source_type_;
  std::string reason_;
};

// Whether a table (not a view or an index) named `name` exists. SQLite errors are thrown.
bool table_exists(SQLite::Database& db, std::string_view name);

// The same question where any failure (a closed or broken connection included) answers no;
// for start-up steps that skip tables an older or foreign database does not have.
bool table_exists_lenient(SQLite::Database& db, std::string_view name);

// The tables whose later columns are added through ensure_table_column.
enum class ColumnMigrationTable { DomainQualityRuns, CodingImprovementProposals, Goals };

// Adds a later column: when `column` (compared exactly, case-sensitively) is not among the
// table's columns ("PRAGMA table_info"), executes `alter_statement`, a constant of the code
// such as "ALTER TABLE goals ADD COLUMN archived_at TEXT;". Returns whether it ran. Errors
// are thrown.
bool ensure_table_column(SQLite::Database& db, ColumnMigrationTable table, std::string_view column,
                         const char* alter_statement);

// A stored counter or epoch read as unsigned. A negative value throws ColumnConversionError
// for `column` (source type "Integer") whose reason is "expected nonnegative u64, found <v>".
std::uint64_t column_as_unsigned(std::int64_t value, int column);

// Refuses persistent file observation for a session that is not an ordinary user session
// (that refusal is the AssistantAdmissionError of is_ordinary_session), or that has an
// evaluation turn or stream run, or that is registered under evaluation in this process:
// ov::Error "Persistent file observation requires durable evaluation provenance".
void ensure_file_observation_allowed(SQLite::Database& db, std::string_view session_id);

}  // namespace ov::core::session
