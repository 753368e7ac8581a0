// Columns that later releases added to tables of the session database's schema steps.
//
// A database written by an older release already has the table, so CREATE TABLE IF NOT EXISTS
// leaves it in its old shape; the columns are added before the step's batch runs, because the
// batch may create indexes over them.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <span>

#include "ov/base/sqlite.hpp"
#include "stores/schema_probe.hpp"

namespace ov::core::session {

struct LaterColumn {
  const char* table;
  const char* column;
  const char* definition;  // as in the table's CREATE statement; a NOT NULL one has a default
};

// Adds each missing column to its table; tables that do not exist yet are left to the batch.
inline void add_later_columns(SQLite::Database& db, std::span<const LaterColumn> columns) {
  for (const LaterColumn& later : columns) {
    if (schema::table_exists(db, later.table))
      ov::sqlite::add_column_if_missing(db, later.table, later.column, later.definition);
  }
}

}  // namespace ov::core::session
