#include "ov/core/session/session_db.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/session_records.hpp"
#include "session/session_migrations.hpp"
#include "session_meta_query.hpp"

namespace ov::core::session {
namespace {

constexpr int kBusyTimeoutMs = 5000;

std::unique_ptr<SQLite::Database> open_reader(const std::filesystem::path& path) {
  return std::make_unique<SQLite::Database>(
      path.string(), SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX, kBusyTimeoutMs);
}

std::mutex g_cell_mutex;
std::shared_ptr<SessionDB> g_cell;

}  // namespace

std::filesystem::path turn_locks_dir_for(const std::filesystem::path& db_path) {
  auto dir = db_path;
  dir.replace_extension("turn-locks");
  return dir;
}

std::filesystem::path turn_lock_file_in(const std::filesystem::path& locks_dir, std::string_view session_id) {
  return locks_dir / ov::crypto::blake3_hex(session_id);
}

std::filesystem::path SessionDB::turn_lock_file(std::string_view session_id) const {
  return turn_lock_file_in(turn_locks_dir_, session_id);
}

SessionDB::SessionDB(std::filesystem::path path, std::unique_ptr<SQLite::Database> writer,
                     std::vector<std::unique_ptr<SQLite::Database>> readers)
    : path_(std::move(path)),
      turn_locks_dir_(turn_locks_dir_for(path_)),
      writer_(std::move(writer)),
      readers_(std::move(readers)),
      reader_mutexes_(std::make_unique<std::mutex[]>(readers_.size())) {}

SessionDB::~SessionDB() = default;

std::shared_ptr<SessionDB> SessionDB::open(const std::filesystem::path& path) {
  return ov::with_context("opening session database " + path.string(), [&] {
    auto writer = ov::sqlite::open_store(
        path, {.synchronous = ov::sqlite::Synchronous::Full,
               .foreign_keys = true,
               .busy_timeout = std::chrono::milliseconds(kBusyTimeoutMs),
               .create_parent = true});
    migrate_session_database(*writer, turn_locks_dir_for(path));
    std::vector<std::unique_ptr<SQLite::Database>> readers;
    for (std::size_t i = 0; i < kReaderCount; ++i) readers.push_back(open_reader(path));
    return std::shared_ptr<SessionDB>(new SessionDB(path, std::move(writer), std::move(readers)));
  });
}

SessionDB::WriterGuard SessionDB::lock_writer() {
  return WriterGuard(std::unique_lock(writer_mutex_), *writer_);
}

SessionDB::ReaderGuard SessionDB::acquire_reader() {
  const std::size_t count = readers_.size();
  const std::size_t start = static_cast<std::size_t>(next_reader_.fetch_add(1) % count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = (start + k) % count;
    std::unique_lock lock(reader_mutexes_[i], std::try_to_lock);
    if (lock.owns_lock()) return ReaderGuard(std::move(lock), *readers_[i], i);
  }
  return ReaderGuard(std::unique_lock(reader_mutexes_[start]), *readers_[start], start);
}

std::optional<SessionMeta> SessionDB::get_session(std::string_view session_id) {
  auto writer = lock_writer();
  return ov::with_context("reading session " + std::string(session_id),
                          [&] { return read_session_meta(writer.db(), session_id); });
}

void SessionDB::set_plan_executing_started_at(std::string_view session_id,
                                              const std::optional<std::string>& started_at) {
  auto writer = lock_writer();
  SQLite::Statement st(writer.db(), "UPDATE sessions SET plan_executing_started_at = ?1 WHERE id = ?2");
  if (started_at) st.bind(1, *started_at); else st.bind(1);
  st.bind(2, std::string(session_id));
  st.exec();
}

std::int64_t SessionDB::recover_orphaned_stream_messages(std::string_view session_id) {
  auto writer = lock_writer();
  SQLite::Statement st(writer.db(), R"SQL(
UPDATE messages SET stream_status = 'recovered'
WHERE session_id = ?1 AND stream_status = 'orphaned'
  AND id > COALESCE((SELECT MAX(v.id) FROM assistant_visible_messages v
                     WHERE v.session_id = ?1 AND v.role = 'user'), 0))SQL");
  st.bind(1, std::string(session_id));
  return st.exec();
}

bool publish_session_db(std::shared_ptr<SessionDB> db) {
  OV_ASSERT(db != nullptr, "publishing an empty session database handle");
  std::lock_guard lock(g_cell_mutex);
  if (g_cell) return false;
  g_cell = std::move(db);
  return true;
}

std::shared_ptr<SessionDB> session_db() {
  std::lock_guard lock(g_cell_mutex);
  if (!g_cell) throw ov::Error("Session DB not initialized");
  return g_cell;
}

bool table_exists(SQLite::Database& db, std::string_view name) {
  try {
    SQLite::Statement st(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 LIMIT 1");
    st.bind(1, std::string(name));
    return st.executeStep();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ov::core::session
