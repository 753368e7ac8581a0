#include "ov/core/session/session_queries.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ov/core/evaluation/evaluation_context.hpp"
#include "ov/core/session/assistant_guards.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::session {
namespace {

class SessionQueriesTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }
};

TEST_F(SessionQueriesTest, StrictAndLenientTableProbes) {
  auto w = db->lock_writer();
  EXPECT_TRUE(table_exists(w.db(), "sessions"));
  EXPECT_FALSE(table_exists(w.db(), "no_such_table"));
  EXPECT_FALSE(table_exists(w.db(), "idx_messages_session_id"));  // an index is not a table
  EXPECT_TRUE(table_exists_lenient(w.db(), "sessions"));
  EXPECT_FALSE(table_exists_lenient(w.db(), "no_such_table"));
}

TEST_F(SessionQueriesTest, ABrokenConnectionIsAnErrorForTheStrictProbeAndNoForTheLenientOne) {
  // A file that is not a database: SQLite opens it lazily and fails at the first query.
  const auto garbage = dir / "garbage.db";
  {
    std::ofstream out(garbage);
    out << std::string(4096, 'x');
  }
  SQLite::Database broken(garbage.string(), SQLite::OPEN_READWRITE);
  EXPECT_THROW(table_exists(broken, "sessions"), std::exception);
  EXPECT_FALSE(table_exists_lenient(broken, "sessions"));
}

TEST_F(SessionQueriesTest, EnsureTableColumnAddsAMissingColumnOnce) {
  auto w = db->lock_writer();
  const char* alter = "ALTER TABLE goals ADD COLUMN later_note TEXT;";
  EXPECT_TRUE(ensure_table_column(w.db(), ColumnMigrationTable::Goals, "later_note", alter));
  EXPECT_FALSE(ensure_table_column(w.db(), ColumnMigrationTable::Goals, "later_note", alter));
  // The comparison is case-sensitive: a differently cased name runs the statement, which SQLite
  // then refuses as a duplicate column; the error is returned.
  EXPECT_THROW(ensure_table_column(w.db(), ColumnMigrationTable::Goals, "Later_Note", alter), std::exception);
  EXPECT_FALSE(ensure_table_column(w.db(), ColumnMigrationTable::DomainQualityRuns, "id", "SELECT raise(ABORT, 'ran')"));
  EXPECT_FALSE(
      ensure_table_column(w.db(), ColumnMigrationTable::CodingImprovementProposals, "id", "SELECT raise(ABORT, 'ran')"));
}

TEST(SessionQueriesColumnTest, NegativeCountersAreConversionFailures) {
  EXPECT_EQ(column_as_unsigned(0, 1), 0u);
  EXPECT_EQ(column_as_unsigned(42, 1), 42u);
  try {
    (void)column_as_unsigned(-1, 3);
    ADD_FAILURE() << "a negative counter was read";
  } catch (const ColumnConversionError& e) {
    EXPECT_EQ(e.column(), 3);
    EXPECT_EQ(e.reason(), "expected nonnegative u64, found -1");
    EXPECT_STREQ(e.what(), "Conversion error from type Integer at index: 3, expected nonnegative u64, found -1");
  }
}

TEST_F(SessionQueriesTest, FileObservationNeedsAnOrdinarySessionOutsideEvaluation) {
  exec(R"sql(
INSERT INTO sessions (id, kind, parent_session_id, created_at, updated_at) VALUES
  ('plain', 'regular', NULL, 't', 't'), ('eval-turn', 'regular', NULL, 't', 't'),
  ('eval-run', 'regular', NULL, 't', 't'), ('registered', 'regular', NULL, 't', 't'),
  ('child', 'regular', 'plain', 't', 't');
INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at)
  VALUES ('t1', 'eval-turn', 'eval', 'completed', 't', 't');
)sql");
  exec("INSERT INTO chat_stream_runs (run_id, session_id, source, status, started_at)"
       " VALUES ('r1', 'eval-run', 'eval', 'committed', 't')");
  auto registration = evaluation::register_evaluation_context({.session_id = "registered", .trial_id = "t"});
  const struct {
    const char* session;
    bool allowed;
    bool assistant_refusal;
  } cases[] = {
      {"plain", true, false},      {"eval-turn", false, false}, {"eval-run", false, false},
      {"registered", false, false}, {"child", false, true},     {"missing", false, true},
  };
  auto w = db->lock_writer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    try {
      ensure_file_observation_allowed(w.db(), c.session);
      EXPECT_TRUE(c.allowed);
    } catch (const AssistantAdmissionError& e) {
      EXPECT_TRUE(c.assistant_refusal) << e.what();
      EXPECT_EQ(e.kind(), AssistantAdmissionErrorKind::Unavailable);
    } catch (const ov::Error& e) {
      EXPECT_FALSE(c.allowed || c.assistant_refusal) << e.what();
      EXPECT_STREQ(e.what(), "Persistent file observation requires durable evaluation provenance");
    }
  }
}

}  // namespace
}  // namespace ov::core::session
