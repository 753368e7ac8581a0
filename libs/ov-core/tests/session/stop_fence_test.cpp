#include "ov/core/session/stop_fence.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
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
  EXPECT_EQ(query_global_stop_epoch(w.db()), 0u);
  w.db().exec("UPDATE runtime_control_epochs SET epoch = 42 WHERE key = 'global_stop'");
  EXPECT_EQ(query_global_stop_epoch(w.db()), 42u);
  w.db().exec("UPDATE runtime_control_epochs SET epoch = -5 WHERE key = 'global_stop'");
  EXPECT_EQ(query_global_stop_epoch(w.db()), 0u);
  w.db().exec("DELETE FROM runtime_control_epochs WHERE key = 'global_stop'");
  EXPECT_THROW(query_global_stop_epoch(w.db()), ov::Error);
  EXPECT_THROW(capture_durable_stop_admission(w.db(), std::nullopt), ov::Error);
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

TEST_F(StopFenceTest, AdmissionRecordsEpochCountsAndTheBlake3DigestOfTheSession) {
  set_epoch(3);
  pause("p1", "parent", /*open=*/false, /*global_epoch=*/3);
  pause("p2", "child", /*open=*/false, /*global_epoch=*/4);
  pause("p3", "child", /*open=*/true);
  exec("INSERT INTO sessions (id, created_at, updated_at) VALUES ('abc', 't', 't')");
  auto w = db->lock_writer();

  const DurableStopAdmission child = capture_durable_stop_admission(w.db(), std::string_view("child"));
  EXPECT_EQ(child.global_stop_epoch, 3u);
  EXPECT_EQ(child.lineage_pause_count, 3u);
  EXPECT_EQ(child.lineage_global_stop_pause_count, 1u);

  const DurableStopAdmission abc = capture_durable_stop_admission(w.db(), std::string_view("abc"));
  ASSERT_TRUE(abc.session_digest.has_value());
  // b3sum of the three bytes "abc".
  EXPECT_EQ(ov::crypto::hex_encode(std::span<const std::uint8_t>(*abc.session_digest)),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");

  const DurableStopAdmission global = capture_durable_stop_admission(w.db(), std::nullopt);
  EXPECT_EQ(global, (DurableStopAdmission{.global_stop_epoch = 3}));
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
    DurableStopAdmission admission;
    {
      auto w = db->lock_writer();
      admission = capture_durable_stop_admission(
          w.db(), c.admitted_for ? std::optional<std::string_view>(c.admitted_for) : std::nullopt);
    }
    if (*c.after_sql) exec(c.after_sql);
    auto w = db->lock_writer();
    EXPECT_EQ(check_durable_stop_fence(w.db(), "child", admission), c.holds);
  }
}

TEST_F(StopFenceTest, SessionStopFenceRefusesMovedEpochsAndOpenPausesOfTheSession) {
  set_epoch(7);
  pause("resumed", "child", /*open=*/false);
  pause("grand-open", "grand", /*open=*/true);
  pause("other-open", "other", /*open=*/true);
  using Kind = PersonalAssistantErrorKind;
  const struct {
    const char* session;
    std::uint64_t epoch;
    std::optional<Kind> refusal;
  } cases[] = {
      {"child", 7, std::nullopt},  // an ancestor's pause is not the session's own
      {"child", 6, Kind::SupersededByStop},
      {"child", 8, Kind::SupersededByStop},
      {"other", 7, Kind::SupersededByStop},
      {"child", std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1, Kind::InvalidRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.session) + " at " + std::to_string(c.epoch));
    auto w = db->lock_writer();
    try {
      check_session_stop_fence(w.db(), c.session, c.epoch);
      EXPECT_FALSE(c.refusal.has_value());
    } catch (const PersonalAssistantError& e) {
      ASSERT_TRUE(c.refusal.has_value()) << e.what();
      EXPECT_EQ(e.kind(), *c.refusal);
      EXPECT_EQ(e.what(), personal_assistant_error_text(*c.refusal));
    }
  }
  EXPECT_STREQ(PersonalAssistantError(Kind::SupersededByStop).what(),
               "Personal assistant request was superseded by Stop");
  EXPECT_EQ(PersonalAssistantError(Kind::InvalidRequest).code(), "invalid_request");
}

}  // namespace
}  // namespace ov::core::session
