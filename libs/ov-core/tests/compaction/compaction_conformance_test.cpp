#include "ov/core/compaction/compaction_conformance.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"

namespace ov::core::compaction {
namespace {

using nlohmann::json;

TEST(CompactionConformanceTest, EveryCaseOfTheSuitePasses) {
  std::ifstream in(std::string(OV_TEST_DATA_DIR) + "/../../../../evals/suites/context-compaction-contract/suite.json");
  ASSERT_TRUE(in.good());
  const json suite = json::parse(in);
  for (const auto& entry : suite.at("cases")) {
    const std::string id = entry.at("id").get<std::string>();
    SCOPED_TRACE(id);
    ConformanceCaseResult result;
    try {
      result = compaction_projection_conformance(id);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(result.case_id, id);
    EXPECT_FALSE(result.checks.empty());
    for (const auto& check : result.checks) {
      EXPECT_TRUE(check.passed) << check.id << ": " << check.detail;
    }
    EXPECT_TRUE(result.passed);
  }
}

TEST(CompactionConformanceTest, UnknownIdsAreErrors) {
  for (const char* id : {"", "TIER0-REQUEST-PROJECTION", "tier0-request-projection ", "tier5"}) {
    SCOPED_TRACE(id);
    try {
      compaction_projection_conformance(id);
      FAIL() << "ran an unknown case";
    } catch (const ov::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown context compaction eval case ") + id);
    }
  }
}

TEST(CompactionConformanceTest, FixtureHelpers) {
  const json history = build_old_call_history("c1", "body");
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[1]["tool_calls"][0]["function"]["name"], "grep");
  EXPECT_EQ(history[2]["tool_call_id"], "c1");
  EXPECT_EQ(count_sentinel_occurrences(json::array({"TIER4_CURRENT_USER_SENTINEL x TIER4_CURRENT_USER_SENTINEL"})),
            2u);
  EXPECT_EQ(count_sentinel_occurrences(history), 0u);
}

}  // namespace
}  // namespace ov::core::compaction
