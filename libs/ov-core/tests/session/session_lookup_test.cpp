#include "ov/core/session/session_lookup.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/child_process.hpp"
#include "ov/testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace ov::core::session {
namespace {

// The lookups read the process-wide SessionDB, published once per process, so each case runs
// in a child process (run_in_child).

TEST(SessionLookup, AnswersNothingBeforeStartUpWithoutAnIdAndForEveryFailure) {
  ov::testing::TempDataDir data;
  EXPECT_EQ(ov::testing::run_in_child([&]() -> std::string {
              // Not published yet: nothing, and no database is opened or created.
              if (lookup_session("any")) return "lookup before publishing";
              if (session_working_dir(std::string_view("any"))) return "working dir before publishing";
              auto db = SessionDB::open(data.path() / "sessions.db");
              publish_session_db(db);
              const SessionMeta s = create_session(*db, "ov-main");
              {
                auto w = db->lock_writer();
                SQLite::Statement st(w.db(), "UPDATE sessions SET working_dir = ?1 WHERE id = ?2");
                st.bind(1, (data.path() / "work").string());
                st.bind(2, s.id);
                st.exec();
              }
              if (lookup_session(std::nullopt)) return "no id";
              if (lookup_session("missing")) return "unknown id";
              const std::optional<SessionMeta> found = lookup_session(s.id);
              if (!found || found->id != s.id || found->agent_id != "ov-main") return "known id";
              if (session_working_dir(std::string_view(s.id)) != data.path() / "work") return "working dir";
              if (session_working_dir(std::optional<std::string_view>())) return "working dir without id";
              // A read that fails is an answer of nothing, not an error.
              db->lock_writer().db().exec("ALTER TABLE sessions RENAME TO sessions_away");
              if (lookup_session(s.id)) return "failed read";
              if (session_working_dir(std::string_view(s.id))) return "working dir of a failed read";
              return "";
            }),
            0);
}

TEST(WorkingDir, FallsBackFromSessionToDesignToProjectToDefaultWorkspace) {
  ov::testing::TempDataDir data;
  WorkingDirQuery q;
  q.session_id = "s1";
  q.kind = "regular";
  q.working_dir = "  /my/dir ";
  EXPECT_EQ(resolve_working_dir(q), fs::path("  /my/dir "));  // non-blank: unchanged

  q.working_dir = "   ";
  EXPECT_EQ(resolve_working_dir(q), std::nullopt);  // no project, no directory

  q.kind = "design";
  q.design_workspace = [](std::string_view id) { return std::optional<fs::path>("/design/" + std::string(id)); };
  EXPECT_EQ(resolve_working_dir(q), fs::path("/design/s1"));

  q.kind = "regular";
  q.project_id = "p1";
  q.project_working_dir = [](std::string_view) { return std::optional<std::string>("/proj/dir"); };
  EXPECT_EQ(resolve_working_dir(q), fs::path("/proj/dir"));

  for (auto lookup : std::vector<std::function<std::optional<std::string>(std::string_view)>>{
           [](std::string_view) { return std::optional<std::string>(" "); },
           [](std::string_view) -> std::optional<std::string> { throw ov::Error("disk on fire"); },
           nullptr}) {
    q.project_working_dir = lookup;
    const std::optional<fs::path> dir = resolve_working_dir(q);
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(fs::is_directory(*dir)) << *dir;
    EXPECT_EQ(dir->filename(), "workspace");
    EXPECT_EQ(dir->string().rfind(data.path().string() + "/", 0), 0u) << *dir;
  }
}

}  // namespace
}  // namespace ov::core::session
