#include "ov/core/config/memory_config.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/base/json_reader.hpp"
#include "ov/testing/temp_dir.hpp"
#include "config/config_json.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::core {
namespace {

using config_test::read;
using config_test::compact;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Sections reach their readers as a parsed tree, with null named as the configuration
// names it.
TEST(MemoryConfigJson, FixtureRoundTripsByteForByte) {
  const std::string text = ov::testing::TempDir::read(std::string(OV_TEST_DATA_DIR) + "/config/memory_sections.json");
  const ov::json::Value doc = ov::json::parse(text);
  ov::json::Ordered out = ov::json::Ordered::object();
  to_json(out["memoryExtract"], ov::json::from_value<MemoryExtractConfig>(doc.at("memoryExtract")));
  to_json(out["memory"], ov::json::from_value<MemoryRuntimeConfig>(doc.at("memory")));
  to_json(out["memorySelection"], ov::json::from_value<MemorySelectionConfig>(doc.at("memorySelection")));
  to_json(out["memoryBudget"], ov::json::from_value<MemoryBudgetConfig>(doc.at("memoryBudget")));
  EXPECT_EQ(ov::json::dump_pretty(out), text);
}

TEST(MemoryConfigJson, EmptyMemoryObjectIsTheDocumentedDefault) {
  const MemoryRuntimeConfig memory = read<MemoryRuntimeConfig>("{}");
  EXPECT_EQ(memory, MemoryRuntimeConfig{});
  EXPECT_EQ(compact(memory),
            R"({"configVersion":2,"enabled":true,)"
            R"("core":{"enabled":true,"totalTokens":1600,"hardMaxTokens":2400,"globalTokens":350,"agentTokens":450,)"
            R"("projectTokens":650,"protocolTokens":150,"topicReadMaxTokens":800},)"
            R"("recall":{"enabled":false,"userConfigured":false,"mode":"fast","maxTokens":800,"maxSelected":5,)"
            R"("candidateLimit":24,"timeoutMs":100,"includeClaims":true,"includeProfile":true,)"
            R"("includeProcedures":true,"includeGraph":true},)"
            R"("deepRecall":{"enabled":false,"timeoutMs":4500,"cacheTtlSecs":60,"maxChars":220,"budgetTokens":512},)"
            R"("learning":{"mode":"smart","promoteCoreAutomatically":false},)"
            R"("rollout":{"enabled":true,"dynamicRecall":true,"coreRepository":true,"shadowPlan":false},)"
            R"("compatibility":{"legacyStaticMemory":false},)"
            R"("promptPreferences":{"extraction":{"style":"default","supplemental":""},)"
            R"("profile":{"style":"default","supplemental":""},"dreaming":{"style":"default","supplemental":""}}})");
  EXPECT_EQ(normalize_memory_runtime_config(memory), memory);
}

TEST(MemoryConfigJson, MissingKeysOfAPresentRecordTakeTheirDefaults) {
  const auto memory = read<MemoryRuntimeConfig>(R"({"recall":{"enabled":true},"unknownKey":[1,2]})");
  MemoryRecallRuntimeConfig expected;
  expected.enabled = true;
  EXPECT_EQ(memory.recall, expected);

  const auto budget = read<MemoryBudgetConfig>(R"({"totalChars":4000})");
  EXPECT_EQ(budget.total_chars, 4000u);
  EXPECT_EQ(budget.core_memory_file_chars, 8000u);
  EXPECT_EQ(budget.sqlite_entry_max_chars, 500u);
  EXPECT_EQ(budget.sqlite_sections, SqliteSectionBudgets{});

  // The positional form fills the leading fields; the rest keep their defaults.
  const auto selection = read<MemorySelectionConfig>("[true, 3]");
  EXPECT_TRUE(selection.enabled);
  EXPECT_EQ(selection.threshold, 3u);
  EXPECT_EQ(selection.max_selected, 5u);
}

TEST(MemoryConfigJson, ExtractOptionalKeysAreLeftOutWhenUnset) {
  const auto extract = read<MemoryExtractConfig>(R"({"extractProviderId":null,"modelOverride":null})");
  EXPECT_FALSE(extract.extract_provider_id.has_value());
  EXPECT_FALSE(extract.model_override.has_value());
  EXPECT_EQ(compact(extract),
            R"({"enabled":true,"autoExtract":true,"flushBeforeCompact":true,"extractTokenThreshold":8000,)"
            R"("extractTimeThresholdSecs":300,"extractMessageThreshold":10,"extractIdleTimeoutSecs":1800,)"
            R"("enableReflection":true,"extractClaims":true,"reviewFirst":false})");
}

TEST(MemoryConfigJson, OlderSectionNameIsReadAndWrittenUnderTheCurrentName) {
  const auto sections = read<SqliteSectionBudgets>(R"({"aboutYou":1200})");
  EXPECT_EQ(sections.user_profile, 1200u);
  EXPECT_EQ(sections.about_user, 2000u);
  EXPECT_EQ(compact(sections),
            R"({"userProfile":1200,"aboutUser":2000,"preferences":2000,"projectContext":3000,"references":1500})");
}

// An agent definition is read straight from its text, where any key given twice in one
// object is refused, the older section name included; a parsed tree keeps the later value.
TEST(MemoryConfigJson, RepeatedOlderSectionNameIsRefusedInText) {
  EXPECT_THAT([] { ov::json::parse_as<MemoryBudgetConfig>(R"({"sqliteSections":{"aboutYou":1,"aboutYou":2}})"); },
              ThrowsMessage<ov::Error>(HasSubstr("duplicate field `aboutYou` at line 1 column")));
  EXPECT_THAT([] { ov::json::parse_as<MemoryBudgetConfig>(R"({"sqliteSections":{"aboutYou":1,"userProfile":2}})"); },
              ThrowsMessage<ov::Error>(HasSubstr("duplicate field `userProfile`")));
  EXPECT_EQ(ov::json::parse_as<MemoryBudgetConfig>(R"({"sqliteSections":{"aboutYou":7}})").sqlite_sections.user_profile,
            7u);
  EXPECT_EQ(read<SqliteSectionBudgets>(R"({"aboutYou":1,"aboutYou":2})").user_profile, 2u);
}

TEST(MemoryConfigJson, RefusesValuesOutsideTheirTypes) {
  struct Case {
    const char* name;
    std::function<void()> read;
    const char* message;
  };
  const Case cases[] = {
      {"u32 overflow", [] { read<MemoryRuntimeConfig>(R"({"core":{"totalTokens":4294967296}})"); },
       "invalid value: integer `4294967296`, expected u32"},
      {"negative", [] { read<MemoryRuntimeConfig>(R"({"core":{"totalTokens":-1}})"); },
       "invalid value: integer `-1`, expected u32"},
      {"capitalised recall mode", [] { read<MemoryRuntimeConfig>(R"({"recall":{"mode":"Deep"}})"); },
       "unknown variant `Deep`, expected `fast` or `deep`"},
      {"learning mode", [] { read<MemoryRuntimeConfig>(R"({"learning":{"mode":"review"}})"); },
       "unknown variant `review`, expected one of `smart`, `review_first`, `manual`"},
      {"null guidance",
       [] { read<MemoryRuntimeConfig>(R"({"promptPreferences":{"profile":{"supplemental":null}}})"); },
       "invalid type: unit value, expected a string"},
      {"null nested record", [] { read<MemoryRuntimeConfig>(R"({"deepRecall":null})"); },
       "invalid type: unit value, expected struct DeepRecallRuntimeConfig"},
      {"string for a bool", [] { read<MemoryRuntimeConfig>(R"({"enabled":"yes"})"); },
       "invalid type: string \"yes\", expected a boolean"},
      {"fraction for a count", [] { read<MemoryExtractConfig>(R"({"extractTokenThreshold":8000.0})"); },
       "invalid type: floating point `8000.0`, expected usize"},
      {"negative u64", [] { read<MemoryExtractConfig>(R"({"extractTimeThresholdSecs":-1})"); },
       "invalid value: integer `-1`, expected u64"},
      {"both section names", [] { read<SqliteSectionBudgets>(R"({"aboutYou":1,"userProfile":2})"); },
       "duplicate field `userProfile`"},
      {"null sections", [] { read<MemoryBudgetConfig>(R"({"sqliteSections":null})"); },
       "invalid type: unit value, expected struct SqliteSectionBudgets"},
      {"positional too long", [] { read<MemorySelectionConfig>("[true, 1, 2, 3]"); },
       "invalid length 4, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.read, ThrowsMessage<ov::Error>(HasSubstr(c.message)));
  }
}

TEST(MemoryConfigNormalize, ClampsEachBudgetIntoItsRange) {
  struct Case {
    const char* name;
    std::function<void(MemoryRuntimeConfig&)> set;
    std::function<void(const MemoryRuntimeConfig&)> check;
  };
  const Case cases[] = {
      {"total raised, hard max raised to its floor",
       [](auto& m) { m.core.total_tokens = 50, m.core.hard_max_tokens = 100; },
       [](const auto& m) {
         EXPECT_EQ(m.core.total_tokens, 128u);
         EXPECT_EQ(m.core.hard_max_tokens, 256u);
       }},
      {"total lowered, hard max raised to the total",
       [](auto& m) { m.core.total_tokens = 20000, m.core.hard_max_tokens = 300; },
       [](const auto& m) {
         EXPECT_EQ(m.core.total_tokens, 16384u);
         EXPECT_EQ(m.core.hard_max_tokens, 16384u);
       }},
      {"hard max below total but inside its range", [](auto& m) { m.core.total_tokens = 3000, m.core.hard_max_tokens = 2000; },
       [](const auto& m) { EXPECT_EQ(m.core.hard_max_tokens, 3000u); }},
      {"protocol above total", [](auto& m) { m.core.protocol_tokens = 5000; },
       [](const auto& m) { EXPECT_EQ(m.core.protocol_tokens, 1600u); }},
      {"protocol zero", [](auto& m) { m.core.protocol_tokens = 0; },
       [](const auto& m) { EXPECT_EQ(m.core.protocol_tokens, 32u); }},
      {"scope shares", [](auto& m) { m.core.global_tokens = 0, m.core.agent_tokens = 99999, m.core.project_tokens = 31; },
       [](const auto& m) {
         EXPECT_EQ(m.core.global_tokens, 32u);
         EXPECT_EQ(m.core.agent_tokens, 16384u);
         EXPECT_EQ(m.core.project_tokens, 32u);
       }},
      {"topic read", [](auto& m) { m.core.topic_read_max_tokens = 5000; },
       [](const auto& m) { EXPECT_EQ(m.core.topic_read_max_tokens, 4096u); }},
      {"largest u32 total", [](auto& m) { m.core.total_tokens = 4294967295u; },
       [](const auto& m) { EXPECT_EQ(m.core.total_tokens, 16384u); }},
      {"recall counts zero", [](auto& m) { m.recall.max_selected = 0, m.recall.candidate_limit = 0; },
       [](const auto& m) {
         EXPECT_EQ(m.recall.max_selected, 1u);
         EXPECT_EQ(m.recall.candidate_limit, 1u);
       }},
      {"recall counts high", [](auto& m) { m.recall.max_selected = 50, m.recall.candidate_limit = 500; },
       [](const auto& m) {
         EXPECT_EQ(m.recall.max_selected, 20u);
         EXPECT_EQ(m.recall.candidate_limit, 100u);
       }},
      {"recall budget and time", [](auto& m) { m.recall.max_tokens = 10, m.recall.timeout_ms = 9999; },
       [](const auto& m) {
         EXPECT_EQ(m.recall.max_tokens, 64u);
         EXPECT_EQ(m.recall.timeout_ms, 2000u);
       }},
      {"deep recall",
       [](auto& m) {
         m.deep_recall.max_chars = 10, m.deep_recall.timeout_ms = 100000;
         m.deep_recall.cache_ttl_secs = 1, m.deep_recall.budget_tokens = 9000;
       },
       [](const auto& m) {
         EXPECT_EQ(m.deep_recall.max_chars, 80u);
         EXPECT_EQ(m.deep_recall.timeout_ms, 15000u);
         EXPECT_EQ(m.deep_recall.cache_ttl_secs, 10u);
         EXPECT_EQ(m.deep_recall.budget_tokens, 2400u);
       }},
      {"version and switches untouched", [](auto& m) { m.config_version = 0, m.recall.enabled = true; },
       [](const auto& m) {
         EXPECT_EQ(m.config_version, 0u);
         EXPECT_TRUE(m.recall.enabled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRuntimeConfig memory;
    c.set(memory);
    c.check(normalize_memory_runtime_config(memory));
  }
}

}  // namespace
}  // namespace ov::core
