// ov/base/sqlite.hpp: the SQLite conventions of every store.
//
// Each store is its own SQLite file, opened with `open_store`: WAL journal, a synchronous
// mode of its own (FULL for the session database, NORMAL for the others), a busy timeout and,
// where tables reference each other, foreign keys. Schemas are created with
// CREATE TABLE IF NOT EXISTS and grown by additive migrations (`add_column_if_missing`).
// Statements are constant SQL texts with bound parameters; nothing from outside is ever
// spliced into SQL.
//
// This is the SQLite layer: its callers use SQLiteCpp (<SQLiteCpp/SQLiteCpp.h>) in their .cpp
// files for statements. Only a forward declaration appears here, so that headers including
// this one stay cheap.
//
//   auto db = ov::sqlite::open_store(dir / "jobs.db",
//                                    {.synchronous = ov::sqlite::Synchronous::Normal});
//   db->exec("CREATE TABLE IF NOT EXISTS jobs (id TEXT PRIMARY KEY)");
//   ov::sqlite::add_column_if_missing(*db, "jobs", "note", "TEXT NOT NULL DEFAULT ''");
//
// Thread safety: a SQLite::Database is used by one thread at a time (stores guard theirs with
// a mutex); the functions here hold no state of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace SQLite {
class Column;
class Database;
class Statement;
}  // namespace SQLite

namespace ov::sqlite {

enum class Synchronous { Full, Normal };

struct StoreOptions {
  Synchronous synchronous = Synchronous::Normal;
  // "PRAGMA foreign_keys=ON;" for stores whose tables reference each other.
  bool foreign_keys = false;
  std::chrono::milliseconds busy_timeout{5000};
  // Creates the file's parent directory when it is missing.
  bool create_parent = true;
  // For stores that hold conversations or credentials: a missing file is created with mode
  // 0600 (less what the umask removes) before SQLite opens it, and SQLite gives its -wal and
  // -shm files the main file's mode. An existing file keeps its mode.
  bool owner_only = false;
};

// Opens (creating when missing) `file` read-write and applies, in this order,
// "PRAGMA journal_mode=WAL;", "PRAGMA synchronous=FULL|NORMAL;", the busy timeout and, when
// asked, "PRAGMA foreign_keys=ON;". Throws ov::Error "opening database <file>" with the
// SQLite error as its cause.
std::unique_ptr<SQLite::Database> open_store(const std::filesystem::path& file,
                                             const StoreOptions& options = {});

// Probes `column` of `table` with a one-row SELECT. False only when SQLite answers that the
// column does not exist; any other failure (a missing table, a locked or broken file) is
// thrown, never read as "missing". `table` and `column` are identifiers from the code
// (letters, digits and '_', not starting with a digit); anything else aborts.
bool column_exists(SQLite::Database& db, std::string_view table, std::string_view column);

// The additive migration: when the probe says `column` is missing, runs
// "ALTER TABLE <table> ADD COLUMN <column> <definition>" and returns true; otherwise changes
// nothing and returns false. `definition` is a constant of the code ("TEXT NOT NULL DEFAULT
// ''"). Existing rows keep their values; the new column takes its default.
bool add_column_if_missing(SQLite::Database& db, std::string_view table, std::string_view column,
                           std::string_view definition);

enum class TransactionMode { Deferred, Immediate };

// Runs `body` inside one transaction: committed when `body` returns, rolled back when it
// throws (the exception goes on to the caller), so its writes land completely or not at all.
void in_transaction(SQLite::Database& db, const std::function<void()>& body,
                    TransactionMode mode = TransactionMode::Deferred);

// The largest integer a SQLite column holds (a signed 64-bit value).
inline constexpr std::uint64_t kMaxInteger = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A stored count or sequence number read back as unsigned; a negative value reads as 0.
constexpr std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// A nullable column's value: nullopt for NULL, else the value as SQLite converts it.
std::optional<std::string> optional_text(const SQLite::Column& column);
std::optional<std::int64_t> optional_int(const SQLite::Column& column);

// Binds `value` to parameter `index`, or NULL when it is nullopt; a bool binds as 0 or 1.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value);
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::int64_t>& value);
void bind_optional(SQLite::Statement& statement, int index, const std::optional<bool>& value);

}  // namespace ov::sqlite
