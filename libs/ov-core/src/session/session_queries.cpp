// Small shared queries of sessions.db: schema probes, the unsigned column read and the file
// observation guard.
#include "ov/core/session/session_queries.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <string>
#include <utility>

#include "ov/core/evaluation/evaluation_context.hpp"
#include "ov/core/session/assistant_guards.hpp"
#include "stores/schema_probe.hpp"

namespace ov::core::session {
namespace {

constexpr const char* kFileObservationRefusal = "Persistent file observation requires durable evaluation provenance";

// The PRAGMA of each table whose later columns ensure_table_column adds; the names are
// constants, never outside text.
const char* column_migration_pragma(ColumnMigrationTable table) {
  switch (table) {
    case ColumnMigrationTable::DomainQualityRuns: return "PRAGMA table_info(domain_quality_runs)";
    case ColumnMigrationTable::CodingImprovementProposals: return "PRAGMA table_info(coding_improvement_proposals)";
    case ColumnMigrationTable::Goals: return "PRAGMA table_info(goals)";
  }
  return "PRAGMA table_info(goals)";
}

bool session_query_flag(SQLite::Database& db, const char* sql, std::string_view id) {
  SQLite::Statement st(db, sql);
  st.bind(1, std::string(id));
  st.executeStep();
  return st.getColumn(0).getInt() != 0;
}

}  // namespace

ColumnConversionError::ColumnConversionError(int column, std::string source_type, std::string reason)
    : ov::Error(fmt::format("Conversion error from type {} at index: {}, {}", source_type, column, reason)),
      column_(column),
      source_type_(std::move(source_type)),
      reason_(std::move(reason)) {}

bool table_exists(SQLite::Database& db, std::string_view name) { return schema::table_exists(db, name); }

bool table_exists_lenient(SQLite::Database& db, std::string_view name) {
  try {
    return schema::table_exists(db, name);
  } catch (const std::exception&) {
    return false;
  }
}

bool ensure_table_column(SQLite::Database& db, ColumnMigrationTable table, std::string_view column,
                         const char* alter_statement) {
  {
    SQLite::Statement info(db, column_migration_pragma(table));
    while (info.executeStep()) {
      if (info.getColumn(1).getString() == column) return false;
    }
  }
  db.exec(alter_statement);
  return true;
}

std::uint64_t column_as_unsigned(std::int64_t value, int column) {
  if (value < 0) throw ColumnConversionError(column, "Integer", fmt::format("expected nonnegative u64, found {}", value));
  return static_cast<std::uint64_t>(value);
}

void ensure_file_observation_allowed(SQLite::Database& db, std::string_view session_id) {
  is_ordinary_session(db, session_id);
  if (session_query_flag(db, "SELECT EXISTS(SELECT 1 FROM chat_turns WHERE session_id=?1 AND source='eval')",
                         session_id) ||
      session_query_flag(db, "SELECT EXISTS(SELECT 1 FROM chat_stream_runs WHERE session_id=?1 AND source='eval')",
                         session_id)) {
    throw ov::Error(kFileObservationRefusal);
  }
  if (evaluation::evaluation_context_of(session_id)) throw ov::Error(kFileObservationRefusal);
}

}  // namespace ov::core::session
