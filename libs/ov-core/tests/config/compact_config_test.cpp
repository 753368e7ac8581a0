#include "ov/core/config/compact_config.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/base/json_reader.hpp"
#include "ov/testing/temp_dir.hpp"
#include "config/config_json.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::core {
namespace {

using config_test::read;
using config_test::written;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

TEST(CompactConfigJson, FixtureRoundTripsByteForByte) {
  const std::string text = ov::testing::TempDir::read(std::string(OV_TEST_DATA_DIR) + "/config/compact_section.json");
  const CompactConfig compact = ov::json::from_value<CompactConfig>(ov::json::parse(text).at("compact"));
  ov::json::Ordered out = ov::json::Ordered::object();
  out["compact"] = written(compact);
  EXPECT_EQ(ov::json::dump_pretty(out), text);
}

TEST(CompactConfigJson, MissingSectionAndEmptyObjectGiveTheDefaults) {
  const CompactConfig compact = read<CompactConfig>("{}");
  EXPECT_EQ(compact, CompactConfig{});
  EXPECT_EQ(read<CompactConfig>("[]"), CompactConfig{});
  EXPECT_EQ(compact.tool_policies.size(), 13u);
  EXPECT_EQ(compact.tool_policy("tool_search"), CompactToolPolicy::Eager);
  EXPECT_EQ(compact.tool_policy("memory_get"), CompactToolPolicy::Protect);
  EXPECT_EQ(compact.tool_policy("bash"), std::nullopt);

  // All thirty keys, unset optionals as null.
  const ov::json::Ordered out = written(compact);
  ASSERT_EQ(out.size(), 30u);
  for (const char* key : {"summarizationModel", "modelOverride", "summaryReasoningEffort", "identifierInstructions",
                          "customInstructions"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(out.at(key).is_null());
  }
}

TEST(CompactConfigJson, PresentToolPoliciesReplaceTheDefaults) {
  const CompactConfig compact = read<CompactConfig>(R"({"toolPolicies":{}})");
  EXPECT_TRUE(compact.tool_policies.empty());
  EXPECT_EQ(compact.tool_policy("ls"), std::nullopt);

  const CompactConfig custom = read<CompactConfig>(R"({"toolPolicies":{"ls":"Eager","web_fetch":"protect"}})");
  EXPECT_EQ(custom.tool_policy("ls"), std::nullopt);  // compared exactly
  EXPECT_EQ(custom.tool_policy("web_fetch"), CompactToolPolicy::Protect);
  EXPECT_EQ(custom.tool_policy("grep"), std::nullopt);
}

TEST(CompactConfigJson, ReaderKeepsOutOfOrderValuesButRefusesWrongTypes) {
  const CompactConfig odd = read<CompactConfig>(R"({"softTrimRatio":0.9,"hardClearRatio":0.2,"identifierPolicy":"anything"})");
  EXPECT_EQ(odd.soft_trim_ratio, 0.9);
  EXPECT_EQ(odd.hard_clear_ratio, 0.2);
  EXPECT_EQ(odd.identifier_policy, "anything");
  EXPECT_FALSE(read<CompactConfig>(R"({"summaryReasoningEffort":null})").summary_reasoning_effort.has_value());

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"summaryReasoningEffort":"extreme"})",
       "unknown variant `extreme`, expected one of `none`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`"},
      {R"({"summaryReasoningEffort":"HIGH"})", "unknown variant `HIGH`"},
      {R"({"summaryMaxTokens":5000000000})", "invalid value: integer `5000000000`, expected u32"},
      {R"({"preserveRecentRounds":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"cacheTtlSecs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"softTrimRatio":"0.5"})", "invalid type: string \"0.5\", expected f64"},
      {R"({"toolPolicies":{"ls":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"toolPolicies":null})", "invalid type: unit value, expected a map"},
      {R"({"modelOverride":{"providerId":"a"}})", "missing field `modelId`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT([&] { read<CompactConfig>(c.text); }, ThrowsMessage<ov::Error>(HasSubstr(c.message)));
  }
}

TEST(CompactConfigJson, SummaryModelPrefersTheOverride) {
  CompactConfig compact;
  EXPECT_EQ(compact.summary_model_reference(), std::nullopt);
  compact.summarization_model = "openrouter:qwen/qwen3";
  EXPECT_EQ(compact.summary_model_reference(), "openrouter:qwen/qwen3");
  compact.model_override = ActiveModel{.provider_id = "anthropic", .model_id = "claude"};
  EXPECT_EQ(compact.summary_model_reference(), "anthropic:claude");
}

TEST(CompactConfigNormalize, KeepsTheTiersInOrderAndValuesInRange) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(CompactConfig&)> set;
    std::function<void(const CompactConfig&)> check;
  };
  const Case cases[] = {
      {"soft above its range pushes hard past it",
       [](auto& c) { c.soft_trim_ratio = 0.9, c.hard_clear_ratio = 0.5; },
       [](const auto& c) {
         EXPECT_DOUBLE_EQ(c.soft_trim_ratio, 0.8);
         EXPECT_DOUBLE_EQ(c.hard_clear_ratio, 0.81);
         EXPECT_DOUBLE_EQ(c.summarization_threshold, 0.85);
       }},
      {"summary pushed past a high hard clear",
       [](auto& c) { c.hard_clear_ratio = 0.95, c.summarization_threshold = 0.5; },
       [](const auto& c) {
         EXPECT_DOUBLE_EQ(c.hard_clear_ratio, 0.9);
         EXPECT_DOUBLE_EQ(c.summarization_threshold, 0.91);
       }},
      {"ratios that are not numbers take their defaults",
       [kNan, kInf](auto& c) {
         c.soft_trim_ratio = kNan, c.hard_clear_ratio = kInf, c.summarization_threshold = -kInf;
         c.max_history_share = kNan;
       },
       [](const auto& c) {
         EXPECT_DOUBLE_EQ(c.soft_trim_ratio, 0.5);
         EXPECT_DOUBLE_EQ(c.hard_clear_ratio, 0.7);
         EXPECT_DOUBLE_EQ(c.summarization_threshold, 0.85);
         EXPECT_DOUBLE_EQ(c.max_history_share, 0.5);
       }},
      {"rounds zero", [](auto& c) { c.preserve_recent_rounds = 0; },
       [](const auto& c) { EXPECT_EQ(c.preserve_recent_rounds, 1u); }},
      {"rounds many", [](auto& c) { c.preserve_recent_rounds = 50; },
       [](const auto& c) { EXPECT_EQ(c.preserve_recent_rounds, 12u); }},
      {"cache ttl", [](auto& c) { c.cache_ttl_secs = 3600; }, [](const auto& c) { EXPECT_EQ(c.cache_ttl_secs, 900u); }},
      {"summary limits low",
       [](auto& c) {
         c.summarization_timeout_secs = 1, c.summary_max_tokens = 0, c.max_compaction_summary_chars = 10;
       },
       [](const auto& c) {
         EXPECT_EQ(c.summarization_timeout_secs, 10u);
         EXPECT_EQ(c.summary_max_tokens, 256u);
         EXPECT_EQ(c.max_compaction_summary_chars, 4000u);
       }},
      {"summary limits high",
       [](auto& c) {
         c.summarization_timeout_secs = 9999, c.summary_max_tokens = 100000, c.max_compaction_summary_chars = 1 << 20;
       },
       [](const auto& c) {
         EXPECT_EQ(c.summarization_timeout_secs, 600u);
         EXPECT_EQ(c.summary_max_tokens, 32768u);
         EXPECT_EQ(c.max_compaction_summary_chars, 64000u);
       }},
      {"injected share bounded by the history share",
       [](auto& c) { c.max_history_share = 0.3, c.max_compaction_injected_context_share = 0.6; },
       [](const auto& c) {
         EXPECT_DOUBLE_EQ(c.max_history_share, 0.3);
         EXPECT_DOUBLE_EQ(c.max_compaction_injected_context_share, 0.3);
       }},
      {"shares and triggers at the bounds",
       [](auto& c) {
         c.max_history_share = 2.0, c.max_compaction_injected_context_share = 0.0;
         c.reactive_trigger_ratio = 0.1, c.max_tool_result_context_share = 0.9;
       },
       [](const auto& c) {
         EXPECT_DOUBLE_EQ(c.max_history_share, 0.9);
         EXPECT_DOUBLE_EQ(c.max_compaction_injected_context_share, 0.05);
         EXPECT_DOUBLE_EQ(c.reactive_trigger_ratio, 0.5);
         EXPECT_DOUBLE_EQ(c.max_tool_result_context_share, 0.6);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactConfig compact;
    c.set(compact);
    const CompactConfig normal = normalize_compact_config(compact);
    c.check(normal);
    EXPECT_LT(normal.soft_trim_ratio, normal.hard_clear_ratio);
    EXPECT_LT(normal.hard_clear_ratio, normal.summarization_threshold);
  }
  EXPECT_EQ(normalize_compact_config(CompactConfig{}), CompactConfig{});
}

}  // namespace
}  // namespace ov::core
