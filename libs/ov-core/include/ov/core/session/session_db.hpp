// ov/core/session/session_db.hpp: the handle of sessions.db, the database that holds every
// conversation and the records kept beside it.
//
// One handle per process: start-up opens it with `SessionDB::open` and publishes it with
// `publish_session_db`; everything else reaches it through `session_db()`. The handle owns
// one read-write connection behind a mutex (the writer: every write of the process, and
// every read that must see the caller's own latest write) and four read-only connections
// (the readers: listings, searches, history pages that may see a slightly older committed
// state). Opening creates or upgrades the whole schema before the handle is returned.
//
//   auto db = ov::core::session::SessionDB::open(dir / "sessions.db");
//   {
//     auto writer = db->lock_writer();
//     SQLite::Statement st(writer.db(), "UPDATE sessions SET title = ?1 WHERE id = ?2");
//     ...
//   }
//   auto reader = db->acquire_reader();   // round-robin over the four readers
//
// Thread safety: every member may be called from any thread. Never hold the writer while
// acquiring a reader or the reverse. Asynchronous code calls these through run_blocking.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/session/session_queries.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

struct SessionMeta;

class SessionDB {
 public:
  // Number of read-only connections in the pool.
  static constexpr std::size_t kReaderCount = 4;

  // The writer, locked for as long as the guard lives.
  class WriterGuard {
   public:
    SQLite::Database& db() const { return *db_; }

   private:
    friend class SessionDB;
    WriterGuard(std::unique_lock<std::mutex> lock, SQLite::Database& db)
        : lock_(std::move(lock)), db_(&db) {}
    std::unique_lock<std::mutex> lock_;
    SQLite::Database* db_;
  };

  // One reader, locked for as long as the guard lives.
  class ReaderGuard {
   public:
    SQLite::Database& db() const { return *db_; }
    // Position of the reader in the pool (0 to kReaderCount - 1).
    std::size_t index() const { return index_; }

   private:
    friend class SessionDB;
    ReaderGuard(std::unique_lock<std::mutex> lock, SQLite::Database& db, std::size_t index)
        : lock_(std::move(lock)), db_(&db), index_(index) {}
    std::unique_lock<std::mutex> lock_;
    SQLite::Database* db_;
    std::size_t index_;
  };

  // Opens or creates the database at `path` (its parent directories created first), with
  // journal_mode WAL, synchronous FULL, foreign keys on and a busy timeout of 5,000 ms;
  // creates or upgrades the schema, creates the turn-lock directory, then opens the readers.
  // Throws ov::Error with SQLite's error as the cause; nothing stays open on failure.
  static std::shared_ptr<SessionDB> open(const std::filesystem::path& path);

  ~SessionDB();
  SessionDB(const SessionDB&) = delete;
  SessionDB& operator=(const SessionDB&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The database path with its extension replaced by "turn-locks".
  const std::filesystem::path& turn_locks_dir() const { return turn_locks_dir_; }
  // The lock file of a session's turn: the lower-case hexadecimal BLAKE3 digest of the
  // session id, in turn_locks_dir(). The process that runs the session's turn holds an
  // exclusive lock on it.
  std::filesystem::path turn_lock_file(std::string_view session_id) const;

  WriterGuard lock_writer();
  // Tries every reader once without waiting, starting at the next round-robin position;
  // when all are busy, waits for the one at the start position.
  ReaderGuard acquire_reader();

  // The summary of one session read on the writer, or nothing when no row has that id.
  std::optional<SessionMeta> get_session(std::string_view session_id);

  // "UPDATE sessions SET plan_executing_started_at = ?1 WHERE id = ?2"; a missing session
  // changes nothing.
  void set_plan_executing_started_at(std::string_view session_id,
                                     const std::optional<std::string>& started_at);

  // Start-up recovery: the session's messages with stream_status "orphaned" that come after
  // its last visible user message become "recovered". Returns the number changed.
  std::int64_t recover_orphaned_stream_messages(std::string_view session_id);

 private:
  SessionDB(std::filesystem::path path, std::unique_ptr<SQLite::Database> writer,
            std::vector<std::unique_ptr<SQLite::Database>> readers);

  std::filesystem::path path_;
  std::filesystem::path turn_locks_dir_;
  std::mutex writer_mutex_;
  std::unique_ptr<SQLite::Database> writer_;
  std::vector<std::unique_ptr<SQLite::Database>> readers_;
  std::unique_ptr<std::mutex[]> reader_mutexes_;
  std::atomic<std::uint64_t> next_reader_{0};
};

// Stores the process-wide handle, once: a later call keeps the first handle and returns false.
bool publish_session_db(std::shared_ptr<SessionDB> db);
// The process-wide handle; throws ov::Error "Session DB not initialized" before start-up
// published it.
std::shared_ptr<SessionDB> session_db();
// The process-wide handle, or nullptr before start-up published it.
std::shared_ptr<SessionDB> session_db_if_published();

// The empty database that SessionDB::open copies to create a new file, when the program
// embeds it (links ov_session_schema_image_data); empty otherwise.
bool session_schema_image_available();
std::string_view session_schema_image();

// The turn-lock directory of a database at `db_path`: the path with extension "turn-locks".
std::filesystem::path turn_locks_dir_for(const std::filesystem::path& db_path);
// The lock file of `session_id`'s turn in `locks_dir` (see SessionDB::turn_lock_file).
std::filesystem::path turn_lock_file_in(const std::filesystem::path& locks_dir, std::string_view session_id);

}  // namespace ov::core::session
