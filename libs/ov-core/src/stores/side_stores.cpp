#include "ov/core/stores/side_stores.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <array>
#include <string>
#include <system_error>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/sqlite.hpp"
#include "stores/schema_probe.hpp"

namespace ov::core::stores {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBackgroundJobsSchema = R"sql(
CREATE TABLE IF NOT EXISTS background_jobs (
  job_id TEXT PRIMARY KEY,
  session_id TEXT,
  agent_id TEXT,
  tool_name TEXT NOT NULL,
  tool_call_id TEXT,
  args_json TEXT NOT NULL,
  status TEXT NOT NULL,
  result_preview TEXT,
  result_path TEXT,
  error TEXT,
  created_at INTEGER NOT NULL,
  completed_at INTEGER,
  injected INTEGER NOT NULL DEFAULT 0,
  origin TEXT NOT NULL DEFAULT 'explicit',
  approval_origin TEXT,
  incognito INTEGER NOT NULL DEFAULT 0,
  pid INTEGER,
  cancel_requested INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL DEFAULT 'tool',
  subagent_run_id TEXT,
  group_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_background_jobs_session_status ON background_jobs(session_id, status);
CREATE INDEX IF NOT EXISTS idx_background_jobs_status_injected ON background_jobs(status, injected);
CREATE INDEX IF NOT EXISTS idx_background_jobs_subagent_run ON background_jobs(subagent_run_id);
CREATE INDEX IF NOT EXISTS idx_background_jobs_group ON background_jobs(group_id);
)sql";

constexpr const char* kWakeupsSchema = R"sql(
CREATE TABLE IF NOT EXISTS wakeups (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  note TEXT,
  fire_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  fired INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_wakeups_session ON wakeups(session_id);
CREATE INDEX IF NOT EXISTS idx_wakeups_pending ON wakeups(fired, fire_at);
)sql";

// `target_kb_ids` is not in the CREATE TABLE: every database, new or old, gets it from the
// column migration below, so new and migrated tables end with the same column order.
constexpr const char* kLocalModelJobsSchema = R"sql(
CREATE TABLE IF NOT EXISTS local_model_jobs (
  job_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  model_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  status TEXT NOT NULL,
  phase TEXT NOT NULL,
  percent INTEGER,
  bytes_completed INTEGER,
  bytes_total INTEGER,
  error TEXT,
  result_json TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  completed_at INTEGER,
  successor_for_job_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_local_model_jobs_status ON local_model_jobs(status, created_at);
CREATE TABLE IF NOT EXISTS local_model_job_logs (
  job_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (job_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_local_model_job_logs_job_seq ON local_model_job_logs(job_id, seq);
)sql";

struct LocalModelJobColumn {
  const char* name;
  const char* definition;
};
constexpr std::array<LocalModelJobColumn, 4> kLocalModelJobLaterColumns{{
    {"bytes_completed", "INTEGER"},
    {"bytes_total", "INTEGER"},
    {"successor_for_job_id", "TEXT"},
    {"target_kb_ids", "TEXT"},
}};

// Whether a store holds what a conversation put there (tool arguments and results, wakeup
// notes): such a file is created owner-only, like the session database.
enum class Content { Conversation, Operational };

std::unique_ptr<SQLite::Database> open_connection(const fs::path& file, const char* failure, Content content) {
  return with_context(fmt::format("{} {}", failure, file.string()), [&] {
    return ov::sqlite::open_store(file, {.synchronous = ov::sqlite::Synchronous::Normal,
                                         .busy_timeout = std::chrono::milliseconds(5000),
                                         .create_parent = false,
                                         .owner_only = content == Content::Conversation});
  });
}

// Creates `table` from `schema`, replacing an existing table only when `probe_sql` shows
// that it is missing the newest column. Drop and create run in one transaction, so a
// failure in between leaves the old table as it was.
void rebuild_if_outdated(SQLite::Database& db, const char* table, const char* probe_sql,
                         const char* drop_sql, const char* schema) {
  const bool current =
      schema::probe_prepares(db, probe_sql, fmt::format("probing the {} table", table));
  with_context(fmt::format("creating the {} table", table), [&] {
    ov::sqlite::in_transaction(db, [&] {
      if (!current) db.exec(drop_sql);
      db.exec(schema);
    });
  });
}

template <class Open>
std::shared_ptr<SideStore> open_or_warn(const char* file_name, Open&& open,
                                        void (*warn)(const std::string&)) {
  try {
    return open(ov::data_root_dir() / file_name);
  } catch (const std::exception& e) {
    warn(error_text(e));
    return nullptr;
  }
}

void remove_legacy_job_store() {
  std::error_code ignored;
  const fs::path root = ov::data_root_dir();
  const fs::path legacy_db = root / "async_jobs.db";
  fs::remove(legacy_db, ignored);
  fs::remove(fs::path(legacy_db).replace_extension("db-wal"), ignored);
  fs::remove(fs::path(legacy_db).replace_extension("db-shm"), ignored);
  fs::remove_all(root / "async_jobs", ignored);
}

struct Handles {
  std::mutex m;
  std::array<std::shared_ptr<SideStore>, 3> stores;  // guarded by m, indexed by kind
};

Handles& handles() {
  static Handles instance;
  return instance;
}

}  // namespace

SideStore::SideStore(std::filesystem::path file, std::unique_ptr<SQLite::Database> db)
    : file_(std::move(file)), db_(std::move(db)) {
  OV_ASSERT(db_ != nullptr, "SideStore needs an open connection");
}

SideStore::~SideStore() = default;

void SideStore::with_connection(const std::function<void(SQLite::Database&)>& fn) {
  std::lock_guard lock(m_);
  fn(*db_);
}

std::shared_ptr<SideStore> open_background_job_store(const std::filesystem::path& file) {
  auto db = open_connection(file, "Failed to open async_jobs DB at", Content::Conversation);
  rebuild_if_outdated(*db, "background_jobs", "SELECT group_id FROM background_jobs LIMIT 0",
                      "DROP TABLE IF EXISTS background_jobs;", kBackgroundJobsSchema);
  return std::make_shared<SideStore>(file, std::move(db));
}

std::shared_ptr<SideStore> open_wakeup_store(const std::filesystem::path& file) {
  auto db = open_connection(file, "Failed to open wakeups DB at", Content::Conversation);
  rebuild_if_outdated(*db, "wakeups", "SELECT fire_at FROM wakeups LIMIT 0",
                      "DROP TABLE IF EXISTS wakeups;", kWakeupsSchema);
  return std::make_shared<SideStore>(file, std::move(db));
}

std::shared_ptr<SideStore> open_local_model_job_store(const std::filesystem::path& file) {
  auto db = open_connection(file, "Failed to open local model jobs DB at", Content::Operational);
  with_context("creating the local model job tables", [&] { db->exec(kLocalModelJobsSchema); });
  // Only a column that is really missing is added; any other failure of the probe or the
  // ALTER is reported instead of being taken for "already there".
  for (const LocalModelJobColumn& column : kLocalModelJobLaterColumns) {
    ov::sqlite::add_column_if_missing(*db, "local_model_jobs", column.name, column.definition);
  }
  return std::make_shared<SideStore>(file, std::move(db));
}

std::shared_ptr<SideStore> init_background_job_store() {
  return open_or_warn(
      "background_jobs.db",
      [](const fs::path& file) {
        // The legacy clean-up may itself fail to find a data root; that ends here too.
        remove_legacy_job_store();
        return open_background_job_store(file);
      },
      [](const std::string& error) {
        OV_LOG_WARN("async_jobs", "init",
                    "Failed to open background_jobs DB ({}); async tool backgrounding disabled",
                    error);
      });
}

std::shared_ptr<SideStore> init_wakeup_store() {
  return open_or_warn("wakeups.db", &open_wakeup_store, [](const std::string& error) {
    OV_LOG_WARN("wakeup", "init",
                "Failed to open wakeups DB ({}); scheduled wakeups won't survive restart", error);
  });
}

std::shared_ptr<SideStore> init_local_model_job_store() {
  return open_or_warn("local_model_jobs.db", &open_local_model_job_store,
                      [](const std::string& error) {
                        OV_LOG_WARN("local_model_jobs", "init",
                                    "Failed to open local_model_jobs DB ({}); model install "
                                    "jobs disabled",
                                    error);
                      });
}

void open_side_stores() {
  publish_side_store(SideStoreKind::BackgroundJobs, init_background_job_store());
  publish_side_store(SideStoreKind::Wakeups, init_wakeup_store());
  publish_side_store(SideStoreKind::LocalModelJobs, init_local_model_job_store());
}

bool publish_side_store(SideStoreKind kind, std::shared_ptr<SideStore> store) {
  if (store == nullptr) return false;
  Handles& h = handles();
  std::lock_guard lock(h.m);
  auto& slot = h.stores.at(static_cast<std::size_t>(kind));
  if (slot != nullptr) return false;
  slot = std::move(store);
  return true;
}

std::shared_ptr<SideStore> side_store(SideStoreKind kind) {
  Handles& h = handles();
  std::lock_guard lock(h.m);
  return h.stores.at(static_cast<std::size_t>(kind));
}

void detail::reset_side_stores_for_testing() {
  Handles& h = handles();
  std::lock_guard lock(h.m);
  for (std::shared_ptr<SideStore>& slot : h.stores) slot.reset();
}

}  // namespace ov::core::stores
