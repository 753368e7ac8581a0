#include "ov/core/config/app_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/testing/temp_dir.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::core {
namespace {

using ov::json::Ordered;
using ::testing::HasSubstr;

AppConfig read_text(std::string_view text) { return app_config_from_json(ov::json::parse_ordered(text)); }

std::string read_error(std::string_view text) {
  try {
    read_text(text);
  } catch (const ov::json::JsonError& e) {
    return e.what();
  }
  return "(read)";
}

std::vector<std::string> written_keys(const AppConfig& config) {
  std::vector<std::string> keys;
  const Ordered document = app_config_to_json(config);
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  return keys;
}

TEST(AppConfigDocument, ProvidersOnlyReadsAsTheDefaultsAndWritesEveryKeyButTemperature) {
  const AppConfig config = read_text(R"({"providers": []})");
  EXPECT_EQ(config, default_app_config());
  EXPECT_EQ(config.default_agent_id, std::optional<std::string>("ov-main"));
  EXPECT_EQ(config.theme, "auto");
  EXPECT_EQ(config.sidebar_ui_mode, "detailed");
  EXPECT_EQ(config.reasoning_effort, "medium");
  EXPECT_TRUE(config.tool_call_narration_enabled);

  std::vector<std::string> expected(kAppConfigKeys.begin(), kAppConfigKeys.end());
  std::erase(expected, "temperature");
  EXPECT_EQ(written_keys(config), expected);

  AppConfig warm = config;
  warm.temperature = 0.7;
  const std::vector<std::string> keys = written_keys(warm);
  ASSERT_EQ(keys.size(), 95u);
  EXPECT_EQ(std::vector<std::string>(kAppConfigKeys.begin(), kAppConfigKeys.end()), keys);
}

TEST(AppConfigDocument, RefusesValuesOfTheWrongKind) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"empty object", R"({})", "missing field `providers`"},
      {"empty array", R"([])", "invalid length 0, expected struct AppConfig with 95 elements"},
      {"not a record", R"("x")", "invalid type: string \"x\", expected struct AppConfig"},
      {"null document", R"(null)", "invalid type: unit value, expected struct AppConfig"},
      {"null providers", R"({"providers": null})", "invalid type: unit value, expected a sequence"},
      {"theme number", R"({"providers": [], "theme": 5})", "invalid type: integer `5`, expected a string"},
      {"negative timeout", R"({"providers": [], "toolTimeout": -1})", "invalid value: integer `-1`, expected u64"},
      {"fractional timeout", R"({"providers": [], "toolTimeout": 1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"null section", R"({"providers": [], "knowledgeSearch": null})",
       "invalid type: unit value, expected struct KnowledgeSearchConfig"},
      {"null boolean", R"({"providers": [], "preventSleep": null})",
       "invalid type: unit value, expected a boolean"},
      {"threshold width", R"({"providers": [], "toolResultDiskThreshold": -2})",
       "invalid value: integer `-2`, expected usize"},
      {"skill env value", R"({"providers": [], "skillEnv": {"s": {"K": 1}}})",
       "invalid type: integer `1`, expected a string"},
      {"list section", R"({"providers": [], "mcpServers": {}})", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(read_error(c.text), HasSubstr(c.message));
  }
  // Every position valid, one element too many.
  AppConfig full;
  full.temperature = 0.5;
  Ordered positional = Ordered::array();
  const Ordered document = app_config_to_json(full);
  for (const auto& [key, value] : document.items()) positional.push_back(value);
  ASSERT_EQ(read_text(ov::json::dump(positional)), full);
  positional.push_back(nullptr);
  EXPECT_EQ(read_error(ov::json::dump(positional)), "invalid length 96, expected fewer elements in array");
}

TEST(AppConfigDocument, OptionalValuesKeepTheDifferenceBetweenNullAndMissing) {
  const AppConfig explicit_null = read_text(
      R"({"providers": [], "defaultAgentId": null, "temperature": null, "browser": null, "plansDirectory": null})");
  EXPECT_EQ(explicit_null.default_agent_id, std::nullopt);
  EXPECT_EQ(explicit_null.temperature, std::nullopt);
  const Ordered written = app_config_to_json(explicit_null);
  EXPECT_TRUE(written.at("defaultAgentId").is_null());
  EXPECT_FALSE(written.contains("temperature"));
  EXPECT_TRUE(written.at("browser").is_null());

  const AppConfig missing = read_text(R"({"providers": []})");
  EXPECT_EQ(app_config_to_json(missing).at("defaultAgentId"), "ov-main");
}

TEST(AppConfigDocument, PositionalFormFillsTheRestWithDefaults) {
  const AppConfig config = read_text(R"([[], {}, null, [], null, ["b", "a"]])");
  EXPECT_EQ(config.default_agent_id, std::nullopt);
  EXPECT_EQ(config.agent_order, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(config.theme, "auto");
}

TEST(AppConfigDocument, UnknownKeysAreDroppedAndLaterDuplicatesWin) {
  const AppConfig config =
      read_text(R"({"theme": "light", "providers": [], "futureKey": {"x": 1}, "theme": "blue"})");
  EXPECT_EQ(config.theme, "blue");  // outside the documented set, kept as read
  EXPECT_FALSE(app_config_to_json(config).contains("futureKey"));
}

TEST(AppConfigDocument, SectionsDropUnknownKeysAndKeepVerbatimValuesWhole) {
  const AppConfig config = read_text(
      R"({"providers": [], "canvas": {"zeta": 1, "maxProjects": 3},
          "onboarding": {"draft": {"zeta": 1, "alpha": {"y": 2.0, "b": [1, "x\"q"]}}}})");
  const Ordered written = app_config_to_json(config);
  EXPECT_EQ(ov::json::dump(written.at("canvas")),
            R"({"enabled":true,"autoShow":true,"defaultContentType":"html","maxProjects":3,)"
            R"("maxVersionsPerProject":50,"panelWidth":480})");
  // A verbatim value is kept as the document's value tree holds it: keys in byte order.
  EXPECT_EQ(ov::json::dump(written.at("onboarding").at("draft")), R"({"alpha":{"b":[1,"x\"q"],"y":2.0},"zeta":1})");
}

TEST(AppConfigDocument, FullFixtureWritesBackByteIdentical) {
  // Every section filled; optional keys set in one place and unset in another.
  const std::string text = ov::testing::TempDir::read(std::filesystem::path(OV_TEST_DATA_DIR) / "config/full_config.json");
  const AppConfig config = read_text(text);
  EXPECT_EQ(app_config_to_json_text(config), text);
  const Ordered written = app_config_to_json(config);
  for (const std::string_view key : kAppConfigKeys) {
    SCOPED_TRACE(key);
    if (key == "memory") continue;  // its defaults decide the memory contract; kept as is
    EXPECT_NE(written.at(std::string(key)), app_config_to_json(default_app_config()).value(std::string(key), Ordered()))
        << "the fixture leaves this key at its default";
  }
  // A 32-bit number keeps its short form; a whole number read as a number comes back with a
  // fraction.
  EXPECT_THAT(text, HasSubstr("\"lambda\": 0.7\n"));
  EXPECT_THAT(text, HasSubstr("\"mmrLambda\": 0.55,"));
  std::string whole = text;
  const std::size_t rrf = whole.find("\"rrfK\": 60.0,");
  ASSERT_NE(rrf, std::string::npos);
  whole.replace(rrf, std::string_view("\"rrfK\": 60.0,").size(), "\"rrfK\": 60,");
  EXPECT_EQ(app_config_to_json_text(read_text(whole)), text);
  // The same document with its keys in another (sorted) order reads to the same values.
  const ov::json::Value sorted = app_config_to_json_value(config);
  EXPECT_EQ(app_config_to_json_value(read_text(ov::json::dump(sorted))), sorted);
  EXPECT_EQ(read_text(ov::json::dump(sorted)), config);
}

TEST(AppConfigDocument, DocumentWrittenBeforeTheSectionsWereTypedStillReads) {
  // Written when most sections were kept raw: `"assistantPolicy": {}`, a canvas and a pet
  // with keys of no record.
  const std::string text =
      ov::testing::TempDir::read(std::filesystem::path(OV_TEST_DATA_DIR) / "config/earlier_build_config.json");
  const AppConfig config = read_text(text);
  EXPECT_EQ(config.assistant_policy, AssistantPolicyConfig{});
  EXPECT_EQ(config.canvas, CanvasConfig{});
  EXPECT_EQ(config.pet, PetConfig{});
  EXPECT_EQ(config.theme, "dark");
  EXPECT_EQ(config.channels.accounts.at(0).id, "tg-1");
  // Written back typed: it reads again to the same values.
  EXPECT_EQ(read_text(app_config_to_json_text(config)), config);
}

TEST(AppConfigDocument, SidebarModeNormaliser) {
  const std::pair<const char*, const char*> cases[] = {
      {"compact", "compact"}, {"detailed", "detailed"}, {"", "detailed"}, {"Compact", "detailed"}, {"wide", "detailed"}};
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_sidebar_ui_mode(in), out);
  }
}

}  // namespace
}  // namespace ov::core
