#include "stores/schema_probe.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <string>

#include "ov/base/error.hpp"

namespace ov::core::schema {

bool probe_prepares(SQLite::Database& db, const char* probe_sql, std::string_view what) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db.getHandle(), probe_sql, -1, &stmt, nullptr);
  sqlite3_finalize(stmt);
  if (rc == SQLITE_OK) return true;
  const std::string message = sqlite3_errmsg(db.getHandle());
  if (rc == SQLITE_ERROR &&
      (message.starts_with("no such table") || message.starts_with("no such column"))) {
    return false;
  }
  throw Error(fmt::format("{}: {}", what, message));
}

bool table_exists(SQLite::Database& db, std::string_view table) {
  SQLite::Statement query(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 LIMIT 1");
  query.bind(1, std::string(table));
  return query.executeStep();
}

}  // namespace ov::core::schema
