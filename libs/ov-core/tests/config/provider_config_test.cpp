#include "ov/core/config/provider_config.hpp"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "ov/base/crypto.hpp"
#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"
#include "config/config_json.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::core {
namespace {

using config_test::compact;
using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path kFixtures = std::filesystem::path(OV_TEST_DATA_DIR) / "providers";

std::string pretty(const std::vector<ProviderConfig>& providers) {
  json::Ordered out = json::Ordered::array();
  for (const ProviderConfig& p : providers) to_json(out.emplace_back(), p);
  return json::dump_pretty(out);
}

std::string provider_text(std::string_view extra) {
  return fmt::format(R"({{"id":"p","name":"P","apiType":"openai-chat","baseUrl":"https://x.test"{}}})", extra);
}

TEST(ProviderConfigJson, FixtureRoundTripsByteForByte) {
  const std::string text = json::read_file_text(kFixtures / "providers.json");
  const auto providers = json::parse_as<std::vector<ProviderConfig>>(text);
  ASSERT_EQ(providers.size(), 4u);
  EXPECT_EQ(pretty(providers), text);

  // Spot checks that the values, not only the text, came through.
  EXPECT_EQ(providers[0].auth_profiles[0].anthropic_workspace_id, "wrkspc_01AbC");
  EXPECT_FALSE(providers[0].auth_profiles[0].enabled);
  EXPECT_EQ(providers[0].models[0].context_window, 4294967295u);
  EXPECT_EQ(providers[0].models[1].cost_input, 1e-6);
  EXPECT_EQ(providers[1].models[0].thinking_style, ThinkingStyle::Qwen);
  EXPECT_EQ(providers[2].currency, ProviderCurrency::Cny);
  EXPECT_EQ(providers[3].api_type, ApiType::Codex);

  // Reading the value tree (keys sorted, as config.json is read) gives the same records.
  EXPECT_EQ(json::from_value<std::vector<ProviderConfig>>(json::parse(text)), providers);
}

TEST(ProviderConfigJson, MinimalRecordsTakeDefaults) {
  const auto provider = json::parse_as<ProviderConfig>(provider_text(""));
  EXPECT_EQ(provider.api_key, "");
  EXPECT_TRUE(provider.auth_profiles.empty());
  EXPECT_TRUE(provider.models.empty());
  EXPECT_TRUE(provider.enabled);
  EXPECT_EQ(provider.user_agent, "claude-code/0.1.0");
  EXPECT_EQ(provider.thinking_style, ThinkingStyle::Openai);
  EXPECT_FALSE(provider.allow_private_network);
  EXPECT_EQ(provider.currency, std::nullopt);
  EXPECT_EQ(compact(provider),
            R"({"id":"p","name":"P","apiType":"openai-chat","baseUrl":"https://x.test","apiKey":"","authProfiles":[],)"
            R"("models":[],"enabled":true,"userAgent":"claude-code/0.1.0","thinkingStyle":"openai",)"
            R"("allowPrivateNetwork":false})");

  const auto model = json::parse_as<ModelConfig>(R"({"id":"m","name":"M"})");
  EXPECT_EQ(model.context_window, 200000u);
  EXPECT_EQ(model.max_tokens, 8192u);
  EXPECT_EQ(compact(model),
            R"({"id":"m","name":"M","inputTypes":[],"contextWindow":200000,"maxTokens":8192,"reasoning":false,)"
            R"("costInput":null,"costOutput":null})");

  const auto profile = json::parse_as<AuthProfile>(R"({"id":"a","label":"L","apiKey":"k","baseUrl":null})");
  EXPECT_TRUE(profile.enabled);
  EXPECT_EQ(compact(profile), R"({"id":"a","label":"L","apiKey":"k","enabled":true})");
}

TEST(ProviderConfigJson, OptionalKeysAreWrittenInTheirPlace) {
  auto provider = json::parse_as<ProviderConfig>(provider_text(R"(,"currency":"CNY","models":[)"
                                                               R"({"id":"m","name":"M","thinkingStyle":"qwen",)"
                                                               R"("costInput":3,"temperature":0.2}])"));
  const std::string text = compact(provider);
  EXPECT_THAT(text, HasSubstr(R"("allowPrivateNetwork":false,"currency":"CNY"})"));
  EXPECT_THAT(text, HasSubstr(R"("reasoning":false,"thinkingStyle":"qwen","costInput":3.0,"costOutput":null})"));
  EXPECT_THAT(text, Not(HasSubstr("temperature")));  // unknown keys are not kept

  // Enumerations also read in the one-key map form and from positional arrays.
  EXPECT_EQ(json::parse_as<ProviderConfig>(R"(["p","P",{"anthropic":null},"u"])").api_type, ApiType::Anthropic);
}

TEST(ProviderConfigJson, RefusesBadInputWithTheReadersMessages) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"missing baseUrl of a codex provider", R"({"id":"p","name":"P","apiType":"codex"})",
       "missing field `baseUrl`"},
      {"api type outside the list", R"({"id":"p","name":"P","apiType":"openai","baseUrl":"u"})",
       "unknown variant `openai`, expected one of `anthropic`, `openai-chat`, `openai-responses`, `codex`"},
      {"api type in other letter case", R"({"id":"p","name":"P","apiType":"Anthropic","baseUrl":"u"})", "unknown variant `Anthropic`"},
      {"lower-case currency", provider_text(R"(,"currency":"usd")"), "unknown variant `usd`, expected `USD` or `CNY`"},
      {"null api key", provider_text(R"(,"apiKey":null)"), "invalid type: unit value, expected a string"},
      {"null enabled", provider_text(R"(,"enabled":null)"), "invalid type: unit value, expected a boolean"},
      {"null models", provider_text(R"(,"models":null)"), "invalid type: unit value, expected a sequence"},
      {"null provider thinking style", provider_text(R"(,"thinkingStyle":null)"),
       "invalid type: unit value, expected string or map"},
      {"enum map with two keys", provider_text(R"(,"thinkingStyle":{"zai":null,"qwen":null})"),
       "invalid value: map, expected map with a single key"},
      {"context window above u32", provider_text(R"(,"models":[{"id":"m","name":"M","contextWindow":4294967296}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative max tokens", provider_text(R"(,"models":[{"id":"m","name":"M","maxTokens":-1}])"),
       "invalid value: integer `-1`, expected u32"},
      {"fractional context window", provider_text(R"(,"models":[{"id":"m","name":"M","contextWindow":1.5}])"),
       "invalid type: floating point `1.5`, expected u32"},
      {"model without name", provider_text(R"(,"models":[{"id":"m"}])"), "missing field `name`"},
      {"profile key in snake case", provider_text(R"(,"authProfiles":[{"id":"a","label":"L","api_key":"k"}])"),
       "missing field `apiKey`"},
      {"provider as a string", R"("openai")", "invalid type: string \"openai\", expected struct ProviderConfig"},
      {"positional form too short", R"(["p","P","codex"])", "invalid length 3, expected struct ProviderConfig with 12 elements"},
      {"repeated key in text", provider_text(R"(,"name":"Q")"), "duplicate field `name`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { json::parse_as<ProviderConfig>(c.text); },
                ::testing::ThrowsMessage<json::JsonError>(HasSubstr(c.message)));
  }
}

TEST(ProviderConfigJson, ContextWindowAcceptsTheWholeU32Range) {
  const auto provider =
      json::parse_as<ProviderConfig>(provider_text(R"(,"models":[{"id":"m","name":"M","contextWindow":4294967295}])"));
  EXPECT_EQ(provider.models[0].context_window, 4294967295u);
}

TEST(ProviderConfigJson, ValueTreeHasSortedKeysAndTheSameOmissions) {
  const auto provider = json::parse_as<ProviderConfig>(provider_text(R"(,"models":[{"id":"m","name":"M"}])"));
  const json::Value value = to_json_value(provider);
  EXPECT_EQ(json::dump(value),
            R"({"allowPrivateNetwork":false,"apiKey":"","apiType":"openai-chat","authProfiles":[],)"
            R"("baseUrl":"https://x.test","enabled":true,"id":"p","models":[{"contextWindow":200000,"costInput":null,)"
            R"("costOutput":null,"id":"m","inputTypes":[],"maxTokens":8192,"name":"M","reasoning":false}],)"
            R"("name":"P","thinkingStyle":"openai","userAgent":"claude-code/0.1.0"})");
}

TEST(ProvidersDigest, MatchesIndependentBlake3Vectors) {
  // Vectors from the b3sum tool: "[]" and the compact fixture file.
  EXPECT_EQ(crypto::hex_encode(providers_config_digest({})),
            "d53d18c23212ea7b6300594bb89bce60218f6eff2b9d628b8cc42d3e79bbd5ab");
  const auto providers = json::read_file_as<std::vector<ProviderConfig>>(kFixtures / "providers.json");
  std::string joined = "[";
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (i > 0) joined += ',';
    joined += compact(providers[i]);
  }
  joined += "]";
  EXPECT_EQ(joined, json::read_file_text(kFixtures / "providers.compact.json"));
  EXPECT_EQ(crypto::hex_encode(providers_config_digest(providers)),
            "cd43305e834e602b179c1c254394fd792c8671d5551836cb2ef9901cc002ac31");
}

TEST(ProvidersDigest, ChangesWithCredentialsAndOrder) {
  const auto providers = json::read_file_as<std::vector<ProviderConfig>>(kFixtures / "providers.json");
  const ProviderListDigest base = providers_config_digest(providers);

  auto profile_key = providers;
  profile_key[0].auth_profiles[1].api_key += "x";
  auto reordered = providers;
  std::swap(reordered[0], reordered[1]);
  auto dropped_currency = providers;
  dropped_currency[2].currency.reset();

  for (const auto* changed : {&profile_key, &reordered, &dropped_currency}) {
    EXPECT_NE(providers_config_digest(*changed), base);
  }
  EXPECT_EQ(providers_config_digest(providers), base);
}

TEST(ProviderConfigDebugText, NeverShowsCredentials) {
  const auto providers = json::read_file_as<std::vector<ProviderConfig>>(kFixtures / "providers.json");
  const ProviderConfig& provider = providers[0];
  EXPECT_EQ(debug_string(provider.auth_profiles[0]),
            R"(AuthProfile { id: "p1", label: "Team key", api_key: "***", base_url: Some("https://eu.example.test/v1"), )"
            R"(anthropic_workspace_id: Some("wrkspc_01AbC"), enabled: false })");
  std::ostringstream out;
  out << provider;
  for (const std::string& secret : {provider.api_key, provider.auth_profiles[0].api_key, provider.auth_profiles[1].api_key}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(out.str(), Not(HasSubstr(secret)));
  }
  EXPECT_THAT(out.str(), HasSubstr(R"(id: "anthropic-main")"));
}

TEST(ModelImageInput, FollowsTheModelsInputTypes) {
  const auto providers = json::read_file_as<std::vector<ProviderConfig>>(kFixtures / "providers.json");
  struct Case {
    const char* provider;
    const char* model;
    bool accepts;
  };
  const Case cases[] = {
      {"anthropic-main", "claude-opus-5", true},     // lists "image"
      {"anthropic-main", "claude-haiku-5-5", true},  // empty list
      {"local", "qwen3:8b", false},                  // text only
      {"local", "not-configured", true},
      {"no-such-provider", "qwen3:8b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.model);
    EXPECT_EQ(model_accepts_images(providers, c.provider, c.model), c.accepts);
  }
}

}  // namespace
}  // namespace ov::core
