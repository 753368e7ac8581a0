#include "ov/core/runtime/default_agent.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

TEST(DefaultAgentId, TheFirstLevelThatNamesAnAgentWins) {
  struct Case {
    const char* name;
    AgentIdCandidates candidates;
    std::optional<std::string> global;
    ResolvedAgentId expected;
  };
  const Case cases[] = {
      {"explicit id is trimmed", {.explicit_id = "  helper \t", .project = "proj"}, "glob",
       {"helper", AgentSource::Explicit}},
      {"blank explicit id falls through to the project",
       {.explicit_id = "   ", .project = "proj-agent", .topic = "topic"}, "glob",
       {"proj-agent", AgentSource::Project}},
      {"project value kept as stored", {.project = " spaced "}, std::nullopt, {" spaced ", AgentSource::Project}},
      {"topic before group", {.topic = "t", .group = "g", .channel = "c"}, "glob", {"t", AgentSource::Topic}},
      {"empty levels skipped", {.topic = "", .group = " ", .channel = "c", .channel_account = "a"}, "glob",
       {"c", AgentSource::Channel}},
      {"account", {.channel_account = "acct"}, "glob", {"acct", AgentSource::ChannelAccount}},
      {"global default", {}, "glob", {"glob", AgentSource::GlobalDefault}},
      {"blank global default", {}, "  ", {"ov-main", AgentSource::BuiltinDefault}},
      {"nothing anywhere", {}, std::nullopt, {"ov-main", AgentSource::BuiltinDefault}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_default_agent_id_full(c.candidates, c.global), c.expected);
  }
}

}  // namespace
}  // namespace ov::core

namespace ov::core {
namespace {

TEST(AgentIdRename, RewritesAgentIdMembersAtAnyDepthOnly) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    bool changed;
  };
  const Case cases[] = {
      {"top level and nested", R"({"agent_id":"default","job":{"agent_id":"default","n":1}})",
       R"({"agent_id":"ov-main","job":{"agent_id":"ov-main","n":1}})", true},
      {"inside arrays", R"([{"agent_id":"default"},{"x":[{"agent_id":"default"}]}])",
       R"([{"agent_id":"ov-main"},{"x":[{"agent_id":"ov-main"}]}])", true},
      {"other values untouched", R"({"agent_id":"helper","agentId":"default","x":"default"})",
       R"({"agent_id":"helper","agentId":"default","x":"default"})", false},
      {"non-string agent_id", R"({"agent_id":{"agent_id":"default"}})", R"({"agent_id":{"agent_id":"ov-main"}})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(c.before);
    EXPECT_EQ(rewrite_agent_id_in_json(value), c.changed);
    EXPECT_EQ(value.dump(), c.after);
  }
}

TEST(AgentIdRename, RefusesTableNamesThatAreNotIdentifiers) {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE t (agent_id TEXT); INSERT INTO t VALUES ('default'), ('other')");
  EXPECT_EQ(rewrite_agent_id_column(db, "t", "agent_id"), 1);
  EXPECT_EQ(rewrite_agent_id_column(db, "missing", "agent_id"), std::nullopt);
  EXPECT_THROW(rewrite_agent_id_column(db, "t; DROP TABLE t", "agent_id"), ov::Error);
  EXPECT_TRUE(db.tableExists("t"));
}

// The migration reaches process-wide state (configuration, session store), so it runs in a
// child process; the parent inspects the data directory afterwards.
class AgentIdMigrationTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir data_;

  void seed_old_install() {
    std::filesystem::create_directories(data_ / "agents" / "default");
    data_.write("agents/default/agent.json",
                R"({"name":"Main","subagents":{"allowedAgents":["default","helper"],"deniedAgents":[]}})");
    data_.write("config.json", R"({"providers":[],"defaultAgentId":"default","recap":{"analysisAgent":"default"},
      "channels":{"defaultAgentId":"default","accounts":[{"id":"tg-1","channelId":"telegram","label":"Bot",
        "agentId":"default","security":{"groups":{"-1":{"agentId":"default","topics":{"7":{"agentId":"default"}}},
        "-2":{"agentId":"helper"}},"channels":{"@c":{"agentId":"default"}}}}]}})");
    std::filesystem::permissions(data_ / "agents" / "default" / "agent.json", std::filesystem::perms(0640));
    SQLite::Database jobs((data_ / "background_jobs.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    jobs.exec("CREATE TABLE background_jobs (job_id TEXT, agent_id TEXT);"
              "INSERT INTO background_jobs VALUES ('a', 'default'), ('b', 'helper')");
    SQLite::Database memory((data_ / "memory.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    memory.exec("CREATE TABLE memories (scope_type TEXT, scope_agent_id TEXT);"
                "CREATE TABLE memory_claims (scope_type TEXT, scope_id TEXT);"
                "INSERT INTO memories VALUES ('agent', 'default'), ('user', 'default');"
                "INSERT INTO memory_claims VALUES ('agent', 'default')");
  }

  void migrate_in_child() {
    const pid_t child = ::fork();
    if (child == 0) {
      detail::reset_config_state_for_testing();
      run_default_agent_id_migration();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string query(const char* file, const char* sql) {
    SQLite::Database db((data_ / file).string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, sql);
    std::string out;
    while (q.executeStep()) out += q.getColumn(0).getString() + ";";
    return out;
  }
};

TEST_F(AgentIdMigrationTest, RenamesAnOldInstallOnceAndWritesTheMarker) {
  seed_old_install();
  migrate_in_child();

  EXPECT_FALSE(std::filesystem::exists(data_ / "agents" / "default"));
  const std::filesystem::path agent_json = data_ / "agents" / "ov-main" / "agent.json";
  EXPECT_EQ(nlohmann::json::parse(ov::testing::TempDir::read(agent_json))["subagents"]["allowedAgents"],
            nlohmann::json({"ov-main", "helper"}));
  EXPECT_EQ(std::filesystem::status(agent_json).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  EXPECT_EQ(query("background_jobs.db", "SELECT agent_id FROM background_jobs ORDER BY job_id"), "ov-main;helper;");
  EXPECT_EQ(query("memory.db", "SELECT scope_agent_id FROM memories ORDER BY scope_type"), "ov-main;default;")
      << "only agent scopes are agent ids";
  EXPECT_EQ(query("memory.db", "SELECT scope_id FROM memory_claims"), "ov-main;");
  const nlohmann::json config = nlohmann::json::parse(ov::testing::TempDir::read(data_ / "config.json"));
  EXPECT_EQ(config["defaultAgentId"], "ov-main");
  EXPECT_EQ(config["recap"]["analysisAgent"], "ov-main");
  EXPECT_EQ(config["channels"]["defaultAgentId"], "ov-main");
  const nlohmann::json& account = config["channels"]["accounts"][0];
  EXPECT_EQ(account["agentId"], "ov-main");
  EXPECT_EQ(account["security"]["groups"]["-1"]["agentId"], "ov-main");
  EXPECT_EQ(account["security"]["groups"]["-1"]["topics"]["7"]["agentId"], "ov-main");
  EXPECT_EQ(account["security"]["groups"]["-2"]["agentId"], "helper") << "other agents keep their ids";
  EXPECT_EQ(account["security"]["channels"]["@c"]["agentId"], "ov-main");
  EXPECT_TRUE(std::filesystem::exists(data_ / ".agent-id-renamed"));

  // With the marker present nothing runs again, even where "default" is back.
  std::filesystem::create_directories(data_ / "agents" / "default");
  migrate_in_child();
  EXPECT_TRUE(std::filesystem::exists(data_ / "agents" / "default"));
}

TEST_F(AgentIdMigrationTest, ADirectoryConflictChangesNoRowAndLeavesNoMarker) {
  seed_old_install();
  std::filesystem::create_directories(data_ / "agents" / "ov-main");
  migrate_in_child();

  EXPECT_TRUE(std::filesystem::exists(data_ / "agents" / "default"));
  EXPECT_EQ(query("background_jobs.db", "SELECT agent_id FROM background_jobs ORDER BY job_id"), "default;helper;");
  EXPECT_EQ(nlohmann::json::parse(ov::testing::TempDir::read(data_ / "config.json"))["defaultAgentId"], "default");
  EXPECT_FALSE(std::filesystem::exists(data_ / ".agent-id-renamed"));
}

}  // namespace
}  // namespace ov::core
