#include <SQLiteCpp/SQLiteCpp.h>

#include <mutex>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/sqlite.hpp"

namespace ov::logging {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    level TEXT NOT NULL,
    category TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT '',
    message TEXT NOT NULL DEFAULT '',
    details TEXT,
    session_id TEXT,
    agent_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_logs_timestamp ON logs(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_logs_level ON logs(level);
CREATE INDEX IF NOT EXISTS idx_logs_category ON logs(category);
CREATE INDEX IF NOT EXISTS idx_logs_session_id ON logs(session_id);
)sql";

constexpr const char* kInsert =
    "INSERT INTO logs (timestamp, level, category, source, message, details, session_id, "
    "agent_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

void bind_optional(SQLite::Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value) {
    stmt.bind(index, *value);
  } else {
    stmt.bind(index);  // NULL
  }
}

struct LogDbCell {
  std::mutex m;
  std::shared_ptr<LogDb> db;  // guarded by m; set once
};

// Never destroyed, like the logger cell: the logging thread and readers on other threads may
// still use the connection while the process exits.
LogDbCell& log_db_cell() {
  static LogDbCell* cell = new LogDbCell;
  return *cell;
}

}  // namespace

struct LogDb::Impl {
  std::filesystem::path file;
  std::mutex m;
  std::unique_ptr<SQLite::Database> db;       // guarded by m
  std::unique_ptr<SQLite::Statement> insert;  // guarded by m; prepared on first use
};

LogDb::LogDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LogDb::~LogDb() = default;

const std::filesystem::path& LogDb::file() const { return impl_->file; }

void LogDb::insert_batch(std::span<const LogEntry> entries) {
  std::lock_guard lock(impl_->m);
  SQLite::Database& db = *impl_->db;
  // Rolled back by the destructor unless committed, so a batch lands whole or not at all.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::DEFERRED);
  if (!impl_->insert) impl_->insert = std::make_unique<SQLite::Statement>(db, kInsert);
  SQLite::Statement& insert = *impl_->insert;
  for (const LogEntry& e : entries) {
    insert.reset();
    insert.clearBindings();
    insert.bind(1, e.timestamp);
    insert.bind(2, e.level);
    insert.bind(3, e.category);
    insert.bind(4, e.source);
    insert.bind(5, e.message);
    bind_optional(insert, 6, e.details);
    bind_optional(insert, 7, e.session_id);
    bind_optional(insert, 8, e.agent_id);
    insert.exec();
  }
  insert.reset();
  tx.commit();
}

void LogDb::with_connection(const std::function<void(SQLite::Database&)>& fn) {
  std::lock_guard lock(impl_->m);
  fn(*impl_->db);
}

std::shared_ptr<LogDb> open_log_db(const std::filesystem::path& file) {
  auto impl = std::make_unique<LogDb::Impl>();
  impl->file = file;
  impl->db = sqlite::open_store(file, {.synchronous = sqlite::Synchronous::Normal,
                                       .busy_timeout = std::chrono::milliseconds(5000)});
  with_context("creating the log schema", [&] { impl->db->exec(kSchema); });
  return std::shared_ptr<LogDb>(new LogDb(std::move(impl)));
}

bool set_log_db(std::shared_ptr<LogDb> db) {
  LogDbCell& cell = log_db_cell();
  std::lock_guard lock(cell.m);
  if (cell.db) return false;
  cell.db = std::move(db);
  return true;
}

std::shared_ptr<LogDb> log_db() {
  LogDbCell& cell = log_db_cell();
  std::lock_guard lock(cell.m);
  if (!cell.db) throw Error("Log DB not initialized");
  return cell.db;
}

void detail::reset_log_db_for_testing() {
  LogDbCell& cell = log_db_cell();
  std::lock_guard lock(cell.m);
  cell.db.reset();
}

}  // namespace ov::logging
