#include "ov/core/compaction/compaction_report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ov::core::compaction {
namespace {

TEST(CompactionReportTest, SerialisesKeysInOrderWithNullsForAbsentValues) {
  CompactionReport report;
  report.compaction_id = "cc-1";
  report.tier = 2;
  report.trigger = "sync";
  report.tokens_before = 10;
  report.tokens_after = 5;
  EXPECT_EQ(compaction_report_json(report).dump(),
            R"({"compactionId":"cc-1","tier":2,"trigger":"sync","tokensBefore":10,"tokensAfter":5,)"
            R"("protectedStartIndex":null,"summarizedRange":null,"roundsSummarized":0,"toolResultsTruncated":0,)"
            R"("toolResultsSoftTrimmed":0,"toolResultsHardCleared":0,"filesRecovered":0,"cacheTtlThrottled":false,)"
            R"("warnings":[]})");

  report.protected_start_index = 3;
  report.summarized_range = std::pair<std::uint64_t, std::uint64_t>{0, 3};
  report.warnings = {"w"};
  const nlohmann::ordered_json j = compaction_report_json(report);
  EXPECT_EQ(j["protectedStartIndex"], 3);
  EXPECT_EQ(j["summarizedRange"].dump(), "[0,3]");
  EXPECT_EQ(j["warnings"].dump(), R"(["w"])");

  EXPECT_TRUE(compaction_report_json(std::nullopt).is_null()) << "a run without a report is null";
}

TEST(CompactionReportTest, IdsAreNanosecondTimestamps) {
  const std::string id = new_compaction_id();
  ASSERT_TRUE(id.starts_with("cc-"));
  EXPECT_GE(id.size(), 3U + 19U);  // nanoseconds since 1970 have 19 digits until 2286
  EXPECT_EQ(id.find_first_not_of("0123456789", 3), std::string::npos);
}

}  // namespace
}  // namespace ov::core::compaction
