#include "ov/core/config/model_selection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"
#include "config/config_json.hpp"

namespace ov::core {
namespace {

using config_test::compact;
using ::testing::HasSubstr;

// Reads `text` as T and writes it back compactly.
template <class T>
std::string reread(std::string_view text) {
  return compact(json::parse_as<T>(text));
}

TEST(ModelSelectionJson, WritesDefaultsAndOmissions) {
  struct Case {
    const char* name;
    std::string (*reread)(std::string_view);
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"chain of only a primary", &reread<ModelChain>, R"({"primary":{"providerId":"p","modelId":"m"}})",
       R"({"primary":{"providerId":"p","modelId":"m"},"fallbacks":[]})"},
      {"active model in positional form", &reread<ActiveModel>, R"(["p","m"])", R"({"providerId":"p","modelId":"m"})"},
      {"unknown key dropped", &reread<ActiveModel>, R"({"modelId":"m","providerId":"p","note":1})",
       R"({"providerId":"p","modelId":"m"})"},
      {"empty function models", &reread<FunctionModelsConfig>, "{}", "{}"},
      {"null vision", &reread<FunctionModelsConfig>, R"({"vision":null,"automation":null})", "{}"},
      {"full function models", &reread<FunctionModelsConfig>,
       R"({"automation":{"primary":["a","b"],"fallbacks":[["c","d"]]},"vision":{"providerId":"v","modelId":"w"}})",
       R"({"vision":{"providerId":"v","modelId":"w"},"automation":{"primary":{"providerId":"a","modelId":"b"},)"
       R"("fallbacks":[{"providerId":"c","modelId":"d"}]}})"},
      {"empty local llm", &reread<LocalLlmConfig>, "{}", R"({"autoMaintenance":{"enabled":true},"userStoppedModels":[]})"},
      {"empty auto maintenance", &reread<LocalLlmConfig>, R"({"autoMaintenance":{}})",
       R"({"autoMaintenance":{"enabled":true},"userStoppedModels":[]})"},
      {"stopped models kept", &reread<LocalLlmConfig>, R"({"autoMaintenance":{"enabled":false},"userStoppedModels":["q"]})",
       R"({"autoMaintenance":{"enabled":false},"userStoppedModels":["q"]})"},
      {"local llm as an empty array", &reread<LocalLlmConfig>, "[]",
       R"({"autoMaintenance":{"enabled":true},"userStoppedModels":[]})"},
      {"empty timeout policy", &reread<TimeoutPolicyConfig>, "{}", R"({"modelRuntimeOverrides":"warn"})"},
      {"timeout policy", &reread<TimeoutPolicyConfig>, R"({"modelRuntimeOverrides":"ignore_when_user_unlimited"})",
       R"({"modelRuntimeOverrides":"ignore_when_user_unlimited"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reread(c.in), c.out);
  }
}

TEST(ModelSelectionJson, RefusesBadInputWithTheReadersMessages) {
  struct Case {
    const char* name;
    std::string (*reread)(std::string_view);
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {"active model without model id", &reread<ActiveModel>, R"({"providerId":"p"})", "missing field `modelId`"},
      {"active model without provider id", &reread<ActiveModel>, R"({"modelId":"m"})", "missing field `providerId`"},
      {"active model array too short", &reread<ActiveModel>, R"(["p"])",
       "invalid length 1, expected struct ActiveModel with 2 elements"},
      {"active model array too long", &reread<ActiveModel>, R"(["p","m","x"])",
       "invalid length 3, expected fewer elements in array"},
      {"chain without primary", &reread<ModelChain>, R"({"fallbacks":[]})", "missing field `primary`"},
      {"chain as an empty array", &reread<ModelChain>, "[]", "invalid length 0, expected struct ModelChain with 2 elements"},
      {"null fallbacks", &reread<ModelChain>, R"({"primary":["p","m"],"fallbacks":null})",
       "invalid type: unit value, expected a sequence"},
      {"vision of the wrong type", &reread<FunctionModelsConfig>, R"({"vision":"p/m"})",
       "invalid type: string \"p/m\", expected struct ActiveModel"},
      {"null auto maintenance switch", &reread<LocalLlmConfig>, R"({"autoMaintenance":{"enabled":null}})",
       "invalid type: unit value, expected a boolean"},
      {"policy in other letter case", &reread<TimeoutPolicyConfig>, R"({"modelRuntimeOverrides":"Warn"})",
       "unknown variant `Warn`, expected one of `allow`, `warn`, `ignore_when_user_unlimited`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { c.reread(c.in); }, ::testing::ThrowsMessage<json::JsonError>(HasSubstr(c.message)));
  }
}

TEST(ReasoningEffortJson, ReadsExactlyTheSevenLevels) {
  for (const char* level : {"none", "minimal", "low", "medium", "high", "xhigh", "max"}) {
    SCOPED_TRACE(level);
    const auto effort = json::parse_as<ReasoningEffort>(fmt::format("\"{}\"", level));
    EXPECT_EQ(to_string(effort), level);
  }
  EXPECT_THAT([] { json::parse_as<ReasoningEffort>(R"("HIGH")"); },
              ::testing::ThrowsMessage<json::JsonError>(HasSubstr(
                  "unknown variant `HIGH`, expected one of `none`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`")));
}

TEST(ModelChainResolution, OverrideThenAutomationThenChatChain) {
  const ActiveModel a{"p", "a"}, b{"p", "b"}, c{"q", "c"}, d{"q", "d"}, e{"r", "e"};
  const FunctionModelsConfig no_automation;
  const FunctionModelsConfig automation{.vision = std::nullopt, .automation = ModelChain{c, {d}}};
  const std::vector<ActiveModel> chat_fallbacks = {b, e};
  struct Case {
    const char* name;
    std::optional<ModelChain> override_chain;
    const FunctionModelsConfig* function_models;
    std::optional<ActiveModel> active;
    std::vector<ActiveModel> fallbacks;
    std::vector<ActiveModel> expected;
  };
  const Case cases[] = {
      {"override wins", ModelChain{e, {a}}, &automation, a, chat_fallbacks, {e, a}},
      {"automation when no override", std::nullopt, &automation, a, chat_fallbacks, {c, d}},
      {"chat chain last", std::nullopt, &no_automation, a, chat_fallbacks, {a, b, e}},
      {"chat fallbacks without an active model", std::nullopt, &no_automation, std::nullopt, chat_fallbacks, {b, e}},
      {"nothing configured", std::nullopt, &no_automation, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_model_chain(c.override_chain, *c.function_models, c.active, c.fallbacks), c.expected);
  }
}

}  // namespace
}  // namespace ov::core
