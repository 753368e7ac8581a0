#include "ov/core/stores/side_stores.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::stores {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<std::string> columns_of(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> names;
  SQLite::Statement query(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  query.bind(1, table);
  while (query.executeStep()) names.push_back(query.getColumn(0).getString());
  return names;
}

std::vector<std::string> indexes_of(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> names;
  SQLite::Statement query(db,
                          "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?1 "
                          "AND sql IS NOT NULL ORDER BY name");
  query.bind(1, table);
  while (query.executeStep()) names.push_back(query.getColumn(0).getString());
  return names;
}

int count_rows(SQLite::Database& db, const std::string& count_sql) {
  return db.execAndGet(count_sql).getInt();
}

// An identity SQL function that a writer of the file had and the store does not: a
// generated column that uses it makes every statement naming that column fail to prepare
// with "unknown function", while the table and its other columns stay readable.
void register_foreign_function(SQLite::Database& db) {
  const int rc = sqlite3_create_function_v2(
      db.getHandle(), "foreign_fn", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
      [](sqlite3_context* ctx, int, sqlite3_value** argv) { sqlite3_result_value(ctx, argv[0]); },
      nullptr, nullptr, nullptr);
  ASSERT_EQ(rc, SQLITE_OK);
}

using Opener = std::shared_ptr<SideStore> (*)(const fs::path&);

struct TableShape {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::string> indexes;
};

TEST(SideStoreOpenTest, EmptyDataDirGetsEveryTableColumnAndIndex) {
  struct Case {
    const char* file;
    Opener open;
    std::vector<TableShape> tables;
  };
  const Case cases[] = {
      {"background_jobs.db",
       &open_background_job_store,
       {{"background_jobs",
         {"job_id", "session_id", "agent_id", "tool_name", "tool_call_id", "args_json", "status",
          "result_preview", "result_path", "error", "created_at", "completed_at", "injected",
          "origin", "approval_origin", "incognito", "pid", "cancel_requested", "kind",
          "subagent_run_id", "group_id"},
         {"idx_background_jobs_group", "idx_background_jobs_session_status",
          "idx_background_jobs_status_injected", "idx_background_jobs_subagent_run"}}}},
      {"wakeups.db",
       &open_wakeup_store,
       {{"wakeups",
         {"id", "session_id", "agent_id", "note", "fire_at", "created_at", "fired"},
         {"idx_wakeups_pending", "idx_wakeups_session"}}}},
      {"local_model_jobs.db",
       &open_local_model_job_store,
       {{"local_model_jobs",
         {"job_id", "kind", "model_id", "display_name", "status", "phase", "percent",
          "bytes_completed", "bytes_total", "error", "result_json", "created_at", "updated_at",
          "completed_at", "successor_for_job_id", "target_kb_ids"},
         {"idx_local_model_jobs_status"}},
        {"local_model_job_logs",
         {"job_id", "seq", "kind", "message", "created_at"},
         {"idx_local_model_job_logs_job_seq"}}}},
  };
  ov::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto store = c.open(dir / c.file);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->file(), dir / c.file);
    store->with_connection([&](SQLite::Database& db) {
      EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
      EXPECT_EQ(db.execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
      for (const TableShape& shape : c.tables) {
        SCOPED_TRACE(shape.table);
        EXPECT_THAT(columns_of(db, shape.table), ElementsAreArray(shape.columns));
        EXPECT_THAT(indexes_of(db, shape.table), ElementsAreArray(shape.indexes));
      }
    });
  }
}

TEST(SideStoreOpenTest, CurrentTablesKeepTheirRowsAndOutdatedOnesAreRebuiltEmpty) {
  struct Case {
    const char* name;
    Opener open;
    const char* table;
    std::size_t column_count;
    const char* setup;
    const char* count_sql;
    int rows_after;
  };
  const Case cases[] = {
      {"current background_jobs", &open_background_job_store, "background_jobs", 9,
       "CREATE TABLE background_jobs (job_id TEXT PRIMARY KEY, session_id TEXT, "
       "tool_name TEXT NOT NULL, args_json TEXT NOT NULL, status TEXT NOT NULL, "
       "created_at INTEGER NOT NULL, injected INTEGER NOT NULL DEFAULT 0, "
       "subagent_run_id TEXT, group_id TEXT);"
       "INSERT INTO background_jobs (job_id, tool_name, args_json, status, created_at, group_id) "
       "VALUES ('j1', 'bash', '{}', 'running', 1, 'g');",
       "SELECT count(*) FROM background_jobs WHERE job_id = 'j1' AND group_id = 'g'", 1},
      {"background_jobs without group_id", &open_background_job_store, "background_jobs", 21,
       "CREATE TABLE background_jobs (job_id TEXT PRIMARY KEY, tool_name TEXT NOT NULL);"
       "INSERT INTO background_jobs VALUES ('j1', 'bash');",
       "SELECT count(*) FROM background_jobs", 0},
      {"wakeups with fire_at", &open_wakeup_store, "wakeups", 7,
       "CREATE TABLE wakeups (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, "
       "agent_id TEXT NOT NULL, note TEXT, fire_at INTEGER NOT NULL, "
       "created_at INTEGER NOT NULL, fired INTEGER NOT NULL DEFAULT 0);"
       "INSERT INTO wakeups (id, session_id, agent_id, note, fire_at, created_at) "
       "VALUES ('w1', 's1', 'ov-main', 'check the build', 500, 100);",
       "SELECT count(*) FROM wakeups WHERE note = 'check the build' AND fire_at = 500", 1},
      {"wakeups without fire_at", &open_wakeup_store, "wakeups", 7,
       "CREATE TABLE wakeups (id TEXT PRIMARY KEY, session_id TEXT NOT NULL);"
       "INSERT INTO wakeups VALUES ('w1', 's1');",
       "SELECT count(*) FROM wakeups", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ov::testing::TempDir dir;
    const fs::path file = dir / "store.db";
    SQLite::Database(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec(c.setup);

    c.open(file)->with_connection([&](SQLite::Database& db) {
      EXPECT_EQ(count_rows(db, c.count_sql), c.rows_after);
      EXPECT_EQ(columns_of(db, c.table).size(), c.column_count);
    });
  }
}

TEST(SideStoreOpenTest, OlderLocalModelJobTableGainsTheLaterColumnsWithRowsKept) {
  ov::testing::TempDir dir;
  const fs::path file = dir / "local_model_jobs.db";
  {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE local_model_jobs (job_id TEXT PRIMARY KEY, kind TEXT NOT NULL, "
        "model_id TEXT NOT NULL, display_name TEXT NOT NULL, status TEXT NOT NULL, "
        "phase TEXT NOT NULL, percent INTEGER, error TEXT, result_json TEXT, "
        "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, completed_at INTEGER);"
        "INSERT INTO local_model_jobs VALUES ('job-1', 'download', 'qwen-small', 'Qwen small', "
        "'running', 'fetch', 40, NULL, NULL, 10, 20, NULL);");
  }
  open_local_model_job_store(file)->with_connection([&](SQLite::Database& db) {
    const auto columns = columns_of(db, "local_model_jobs");
    for (const char* added : {"bytes_completed", "bytes_total", "successor_for_job_id",
                              "target_kb_ids"}) {
      SCOPED_TRACE(added);
      EXPECT_THAT(columns, ::testing::Contains(std::string(added)));
    }
    SQLite::Statement row(db,
                          "SELECT display_name, percent, updated_at, target_kb_ids IS NULL "
                          "FROM local_model_jobs WHERE job_id = 'job-1'");
    ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(row.getColumn(0).getString(), "Qwen small");
    EXPECT_EQ(row.getColumn(1).getInt(), 40);
    EXPECT_EQ(row.getColumn(2).getInt(), 20);
    EXPECT_EQ(row.getColumn(3).getInt(), 1);
  });
  // A second start finds every column and changes nothing.
  EXPECT_NO_THROW(open_local_model_job_store(file));
}

// A probe that fails for a reason other than a missing table or column says nothing about
// the shape of the table; the rows must survive and the failure must be reported.
TEST(SideStoreOpenTest, ProbeFailureThatIsNotAMissingColumnKeepsTheRowsAndFails) {
  struct Case {
    const char* name;
    Opener open;
    const char* setup;
    const char* count_sql;
  };
  const Case cases[] = {
      {"background_jobs", &open_background_job_store,
       "CREATE TABLE background_jobs (job_id TEXT PRIMARY KEY, raw TEXT, "
       "group_id TEXT GENERATED ALWAYS AS (foreign_fn(raw)));"
       "INSERT INTO background_jobs (job_id, raw) VALUES ('j1', 'g');",
       "SELECT count(*) FROM background_jobs WHERE job_id = 'j1'"},
      {"wakeups", &open_wakeup_store,
       "CREATE TABLE wakeups (id TEXT PRIMARY KEY, raw INTEGER, "
       "fire_at INTEGER GENERATED ALWAYS AS (foreign_fn(raw)));"
       "INSERT INTO wakeups (id, raw) VALUES ('w1', 5);",
       "SELECT count(*) FROM wakeups WHERE id = 'w1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ov::testing::TempDir dir;
    const fs::path file = dir / "store.db";
    {
      SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      register_foreign_function(db);
      db.exec(c.setup);
    }
    EXPECT_THAT([&] { c.open(file); },
                ::testing::ThrowsMessage<ov::Error>(HasSubstr("unknown function")));
    SQLite::Database after(file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(count_rows(after, c.count_sql), 1);
  }
}

TEST(SideStoreOpenTest, FileThatCannotBeOpenedNamesTheStore) {
  struct Case {
    Opener open;
    const char* message;
  };
  const Case cases[] = {
      {&open_background_job_store, "Failed to open async_jobs DB at"},
      {&open_wakeup_store, "Failed to open wakeups DB at"},
      {&open_local_model_job_store, "Failed to open local model jobs DB at"},
  };
  ov::testing::TempDir dir;
  const fs::path not_a_file = dir / "a-directory.db";
  fs::create_directories(not_a_file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.open(not_a_file);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_THAT(ov::error_text(e), HasSubstr(c.message));
      EXPECT_THAT(ov::error_text(e), HasSubstr(not_a_file.string()));
    }
  }
}

TEST(SideStoreInitTest, BackgroundJobStepRemovesTheLegacyJobStore) {
  ov::testing::TempDataDir data;
  for (const char* leftover : {"async_jobs.db", "async_jobs.db-wal", "async_jobs.db-shm",
                               "async_jobs/out/job-1.log"}) {
    data.write(leftover, "old");
  }
  auto store = init_background_job_store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->file(), data / "background_jobs.db");
  for (const char* gone : {"async_jobs.db", "async_jobs.db-wal", "async_jobs.db-shm",
                           "async_jobs"}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(fs::exists(data / gone));
  }
}

TEST(SideStoreInitTest, StoreThatCannotOpenIsLeftUnsetWhileTheOthersOpen) {
  ov::testing::TempDataDir data;
  fs::create_directories(data / "wakeups.db");
  EXPECT_EQ(init_wakeup_store(), nullptr);
  EXPECT_NE(init_background_job_store(), nullptr);
  auto jobs = init_local_model_job_store();
  ASSERT_NE(jobs, nullptr);
  EXPECT_EQ(jobs->file(), data / "local_model_jobs.db");
}

// The only test that touches the process-wide handles. It empties them when it ends (not
// when it starts, so that a handle another test left published still shows).
class SideStoreHandleTest : public ::testing::Test {
 protected:
  void TearDown() override { detail::reset_side_stores_for_testing(); }
};

TEST_F(SideStoreHandleTest, FirstPublicationWinsAndNullIsRefused) {
  ov::testing::TempDir dir;
  auto first = open_wakeup_store(dir / "first.db");
  auto second = open_wakeup_store(dir / "second.db");
  EXPECT_EQ(side_store(SideStoreKind::Wakeups), nullptr);
  EXPECT_FALSE(publish_side_store(SideStoreKind::Wakeups, nullptr));
  EXPECT_TRUE(publish_side_store(SideStoreKind::Wakeups, first));
  EXPECT_FALSE(publish_side_store(SideStoreKind::Wakeups, second));
  EXPECT_EQ(side_store(SideStoreKind::Wakeups), first);
  EXPECT_EQ(side_store(SideStoreKind::BackgroundJobs), nullptr);
}

}  // namespace
}  // namespace ov::core::stores
