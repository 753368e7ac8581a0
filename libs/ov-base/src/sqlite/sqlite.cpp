#include "ov/base/sqlite.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include "ov/base/error.hpp"

namespace ov::sqlite {
namespace {

bool is_identifier(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

void check_identifier(std::string_view name) {
  OV_ASSERT(is_identifier(name), fmt::format("not an SQL identifier: {}", name));
}

// Creates `file` empty with mode 0600 unless something exists under its name; SQLite reads an
// empty file as a new database. A failure is left to SQLite's own open, which reports it.
void create_owner_only(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::unique_ptr<SQLite::Database> open_store(const std::filesystem::path& file,
                                             const StoreOptions& options) {
  return with_context(fmt::format("opening database {}", file.string()), [&] {
    if (options.create_parent && file.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(file.parent_path(), ec);
      if (ec) {
        throw Error(fmt::format("cannot create directory {}: {}", file.parent_path().string(),
                                ec.message()));
      }
    }
    if (options.owner_only) create_owner_only(file);
    auto db = std::make_unique<SQLite::Database>(file.string(),
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->exec("PRAGMA journal_mode=WAL;");
    db->exec(options.synchronous == Synchronous::Full ? "PRAGMA synchronous=FULL;"
                                                      : "PRAGMA synchronous=NORMAL;");
    db->setBusyTimeout(static_cast<int>(options.busy_timeout.count()));
    if (options.foreign_keys) db->exec("PRAGMA foreign_keys=ON;");
    return db;
  });
}

bool column_exists(SQLite::Database& db, std::string_view table, std::string_view column) {
  check_identifier(table);
  check_identifier(column);
  // Bare identifiers (checked above), not double-quoted ones: SQLite reads a double-quoted
  // name that matches no column as a string literal, and the probe would always succeed.
  const std::string probe = fmt::format("SELECT {} FROM {} LIMIT 1", column, table);
  // Preparing is enough for SQLite to resolve the column; the probe reads at most one row.
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db.getHandle(), probe.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db.getHandle());
    sqlite3_finalize(stmt);
    // Only SQLite's own answer for an unknown column means "missing".
    if (rc == SQLITE_ERROR && message.starts_with("no such column")) return false;
    throw Error(fmt::format("probing column {}.{}: {}", table, column, message));
  }
  const int step = sqlite3_step(stmt);
  const std::string message = sqlite3_errmsg(db.getHandle());
  sqlite3_finalize(stmt);
  if (step != SQLITE_ROW && step != SQLITE_DONE) {
    throw Error(fmt::format("probing column {}.{}: {}", table, column, message));
  }
  return true;
}

bool add_column_if_missing(SQLite::Database& db, std::string_view table, std::string_view column,
                           std::string_view definition) {
  if (column_exists(db, table, column)) return false;
  with_context(fmt::format("adding column {}.{}", table, column), [&] {
    db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
  });
  return true;
}

void in_transaction(SQLite::Database& db, const std::function<void()>& body,
                    TransactionMode mode) {
  SQLite::Transaction tx(db, mode == TransactionMode::Immediate
                                 ? SQLite::TransactionBehavior::IMMEDIATE
                                 : SQLite::TransactionBehavior::DEFERRED);
  body();
  tx.commit();
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

std::optional<std::int64_t> optional_int(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getInt64();
}

void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
  if (value) {
    statement.bind(index, *value);
  } else {
    statement.bind(index);
  }
}

void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::int64_t>& value) {
  if (value) {
    statement.bind(index, *value);
  } else {
    statement.bind(index);
  }
}

void bind_optional(SQLite::Statement& statement, int index, const std::optional<bool>& value) {
  if (value) {
    statement.bind(index, *value ? 1 : 0);
  } else {
    statement.bind(index);
  }
}

}  // namespace ov::sqlite
