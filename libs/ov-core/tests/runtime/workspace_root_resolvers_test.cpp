#include "ov/core/runtime/workspace_root_resolvers.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "ov/base/paths.hpp"
#include "ov/core/session/project_store.hpp"
#include "ov/testing/child_process.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_lookup.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/child_process.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

namespace fs = std::filesystem;

// The resolvers read the process-wide session database, which is published once per process,
// so each case publishes its own in a child process (run_in_child).

std::string refusal_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const WorkspaceFileError& e) {
    return std::string(e.kind() == WorkspaceFileError::Kind::Internal ? "internal: " : "") + e.what();
  }
  return "";
}

class WorkspaceRootResolversTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir data;
  fs::path linked = data.path() / "linked";
  fs::path own = data.path() / "own";

  // Publishes a session database with projects "p-own" (own directory, archived), "p-default"
  // (no directory) and "p-linked" (one linked folder), and sessions bound to them.
  static std::shared_ptr<session::SessionDB> publish_fixture(const fs::path& dir, const fs::path& linked,
                                                             const fs::path& own) {
    auto db = session::SessionDB::open(dir / "sessions.db");
    {
      auto w = db->lock_writer();
      SQLite::Statement insert(w.db(),
                               "INSERT INTO projects (id, name, created_at, updated_at, archived, working_dir, "
                               "linked_dirs_json) VALUES (?1, ?1, 0, 0, ?2, ?3, ?4)");
      auto add = [&](const char* id, int archived, const std::optional<std::string>& wd, const std::string& links) {
        insert.bind(1, id);
        insert.bind(2, archived);
        if (wd) insert.bind(3, *wd); else insert.bind(3);
        insert.bind(4, links);
        insert.exec();
        insert.reset();
      };
      add("p-own", 1, own.string(), "[]");
      add("p-default", 0, std::string("   "), "[]");
      add("p-linked", 0, std::nullopt, "[\"" + linked.string() + "\"]");
      w.db().exec(R"sql(
INSERT INTO sessions (id, created_at, updated_at, project_id, working_dir) VALUES
  ('s-own', 't', 't', 'p-own', NULL), ('s-default', 't', 't', 'p-default', NULL),
  ('s-linked', 't', 't', 'p-linked', NULL), ('s-plain', 't', 't', NULL, NULL),
  ('s-dir', 't', 't', NULL, '/somewhere/else'), ('s-elsewhere', 't', 't', 'p-own', '/elsewhere');
)sql");
    }
    session::publish_session_db(db);
    return db;
  }
};

TEST_F(WorkspaceRootResolversTest, SessionAndProjectRootsComeFromTheStores) {
  EXPECT_EQ(ov::testing::run_in_child([&]() -> std::string {
              publish_fixture(data.path(), linked, own);
              const WorkspaceRoot own_root = session_workspace_root("s-own");
              if (own_root.root != own || !own_root.flag) return "s-own: " + own_root.root.string();
              const WorkspaceRoot fallback = session_workspace_root("s-default");
              if (fallback.root != ov::project_workspace_dir("p-default") || !fs::is_directory(fallback.root))
                return "s-default: " + fallback.root.string();
              if (session_workspace_root("s-dir").root != "/somewhere/else") return "s-dir";
              if (project_workspace_root("p-own").root != own) return "p-own";
              if (!project_workspace_root("p-own").flag) return "p-own flag";
              return "";
            }),
            0);
}

TEST_F(WorkspaceRootResolversTest, RefusalsNameWhatIsMissing) {
  EXPECT_EQ(ov::testing::run_in_child([&]() -> std::string {
              // Before start-up published the database nothing can be read.
              const std::string closed = refusal_of([] { project_workspace_root("p-own"); });
              if (closed != "internal: project db not initialized") return "closed store: " + closed;
              if (session::session_working_dir(std::string_view("s-own"))) return "lookup before publishing";
              publish_fixture(data.path(), linked, own);
              const struct {
                std::function<void()> call;
                const char* refusal;
              } cases[] = {
                  {[] { session_workspace_root("s-plain"); }, "session has no working directory"},
                  {[] { session_workspace_root("nope"); }, "session has no working directory"},
                  {[] { project_workspace_root("p-missing"); }, "project not found"},
                  {[] { project_folder_workspace_root("project:p-missing:0:/x"); }, "project not found"},
                  {[] { project_folder_workspace_root("session:s-plain:0:/x"); },
                   "session is not attached to a project"},
                  {[] { project_folder_workspace_root("session:nope:0:/x"); }, "session not found"},
                  {[] { project_folder_workspace_root("team:x:0:/x"); }, "invalid base scope for project folder"},
                  {[] { project_folder_workspace_root("project:p-linked:zero:/x"); }, "invalid project folder scope"},
                  {[] { project_folder_workspace_root("project:p-linked:0:/not/linked"); },
                   "project folder is no longer attached"},
              };
              for (const auto& c : cases) {
                const std::string got = refusal_of(c.call);
                if (got != c.refusal) return std::string("expected \"") + c.refusal + "\", got \"" + got + "\"";
              }
              return "";
            }),
            0);
}

TEST_F(WorkspaceRootResolversTest, ProjectFolderScopesResolveToTheirLinkedFolder) {
  EXPECT_EQ(ov::testing::run_in_child([&]() -> std::string {
              publish_fixture(data.path(), linked, own);
              const std::string scope = "project:p-linked:0:" + linked.string();
              if (project_folder_workspace_root(scope).root != linked) return "project scope";
              if (project_folder_workspace_root("session:s-linked:0:" + linked.string()).root != linked)
                return "session scope";
              // Index one past the linked folders names the project's own root from a session,
              // unless that root is the session's own working directory.
              const WorkspaceRoot own_root = project_folder_workspace_root("session:s-elsewhere:0:" + own.string());
              if (own_root.root != own || !own_root.flag) return "own root: " + own_root.root.string();
              const std::string refusal =
                  refusal_of([&] { project_folder_workspace_root("session:s-own:0:" + own.string()); });
              if (refusal != "project folder is no longer attached") return "own root equal to session dir: " + refusal;
              return "";
            }),
            0);
}

TEST_F(WorkspaceRootResolversTest, TheSlotKeepsTheFirstResolvers) {
  EXPECT_EQ(ov::testing::run_in_child([&]() -> std::string {
              if (workspace_root_resolvers() != nullptr) return "filled before installation";
              if (!install_workspace_root_resolvers(core_workspace_root_resolvers())) return "first install";
              if (install_workspace_root_resolvers(core_workspace_root_resolvers())) return "second install";
              const WorkspaceRootResolvers* resolvers = workspace_root_resolvers();
              if (resolvers == nullptr || resolvers->knowledge || !resolvers->session) return "contents";
              const std::string refusal =
                  refusal_of([&] { resolve_knowledge_workspace_root(&resolvers->knowledge, "kb"); });
              if (refusal != "knowledge root resolver not registered") return refusal;
              return "";
            }),
            0);
}

}  // namespace
}  // namespace ov::core
