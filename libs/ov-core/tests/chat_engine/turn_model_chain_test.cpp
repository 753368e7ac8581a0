#include "ov/core/chat_engine/turn_model_chain.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov/core/config/app_config.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::chat_engine {
namespace {

ProviderConfig chain_provider(std::string id, std::vector<std::string> models, bool enabled = true,
                              ApiType api = ApiType::OpenaiChat) {
  ProviderConfig p;
  p.id = std::move(id);
  p.name = p.id;
  p.api_type = api;
  p.base_url = "http://127.0.0.1:1";
  p.enabled = enabled;
  for (std::string& m : models) {
    ModelConfig model;
    model.id = m;
    model.name = m;
    p.models.push_back(model);
  }
  return p;
}

ActiveModel am(std::string provider, std::string model) { return ActiveModel{std::move(provider), std::move(model)}; }

// A data directory with one agent definition, and a configuration snapshot to route over.
class TurnModelChainTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir data;

  void write_agent(const std::string& id, const std::string& model_json) {
    data.write("agents/" + id + "/agent.json", R"({"model":)" + model_json + "}");
  }

  static std::shared_ptr<AppConfig> config_with(std::vector<ProviderConfig> providers) {
    auto config = std::make_shared<AppConfig>();
    config->providers = std::move(providers);
    return config;
  }

  static TurnRequest request_for(std::shared_ptr<const AppConfig> config, ChatSource source = ChatSource::Cron,
                                 std::string agent = "writer") {
    TurnRequest r;
    r.session_id = "s";
    r.agent_id = std::move(agent);
    r.source = source;
    r.routing_snapshot = config;
    r.credential_lease.snapshot = config;
    r.credential_lease.providers = config->providers;
    r.credential_lease.config_revision = providers_config_digest(config->providers);
    return r;
  }
};

TEST(ParseModelRef, AcceptsExactlyTwoNonEmptyParts) {
  struct Case {
    const char* text;
    std::optional<ActiveModel> expected;
  };
  const Case cases[] = {
      {"a::b", am("a", "b")}, {"a::b::c", std::nullopt}, {"::b", std::nullopt},
      {"a::", std::nullopt},  {"ab", std::nullopt},      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_model_ref(c.text), c.expected);
  }
}

TEST_F(TurnModelChainTest, ResolvesPrimaryAndFallbacksFromAgentAndSnapshot) {
  auto config = config_with({chain_provider("p", {"m1", "m2", "m3"}), chain_provider("off", {"x"}, false)});
  config->active_model = am("p", "m3");
  config->fallback_models = {am("p", "m2"), am("p", "m3"), am("off", "x")};

  struct Case {
    const char* name;
    const char* agent_model;  // nullptr: no agent definition
    std::optional<std::string> preference;
    std::vector<ActiveModel> expected;
  };
  const Case cases[] = {
      {"no agent: active model, then configured fallbacks once, disabled dropped", nullptr, std::nullopt,
       {am("p", "m3"), am("p", "m2")}},
      {"non-strict unusable preference is passed over", nullptr, std::string("nocolons"),
       {am("p", "m3"), am("p", "m2")}},
      {"preference first", nullptr, std::string("p::m1"), {am("p", "m1"), am("p", "m2"), am("p", "m3")}},
      {"agent primary; its own fallbacks replace the configured ones, even unusable ones",
       R"({"primary":"p::m2","fallbacks":["off::x","p::zz"]})", std::nullopt, {am("p", "m2")}},
      {"agent fallback equal to primary is listed once", R"({"primary":"p::m1","fallbacks":["p::m1","p::m2"]})",
       std::nullopt, {am("p", "m1"), am("p", "m2")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data / "agents");
    if (c.agent_model) write_agent("writer", c.agent_model);
    EXPECT_EQ(resolve_turn_model_chain("writer", c.preference, false, *config), c.expected);
  }
}

TEST_F(TurnModelChainTest, FallsBackToFirstEnabledProviderWithModels) {
  auto config = config_with({chain_provider("off", {"x"}, false), chain_provider("empty", {}),
                             chain_provider("q", {"first", "second"})});
  EXPECT_EQ(resolve_turn_model_chain("writer", std::nullopt, false, *config), std::vector<ActiveModel>{am("q", "first")});
  auto none = config_with({chain_provider("off", {"x"}, false)});
  TurnRequest request = request_for(none);
  try {
    fix_turn_model_chain(request, ConfiguredModelSelection{});
    FAIL() << "an empty chain was accepted";
  } catch (const ChatTurnError& e) {
    EXPECT_STREQ(e.what(), "no model configured; add an enabled provider and select an active model");
    EXPECT_EQ(e.kind(), ChatTurnErrorKind::Rejected);
  }
}

TEST_F(TurnModelChainTest, RefusalsCarryTheirTextsAndMarkers) {
  auto config = config_with({chain_provider("p", {"m"})});
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string message;
    bool mismatch;
  };
  const Case cases[] = {
      {"strict without preference", [&] { resolve_turn_model_chain("writer", std::nullopt, true, *config); },
       "strict model preference is empty", true},
      {"strict unusable", [&] { resolve_turn_model_chain("writer", std::string("p::nope"), true, *config); },
       "selected model override is unavailable: p::nope; choose an enabled provider and model", true},
      {"strict not a reference", [&] { resolve_turn_model_chain("writer", std::string("pm"), true, *config); },
       "selected model override is unavailable: pm; choose an enabled provider and model", true},
      {"pin against isolated chain",
       [&] { apply_eval_model_pin(IsolatedModelChain{{am("p", "m")}}, std::string("p::m")); },
       "production evaluation Session cannot bypass configured model admission", false},
      {"pin against another preference",
       [&] { apply_eval_model_pin(ConfiguredModelSelection{std::string("p::x"), false}, std::string("p::m")); },
       "turn model preference conflicts with the registered evaluation Session", true},
      {"isolated chain on a production turn",
       [&] {
         TurnRequest r = request_for(config, ChatSource::Cron);
         fix_turn_model_chain(r, IsolatedModelChain{{am("p", "m")}});
       },
       "isolated evaluation model chains are forbidden for production turns", false},
      {"configured selection on an evaluation turn",
       [&] {
         TurnRequest r = request_for(config, ChatSource::Eval);
         fix_turn_model_chain(r, ConfiguredModelSelection{});
       },
       "evaluation turns require an isolated model chain", false},
      {"no routing snapshot",
       [&] {
         TurnRequest r = request_for(config);
         r.routing_snapshot = nullptr;
         fix_turn_model_chain(r, ConfiguredModelSelection{});
       },
       "production turn has no immutable routing-config snapshot", false},
      {"selection taken twice",
       [&] {
         TurnRequest r = request_for(config);
         r.model_selection = ConfiguredModelSelection{};
         take_model_selection(r);
         take_model_selection(r);
       },
       "turn submission has no model-selection capability", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "accepted";
    } catch (const ChatTurnError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.kind(), ChatTurnErrorKind::Rejected);
      EXPECT_EQ(e.mismatch(), c.mismatch);
    }
  }
}

TEST_F(TurnModelChainTest, PinMakesTheSelectionStrict) {
  const TurnModelSelection pinned =
      apply_eval_model_pin(ConfiguredModelSelection{std::nullopt, false}, std::string("p::m"));
  EXPECT_EQ(std::get<ConfiguredModelSelection>(pinned), (ConfiguredModelSelection{std::string("p::m"), true}));
  const TurnModelSelection same = apply_eval_model_pin(ConfiguredModelSelection{std::string("p::m"), false},
                                                       std::string("p::m"));
  EXPECT_TRUE(std::get<ConfiguredModelSelection>(same).strict);
}

TEST_F(TurnModelChainTest, IsolatedChainIsUsedVerbatimUntilTheLeaseRefusesIt) {
  auto config = config_with({chain_provider("p", {"m"}), chain_provider("off", {"x"}, false)});
  TurnRequest r = request_for(config, ChatSource::Eval);
  const std::vector<ActiveModel> chain = {am("p", "m"), am("p", "m"), am("p", "absent")};
  fix_turn_model_chain(r, IsolatedModelChain{chain});
  EXPECT_EQ(r.model_chain, chain);
  EXPECT_NO_THROW(check_credential_lease(r));

  struct Case {
    const char* name;
    std::vector<ProviderConfig> leased;
    std::vector<ActiveModel> chain;
    bool zero_revision;
    std::string message;
  };
  const Case cases[] = {
      {"no revision", {chain_provider("p", {"m"})}, {am("p", "m")}, true,
       "provider credential lease has no immutable config revision"},
      {"outside", {chain_provider("p", {"m"})}, {am("p", "m"), am("z", "m")}, false,
       "model chain references provider z outside the admitted config snapshot"},
      {"ambiguous", {chain_provider("p", {"m"}), chain_provider("p", {"n"})}, {am("p", "m")}, false,
       "provider p is ambiguous in the admitted config snapshot"},
      {"disabled", {chain_provider("off", {"x"}, false)}, {am("off", "x")}, false,
       "provider off was disabled in the admitted config snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRequest bad = request_for(config, ChatSource::Eval);
    bad.credential_lease.providers = c.leased;
    if (c.zero_revision) bad.credential_lease.config_revision = {};
    bad.model_chain = c.chain;
    try {
      check_credential_lease(bad);
      ADD_FAILURE() << "accepted";
    } catch (const ChatTurnError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_FALSE(e.mismatch());
    }
  }
}

TEST_F(TurnModelChainTest, CodexOnlyNeedsEveryEntryOnACodexProvider) {
  auto config = config_with({chain_provider("cx", {"m"}, true, ApiType::Codex), chain_provider("p", {"m"})});
  TurnRequest r = request_for(config);
  EXPECT_FALSE(chain_is_codex_only(r));
  r.model_chain = {am("cx", "m")};
  EXPECT_TRUE(chain_is_codex_only(r));
  r.model_chain = {am("cx", "m"), am("p", "m")};
  EXPECT_FALSE(chain_is_codex_only(r));
  r.model_chain = {am("missing", "m")};
  EXPECT_FALSE(chain_is_codex_only(r));
}

}  // namespace
}  // namespace ov::core::chat_engine
