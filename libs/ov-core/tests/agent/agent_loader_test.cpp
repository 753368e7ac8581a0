#include "ov/core/agent/agent_loader.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ov/core/config/config_store.hpp"
#include "ov/core/memory/core_memory.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

namespace fs = std::filesystem;
using ov::testing::error_chain_of;
using ov::testing::error_of;

// Counts by agent id; an id in `failing` makes the count throw.
class CountingMemoryBackend : public MemoryBackend {
 public:
  std::uint64_t count(const MemoryScope& scope) override {
    if (scope.type != "agent" || !scope.id) throw std::runtime_error("unexpected scope");
    if (*scope.id == "broken") throw std::runtime_error("count failed");
    return scope.id->size();
  }
};

class AgentLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_backend_ = set_memory_backend(nullptr);
    detail::reset_config_state_for_testing();
  }
  void TearDown() override {
    set_memory_backend(previous_backend_);
    detail::reset_config_state_for_testing();
  }

  fs::path write(const fs::path& relative, std::string_view text) { return data_.write(relative, text); }
  fs::path agent_file(const std::string& id, const std::string& name, std::string_view text) {
    return write(fs::path("agents") / id / name, text);
  }
  void use_agent_order(std::string_view order_json) {
    write("config.json", std::string(R"({"providers": [], "agentOrder": )") + std::string(order_json) + "}");
    detail::reset_config_state_for_testing();
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const AgentSummary& s : list_agents()) ids.push_back(s.id);
    return ids;
  }

  ov::testing::TempDataDir data_;
  std::shared_ptr<MemoryBackend> previous_backend_;
};

TEST_F(AgentLoaderTest, LoadsTheWholeDirectoryKeepingMarkdownAsStored) {
  agent_file("writer", "agent.json", R"({"name": "Writer", "description": null, "extra": {"a": [1, {"b": 2}]}})");
  agent_file("writer", "agent.md", "\n\n# Writer\n\nWrite well.\n\n");
  agent_file("writer", "persona.md", "");
  agent_file("writer", "soul.md", "ignored without the workspace layout");
  agent_file("writer", "identity.md", "ignored as well");
  agent_file("writer", "memory/MEMORY.md", "- agent fact\n");
  write("memory/MEMORY.md", "- global fact\n");

  const AgentDefinition def = load_agent("writer");
  EXPECT_EQ(def.id, "writer");
  EXPECT_EQ(def.dir, data_.path() / "agents" / "writer");
  EXPECT_EQ(def.config.name, "Writer");
  EXPECT_FALSE(def.config.description.has_value());
  EXPECT_EQ(def.agent_md, "\n\n# Writer\n\nWrite well.\n\n");
  EXPECT_EQ(def.persona_md, "");
  EXPECT_FALSE(def.tools_md.has_value());
  EXPECT_FALSE(def.soul_md.has_value());
  EXPECT_FALSE(def.identity_md.has_value());
  EXPECT_FALSE(def.agents_md.has_value());
  EXPECT_EQ(def.agent_core_memory, "- agent fact\n");
  EXPECT_EQ(def.global_core_memory, "- global fact\n");
  EXPECT_TRUE(fs::is_directory(data_.path() / "writer-home"));
}

TEST_F(AgentLoaderTest, WorkspaceLayoutAndSoulModeDecideWhichExtraFilesAreRead) {
  struct Case {
    const char* config;
    bool agents, identity, soul;
  };
  const Case cases[] = {
      {R"({})", false, false, false},
      {R"({"personality": {"mode": "soulMd"}})", false, false, true},
      {R"({"rodazoviMode": true})", true, true, true},
      {R"({"rodazoviMode": true, "personality": {"mode": "soulMd"}})", true, true, true},
  };
  agent_file("ws", "agents.md", "team");
  agent_file("ws", "identity.md", "me");
  agent_file("ws", "soul.md", "soul");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    agent_file("ws", "agent.json", c.config);
    const AgentDefinition def = load_agent("ws");
    EXPECT_EQ(def.agents_md, c.agents ? std::optional<std::string>("team") : std::nullopt);
    EXPECT_EQ(def.identity_md, c.identity ? std::optional<std::string>("me") : std::nullopt);
    EXPECT_EQ(def.soul_md, c.soul ? std::optional<std::string>("soul") : std::nullopt);
  }
}

TEST_F(AgentLoaderTest, ADirectoryWithoutAgentJsonLoadsWithDefaultsButIsNotListed) {
  agent_file("plain", "agent.md", "instructions");
  agent_file("listed", "agent.json", "{}");
  const AgentDefinition def = load_agent("plain");
  EXPECT_EQ(def.config, AgentConfig{});
  EXPECT_EQ(def.agent_md, "instructions");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"listed"});
}

TEST_F(AgentLoaderTest, CoreMemoryFallsBackToTheLegacyMirror) {
  agent_file("old", "agent.json", "{}");
  agent_file("old", "memory.md", "legacy agent memory");
  write("memory.md", "legacy global memory");
  const AgentDefinition def = load_agent("old");
  EXPECT_EQ(def.agent_core_memory, "legacy agent memory");
  EXPECT_EQ(def.global_core_memory, "legacy global memory");

  // The canonical file wins once it exists.
  agent_file("old", "memory/MEMORY.md", "canonical");
  EXPECT_EQ(load_agent("old").agent_core_memory, "canonical");
}

TEST_F(AgentLoaderTest, AHomeDirectoryThatCannotBeCreatedDoesNotFailTheLoad) {
  agent_file("blocked", "agent.json", "{}");
  write("blocked-home", "a file where the directory should be");
  EXPECT_NO_THROW(load_agent("blocked"));
  EXPECT_TRUE(fs::is_regular_file(data_.path() / "blocked-home"));
}

TEST_F(AgentLoaderTest, UnusableDefinitionsFailWithTheFileNamed) {
  const std::string agents = (data_.path() / "agents").string();
  struct Case {
    const char* name;
    std::string id;
    const char* file;  // written under agents/<id>/ before the load
    std::string text;
    std::vector<std::string> chain;  // the leading messages of the error chain, each a prefix
  };
  const std::string invalid_id = "Invalid agent ID: expected 1-64 ASCII letters, digits, '-' or '_'";
  const Case cases[] = {
      {"invalid id", "../escape", nullptr, "", {invalid_id}},
      {"blank in id", "with blank", "agent.json", "{}", {invalid_id}},
      {"missing directory", "ghost", nullptr, "", {"Agent 'ghost' not found at " + agents + "/ghost"}},
      {"duplicate name", "dup", "agent.json", R"({"name": "a", "name": "b"})",
       {"Failed to parse " + agents + "/dup/agent.json", "duplicate field `name`"}},
      {"second value", "two", "agent.json", R"({} {})", {"Failed to parse " + agents + "/two/agent.json"}},
      {"null name", "nul", "agent.json", R"({"name": null})", {"Failed to parse " + agents + "/nul/agent.json"}},
      {"not UTF-8", "bytes", "agent.json", "{\"name\": \"\xff\"}",
       {"Failed to read " + agents + "/bytes/agent.json", "stream did not contain valid UTF-8"}},
      {"markdown not UTF-8", "md", "persona.md", "\xc3", {"Failed to read " + agents + "/md/persona.md"}},
      {"core memory not UTF-8", "mem", "memory/MEMORY.md", "\xfe", {"Core MEMORY.md must be UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file != nullptr) agent_file(c.id, c.file, c.text);
    const std::vector<std::string> chain = error_chain_of([&] { (void)load_agent(c.id); });
    ASSERT_GE(chain.size(), c.chain.size()) << error_of([&] { (void)load_agent(c.id); });
    for (std::size_t i = 0; i < c.chain.size(); ++i) EXPECT_EQ(chain[i].substr(0, c.chain[i].size()), c.chain[i]);
  }
  EXPECT_FALSE(fs::exists(data_.path() / "dup-home"));
}

TEST_F(AgentLoaderTest, WorkspaceFilesFailOnlyWhenPresentAndUnreadable) {
  agent_file("ws", "agent.json", R"({"rodazoviMode": true})");
  agent_file("ws", "agents.md", "team");
  // identity.md missing: simply absent.
  EXPECT_FALSE(load_agent("ws").identity_md.has_value());
  // identity.md a directory: present but not readable as a file.
  fs::create_directories(data_.path() / "agents" / "ws" / "identity.md");
  EXPECT_EQ(error_chain_of([&] { (void)load_agent("ws"); }).front(),
            "Failed to read " + (data_.path() / "agents" / "ws" / "identity.md").string());
}

TEST_F(AgentLoaderTest, ListingSkipsEntriesThatAreNotUsableAgents) {
  agent_file("good", "agent.json", R"({"name": "Good", "emoji": "*", "enabled": false, "notifyOnComplete": true})");
  agent_file("good", "agent.md", "x");
  agent_file("good", "memory.md", "legacy only");
  agent_file("with blank", "agent.json", "{}");
  agent_file("no-config", "agent.md", "x");
  agent_file("bad-json", "agent.json", "{");
  agent_file("dup", "agent.json", R"({"name": "a", "name": "b"})");
  agent_file("bytes", "agent.json", "{\"name\": \"\xff\"}");
  fs::create_directories(data_.path() / "agents" / "config-is-dir" / "agent.json");
  write("agents/stray-file", "{}");

  const std::vector<AgentSummary> agents = list_agents();
  ASSERT_EQ(agents.size(), 2U);
  EXPECT_EQ(agents[0].id, "good");
  EXPECT_EQ(agents[1].id, "with blank");
  const AgentSummary& good = agents[0];
  EXPECT_EQ(good.name, "Good");
  EXPECT_EQ(good.emoji, "*");
  EXPECT_FALSE(good.description.has_value());
  EXPECT_FALSE(good.enabled);
  EXPECT_EQ(good.notify_on_complete, true);
  EXPECT_TRUE(good.has_agent_md);
  EXPECT_FALSE(good.has_persona);
  EXPECT_FALSE(good.has_tools_md);
  EXPECT_TRUE(good.has_core_memory);
  EXPECT_EQ(good.memory_count, 0U);  // no memory backend in this process
  EXPECT_EQ(agents[1].name, "Assistant");
  EXPECT_FALSE(agents[1].has_core_memory);

  // Listed, but the id rule still applies when it is loaded.
  EXPECT_NE(error_of([&] { (void)load_agent("with blank"); }).find("Invalid agent ID"), std::string::npos);
}

TEST_F(AgentLoaderTest, ListingOrderFollowsTheUsersOrderThenTheMainAgentThenIds) {
  struct Case {
    const char* name;
    std::optional<const char*> order;
    std::vector<std::string> agents;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"no order", std::nullopt, {"zeta", "ov-main", "alpha"}, {"ov-main", "alpha", "zeta"}},
      {"empty order", "[]", {"zeta", "ov-main", "alpha"}, {"ov-main", "alpha", "zeta"}},
      {"listed first", R"(["b", "a"])", {"a", "b", "c", "ov-main"}, {"b", "a", "ov-main", "c"}},
      {"last position wins", R"(["a", "b", "a"])", {"a", "b"}, {"b", "a"}},
      {"unknown ids ignored", R"(["ghost", "c"])", {"a", "c", "ov-main"}, {"c", "ov-main", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_.path() / "agents");
    for (const std::string& id : c.agents) agent_file(id, "agent.json", "{}");
    if (c.order) {
      use_agent_order(*c.order);
    } else {
      fs::remove(data_.path() / "config.json");
      detail::reset_config_state_for_testing();
    }
    EXPECT_EQ(listed_ids(), c.listed);
  }
}

TEST_F(AgentLoaderTest, MemoryCountsComeFromTheBackendAndAFailureCountsZero) {
  agent_file("ov-main", "agent.json", "{}");
  agent_file("broken", "agent.json", "{}");
  set_memory_backend(std::make_shared<CountingMemoryBackend>());
  const std::vector<AgentSummary> agents = list_agents();
  ASSERT_EQ(agents.size(), 2U);
  EXPECT_EQ(agents[0].id, "ov-main");
  EXPECT_EQ(agents[0].memory_count, 7U);
  EXPECT_EQ(agents[1].memory_count, 0U);
}

TEST_F(AgentLoaderTest, AMissingAgentsDirectoryListsNothing) { EXPECT_TRUE(list_agents().empty()); }

TEST(CoreMemoryReadTest, AHeldRepositoryLockEndsTheReadWithATimeOut) {
  ov::testing::TempDataDir data;
  data.write("memory/MEMORY.md", "global");
  const detail::ScopedCoreMemoryLockTimeoutForTesting short_wait(std::chrono::milliseconds(20));
  {
    const std::lock_guard held(core_memory_repository_lock());
    EXPECT_EQ(error_of([] { (void)read_core_memory({"global", std::nullopt}); }),
              "timed out waiting for the Core Memory repository lock");
  }
  EXPECT_EQ(read_core_memory({"global", std::nullopt}).content, "global");
}

TEST(CoreMemoryPathsTest, ScopesResolveUnderTheDataDirectory) {
  ov::testing::TempDataDir data;
  const fs::path root = data.path();
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const CoreMemoryPaths global = core_memory_paths({"global", std::nullopt});
  EXPECT_EQ(global.canonical, root / "memory" / "MEMORY.md");
  EXPECT_EQ(global.legacy, root / "memory.md");
  const CoreMemoryPaths agent = core_memory_paths({"agent", "a1"});
  EXPECT_EQ(agent.canonical, root / "agents" / "a1" / "memory" / "MEMORY.md");
  EXPECT_EQ(agent.legacy, root / "agents" / "a1" / "memory.md");
  const CoreMemoryPaths project = core_memory_paths({"project", uuid});
  EXPECT_EQ(project.canonical, root / "projects" / uuid / "memory" / "MEMORY.md");
  EXPECT_FALSE(project.legacy.has_value());
  for (const std::string& id : {std::string("{") + uuid + "}", "urn:uuid:" + uuid, std::string(32, 'a')}) {
    SCOPED_TRACE(id);
    EXPECT_NO_THROW(core_memory_paths({"project", id}));
  }

  struct Bad {
    MemoryScope scope;
    const char* message;
  };
  const Bad bad[] = {
      {{"project", "../../etc"}, "invalid project id"},
      {{"project", std::nullopt}, "invalid project id"},
      {{"project", std::string(31, 'a') + "g"}, "invalid project id"},
      {{"agent", "../x"}, "Invalid agent ID: expected 1-64 ASCII letters, digits, '-' or '_'"},
      {{"team", "x"}, "unknown memory scope type: team"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.message);
    EXPECT_EQ(error_of([&] { (void)core_memory_paths(b.scope); }), b.message);
  }
}

}  // namespace
}  // namespace ov::core
