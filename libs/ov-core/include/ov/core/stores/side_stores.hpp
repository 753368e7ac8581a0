// ov/core/stores/side_stores.hpp: the three small SQLite stores of the loops-and-jobs area
// that live in files of their own in the data root:
//
//   background jobs   background_jobs.db    tool calls that run in the background
//   wake-ups          wakeups.db            wake-ups scheduled into a session
//   local model jobs  local_model_jobs.db   downloads and installs of local models
//
// Start-up opens each once, creates or brings up to date its schema and publishes it in a
// process-wide handle. None of them is required: a store that cannot be opened is logged as
// a warning and its handle stays empty for the life of the process, so the features that
// need it report that their store is not available. The operations on the rows belong to
// the job manager, the wake-up scheduler and the local-model job runner.
//
//   if (auto store = ov::core::stores::side_store(SideStoreKind::Wakeups)) {
//     store->with_connection([&](SQLite::Database& db) { ... });
//   }
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::stores {

// The process-wide handle a store is published in.
enum class SideStoreKind { BackgroundJobs, Wakeups, LocalModelJobs };

// One open side database: its file and one connection behind a mutex.
// Thread safety: every method may be called from any thread; the connection is only used
// inside with_connection, one caller at a time.
class SideStore {
 public:
  SideStore(std::filesystem::path file, std::unique_ptr<SQLite::Database> db);
  ~SideStore();  // out of line: SQLite::Database is complete only in the .cpp
  SideStore(const SideStore&) = delete;
  SideStore& operator=(const SideStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Runs `fn` with the connection while holding the store's mutex. Include
  // <SQLiteCpp/SQLiteCpp.h> to use it. Exceptions of `fn` go on to the caller.
  void with_connection(const std::function<void(SQLite::Database&)>& fn);

 private:
  const std::filesystem::path file_;
  std::mutex m_;
  std::unique_ptr<SQLite::Database> db_;  // guarded by m_
};

// The openers. Each opens (creating when missing) `file` with journal mode WAL,
// synchronous NORMAL and a busy timeout of 5,000 ms, then brings the schema up to date:
//
// - background jobs: when the table `background_jobs` is missing or lacks its newest column
//   `group_id`, an existing outdated table is dropped (its rows with it) and the table and
//   its four indexes are created; a current table keeps its rows.
// - wake-ups: the same with `wakeups` and its column `fire_at`.
// - local model jobs: `local_model_jobs` and `local_model_job_logs` with their indexes are
//   created when missing, and the later columns `bytes_completed`, `bytes_total`,
//   `successor_for_job_id` and `target_kb_ids` are added where they are missing, rows kept.
//
// A schema probe that fails for any reason other than "no such table" / "no such column"
// (a locked file, a damaged schema, ...) is an error: nothing is dropped. Throws ov::Error:
// "Failed to open async_jobs DB at <file>", "Failed to open wakeups DB at <file>" or
// "Failed to open local model jobs DB at <file>" when the file cannot be opened, otherwise
// the failing schema step with the SQLite error as its cause.
std::shared_ptr<SideStore> open_background_job_store(const std::filesystem::path& file);
std::shared_ptr<SideStore> open_wakeup_store(const std::filesystem::path& file);
std::shared_ptr<SideStore> open_local_model_job_store(const std::filesystem::path& file);

// The start-up steps, one per store, on the data root of ov::data_root_dir(). Each resolves
// its file, opens it with the opener above and returns the store; on any failure it logs a
// warning and returns nullptr:
//   warn "async_jobs"/"init": "Failed to open background_jobs DB ({}); async tool
//     backgrounding disabled"
//   warn "wakeup"/"init": "Failed to open wakeups DB ({}); scheduled wakeups won't survive
//     restart"
//   warn "local_model_jobs"/"init": "Failed to open local_model_jobs DB ({}); model install
//     jobs disabled"
// The background-job step first removes what the earlier job store left in the data root:
// `async_jobs.db` with its "-wal" and "-shm" files and the directory `async_jobs`, each
// removal silently ignoring a failure (nothing there is the normal case).
// None of them publishes; open_side_stores does.
std::shared_ptr<SideStore> init_background_job_store();
std::shared_ptr<SideStore> init_wakeup_store();
std::shared_ptr<SideStore> init_local_model_job_store();

// Runs the three start-up steps in the order background jobs, wake-ups, local model jobs
// and publishes every store that opened. Never throws.
void open_side_stores();

// The process-wide handles. `publish_side_store` sets a handle once; a second publication
// (or a null store) changes nothing and returns false. `side_store` is nullptr until then.
bool publish_side_store(SideStoreKind kind, std::shared_ptr<SideStore> store);
std::shared_ptr<SideStore> side_store(SideStoreKind kind);

namespace detail {
// Test support only (production publishes each handle once and keeps it): empties every
// handle, so that a test can publish again. Stores still shared elsewhere stay open.
void reset_side_stores_for_testing();
}  // namespace detail

}  // namespace ov::core::stores
