// Refusing fixtures that configure a model, provider, credential or agent execution.
#include "ov/eval/adapters/forbidden_provider_key.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ov::eval::adapters {
namespace {

constexpr const char* kField = "deterministic eval rejects model/provider field at ";
constexpr const char* kAgent = "deterministic eval rejects agent execution at ";

struct Case {
  const char* name;
  const char* fixture;
  std::optional<std::string> refusal;  // nullopt: accepted
};

TEST(ForbiddenProviderKey, JudgesKeysValuesAndModesAtAnyDepth) {
  const Case cases[] = {
      {"empty values are tolerated", R"({"model": "", "mode": "fixture_patch", "providers": [], "apiKey": null})",
       std::nullopt},
      {"an empty object is not empty", R"({"providers": {}})", std::string(kField) + "$.providers"},
      {"blanks are not empty", R"({"apiKey": "   "})", std::string(kField) + "$.apiKey"},
      {"numbers and booleans refuse", R"({"x": {"endpoint": false}})", std::string(kField) + "$.x.endpoint"},
      {"members in byte order: a before b", R"({"b": {"model": "gpt"}, "a": {"executionMode": "agent"}})",
       std::string(kAgent) + "$.a.executionMode"},
      {"upper-case keys sort first", R"({"a": {"model": "x"}, "Model": "y"})", std::string(kField) + "$.Model"},
      {"array index and the key as written", R"({"cases": [{"ok": 1}, {"API_KEY": "k"}]})",
       std::string(kField) + "$.cases[1].API_KEY"},
      {"hyphenated and cased keys normalize", R"({"MODEL-CHAIN": ["a"]})", std::string(kField) + "$.MODEL-CHAIN"},
      {"a mode with hyphens", R"({"mode": "real-model"})", std::string(kAgent) + "$.mode"},
      {"a mode with blanks and capitals", R"({"mode": "  Mock Provider "})", std::string(kAgent) + "$.mode"},
      {"an object under mode is walked", R"({"mode": {"model": ""}})", std::nullopt},
      {"an object under mode refuses inside", R"({"mode": {"llm": 1, "baseUrl": "u"}})",
       std::string(kField) + "$.mode.baseUrl"},
      {"accepted modes", R"({"a": {"mode": "trace_fixture"}, "b": {"mode": "deterministic_mock"}})", std::nullopt},
      {"near misses are accepted", R"({"modelName": "x", "baseUrlOverride": "y", "token": "z"})", std::nullopt},
      {"a root array keeps the root path", R"([{"provider": "p"}])", std::string(kField) + "$[0].provider"},
      {"a root scalar", R"("model")", std::nullopt},
      {"the key is judged before its content", R"({"credentials": {"model": "x"}})",
       std::string(kField) + "$.credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_forbidden_provider_key(nlohmann::json::parse(c.fixture), "$"), c.refusal);
  }
}

}  // namespace
}  // namespace ov::eval::adapters
