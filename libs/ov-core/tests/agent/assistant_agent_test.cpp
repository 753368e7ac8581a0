#include "ov/core/agent/assistant_agent.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/core/agent/agent_config.hpp"
#include "ov/core/agent/agent_definition_snapshot.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

using ov::testing::error_of;

// The provider and model that the evaluation smoke configures for the fake provider.
ProviderConfig eval_anchor_provider() {
  ProviderConfig p;
  p.id = "eval-anchor";
  p.name = "Evaluation fake Provider";
  p.api_type = ApiType::OpenaiChat;
  p.base_url = "http://127.0.0.1:41234/v1";
  p.api_key = "";
  p.enabled = true;
  p.user_agent = "claude-code/0.1.0";
  p.thinking_style = ThinkingStyle::Openai;
  p.allow_private_network = true;
  ModelConfig m;
  m.id = "configured-anchor-v1";
  m.name = "Evaluation fake model";
  m.input_types = {"text"};
  m.context_window = 64000;
  m.max_tokens = 4096;
  m.reasoning = false;
  m.cost_input = 1.0;
  m.cost_output = 1.0;
  p.models = {m};
  return p;
}

ProviderConfig provider_of(ApiType type) {
  ProviderConfig p;
  p.id = "prov";
  p.name = "Provider";
  p.api_type = type;
  p.base_url = "https://provider.example/v1";
  p.api_key = "provider-key";
  return p;
}

AuthProfile profile_of(std::string id, bool enabled, std::optional<std::string> base_url = std::nullopt,
                       std::optional<std::string> workspace = std::nullopt) {
  AuthProfile a;
  a.id = std::move(id);
  a.label = "Label " + a.id;
  a.api_key = "key-" + a.id;
  a.base_url = std::move(base_url);
  a.anthropic_workspace_id = std::move(workspace);
  a.enabled = enabled;
  return a;
}

// A slot value of a type this test cannot build: the slot only holds and clears it, so a
// pointer that is never looked through is enough to see whether the slot was emptied.
template <class T>
std::shared_ptr<T> opaque_value() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

TEST(AssistantAgentTest, EvalAnchorModelIsAPlainChatModelWithItsWindow) {
  const auto agent = AssistantAgent::new_from_provider(eval_anchor_provider(), "configured-anchor-v1");
  EXPECT_EQ(agent->context_window(), 64000u);
  EXPECT_EQ(agent->thinking_style(), ThinkingStyle::None);
  EXPECT_TRUE(agent->non_reasoning_model());
  for (const char* effort : {"high", "low", "max"}) {
    SCOPED_TRACE(effort);
    EXPECT_EQ(agent->resolve_reasoning_config(effort), std::nullopt);
  }
  EXPECT_EQ(agent->binding().api_type, ApiType::OpenaiChat);
  EXPECT_EQ(agent->binding().base_url, "http://127.0.0.1:41234/v1");
  EXPECT_EQ(agent->binding().model_id, "configured-anchor-v1");
  EXPECT_EQ(agent->binding().api_key, "");
  EXPECT_EQ(agent->provider_user_agent(), "claude-code/0.1.0");
  EXPECT_EQ(agent->agent_id(), "ov-main");
  EXPECT_EQ(agent->session_id(), std::nullopt);
  EXPECT_FALSE(agent->is_incognito());
  EXPECT_EQ(agent->tool_scope(), ToolScope::Unrestricted);
}

TEST(AssistantAgentTest, ModelFactsDecideWindowAndThinkingStyle) {
  struct Case {
    const char* name;
    std::optional<ModelConfig> model;  // nullopt: the provider does not list the model
    std::uint32_t window;
    ThinkingStyle style;
    bool non_reasoning;
  };
  ModelConfig plain{.id = "m", .name = "m", .context_window = 1000, .reasoning = false,
                    .thinking_style = ThinkingStyle::Qwen};
  ModelConfig reasoning_own{.id = "m", .name = "m", .context_window = 2000, .reasoning = true,
                            .thinking_style = ThinkingStyle::Zai};
  ModelConfig reasoning_inherits{.id = "m", .name = "m", .context_window = 3000, .reasoning = true};
  const Case cases[] = {
      {"unlisted", std::nullopt, 200000, ThinkingStyle::Anthropic, false},
      {"listed, not reasoning", plain, 1000, ThinkingStyle::None, true},
      {"reasoning with its own style", reasoning_own, 2000, ThinkingStyle::Zai, false},
      {"reasoning without a style", reasoning_inherits, 3000, ThinkingStyle::Anthropic, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderConfig p = provider_of(ApiType::Anthropic);
    p.thinking_style = ThinkingStyle::Anthropic;
    if (c.model) p.models = {*c.model};
    const auto agent = AssistantAgent::new_from_provider(p, "m");
    EXPECT_EQ(agent->context_window(), c.window);
    EXPECT_EQ(agent->thinking_style(), c.style);
    EXPECT_EQ(agent->non_reasoning_model(), c.non_reasoning);
  }
}

TEST(AssistantAgentTest, CodexAtASynchronousConstructorIsATypedErrorNotAnAbort) {
  const ProviderConfig codex = provider_of(ApiType::Codex);
  try {
    AssistantAgent::new_from_provider(codex, "gpt-5.1-codex");
    FAIL() << "no error";
  } catch (const AgentConstructionError& e) {
    EXPECT_EQ(e.code(), "codex_requires_async_construction");
    EXPECT_STREQ(e.what(), "Codex providers require AssistantAgent::try_new_from_provider");
  }
  EXPECT_EQ(error_of([&] { AssistantAgent::new_from_provider_with_profile(codex, "m", profile_of("a", true)); }),
            "Codex providers require AssistantAgent::try_new_from_provider_with_profile");
  EXPECT_EQ(error_of([&] { key_provider_binding(ApiType::Codex, "k", "u", "m", std::nullopt); }),
            "Codex providers require async OAuth construction");
}

TEST(AssistantAgentTest, AsynchronousConstructorBindsCodexFromTheLoadedToken) {
  const ProviderConfig codex = provider_of(ApiType::Codex);
  const CodexTokenLoader previous = set_codex_token_loader({});
  EXPECT_EQ(error_of([&] { AssistantAgent::try_new_from_provider(codex, "gpt-5.1-codex"); }),
            "Codex OAuth token not found (authentication). Please sign in again.");

  set_codex_token_loader([] { return CodexOAuthToken{"access-1", std::string("acct-1")}; });
  const auto agent = AssistantAgent::try_new_from_provider(codex, "gpt-5.1-codex");
  EXPECT_EQ(agent->binding().api_type, ApiType::Codex);
  EXPECT_EQ(agent->binding().access_token, "access-1");
  EXPECT_EQ(agent->binding().account_id, "acct-1");
  EXPECT_EQ(agent->binding().model_id, "gpt-5.1-codex");
  EXPECT_FALSE(codex_direct_needs_oauth_hydration(agent->binding()));
  EXPECT_TRUE(codex_direct_needs_oauth_hydration(codex_provider_binding("access-1", "", "m")));
  EXPECT_FALSE(codex_direct_needs_oauth_hydration(key_provider_binding(ApiType::OpenaiChat, "", "", "m", {})));

  // Other shapes do not need the loader.
  const auto chat = AssistantAgent::try_new_from_provider(provider_of(ApiType::OpenaiChat), "m");
  EXPECT_EQ(chat->binding().api_key, "provider-key");
  set_codex_token_loader(previous);
}

TEST(AssistantAgentTest, AuthProfilesChooseTheCredentials) {
  // No profiles and a key: one synthetic profile named after the provider.
  const std::vector<AuthProfile> legacy = usable_auth_profiles(provider_of(ApiType::OpenaiChat));
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].id, "__legacy__prov");
  EXPECT_EQ(legacy[0].label, "Default");
  EXPECT_EQ(legacy[0].api_key, "provider-key");
  EXPECT_EQ(legacy[0].base_url, std::nullopt);
  EXPECT_TRUE(legacy[0].enabled);

  ProviderConfig keyless = provider_of(ApiType::OpenaiChat);
  keyless.api_key.clear();
  EXPECT_TRUE(usable_auth_profiles(keyless).empty());

  // Every profile disabled: none, and the provider's own key and base URL are used.
  ProviderConfig disabled = provider_of(ApiType::Anthropic);
  disabled.auth_profiles = {profile_of("a", false, "https://a.example")};
  EXPECT_TRUE(usable_auth_profiles(disabled).empty());
  const auto own = AssistantAgent::new_from_provider(disabled, "m");
  EXPECT_EQ(own->binding().api_key, "provider-key");
  EXPECT_EQ(own->binding().base_url, "https://provider.example/v1");
  EXPECT_EQ(own->binding().anthropic_workspace_id, std::nullopt);

  // The first enabled profile, with its base URL and workspace id.
  ProviderConfig anthropic = provider_of(ApiType::Anthropic);
  anthropic.auth_profiles = {profile_of("off", false), profile_of("b", true, "https://b.example", "ws-b"),
                             profile_of("c", true)};
  const std::vector<AuthProfile> usable = usable_auth_profiles(anthropic);
  ASSERT_EQ(usable.size(), 2u);
  EXPECT_EQ(usable[0].id, "b");
  EXPECT_EQ(usable[1].id, "c");
  const auto agent = AssistantAgent::new_from_provider(anthropic, "m");
  EXPECT_EQ(agent->binding().api_key, "key-b");
  EXPECT_EQ(agent->binding().base_url, "https://b.example");
  EXPECT_EQ(agent->binding().anthropic_workspace_id, "ws-b");

  // A profile without a base URL keeps the provider's; the OpenAI shapes drop the workspace.
  ProviderConfig responses = provider_of(ApiType::OpenaiResponses);
  const auto with_c = AssistantAgent::new_from_provider_with_profile(responses, "m",
                                                                     profile_of("c", true, std::nullopt, "ws-c"));
  EXPECT_EQ(with_c->binding().base_url, "https://provider.example/v1");
  EXPECT_EQ(with_c->binding().api_key, "key-c");
  EXPECT_EQ(with_c->binding().anthropic_workspace_id, std::nullopt);
}

TEST(AssistantAgentTest, ImageInputByModelEntry) {
  const std::vector<ModelConfig> models = {
      {.id = "text-only", .name = "t", .input_types = {"text"}},
      {.id = "any", .name = "a", .input_types = {}},
      {.id = "vision", .name = "v", .input_types = {"text", "image"}},
      {.id = "loose", .name = "l", .input_types = {"Image"}},
  };
  const struct {
    const char* model;
    bool expected;
  } cases[] = {{"unlisted", true}, {"any", true}, {"vision", true}, {"text-only", false}, {"loose", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(model_supports_image_input(models, c.model), c.expected);
  }
}

TEST(AssistantAgentTest, ApiTypeNamesAndScopes) {
  const struct {
    ApiType type;
    const char* name;
    const char* display;
  } cases[] = {{ApiType::Anthropic, "Anthropic", "Anthropic"},
               {ApiType::OpenaiChat, "OpenAIChat", "OpenAI Chat Completions"},
               {ApiType::OpenaiResponses, "OpenAIResponses", "OpenAI Responses"},
               {ApiType::Codex, "Codex", "OpenAI Codex (OAuth)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api_type_name(c.type), c.name);
    EXPECT_EQ(api_type_display_name(c.type), c.display);
  }
  EXPECT_FALSE(is_restricted_persona_view(ToolScope::Unrestricted));
  EXPECT_FALSE(is_restricted_persona_view(ToolScope::KnowledgeChat));
  EXPECT_FALSE(is_restricted_persona_view(ToolScope::Design));
  EXPECT_TRUE(is_restricted_persona_view(ToolScope::RestrictedMessagingView));
  EXPECT_TRUE(is_restricted_persona_view(ToolScope::PrivateResearchView));
}

TEST(AssistantAgentTest, ReasoningConfigFollowsStyleEffortAndTheProcessSetting) {
  ProviderConfig p = provider_of(ApiType::Anthropic);
  p.thinking_style = ThinkingStyle::Anthropic;
  p.models = {{.id = "claude-opus-5", .name = "Opus", .reasoning = true}};
  const auto agent = AssistantAgent::new_from_provider(p, "claude-opus-5");
  EXPECT_EQ(agent->resolve_reasoning_config("xhigh"), (ReasoningConfig{"max", "auto"}));
  EXPECT_EQ(agent->resolve_reasoning_config("none"), std::nullopt);
  EXPECT_EQ(agent->resolve_reasoning_config(std::nullopt), std::nullopt);

  // With the flag on, the process-wide setting decides.
  set_current_reasoning_effort("low");
  EXPECT_EQ(agent->resolve_reasoning_config("xhigh"), (ReasoningConfig{"max", "auto"}));
  agent->bind_session(nullptr, "ov-main", "s-1", TurnInputs{.reasoning_effort_from_setting = true});
  EXPECT_EQ(agent->resolve_reasoning_config("xhigh"), (ReasoningConfig{"low", "auto"}));
  set_current_reasoning_effort("none");
  EXPECT_EQ(agent->resolve_reasoning_config("xhigh"), std::nullopt);
}

class AgentIdentityTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<session::SessionDB> db = session::SessionDB::open(dir / "sessions.db");
  std::shared_ptr<AssistantAgent> agent =
      AssistantAgent::new_from_provider(eval_anchor_provider(), "configured-anchor-v1");

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }
};

TEST_F(AgentIdentityTest, IncognitoFlagFromTheStore) {
  const std::string regular = session::create_session(*db, "ov-main").id;
  const std::string hidden = session::create_session(*db, "ov-main").id;
  exec("UPDATE sessions SET incognito = 1 WHERE id = '" + hidden + "'");

  agent->bind_session(db, "ov-main", regular);
  EXPECT_FALSE(agent->is_incognito());
  agent->bind_session(db, "ov-main", hidden);
  EXPECT_TRUE(agent->is_incognito());
  // A session that the store does not know is treated as incognito.
  agent->bind_session(db, "ov-main", "no-such-session");
  EXPECT_TRUE(agent->is_incognito());
  agent->bind_session(db, "ov-main", regular);
  EXPECT_FALSE(agent->is_incognito());
}

TEST_F(AgentIdentityTest, FailedIncognitoLookupCountsAsIncognito) {
  const std::string regular = session::create_session(*db, "ov-main").id;
  agent->bind_session(db, "ov-main", regular);
  ASSERT_FALSE(agent->is_incognito());
  // The lookup now fails: memory must not be kept for a session that may be incognito.
  exec("ALTER TABLE sessions RENAME TO sessions_elsewhere");
  agent->refresh_incognito_cache();
  EXPECT_TRUE(agent->is_incognito());
}

TEST_F(AgentIdentityTest, SessionChangesClearWhatWasDerivedForTheOldSession) {
  auto& slots = agent->slots();
  const auto fill = [&] {
    slots.main_request.set(std::make_shared<MainRequestSnapshot>());
    slots.knowledge_access.set(opaque_value<KnowledgeAccessSnapshot>());
    slots.system_prompt.set(opaque_value<SystemPromptRecord>());
    slots.prompt_context.set(opaque_value<PromptContextSnapshot>());
    slots.session_loop_history.set(opaque_value<SessionLoopHistory>());
    slots.session_loop.set(opaque_value<SessionLoopState>());
  };
  agent->set_session_id("s-1");
  fill();
  const std::shared_ptr<MainRequestSnapshot> held = slots.main_request.get();

  // The same id again keeps the conversation's snapshot, still refreshes the derived slots.
  agent->set_session_id("s-1");
  EXPECT_EQ(slots.main_request.get(), held);
  EXPECT_NE(slots.prompt_context.get(), nullptr);
  EXPECT_NE(slots.session_loop_history.get(), nullptr);
  EXPECT_EQ(slots.knowledge_access.get(), nullptr);
  EXPECT_EQ(slots.system_prompt.get(), nullptr);
  EXPECT_EQ(slots.session_loop.get(), nullptr);

  fill();
  agent->set_session_id("s-2");
  EXPECT_EQ(slots.main_request.get(), nullptr);
  EXPECT_EQ(slots.prompt_context.get(), nullptr);
  EXPECT_EQ(slots.session_loop_history.get(), nullptr);
  EXPECT_EQ(slots.knowledge_access.get(), nullptr);
  EXPECT_EQ(slots.system_prompt.get(), nullptr);
  EXPECT_EQ(agent->session_id(), "s-2");
  EXPECT_NE(held, nullptr);  // a snapshot handed out stays valid for its holder
}

TEST_F(AgentIdentityTest, AgentIdChangeClearsDefinitionPromptAndMemoryCaches) {
  auto& slots = agent->slots();
  slots.prompt_context.set(opaque_value<PromptContextSnapshot>());
  slots.system_prompt.set(opaque_value<SystemPromptRecord>());
  slots.memory_settings.set(opaque_value<MemorySettingsCache>());
  slots.recall_cache.set(opaque_value<RecallCache>());
  slots.main_request.set(std::make_shared<MainRequestSnapshot>());
  ASSERT_NE(agent_definition_snapshot(*agent), nullptr);
  ASSERT_NE(slots.agent_definition.get(), nullptr);

  agent->set_agent_id("writer");
  EXPECT_EQ(agent->agent_id(), "writer");
  EXPECT_EQ(slots.prompt_context.get(), nullptr);
  EXPECT_EQ(slots.system_prompt.get(), nullptr);
  EXPECT_EQ(slots.memory_settings.get(), nullptr);
  EXPECT_EQ(slots.recall_cache.get(), nullptr);
  EXPECT_EQ(slots.agent_definition.get(), nullptr);
  EXPECT_NE(slots.main_request.get(), nullptr);  // the conversation did not change
}

TEST_F(AgentIdentityTest, BindSessionStoresTheTurnInputs) {
  const std::string sid = session::create_session(*db, "ov-main").id;
  agent->bind_session(db, "ov-main", sid,
                      TurnInputs{.tool_scope = ToolScope::PrivateResearchView,
                                 .execution_facts = ExecutionFacts{.origin = 2, .surface = 1, .owner_present = true}});
  EXPECT_EQ(agent->session_id(), sid);
  EXPECT_EQ(agent->session_db(), db);
  EXPECT_EQ(agent->tool_scope(), ToolScope::PrivateResearchView);
  EXPECT_TRUE(agent->in_restricted_persona_view());
  EXPECT_EQ(agent->execution_facts(), (ExecutionFacts{2, 1, true}));
  EXPECT_FALSE(agent->reasoning_effort_from_setting());
}

class AgentDefinitionSnapshotTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<AssistantAgent> agent = AssistantAgent::new_from_provider(eval_anchor_provider(), "configured-anchor-v1");

  void write_agent(const std::string& id, const std::string& text) { dir.write("agents/" + id + "/agent.json", text); }
  static std::string with_tools(std::vector<std::string> allow) {
    AgentConfig config;
    config.capabilities.tools.allow = std::move(allow);
    config.capabilities.mcp_enabled = false;
    return serialize_agent_config(config);
  }
};

TEST_F(AgentDefinitionSnapshotTest, KeptUntilTheAgentIdIsSetAgain) {
  write_agent("writer", with_tools({"read_file"}));
  agent->set_agent_id("writer");
  const auto first = agent_definition_snapshot(*agent);
  EXPECT_TRUE(first->loaded);
  EXPECT_EQ(first->tool_allow, std::vector<std::string>{"read_file"});
  EXPECT_FALSE(first->mcp_enabled);
  ASSERT_TRUE(first->key.has_value());
  EXPECT_EQ(first->key->size, std::filesystem::file_size(dir / "agents/writer/agent.json"));

  write_agent("writer", with_tools({"read_file", "write_file", "web_search"}));
  EXPECT_EQ(agent_definition_snapshot(*agent), first);  // no file is looked at

  agent->set_agent_id("writer");
  const auto second = agent_definition_snapshot(*agent);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->tool_allow, (std::vector<std::string>{"read_file", "write_file", "web_search"}));
  EXPECT_EQ(first->tool_allow, std::vector<std::string>{"read_file"});  // the holder's copy stays
}

TEST_F(AgentDefinitionSnapshotTest, MissingOrBrokenDefinitionsGiveTheDefaults) {
  // A directory without agent.json: the definition is every default, the key is absent.
  std::filesystem::create_directories(dir / "agents/bare");
  agent->set_agent_id("bare");
  const auto bare = agent_definition_snapshot(*agent);
  EXPECT_FALSE(bare->key.has_value());
  EXPECT_TRUE(bare->tool_allow.empty());
  EXPECT_TRUE(bare->mcp_enabled);
  EXPECT_TRUE(bare->skill_env_check);
  EXPECT_FALSE(bare->enable_custom_tool_approval);

  write_agent("broken", "{ not json");
  agent->set_agent_id("broken");
  const auto broken = agent_definition_snapshot(*agent);
  EXPECT_FALSE(broken->loaded);
  EXPECT_TRUE(broken->key.has_value());
  EXPECT_TRUE(broken->mcp_enabled);
  EXPECT_TRUE(broken->skill_env_check);
  write_agent("broken", with_tools({"fixed"}));
  EXPECT_EQ(agent_definition_snapshot(*agent), broken);  // the default stays until the reset
}

TEST_F(AgentDefinitionSnapshotTest, ConcurrentFirstUsesShareOneRecord) {
  write_agent("writer", with_tools({"read_file"}));
  agent->set_agent_id("writer");
  std::vector<std::shared_ptr<const AgentDefinitionSnapshot>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = agent_definition_snapshot(*agent); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace ov::core
