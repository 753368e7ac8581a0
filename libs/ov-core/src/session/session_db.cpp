#include "ov/core/session/session_db.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

// A new database starts as a copy of the empty schema the build generated, when the program
// embeds it: creating its hundreds of tables, indexes and triggers one statement at a time is
// most of what a fresh start-up costs, and every evaluation case starts fresh. The copy is
// then opened and checked like any existing file. The image is published under its final
// name by link(), so a process opening the same new directory at the same time sees either
// no file or the whole image. Like a file SQLite creates for the store, it is owner-only: it
// will hold the conversations.
// The copy only saves time: when it cannot be made, SQLite creates the file as it would
// without an image, and reports whatever keeps it from doing so.
void seed_from_schema_image(const std::filesystem::path& path) {
  if (!session_schema_image_available()) return;
  std::error_code ec;  // set for a missing file too; anything but "not found" is left to SQLite
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) return;
  if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path(), ec);
  const std::filesystem::path temp = path.string() + ".seed." + std::to_string(::getpid());
  ::unlink(temp.c_str());  // left by an earlier process that had this pid and died here
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string_view image = session_schema_image();
  int error = 0;
  for (std::size_t done = 0; error == 0 && done < image.size();) {
    const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  // A failed link (EEXIST: another process created the file first) leaves it to SQLite.
  if (error == 0) (void)::link(temp.c_str(), path.c_str());
  ::unlink(temp.c_str());
}

}  // namespace

}  // namespace ov::core::session

extern "C" {
// The image's bounds (session_schema_image.S); weak, so a program that does not embed it
// links with both at address zero.
extern const unsigned char ov_session_schema_image_start __attribute__((weak));
extern const unsigned char ov_session_schema_image_end __attribute__((weak));
}

namespace ov::core::session {

bool session_schema_image_available() {
  return &ov_session_schema_image_start != nullptr && &ov_session_schema_image_end != nullptr;
}

std::string_view session_schema_image() {
  if (!session_schema_image_available()) return {};
  return {reinterpret_cast<const char*>(&ov_session_schema_image_start),
          static_cast<std::size_t>(&ov_session_schema_image_end - &ov_session_schema_image_start)};
}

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
    seed_from_schema_image(path);
    auto writer = ov::sqlite::open_store(
        path, {.synchronous = ov::sqlite::Synchronous::Full,
               .foreign_keys = true,
               .busy_timeout = std::chrono::milliseconds(kBusyTimeoutMs),
               .create_parent = true,
               .owner_only = true});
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

std::shared_ptr<SessionDB> session_db_if_published() {
  std::lock_guard lock(g_cell_mutex);
  return g_cell;
}

}  // namespace ov::core::session
