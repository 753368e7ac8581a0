#include "ov/core/agent/agent_config.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/stores/side_stores.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::core {
namespace {

using ov::testing::error_of;

namespace fs = std::filesystem;

std::string fixture(const char* name) { return ov::testing::TempDir::read(fs::path(OV_TEST_DATA_DIR) / "agent" / name); }

std::vector<std::string> keys_of(const ov::json::Ordered& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The message chain of whatever `fn` throws, joined with ": "; empty when nothing is thrown.
TEST(AgentConfigJsonTest, FullFileRoundTripsByteForByte) {
  const std::string text = fixture("full_agent.json");
  const AgentConfig config = parse_agent_config(text);
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.capabilities.default_sandbox_mode, SandboxMode::Workspace);
  EXPECT_EQ(config.capabilities.default_session_permission_mode, PermissionMode::Smart);
  EXPECT_EQ(config.memory.extract_token_threshold, UINT64_MAX);
  EXPECT_FALSE(config.memory.prompt_preferences.profile.has_value());
  EXPECT_EQ(serialize_agent_config(config), text);
}

TEST(AgentConfigJsonTest, DefaultRecordWritesEveryAlwaysKeyAndNoUnsetOverride) {
  const ov::json::Ordered written = nlohmann::ordered_json::parse(serialize_agent_config(AgentConfig{}));
  EXPECT_EQ(keys_of(written),
            (std::vector<std::string>{"enabled", "name", "description", "emoji", "avatar", "model", "personality",
                                      "capabilities", "memory", "rodazoviMode", "notifyOnComplete", "subagents", "team",
                                      "acp"}));
  EXPECT_EQ(keys_of(written["model"]), (std::vector<std::string>{"primary", "fallbacks"}));
  EXPECT_TRUE(written["model"]["primary"].is_null());
  EXPECT_EQ(keys_of(written["memory"]),
            (std::vector<std::string>{"promptPreferences", "enabled", "shared", "promptBudget", "activeMemory",
                                      "procedureMemory", "graphMemory", "retrievalPlanner"}));
  EXPECT_EQ(written["memory"]["promptPreferences"], ov::json::Ordered::object());
  EXPECT_EQ(written["capabilities"].size(), 11U);
  EXPECT_TRUE(written["capabilities"]["defaultSandboxMode"].is_null());
  EXPECT_EQ(written["subagents"].size(), 12U);
  EXPECT_EQ(ov::json::dump(written["memory"]["procedureMemory"]),
            R"({"enabled":true,"maxProcedures":1,"maxChars":800,"minConfidence":0.7})");
  EXPECT_EQ(written["name"], "Assistant");
}

TEST(AgentConfigJsonTest, AbsentAndUnknownKeysReadAsDefaults) {
  const char* texts[] = {
      "{}",
      R"({"futureKey": [1, 2], "model": {"futureKey": true}, "capabilities": {"defaultSandboxMode": null}})",
      R"({"memory": {}, "subagents": {"maxSpawnDepth": null}, "team": {}, "acp": {}})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_agent_config(text), AgentConfig{});
  }
}

TEST(AgentConfigJsonTest, BadValuesFailTheWholeRead) {
  struct Case {
    const char* text;
    const char* problem;
  };
  const Case cases[] = {
      {R"({"personality": {"mode": "soul"}})", "unknown variant `soul`, expected `structured` or `soulMd`"},
      {R"({"capabilities": {"asyncToolPolicy": "background"}})",
       "unknown variant `background`, expected one of `model-decide`, `always-background`, `never-background`"},
      {R"({"capabilities": {"defaultSandboxMode": "Trusted"}})", "unknown variant `Trusted`"},
      {R"({"capabilities": {"defaultSessionPermissionMode": "ask"}})", "unknown variant `ask`"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name`"},
      {R"({"enabled": null})", "invalid type: null, expected a boolean"},
      {R"({"enabled": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"subagents": {"maxConcurrent": 4294967296}})", "expected u32"},
      {R"({"memory": {"promptBudget": -1}})", "expected u64"},
      {R"({"capabilities": {"maxToolRounds": 1.5}})", "expected u32"},
      {R"({"model": {"fallbacks": null}})", "expected a sequence"},
      {R"([true, "x"] extra)", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = error_of([&] { (void)parse_agent_config(c.text); });
    EXPECT_NE(message.find(c.problem), std::string::npos) << message;
  }
}

TEST(AgentConfigJsonTest, ProcedureMemoryRangesApplyBeforeUse) {
  struct Case {
    std::uint64_t procedures, chars;
    float confidence;
    std::uint64_t want_procedures, want_chars;
    float want_confidence;
  };
  const Case cases[] = {
      {0, 50, 1.5F, 1, 200, 1.0F},      {7, 5000, -0.5F, 3, 2000, 0.0F}, {2, 800, 0.7F, 2, 800, 0.7F},
      {3, 200, 0.0F, 3, 200, 0.0F},     {1, 2000, 1.0F, 1, 2000, 1.0F},  {4, 199, NAN, 3, 200, 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.procedures << " " << c.chars << " " << c.confidence);
    const ProcedureMemoryConfig in{.enabled = false, .max_procedures = c.procedures, .max_chars = c.chars,
                                   .min_confidence = c.confidence};
    const ProcedureMemoryConfig out = effective_procedure_memory(in);
    EXPECT_FALSE(out.enabled);
    EXPECT_EQ(out.max_procedures, c.want_procedures);
    EXPECT_EQ(out.max_chars, c.want_chars);
    EXPECT_EQ(out.min_confidence, c.want_confidence);
  }
}

class AgentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = set_agent_route_sources({}); }
  void TearDown() override { set_agent_route_sources(std::move(previous_)); }

  fs::path write_agent(const std::string& id, std::string_view text) {
    return data_.write(fs::path("agents") / id / "agent.json", text);
  }

  ov::testing::TempDataDir data_;
  AgentRouteSources previous_;
};

TEST_F(AgentStoreTest, SaveRewritesAnExistingAgentKeepingItsMode) {
  const fs::path file = write_agent("writer", R"({"name": "Old", "unknownKey": 1})");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  AgentConfig config = load_agent_config("writer");
  EXPECT_EQ(config.name, "Old");
  config.name = "New";
  config.model.fallbacks = {"a::b"};
  save_agent_config("writer", config);
  EXPECT_EQ(ov::testing::TempDir::read(file), serialize_agent_config(config));
  EXPECT_EQ(load_agent_config("writer"), config);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AgentStoreTest, RefusedSavesLeaveTheFileUntouched) {
  const std::string original = R"({"name": "Main"})";
  const fs::path main_file = write_agent("ov-main", original);
  AgentConfig disabled;
  disabled.enabled = false;
  struct Case {
    std::string id;
    AgentConfig config;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {"../ov-main", AgentConfig{}, "invalid_agent_id",
       "Invalid agent ID: expected 1-64 ASCII letters, digits, '-' or '_'"},
      {"", AgentConfig{}, "invalid_agent_id", "Invalid agent ID: expected 1-64 ASCII letters, digits, '-' or '_'"},
      {std::string(65, 'a'), AgentConfig{}, "invalid_agent_id",
       "Invalid agent ID: expected 1-64 ASCII letters, digits, '-' or '_'"},
      {"ov-main", disabled, "main_agent", "Cannot disable the main agent"},
      {"ghost", AgentConfig{}, "agent_not_found", "Agent 'ghost' does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    try {
      save_agent_config(c.id, c.config);
      ADD_FAILURE() << "saved";
    } catch (const ov::CodedError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(ov::testing::TempDir::read(main_file), original);
  EXPECT_FALSE(fs::exists(data_.path() / "agents" / "ghost"));
  EXPECT_FALSE(fs::exists(data_.path() / "ov-main"));
}

TEST_F(AgentStoreTest, DisablingCountsLiveRoutesOnlyForAStoredEnabledAgent) {
  const fs::path file = write_agent("writer", "{}");
  int counted = 0;
  AgentRouteSources sources;
  sources.config = [&] {
    ++counted;
    return nlohmann::json::parse(R"({"defaultAgentId": "writer", "channels": {"accounts": []}})");
  };
  sources.cron = [&](std::string_view id) -> std::uint64_t { return id == "writer" ? 2 : 0; };
  sources.wakeups = [&](std::string_view) -> std::uint64_t { return 1; };
  set_agent_route_sources(sources);

  AgentConfig off;
  off.enabled = false;
  EXPECT_EQ(error_of([&] { save_agent_config("writer", off); }),
            "Agent 'writer' is still used by live routes (global=1, projects=0, cron=2, wakeups=1); reassign them "
            "before disabling");
  EXPECT_EQ(ov::testing::TempDir::read(file), "{}");
  EXPECT_EQ(counted, 1);

  // Already disabled on disk: nothing runs on it, so nothing is counted and the save goes through.
  write_agent("writer", R"({"enabled": false})");
  off.name = "Renamed";
  save_agent_config("writer", off);
  EXPECT_EQ(counted, 1);
  EXPECT_EQ(load_agent_config("writer").name, "Renamed");

  // With no route left, an enabled agent can be turned off.
  write_agent("writer", "{}");
  set_agent_route_sources({});
  save_agent_config("writer", off);
  EXPECT_FALSE(load_agent_config("writer").enabled);
}

TEST_F(AgentStoreTest, WithoutAConfigSourceTheSnapshotIsAsked) {
  write_agent("writer", "{}");
  data_.write("config.json", R"({"providers": [], "defaultAgentId": "writer"})");
  detail::reset_config_state_for_testing();
  ASSERT_EQ(cached_config()->default_agent_id, "writer");
  AgentConfig off;
  off.enabled = false;
  EXPECT_EQ(error_of([&] { save_agent_config("writer", off); }),
            "Agent 'writer' is still used by live routes (global=1, projects=0, cron=0, wakeups=0); reassign them "
            "before disabling");
  detail::reset_config_state_for_testing();
}

TEST_F(AgentStoreTest, ACounterFailureEndsTheSave) {
  const fs::path file = write_agent("writer", "{}");
  AgentRouteSources sources;
  sources.projects = [](std::string_view) -> std::uint64_t { throw ov::Error("database is locked"); };
  set_agent_route_sources(sources);
  AgentConfig off;
  off.enabled = false;
  EXPECT_EQ(error_of([&] { save_agent_config("writer", off); }), "database is locked");
  EXPECT_EQ(ov::testing::TempDir::read(file), "{}");
}

TEST_F(AgentStoreTest, UsabilityAndClaims) {
  write_agent("off", R"({"enabled": false})");
  write_agent("broken", R"({"enabled": tru})");
  write_agent("ok", R"({"name": "Fine"})");
  struct Case {
    std::string id;
    std::string failure;  // empty: usable
  };
  const std::string broken = (data_.path() / "agents" / "broken" / "agent.json").string();
  const Case cases[] = {
      {"ov-main", ""},
      {"ok", ""},
      {"nobody", "Agent 'nobody' does not exist"},
      {"off", "Agent 'off' is disabled"},
      {"broken", "Failed to parse " + broken + ": expected ident at line 1 column 16"},
      {"a/b", "Invalid agent ID: expected 1-64 ASCII letters, digits, '-' or '_'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(error_of([&] { ensure_agent_usable(c.id); }), c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(claim_agent(c.id), c.id);
    } else {
      EXPECT_EQ(error_of([&] { (void)claim_agent(c.id); }), c.failure);
    }
  }
  // The main agent needs no file, but a file that is there must be readable: a broken one
  // keeps it from running until it is mended.
  write_agent("ov-main", "{,}");
  EXPECT_NE(error_of([&] { ensure_agent_usable("ov-main"); }).find("Failed to parse"), std::string::npos);
}

TEST_F(AgentStoreTest, ConsumersGetLimitsInRangeAndBuiltInValuesForAgentsThatDoNotLoad) {
  write_agent("zeros", R"({"capabilities": {"maxToolRounds": 0},
                           "subagents": {"maxConcurrent": 0, "maxSpawnDepth": 0, "defaultTimeoutSecs": 0}})");
  write_agent("large", R"({"capabilities": {"maxToolRounds": 12},
                           "subagents": {"maxConcurrent": 90, "maxSpawnDepth": 9, "defaultTimeoutSecs": 7200}})");
  write_agent("plain", "{}");
  write_agent("broken", "[");
  struct Case {
    const char* id;
    std::optional<std::uint32_t> tool_rounds;
    std::uint32_t concurrent, depth;
    std::uint64_t timeout;
  };
  const Case cases[] = {
      {"zeros", std::nullopt, 1, 1, 0},
      {"large", 12, 50, 5, 1800},
      {"plain", std::nullopt, 8, 3, 0},
      {"broken", std::nullopt, 8, 3, 0},
      {"missing", std::nullopt, 8, 3, 0},
      {"../x", std::nullopt, 8, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(max_tool_rounds_for_agent(c.id), c.tool_rounds);
    EXPECT_EQ(max_concurrent_subagents_for_agent(c.id), c.concurrent);
    EXPECT_EQ(max_spawn_depth_for_agent(c.id), c.depth);
    EXPECT_EQ(default_subagent_timeout_for_agent(c.id), c.timeout);
  }
}

TEST(AgentDelegationTest, DenialsWinAndAnEmptyAllowListAdmitsEveryone) {
  struct Case {
    std::vector<std::string> allowed, denied;
    const char* target;
    bool admitted;
  };
  const Case cases[] = {
      {{}, {}, "any", true},
      {{"a"}, {}, "a", true},
      {{"a"}, {}, "b", false},
      {{}, {"b"}, "b", false},
      {{"a", "b"}, {"b"}, "b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    SubagentConfig caller;
    caller.allowed_agents = c.allowed;
    caller.denied_agents = c.denied;
    const std::string failure = error_of([&] { check_subagent_delegation_allowed(caller, c.target); });
    EXPECT_EQ(failure, c.admitted ? "" : fmt::format("Agent '{}' is not in the allowed delegation list", c.target));
  }
}

TEST_F(AgentStoreTest, StartUpRepairDropsReferencesToUnconfiguredModels) {
  const std::vector<ProviderConfig> providers = {
      {.id = "openai", .name = "OpenAI", .models = {{.id = "gpt-5", .name = "GPT-5"}}},
      {.id = "local", .name = "Local", .models = {{.id = "llama::3b", .name = "odd id"}}},
  };
  struct Case {
    const char* reference;
    bool configured;
  };
  const Case cases[] = {
      {"openai::gpt-5", true}, {"openai::gpt-4", false}, {"other::gpt-5", false}, {"openai:gpt-5", false},
      {"::gpt-5", false},      {"openai::", false},      {"local::llama::3b", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(is_configured_model_reference(providers, c.reference), c.configured);
  }

  const fs::path good = write_agent("good", R"({"model": {"primary": "openai::gpt-5", "fallbacks": ["openai::gpt-5"]}})");
  write_agent("stale", R"({"model": {"primary": "gone::x", "fallbacks": ["openai::gpt-4", "openai::gpt-5"],
                                     "planModel": "bad", "temperature": 0.5}, "name": "Stale"})");
  write_agent("broken", "{");
  const std::string good_text = ov::testing::TempDir::read(good);

  const AgentModelRepair repair = repair_agent_model_references(providers);
  EXPECT_EQ(repair.repaired, 1U);
  EXPECT_EQ(repair.failures, 1U);
  EXPECT_EQ(ov::testing::TempDir::read(good), good_text);
  const AgentConfig stale = load_agent_config("stale");
  EXPECT_EQ(stale.model, (AgentModelConfig{.fallbacks = {"openai::gpt-5"}, .temperature = 0.5}));
  EXPECT_EQ(stale.name, "Stale");
}

TEST(AgentRoutesTest, ConfigReferencesAreCountedWherever) {
  const auto config = nlohmann::json::parse(R"({
    "defaultAgentId": "w",
    "recap": {"analysisAgent": "w"},
    "channels": {
      "defaultAgentId": "w",
      "accounts": [
        {"id": "a", "agentId": "w", "security": {
          "groups": {"g1": {"agentId": "w", "topics": {"t1": {"agentId": "w"}, "t2": {"agentId": "x"}}},
                     "g2": {"agentId": "x"}},
          "channels": {"c1": {"agentId": "w"}, "c2": {}}}},
        {"id": "b", "agentId": "x"},
        {"id": "c", "security": null}
      ]
    }
  })");
  EXPECT_EQ(count_config_agent_routes(config, "w"), 7U);
  EXPECT_EQ(count_config_agent_routes(config, "x"), 3U);
  EXPECT_EQ(count_config_agent_routes(config, "W"), 0U);
  EXPECT_EQ(count_config_agent_routes(nlohmann::json::parse(R"({"channels": {"accounts": {}}})"), "w"), 0U);
}

TEST(AgentRoutesTest, PendingWakeupsAreTheUnfiredRowsOfTheAgent) {
  ov::testing::TempDir dir;
  const auto store = stores::open_wakeup_store(dir / "wakeups.db");
  store->with_connection([](SQLite::Database& db) {
    db.exec("INSERT INTO wakeups (id, session_id, agent_id, fire_at, created_at, fired) VALUES "
            "('w1', 's', 'writer', 1, 1, 0), ('w2', 's', 'writer', 2, 1, 0), ('w3', 's', 'writer', 3, 1, 1), "
            "('w4', 's', 'other', 4, 1, 0)");
    EXPECT_EQ(pending_wakeup_ids(db, "writer"), (std::vector<std::string>{"w1", "w2"}));
    EXPECT_TRUE(pending_wakeup_ids(db, "nobody").empty());
  });
}

TEST(AgentRoutesTest, ProjectRowsAreCountedWhenTheTableExists) {
  ov::testing::TempDir dir;
  SQLite::Database db((dir / "sessions.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  EXPECT_EQ(count_project_agent_routes(db, "w"), 0U);
  db.exec("CREATE TABLE projects (id TEXT PRIMARY KEY, default_agent_id TEXT)");
  db.exec("INSERT INTO projects VALUES ('p1', 'w'), ('p2', 'w'), ('p3', 'x'), ('p4', NULL)");
  EXPECT_EQ(count_project_agent_routes(db, "w"), 2U);
  EXPECT_EQ(count_project_agent_routes(db, "w' OR '1'='1"), 0U);
}

}  // namespace
}  // namespace ov::core
