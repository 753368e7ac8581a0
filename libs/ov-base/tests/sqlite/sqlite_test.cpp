#include "ov/base/sqlite.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/base/error.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::sqlite {
namespace {

using ::testing::HasSubstr;

class SqliteStoreTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir_;
  std::filesystem::path file_ = dir_.path() / "nested" / "store.db";
};

std::string pragma(SQLite::Database& db, const char* name) {
  return db.execAndGet(std::string("PRAGMA ") + name).getString();
}

TEST_F(SqliteStoreTest, OpenAppliesTheStoreSettings) {
  struct Case {
    const char* name;
    StoreOptions options;
    const char* synchronous;  // PRAGMA synchronous: 1 NORMAL, 2 FULL
    const char* foreign_keys;
  };
  const Case cases[] = {
      {"normal", {.synchronous = Synchronous::Normal}, "1", "0"},
      {"full with foreign keys", {.synchronous = Synchronous::Full, .foreign_keys = true}, "2", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open_store(file_, c.options);
    EXPECT_EQ(pragma(*db, "journal_mode"), "wal");
    EXPECT_EQ(pragma(*db, "synchronous"), c.synchronous);
    EXPECT_EQ(pragma(*db, "foreign_keys"), c.foreign_keys);
    EXPECT_EQ(pragma(*db, "busy_timeout"), "5000");
  }
}

TEST_F(SqliteStoreTest, OpenFailureNamesTheFile) {
  std::filesystem::create_directories(file_);  // a directory where the file should be
  try {
    open_store(file_);
    ADD_FAILURE() << "opened a directory";
  } catch (const Error& e) {
    EXPECT_EQ(error_chain(e).front(), "opening database " + file_.string());
  }
}

TEST_F(SqliteStoreTest, AdditiveMigrationKeepsRowsOfTheOlderShape) {
  {
    auto db = open_store(file_);
    db->exec("CREATE TABLE jobs (id TEXT PRIMARY KEY, name TEXT NOT NULL)");
    db->exec("INSERT INTO jobs VALUES ('a', 'first'), ('b', 'second')");
  }
  auto db = open_store(file_);
  EXPECT_TRUE(column_exists(*db, "jobs", "name"));
  EXPECT_FALSE(column_exists(*db, "jobs", "note"));
  EXPECT_TRUE(add_column_if_missing(*db, "jobs", "note", "TEXT NOT NULL DEFAULT 'none'"));
  EXPECT_FALSE(add_column_if_missing(*db, "jobs", "note", "TEXT NOT NULL DEFAULT 'none'"))
      << "the second run finds the column";

  SQLite::Statement rows(*db, "SELECT id, name, note FROM jobs ORDER BY id");
  std::vector<std::string> seen;
  while (rows.executeStep()) {
    seen.push_back(rows.getColumn(0).getString() + "/" + rows.getColumn(1).getString() + "/" +
                   rows.getColumn(2).getString());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a/first/none", "b/second/none"}));
}

TEST_F(SqliteStoreTest, ProbeErrorsOtherThanAMissingColumnAreReported) {
  auto db = open_store(file_);
  db->exec("CREATE TABLE jobs (id TEXT)");
  // A missing table must not read as "column missing" (an ALTER would then fail or, worse,
  // a caller would believe the schema was migrated).
  EXPECT_THAT([&] { add_column_if_missing(*db, "no_table", "x", "TEXT"); },
              ::testing::ThrowsMessage<Error>(HasSubstr("no such table")));

  // A write lock held by a second connection: the probe reads fine, the ALTER fails and is
  // reported, and the column stays missing.
  auto other = open_store(file_, {.busy_timeout = std::chrono::milliseconds(0)});
  other->exec("BEGIN IMMEDIATE");
  db->setBusyTimeout(0);
  EXPECT_THROW(add_column_if_missing(*db, "jobs", "late", "TEXT"), Error);
  other->exec("ROLLBACK");
  EXPECT_FALSE(column_exists(*db, "jobs", "late"));
}

TEST_F(SqliteStoreTest, TransactionCommitsOrRollsBackWhole) {
  auto db = open_store(file_);
  db->exec("CREATE TABLE t (v INTEGER NOT NULL)");
  in_transaction(*db, [&] {
    db->exec("INSERT INTO t VALUES (1)");
    db->exec("INSERT INTO t VALUES (2)");
  });
  EXPECT_THROW(in_transaction(
                   *db,
                   [&] {
                     db->exec("INSERT INTO t VALUES (3)");
                     db->exec("INSERT INTO t VALUES (NULL)");  // violates NOT NULL
                   },
                   TransactionMode::Immediate),
               std::exception);
  EXPECT_EQ(db->execAndGet("SELECT group_concat(v) FROM t").getString(), "1,2");
}

}  // namespace
}  // namespace ov::sqlite
