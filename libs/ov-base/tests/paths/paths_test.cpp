#include "ov/base/paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ov/base/error.hpp"
#include "ov/base/lock_file.hpp"
#include "ov/base/process_role.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using ov::testing::ScopedEnv;
using ov::testing::TempDataDir;
using namespace std::string_literals;

TEST(DataRootTest, FollowsOvDataDirThenHome) {
  struct Case {
    const char* name;
    std::optional<std::string> data_dir;
    std::optional<std::string> home;
    fs::path expected;
  };
  const Case cases[] = {
      {"data dir wins", "/srv/ov-data", "/home/u", "/srv/ov-data"},
      {"taken unchanged", "/srv/x/../ov-data/", "/home/u", "/srv/x/../ov-data/"},
      {"empty means unset", "", "/home/u", "/home/u/.orvo-agent"},
      {"unset uses home", std::nullopt, "/home/u", "/home/u/.orvo-agent"},
      {"relative stays relative", "rel/data", "/home/u", "rel/data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv data("OV_DATA_DIR", c.data_dir);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(data_root_dir(), c.expected);
  }
}

TEST(DataRootTest, EveryAccessorIsBelowTheRelativeRoot) {
  ScopedEnv data("OV_DATA_DIR", "rel");
  EXPECT_EQ(agent_dir("ov-main"), fs::path("rel/agents/ov-main"));
  EXPECT_TRUE(logs_dir().is_relative());
  EXPECT_TRUE(plans_dir().is_relative());
}

TEST(DataRootTest, AccessorsNameTheLayoutEntries) {
  TempDataDir dir;
  const fs::path& d = dir.path();
  struct Case {
    fs::path actual;
    fs::path expected;
  };
  const Case cases[] = {
      {agents_dir(), d / "agents"},
      {agent_dir("ov-main"), d / "agents/ov-main"},
      {agent_home_dir("a_1"), d / "a_1-home"},
      {attachments_dir_for("s1"), d / "attachments/s1"},
      {autosave_dir(), d / "backups/autosave"},
      {background_jobs_db_path(), d / "background_jobs.db"},
      {bootstrap_request_dir("req-1"), d / "bootstrap/req-1"},
      {browser_extension_registry_path(), d / "browser-extension/registry.json"},
      {browser_runtime_dir(), d / "browser/runtime"},
      {canvas_db_path(), d / "canvas/canvas.db"},
      {canvas_project_dir("p1"), d / "canvas/projects/p1"},
      {channel_dir("telegram"), d / "channels/telegram"},
      {auth_json_path(), d / "credentials/auth.json"},
      {mcp_credentials_path("github"), d / "credentials/mcp/github.json"},
      {external_memory_sync_lock_path(), d / "credentials/external-memory/sync.lock"},
      {external_memory_credentials_path("m0"), d / "credentials/external-memory/m0.json"},
      {external_memory_sync_state_path("m0"), d / "credentials/external-memory/m0.sync.json"},
      {external_memory_compat_path("m0"), d / "credentials/external-memory/m0.compat.json"},
      {cron_db_path(), d / "cron.db"},
      {data_home_dir(), d / "home"},
      {design_systems_dir("sys"), d / "design/systems/sys"},
      {design_artifacts_dir("p", "a.html"), d / "design/projects/p/artifacts/a.html"},
      {extension_browser_dir(), d / "extension/browser"},
      {browser_synced_marker_path(), d / "extension/.browser-synced"},
      {log_db_path(), d / "logs.db"},
      {log_config_path(), d / "log_config.json"},
      {memory_db_path(), d / "memory.db"},
      {project_workspace_dir("p"), d / "projects/p/workspace"},
      {session_dir("0b8e-1"), d / "sessions/0b8e-1"},
      {stream_spool_dir(), d / "stream_spool"},
      {user_config_path(), d / "user.json"},
      {*runtime_lock_path(), d / "runtime.lock"},
      {knowledge_sources_dir("../kb 1"), d / "knowledge/___kb_1/sources"},
      {updater_staging_dir("v1.2/x"), d / "updater/staging/v1_2_x"},
      {agent_plan_path("ov-main", "../plan.md"), d / "plans/ov-main/___plan_md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(AgentIdTest, RefusesIdsThatCouldLeaveTheDataDirectory) {
  TempDataDir dir;
  const std::string kMessage = "Invalid agent ID: expected 1-64 ASCII letters, digits, '-' or '_'";
  const std::string bad[] = {"", "..", ".", "a/b", "/abs", std::string(65, 'a'), "a.b", "a b",
                             "\xC3\xA9t\xC3\xA9", std::string("a\0b", 3)};
  for (const std::string& id : bad) {
    SCOPED_TRACE("id: " + id);
    EXPECT_FALSE(is_valid_agent_id(id));
    EXPECT_THAT([&] { agent_dir(id); }, ThrowsMessage<Error>(kMessage));
    EXPECT_THAT([&] { agent_home_dir(id); }, ThrowsMessage<Error>(kMessage));
    EXPECT_THAT([&] { agent_plan_path(id, "plan"); }, ThrowsMessage<Error>(kMessage));
  }
  for (const std::string& id : {std::string(64, 'z'), std::string(kDefaultAgentId), "A-9_z"s}) {
    SCOPED_TRACE("id: " + id);
    EXPECT_NO_THROW(validate_agent_id(id));
    EXPECT_EQ(agent_dir(id), dir.path() / "agents" / id);
  }
}

TEST(AgentIdTest, RequestAndCanvasIdsAllow128Characters) {
  TempDataDir dir;
  const std::string ok(128, 'b');
  const std::string too_long(129, 'b');
  EXPECT_EQ(bootstrap_request_dir(ok), dir.path() / "bootstrap" / ok);
  EXPECT_EQ(canvas_project_dir(ok), dir.path() / "canvas/projects" / ok);
  for (const std::string& id : {too_long, ""s, "../x"s}) {
    SCOPED_TRACE("id: " + id);
    EXPECT_THAT([&] { bootstrap_request_dir(id); },
                ThrowsMessage<Error>("invalid bootstrap request id"));
    EXPECT_THAT([&] { canvas_project_dir(id); },
                ThrowsMessage<Error>("invalid canvas project id"));
  }
}

TEST(PathComponentTest, NamesFromOutsideStayOneComponentBelowTheirParent) {
  TempDataDir dir;
  using Accessor = std::function<fs::path(std::string_view)>;
  const std::pair<const char*, Accessor> accessors[] = {
      {"attachments", attachments_dir_for},
      {"channel", channel_dir},
      {"mcp", mcp_credentials_path},
      {"external memory", external_memory_credentials_path},
      {"design system", design_systems_dir},
      {"design project", design_project_dir},
      {"design artifact", [](std::string_view n) { return design_artifacts_dir("p", n); }},
      {"project", project_dir},
      {"session", session_dir},
  };
  const std::string bad[] = {"", ".", "..", "/etc", "a/b", "../../x", std::string("a\0b", 3)};
  for (const auto& [name, accessor] : accessors) {
    for (const std::string& arg : bad) {
      SCOPED_TRACE(std::string(name) + " with: " + arg);
      EXPECT_THAT([&] { accessor(arg); },
                  ThrowsMessage<Error>(HasSubstr("expected a single path component")));
    }
    SCOPED_TRACE(name);
    const fs::path ok = accessor("name.with-dots_1");
    EXPECT_NE(ok.lexically_relative(dir.path()).begin()->string(), "..");
    EXPECT_THAT(ok.filename().string(), ::testing::StartsWith("name.with-dots_1"));
  }
}

// The plans-directory source is a process-wide set-once cell, so one test covers it whole
// and forgets the source when it ends.
class PlansDirTest : public ::testing::Test {
 protected:
  void TearDown() override { detail::reset_plans_dir_source_for_testing(); }
};

TEST_F(PlansDirTest, ResolvesTheConfiguredDirectory) {
  TempDataDir dir;
  ScopedEnv home("HOME", "/home/u");
  static std::optional<std::string> configured;
  configured.reset();
  EXPECT_EQ(plans_dir(), dir.path() / "plans") << "before any source is registered";

  ASSERT_TRUE(register_plans_dir_source([] { return configured; }));
  EXPECT_FALSE(register_plans_dir_source([] { return std::optional<std::string>("/other"); }))
      << "a second registration is refused";

  struct Case {
    std::optional<std::string> text;
    fs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, dir.path() / "plans"},
      {"", dir.path() / "plans"},
      {"~", "/home/u"},
      {"~/plans", "/home/u/plans"},
      {"~plans", "/home/u/plans"},
      {"rel/plans", "rel/plans"},
      {"/abs/plans", "/abs/plans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    configured = c.text;
    EXPECT_EQ(plans_dir(), c.expected);
  }
  configured.reset();
}

// The roles are process-wide set-once cells: the test forgets them when it ends (not when
// it starts, so that a role another test left recorded still shows).
class InstanceRoleTest : public ::testing::Test {
 protected:
  void TearDown() override { detail::reset_process_roles_for_testing(); }
};

TEST_F(InstanceRoleTest, FirstRecordWinsAndUndecidedMeansSecondary) {
  EXPECT_TRUE(is_secondary_instance()) << "undecided reads as Secondary";
  set_secondary_instance(false);
  EXPECT_FALSE(is_secondary_instance());
  set_secondary_instance(true);
  EXPECT_FALSE(is_secondary_instance()) << "a later record changes nothing";

  EXPECT_EQ(process_role(), std::nullopt);
  EXPECT_FALSE(is_desktop());
  EXPECT_TRUE(set_process_role("desktop"));
  EXPECT_FALSE(set_process_role("eval"));
  EXPECT_EQ(process_role(), "desktop");
  EXPECT_TRUE(is_desktop());
}

// The election records the process-wide role, so each case runs in a child process
// (EXPECT_EXIT forks) and reports the role through its exit status: 0 Primary, 1 Secondary.
TEST(InstanceElectionTest, TheLockHolderIsPrimary) {
  TempDataDir dir;
  const fs::path lock_path = dir.path() / "runtime.lock";
  const auto elect_and_exit = [](std::string_view role) {
    std::_Exit(elect_instance_role(role) ? 1 : 0);
  };

  EXPECT_EXIT(elect_and_exit("mcp"), ::testing::ExitedWithCode(1), "");
  EXPECT_FALSE(fs::exists(lock_path)) << "an mcp process never touches the lock";

  EXPECT_EXIT(elect_and_exit("eval"), ::testing::ExitedWithCode(0), "");
  std::ifstream in(lock_path);
  std::string pid, time, role, extra;
  ASSERT_TRUE(std::getline(in, pid) && std::getline(in, time) && std::getline(in, role));
  EXPECT_FALSE(std::getline(in, extra));
  EXPECT_GT(std::stol(pid), 0);
  EXPECT_GT(std::stoll(time), 1'700'000'000);
  EXPECT_EQ(role, "eval");

  {
    std::optional<LockFile> held = try_lock_file(lock_path);
    ASSERT_TRUE(held.has_value());
    EXPECT_EXIT(elect_and_exit("eval"), ::testing::ExitedWithCode(1), "");
  }

  fs::remove(lock_path);
  fs::create_directory(lock_path);  // cannot be opened as a file
  EXPECT_EXIT(elect_and_exit("eval"), ::testing::ExitedWithCode(1),
              "\\[runtime_lock\\] failed to acquire .*runtime.lock: .* running as Secondary");
}

TEST(EnsureDirCanonicalTest, CreatesParentsAndResolvesLinks) {
  TempDataDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir.path() / "link");
  const fs::path made = ensure_dir_canonical(dir.path() / "link" / "b" / "c");
  EXPECT_EQ(made, fs::canonical(real / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(real / "b" / "c"));

  std::ofstream(dir.path() / "file") << "x";
  EXPECT_THAT([&] { ensure_dir_canonical(dir.path() / "file" / "sub"); },
              ThrowsMessage<Error>(HasSubstr("Cannot create directory '")));
}

}  // namespace
}  // namespace ov
