#include "ov/core/session/session_context.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/compaction_recovery.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::session {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// The context columns of a session row.
struct ContextRow {
  std::optional<std::string> json;
  std::int64_t revision = 0;
  std::optional<std::string> run_id;
  std::string updated_at;
  friend bool operator==(const ContextRow&, const ContextRow&) = default;
};

class SessionContextTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");
  std::string session = create_session(*db, "ov-main").id;

  // Sets the context columns directly, as a turn's commit would have left them.
  void set_row(std::string_view id, const std::optional<std::string>& json, std::int64_t revision,
               const std::optional<std::string>& run_id = std::nullopt) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(),
                         "UPDATE sessions SET context_json = ?1, context_revision = ?2, context_run_id = ?3, "
                         "updated_at = 'before' WHERE id = ?4");
    if (json) st.bind(1, *json); else st.bind(1);
    st.bind(2, static_cast<int64_t>(revision));
    if (run_id) st.bind(3, *run_id); else st.bind(3);
    st.bind(4, std::string(id));
    ASSERT_EQ(st.exec(), 1);
  }

  ContextRow row(std::string_view id) {
    auto w = db->lock_writer();
    SQLite::Statement q(w.db(),
                        "SELECT context_json, context_revision, context_run_id, updated_at FROM sessions WHERE id = ?1");
    q.bind(1, std::string(id));
    EXPECT_TRUE(q.executeStep());
    ContextRow r;
    if (!q.getColumn(0).isNull()) r.json = q.getColumn(0).getString();
    r.revision = q.getColumn(1).getInt64();
    if (!q.getColumn(2).isNull()) r.run_id = q.getColumn(2).getString();
    r.updated_at = q.getColumn(3).getString();
    return r;
  }

  std::string research_session() {
    std::string id = create_session(*db, "ov-main").id;
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(), "UPDATE sessions SET kind = 'personal_assistant_research' WHERE id = ?1");
    st.bind(1, id);
    st.exec();
    return id;
  }

  void require_emergency(std::string_view id) {
    auto w = db->lock_writer();
    set_compaction_recovery_requirement(w.db(), id, CompactionRecoveryChange::RequireEmergencyOverflow);
  }
};

TEST_F(SessionContextTest, LoadHandsOutTheStoredTextOnly) {
  const std::string fresh = create_session(*db, "ov-main").id;
  const std::string research = research_session();
  set_row(session, R"([{"role":"user"}])", 3);
  set_row(research, R"([{"secret":true}])", 1);
  const struct {
    const char* name;
    std::string id;
    std::optional<std::string> expected;
  } cases[] = {
      {"stored text", session, R"([{"role":"user"}])"},
      {"never committed", fresh, std::nullopt},
      {"missing session", "no-such-session", std::nullopt},
      {"research session", research, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_session_context_json(*db, c.id), c.expected);
  }
}

TEST_F(SessionContextTest, RevisionWriterReplacesOnlyAtTheExpectedRevision) {
  set_row(session, "[1]", 5, "run-a");
  EXPECT_EQ(replace_session_context_at_revision(*db, session, 5, "[2]"), 6);
  ContextRow after = row(session);
  EXPECT_EQ(after.json, "[2]");
  EXPECT_EQ(after.revision, 6);
  EXPECT_EQ(after.run_id, std::nullopt);
  EXPECT_NE(after.updated_at, "before");

  set_row(session, "[1]", 5, "run-a");
  const ContextRow before = row(session);
  const struct {
    const char* name;
    std::string id;
    std::int64_t expected;
  } stale[] = {
      {"older revision", session, 4},
      {"newer revision", session, 6},
      {"missing session", "no-such-session", 0},
  };
  for (const auto& c : stale) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { replace_session_context_at_revision(*db, c.id, c.expected, "[3]"); },
                ThrowsMessage<ov::Error>("context revision conflict for session " + c.id));
    EXPECT_EQ(row(session), before);
  }
}

TEST_F(SessionContextTest, BothWritersKeepTheLargestRevisionInsteadOfOverflowing) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The stored type as well as the value: SQLite's own overflow turns the sum into a REAL,
  // which an integer read clamps back to the largest value.
  auto stored = [&] {
    auto w = db->lock_writer();
    SQLite::Statement q(w.db(), "SELECT typeof(context_revision) || ' ' || context_revision FROM sessions WHERE id = ?1");
    q.bind(1, session);
    EXPECT_TRUE(q.executeStep());
    return q.getColumn(0).getString();
  };

  set_row(session, "[1]", kMax, "run-a");
  EXPECT_EQ(replace_session_context_at_revision(*db, session, kMax, "[2]"), kMax);
  EXPECT_EQ(stored(), "integer 9223372036854775807");
  EXPECT_EQ(row(session).json, "[2]");
  // The saturated revision is still the one a later writer compares against.
  EXPECT_EQ(replace_session_context_at_revision(*db, session, kMax, "[3]"), kMax);
  EXPECT_EQ(row(session).json, "[3]");

  EXPECT_TRUE(replace_session_context_if_unchanged(*db, session, "[4]", "[3]"));
  EXPECT_EQ(stored(), "integer 9223372036854775807");
  EXPECT_EQ(row(session).json, "[4]");

  set_row(session, "[1]", kMax - 1);
  EXPECT_EQ(replace_session_context_at_revision(*db, session, kMax - 1, "[2]"), kMax);
  EXPECT_EQ(stored(), "integer 9223372036854775807");
}

TEST_F(SessionContextTest, RevisionWriterRefusesAResearchSession) {
  const std::string research = research_session();
  set_row(research, "[1]", 2);
  const ContextRow before = row(research);
  EXPECT_THAT([&] { replace_session_context_at_revision(*db, research, 2, "[2]"); },
              ThrowsMessage<ov::Error>(HasSubstr("A sealed current research execution is required")));
  EXPECT_EQ(row(research), before);
}

TEST_F(SessionContextTest, TextWriterComparesAgainstTheOldTextOrNull) {
  const std::string empty = create_session(*db, "ov-main").id;
  set_row(empty, std::nullopt, 0);
  set_row(session, "[1]", 2, "run-a");
  const struct {
    const char* name;
    std::string id;
    std::optional<std::string_view> old;
    bool replaced;
  } cases[] = {
      {"text against a NULL context", empty, "[1]", false},
      {"empty text against a NULL context", empty, "", false},
      {"NULL form against a text", session, std::nullopt, false},
      {"other old text", session, "[9]", false},
      {"missing session", "no-such-session", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ContextRow> before =
        c.id == "no-such-session" ? std::nullopt : std::optional<ContextRow>(row(c.id));
    EXPECT_EQ(replace_session_context_if_unchanged(*db, c.id, "[new]", c.old), c.replaced);
    if (before) {
      EXPECT_EQ(row(c.id), *before);
    }
  }

  EXPECT_TRUE(replace_session_context_if_unchanged(*db, empty, "[first]", std::nullopt));
  EXPECT_EQ(row(empty), (ContextRow{"[first]", 1, std::nullopt, "before"}));

  EXPECT_TRUE(replace_session_context_if_unchanged(*db, session, "[2]", "[1]"));
  EXPECT_EQ(row(session), (ContextRow{"[2]", 3, std::nullopt, "before"}))
      << "the run is cleared and updated_at left alone";
}

TEST_F(SessionContextTest, FirstOfTwoCompactionsOfTheSameTextWinsAndClearsTheRequirement) {
  set_row(session, "[long]", 4);
  require_emergency(session);
  const std::optional<std::string> read_by_both = load_session_context_json(*db, session);
  ASSERT_EQ(read_by_both, "[long]");

  EXPECT_TRUE(replace_session_context_if_unchanged(*db, session, "[summary-1]", read_by_both));
  EXPECT_EQ(tier3_recovery_status(*db, session), std::nullopt);

  require_emergency(session);  // a later overflow records a new requirement
  EXPECT_FALSE(replace_session_context_if_unchanged(*db, session, "[summary-2]", read_by_both));
  EXPECT_EQ(row(session).json, "[summary-1]");
  EXPECT_EQ(row(session).revision, 5);
  EXPECT_EQ(tier3_recovery_status(*db, session), Tier3RecoveryState::Pending)
      << "a compaction that lost the race leaves the requirement alone";
}

TEST_F(SessionContextTest, ConcurrentCompactionsOfTheSameTextReplaceItOnce) {
  set_row(session, "[long]", 0);
  std::atomic<int> replaced{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      if (replace_session_context_if_unchanged(*db, session, "[summary-" + std::to_string(i) + "]", "[long]")) {
        ++replaced;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(replaced.load(), 1);
  EXPECT_EQ(row(session).revision, 1);
}

TEST_F(SessionContextTest, FailedRequirementChangeRollsTheTextWriteBack) {
  set_row(session, "[long]", 2);
  require_emergency(session);
  {
    auto w = db->lock_writer();
    w.db().exec(R"sql(
CREATE TEMP TRIGGER block_recovery_clear BEFORE DELETE ON main.session_context_compaction_recovery
BEGIN SELECT RAISE(ABORT, 'clear blocked'); END;
)sql");
  }
  const ContextRow before = row(session);
  EXPECT_THAT([&] { replace_session_context_if_unchanged(*db, session, "[summary]", "[long]"); },
              ThrowsMessage<std::exception>(HasSubstr("clear blocked")));
  EXPECT_EQ(row(session), before);
  EXPECT_EQ(tier3_recovery_status(*db, session), Tier3RecoveryState::Pending);
}

}  // namespace
}  // namespace ov::core::session
