#include "ov/core/session/stop_fence.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::session {
namespace {

// Sessions: grand <- parent <- child, and a separate "other"; "loop-a" and "loop-b" name
// each other as parents.
class StopFenceTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");

  void SetUp() override {
    exec(R"sql(
INSERT INTO sessions (id, parent_session_id, created_at, updated_at) VALUES
  ('grand', NULL, 't', 't'), ('parent', 'grand', 't', 't'), ('child', 'parent', 't', 't'),
  ('other', NULL, 't', 't'), ('loop-a', 'loop-b', 't', 't'), ('loop-b', 'loop-a', 't', 't');
)sql");
  }

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }

  // Adds a pause row; `global_epoch` < 0 leaves `global_stop_epoch` NULL.
  void pause(const std::string& id, const std::string& session, bool open, std::int64_t global_epoch = -1) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(),
                         "INSERT INTO session_autonomy_pauses (id, session_id, created_at, resumed_at,"
                         " global_stop_epoch) VALUES (?1, ?2, 't', ?3, ?4)");
    st.bind(1, id);
    st.bind(2, session);
    if (open) {
      st.bind(3);
    } else {
      st.bind(3, "resumed");
    }
    if (global_epoch < 0) {
      st.bind(4);
    } else {
      st.bind(4, global_epoch);
    }
    st.exec();
  }

  void set_epoch(std::int64_t epoch) {
    exec("UPDATE runtime_control_epochs SET epoch = " + std::to_string(epoch) + " WHERE key = 'global_stop'");
  }
};

TEST_F(StopFenceTest, GlobalEpochReadsNegativeAsZeroAndRequiresItsRow) {
  auto w = db->lock_writer();
  EXPECT_EQ(current_global_stop_epoch(w.db()), 0u);
  w.db().exec("UPDATE runtime_control_epochs SET epoch = 42 WHERE key = 'global_stop'");
  EXPECT_EQ(current_global_stop_epoch(w.db()), 42u);
  w.db().exec("UPDATE runtime_control_epochs SET epoch = -5 WHERE key = 'global_stop'");
  EXPECT_EQ(current_global_stop_epoch(w.db()), 0u);
  w.db().exec("DELETE FROM runtime_control_epochs WHERE key = 'global_stop'");
  EXPECT_THROW(current_global_stop_epoch(w.db()), ov::Error);
  EXPECT_THROW(capture_stop_fence(w.db(), std::nullopt), ov::Error);
}

TEST_F(StopFenceTest, LineageCountsFollowParentsAndEndOnCycles) {
  pause("p-grand", "grand", /*open=*/false, /*global_epoch=*/2);
  pause("p-parent", "parent", /*open=*/true);
  pause("p-child-1", "child", /*open=*/false, /*global_epoch=*/5);
  pause("p-child-2", "child", /*open=*/false);
  pause("p-other", "other", /*open=*/true, 1);
  pause("p-loop", "loop-b", /*open=*/false);

  const struct {
    const char* session;
    std::int64_t own;
    std::uint64_t lineage;
    std::uint64_t global_at_4;
    bool open;
  } cases[] = {
      {"child", 2, 4, 1, true},  {"parent", 1, 2, 1, true}, {"grand", 1, 1, 1, false},
      {"other", 1, 1, 1, true},  {"loop-a", 0, 1, 0, false}, {"nobody", 0, 0, 0, false},
  };
  auto w = db->lock_writer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    EXPECT_EQ(count_autonomy_pauses(w.db(), c.session), c.own);
    EXPECT_EQ(count_lineage_pauses(w.db(), c.session), c.lineage);
    EXPECT_EQ(count_lineage_global_stop_pauses(w.db(), c.session, 4), c.global_at_4);
    EXPECT_EQ(lineage_has_open_pause(w.db(), c.session), c.open);
  }
  EXPECT_EQ(count_lineage_global_stop_pauses(w.db(), "child", 5), 2u);
  try {
    count_lineage_global_stop_pauses(w.db(), "child",
                                     std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1);
    ADD_FAILURE() << "an epoch beyond SQLite's range was accepted";
  } catch (const ov::Error& e) {
    EXPECT_STREQ(e.what(), "global Stop epoch exceeds SQLite INTEGER range");
  }
}

TEST_F(StopFenceTest, FenceRecordsEpochCountsAndTheSha256DigestOfTheSession) {
  set_epoch(3);
  pause("p1", "parent", /*open=*/false, /*global_epoch=*/3);
  pause("p2", "child", /*open=*/false, /*global_epoch=*/4);
  pause("p3", "child", /*open=*/true);
  exec("INSERT INTO sessions (id, created_at, updated_at) VALUES ('abc', 't', 't')");
  auto w = db->lock_writer();

  const StopFence child = capture_stop_fence(w.db(), std::string_view("child"));
  EXPECT_EQ(child.global_stop_epoch, 3u);
  EXPECT_EQ(child.lineage_pause_count, 3u);
  EXPECT_EQ(child.lineage_global_stop_pause_count, 1u);

  const StopFence abc = capture_stop_fence(w.db(), std::string_view("abc"));
  ASSERT_TRUE(abc.session_digest.has_value());
  // SHA-256 of the three bytes "abc" (FIPS 180-2, appendix B.1).
  EXPECT_EQ(ov::crypto::hex_encode(std::span<const std::uint8_t>(*abc.session_digest)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const StopFence global = capture_stop_fence(w.db(), std::nullopt);
  EXPECT_EQ(global, (StopFence{.global_stop_epoch = 3}));
}

// The admission is taken for "child" (unless the case says otherwise) at epoch 3, with one
// resumed pause of the parent already in the lineage; then the case records its Stop state and
// the fence is checked for "child".
TEST_F(StopFenceTest, FenceFailsExactlyWhenAStopWasRecordedAfterTheAdmission) {
  struct Case {
    const char* name;
    const char* admitted_for;  // nullptr: taken without a session
    const char* after_sql;
    bool holds;
  };
  const Case cases[] = {
      {"nothing happened", "child", "", true},
      {"the earlier pause was resumed", "child",
       "UPDATE session_autonomy_pauses SET resumed_at = 'later' WHERE id = 'old'", true},
      {"a pause of an unrelated session", "child",
       "INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('n', 'other', 't')", true},
      {"a global Stop advanced the epoch", "child",
       "UPDATE runtime_control_epochs SET epoch = 4 WHERE key = 'global_stop'", false},
      {"a Stop of the session", "child",
       "INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('n', 'child', 't')", false},
      {"a Stop of the grandparent", "child",
       "INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('n', 'grand', 't')", false},
      {"a pause of the global Stop the admission saw", "child",
       "INSERT INTO session_autonomy_pauses (id, session_id, created_at, global_stop_epoch)"
       " VALUES ('n', 'child', 't', 3)",
       true},
      {"a pause of a later global Stop", "child",
       "INSERT INTO session_autonomy_pauses (id, session_id, created_at, global_stop_epoch)"
       " VALUES ('n', 'child', 't', 4)",
       false},
      {"admission of another session over an old pause", "other", "", false},
      {"admission without a session over an old pause", nullptr, "", false},
      {"admission without a session, old pause from a seen global Stop", nullptr,
       "UPDATE session_autonomy_pauses SET global_stop_epoch = 2 WHERE id = 'old'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM session_autonomy_pauses");
    set_epoch(3);
    pause("old", "parent", /*open=*/false);
    StopFence admission;
    {
      auto w = db->lock_writer();
      admission = capture_stop_fence(
          w.db(), c.admitted_for ? std::optional<std::string_view>(c.admitted_for) : std::nullopt);
    }
    if (*c.after_sql) exec(c.after_sql);
    auto w = db->lock_writer();
    EXPECT_EQ(admission_survives_stop_fence(w.db(), "child", admission), c.holds);
  }
}

TEST_F(StopFenceTest, StoredEpochKeepsNegativeValues) {
  set_epoch(-5);
  auto w = db->lock_writer();
  EXPECT_EQ(current_global_stop_epoch(w.db()), 0u);
  EXPECT_EQ(stored_global_stop_epoch(w.db()), -5);
}

// The epoch advanced by another process: a second connection to the same file, as a Stop in
// another program sharing the database would write it.
TEST_F(StopFenceTest, AGlobalStopWrittenThroughAnotherConnectionMakesTheFenceStale) {
  StopFence fence;
  {
    auto w = db->lock_writer();
    fence = capture_stop_fence(w.db(), std::string_view("child"));
    EXPECT_TRUE(admission_survives_stop_fence(w.db(), "child", fence));
  }
  {
    SQLite::Database other((dir / "sessions.db").string(), SQLite::OPEN_READWRITE);
    other.exec("UPDATE runtime_control_epochs SET epoch = epoch + 1 WHERE key = 'global_stop'");
  }
  auto w = db->lock_writer();
  EXPECT_FALSE(admission_survives_stop_fence(w.db(), "child", fence));
  // A fresh fence taken after the Stop holds again.
  EXPECT_TRUE(admission_survives_stop_fence(w.db(), "child", capture_stop_fence(w.db(), std::string_view("child"))));
}

TEST_F(StopFenceTest, FenceViewUsesTheNumbersOnlyForTheSessionItWasCapturedFor) {
  set_epoch(2);
  pause("p", "child", /*open=*/false, /*global_epoch=*/1);
  auto w = db->lock_writer();
  const StopFence fence = capture_stop_fence(w.db(), std::string_view("child"));
  EXPECT_EQ(stop_fence_view(fence, "child"), (StopFenceView{1, 2, 1}));
  EXPECT_EQ(stop_fence_view(fence, "other"), (StopFenceView{0, 2, 0}));
  EXPECT_EQ(stop_fence_view(capture_stop_fence(w.db(), std::nullopt), "child"), (StopFenceView{0, 2, 0}));
}

TEST_F(StopFenceTest, SubagentLaunchIsRefusedForImportedParentsAndPausedLineages) {
  exec("INSERT INTO session_import_sources (provider, source_id, session_id, content_hash, imported_at)"
       " VALUES ('codex', 'x', 'other', 'h', 't')");
  pause("grand-open", "grand", /*open=*/true);
  pause("loop-resumed", "loop-a", /*open=*/false);
  const struct {
    const char* parent;
    const char* refusal;  // nullptr: allowed
  } cases[] = {
      {"child", "Parent session is paused by Stop; use Continue before spawning or resuming sub-agents"},
      {"grand", "Parent session is paused by Stop; use Continue before spawning or resuming sub-agents"},
      {"other", "Imported Codex conversations are read-only"},
      {"loop-b", nullptr},
      {"nobody", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
    auto w = db->lock_writer();
    try {
      ensure_subagent_launch_allowed(w.db(), c.parent);
      EXPECT_EQ(c.refusal, nullptr);
    } catch (const ov::Error& e) {
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
  // Continue on the grandparent lets the grandchild launch again.
  exec("UPDATE session_autonomy_pauses SET resumed_at = 'now' WHERE id = 'grand-open'");
  auto w = db->lock_writer();
  EXPECT_NO_THROW(ensure_subagent_launch_allowed(w.db(), "child"));
}

TEST_F(StopFenceTest, PauseRowsReadBackWithTheirRunIdLists) {
  exec(R"sql(
INSERT INTO session_autonomy_pauses (id, session_id, goal_id, workflow_run_ids_json, subagent_run_ids_json,
  created_at, resumed_at) VALUES
  ('good', 'child', 'g1', '["w1","w2"]', '[]', 'c', NULL),
  ('bad-subagents', 'parent', NULL, '[]', '{"a":1}', 'c', 'r'),
  ('bad-workflows', 'grand', NULL, '["w", 3]', 'not json', 'c', 'r');
)sql");
  const char* kSelect =
      "SELECT id, session_id, goal_id, workflow_run_ids_json, subagent_run_ids_json, created_at, resumed_at"
      " FROM session_autonomy_pauses WHERE id = ?1";
  auto w = db->lock_writer();
  SQLite::Statement good(w.db(), kSelect);
  good.bind(1, "good");
  ASSERT_TRUE(good.executeStep());
  EXPECT_EQ(read_autonomy_pause(good), (AutonomyPause{"good", "child", "g1", {"w1", "w2"}, {}, "c", std::nullopt}));

  const struct {
    const char* id;
    int column;
  } bad[] = {{"bad-subagents", 4}, {"bad-workflows", 3}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.id);
    SQLite::Statement row(w.db(), kSelect);
    row.bind(1, c.id);
    ASSERT_TRUE(row.executeStep());
    try {
      (void)read_autonomy_pause(row);
      ADD_FAILURE() << "a malformed run id list was read";
    } catch (const ColumnConversionError& e) {
      EXPECT_EQ(e.column(), c.column);
      EXPECT_EQ(e.source_type(), "Text");
      EXPECT_THAT(e.what(), ::testing::StartsWith("Conversion error from type Text at index: " +
                                                  std::to_string(c.column) + ", "));
    }
  }
}

}  // namespace
}  // namespace ov::core::session
