#include "ov/core/config/memory_contract.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "ov/base/json_reader.hpp"

namespace ov::core {
namespace {

// The sections of one document as the configuration reader hands them over: the raw
// "memory" value (nullopt when the key is absent) and the records read from the document.
struct Document {
  std::optional<ov::json::Value> raw_memory;
  MemoryRuntimeConfig memory;
  MemoryExtractConfig extract;
  MemorySelectionConfig selection;
  MemoryBudgetConfig budget;
};

Document document(std::string_view text) {
  const ov::json::Value doc = ov::json::parse(text);
  Document d;
  if (doc.contains("memory")) {
    d.raw_memory = doc.at("memory");
    d.memory = ov::json::from_value<MemoryRuntimeConfig>(doc.at("memory"));
  }
  if (doc.contains("memoryExtract")) d.extract = ov::json::from_value<MemoryExtractConfig>(doc.at("memoryExtract"));
  if (doc.contains("memorySelection")) {
    d.selection = ov::json::from_value<MemorySelectionConfig>(doc.at("memorySelection"));
  }
  if (doc.contains("memoryBudget")) d.budget = ov::json::from_value<MemoryBudgetConfig>(doc.at("memoryBudget"));
  return d;
}

MemoryContractUpgrade upgrade(Document& d) {
  return upgrade_memory_contract(d.raw_memory ? &*d.raw_memory : nullptr, d.extract, d.selection, d.budget,
                                 d.memory);
}

TEST(MemoryContract, OlderVersionsMakeRecallOptIn) {
  struct Case {
    const char* name;
    const char* document;
    bool recall;
    bool user_configured;
    bool reset;
  };
  const Case cases[] = {
      {"unconfirmed recall is switched off", R"({"memory":{"configVersion":1,"recall":{"enabled":true}}})", false,
       false, true},
      {"deep recall shows the choice",
       R"({"memory":{"configVersion":1,"recall":{"enabled":true},"deepRecall":{"enabled":true}}})", true, true,
       false},
      {"deep mode shows the choice", R"({"memory":{"configVersion":1,"recall":{"enabled":true,"mode":"deep"}}})",
       true, true, false},
      {"confirmed choice without a value means off",
       R"({"memory":{"configVersion":1,"recall":{"userConfigured":true}}})", false, true, false},
      {"confirmed choice on", R"({"memory":{"configVersion":1,"recall":{"enabled":true,"userConfigured":true}}})",
       true, true, false},
      {"explicit off wins over the older selection switch",
       R"({"memory":{"configVersion":1,"recall":{"enabled":false}},"memorySelection":{"enabled":true}})", false,
       false, false},
      {"older selection switch turns recall on",
       R"({"memory":{"configVersion":1},"memorySelection":{"enabled":true}})", true, true, false},
      {"no version is below the contract", R"({"memory":{"recall":{"enabled":true}}})", false, false, true},
      {"no recall section and no choice", R"({"memory":{"configVersion":0}})", false, false, false},
      {"positional section of an older version",
       R"({"memory":[1, true, {}, {"enabled":true,"userConfigured":true}]})", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = document(c.document);
    const MemoryRuntimeConfig before = d.memory;
    const MemoryContractUpgrade result = upgrade(d);
    EXPECT_TRUE(result.persist);
    EXPECT_EQ(result.implicit_recall_reset, c.reset);
    EXPECT_EQ(d.memory.recall.enabled, c.recall);
    EXPECT_EQ(d.memory.recall.user_configured, c.user_configured);
    EXPECT_EQ(d.memory.config_version, 2u);
    // Nothing but the recall choice and the version moves.
    MemoryRuntimeConfig rest = d.memory;
    rest.recall.enabled = before.recall.enabled;
    rest.recall.user_configured = before.recall.user_configured;
    rest.config_version = before.config_version;
    EXPECT_EQ(rest, before);
  }
}

TEST(MemoryContract, CurrentVersionIsLeftAlone) {
  for (const char* text : {R"({"memory":{"configVersion":2,"recall":{"enabled":true,"userConfigured":false}}})",
                           R"({"memory":{"configVersion":4294967295,"recall":{"enabled":true}}})",
                           R"({"memory":[2, true, {}, {"enabled":true}]})"}) {
    SCOPED_TRACE(text);
    Document d = document(text);
    const MemoryRuntimeConfig before = d.memory;
    EXPECT_EQ(upgrade(d), MemoryContractUpgrade{});
    EXPECT_EQ(d.memory, before);
  }
}

TEST(MemoryContract, MissingSectionIsRebuiltFromTheOlderSections) {
  Document d = document(
      R"({"memoryExtract":{"enabled":false,"reviewFirst":true},)"
      R"("memorySelection":{"enabled":false,"maxSelected":9},"memoryBudget":{"totalChars":4001}})");
  const MemoryContractUpgrade result = upgrade(d);
  EXPECT_EQ(result, (MemoryContractUpgrade{.persist = true, .implicit_recall_reset = false}));

  MemoryRuntimeConfig expected;
  expected.enabled = false;
  expected.core.total_tokens = 1001;  // 4001 / 4 rounded up
  expected.recall.max_selected = 9;
  expected.learning.mode = MemoryLearningMode::ReviewFirst;
  EXPECT_EQ(d.memory, expected);
}

TEST(MemoryContract, RebuiltSectionFollowsTheOlderSwitches) {
  struct Case {
    const char* name;
    const char* document;
    std::uint32_t total_tokens;
    bool recall;
    MemoryLearningMode learning;
  };
  const Case cases[] = {
      {"defaults", "{}", 2400, false, MemoryLearningMode::Smart},
      {"empty budget", R"({"memoryBudget":{"totalChars":0}})", 128, false, MemoryLearningMode::Smart},
      {"huge budget", R"({"memoryBudget":{"totalChars":100000}})", 2400, false, MemoryLearningMode::Smart},
      {"selection on", R"({"memorySelection":{"enabled":true},"memoryBudget":{"totalChars":2000}})", 500, true,
       MemoryLearningMode::Smart},
      {"flush only", R"({"memoryExtract":{"autoExtract":false,"flushBeforeCompact":true}})", 2400, false,
       MemoryLearningMode::Smart},
      {"manual", R"({"memoryExtract":{"autoExtract":false,"flushBeforeCompact":false}})", 2400, false,
       MemoryLearningMode::Manual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = document(c.document);
    EXPECT_TRUE(upgrade(d).persist);
    EXPECT_EQ(d.memory.core.total_tokens, c.total_tokens);
    EXPECT_EQ(d.memory.recall.enabled, c.recall);
    EXPECT_EQ(d.memory.recall.user_configured, c.recall);
    EXPECT_EQ(d.memory.deep_recall.enabled, c.recall);
    EXPECT_EQ(d.memory.learning.mode, c.learning);
  }
}

TEST(MemoryContract, UpgradedSectionIsLeftAloneOnTheNextRead) {
  Document d = document(R"({"memory":{"configVersion":1,"recall":{"enabled":true}}})");
  ASSERT_TRUE(upgrade(d).persist);
  ov::json::Ordered written;
  to_json(written, d.memory);
  Document again = document(R"({"memory":)" + ov::json::dump(written) + "}");
  EXPECT_FALSE(upgrade(again).persist);
  EXPECT_EQ(again.memory, d.memory);
}

}  // namespace
}  // namespace ov::core
