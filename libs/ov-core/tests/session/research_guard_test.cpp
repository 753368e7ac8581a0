#include "ov/core/session/research_guard.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>

#include "ov/base/error.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::session {
namespace {

class ResearchGuardTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");

  void SetUp() override {
    auto w = db->lock_writer();
    w.db().exec(R"sql(
INSERT INTO sessions (id, kind, created_at, updated_at) VALUES ('plain', 'regular', 't', 't'),
  ('by-kind', 'personal_assistant_research', 't', 't'), ('by-run', 'regular', 't', 't'),
  ('other', 'regular', 't', 't');
INSERT INTO assistant_research_runs (id, session_id, home_session_id, execution_id, state, instance_id,
  policy_revision, global_stop_epoch, home_stop_epoch, created_at)
VALUES ('r1', 'by-run', 'plain', 'exec-1', 'running', 'i', 1, 0, 0, 0),
       ('r2', 'other-research', 'plain', 'exec-2', 'running', 'i', 1, 0, 0, 0);
)sql");
  }

  std::string refusal(std::string_view session, std::optional<std::string_view> run) {
    auto w = db->lock_writer();
    try {
      require_current_research_execution(w.db(), session, run);
    } catch (const std::exception& e) {
      return ov::error_text(e);
    }
    return "";
  }
};

TEST_F(ResearchGuardTest, ResearchSessionsAreRecognisedByRunOrKind) {
  auto w = db->lock_writer();
  EXPECT_FALSE(is_research_session(w.db(), "plain"));
  EXPECT_FALSE(is_research_session(w.db(), "missing"));
  EXPECT_TRUE(is_research_session(w.db(), "by-kind"));
  EXPECT_TRUE(is_research_session(w.db(), "by-run"));
}

TEST_F(ResearchGuardTest, OnlyTheSessionsOwnExecutionMayWriteItsContext) {
  const struct {
    const char* session;
    std::optional<std::string_view> run;
    const char* refusal;
  } cases[] = {
      {"plain", std::nullopt, ""},
      {"plain", "anything", ""},
      {"by-run", "exec-1", ""},
      {"by-run", std::nullopt, "A sealed current research execution is required"},
      {"by-run", "nope", "Research execution identity is missing"},
      {"by-run", "exec-2", "Research execution does not own this context"},
      {"by-kind", std::nullopt, "A sealed current research execution is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.session) + " / " + std::string(c.run.value_or("<none>")));
    EXPECT_EQ(refusal(c.session, c.run), c.refusal);
  }
}

}  // namespace
}  // namespace ov::core::session
