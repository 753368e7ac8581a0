#include "ov/core/token_accounting/calibration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace ov::core::token_accounting {
namespace {

using compaction::CounterProfile;
using compaction::ProviderKind;
using compaction::RequestShape;
using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

CalibrationKey calibration_key_of(std::string model = "gpt-4o") {
  return CalibrationKey{std::move(model),         ProviderKind::OpenAiChat, RequestShape::OpenAiChat,
                        CounterProfile::O200kBase, 1,                        false};
}

TEST(CalibrationSampleTest, RatiosAreClampedAndSmoothedIntoTheFactor) {
  struct Case {
    const char* name;
    std::uint64_t raw;
    std::uint64_t measured;
    double sample;
    double factor;
  };
  const Case cases[] = {
      {"measured above the estimate", 1000, 1300, 1.3, 0.2 * 1.3 + 0.8},
      {"ratio above 4 is clamped", 100, 1000, 4.0, 0.2 * 4.0 + 0.8},
      {"ratio below 0.5 is clamped", 1000, 100, 0.5, 0.2 * 0.5 + 0.8},
      {"exact estimate", 500, 500, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationRegistry table;
    record_calibration_sample(table, calibration_key_of(), c.raw, c.measured);
    const std::optional<CalibrationEntry> entry = table.find(calibration_key_of());
    ASSERT_TRUE(entry.has_value());
    EXPECT_THAT(entry->observed, ElementsAre(DoubleEq(c.sample)));
    EXPECT_THAT(entry->ratio, DoubleEq(c.factor));
  }
}

TEST(CalibrationSampleTest, FirstSampleGivesTheDocumentedFactor) {
  CalibrationRegistry table;
  record_calibration_sample(table, calibration_key_of(), 1000, 1300);
  EXPECT_THAT(table.find(calibration_key_of())->ratio, DoubleEq(1.06));
  // The second sample smooths from the first factor, not from 1.0.
  record_calibration_sample(table, calibration_key_of(), 1000, 2000);
  EXPECT_THAT(table.find(calibration_key_of())->ratio, DoubleEq(0.2 * 2.0 + 0.8 * 1.06));
}

TEST(CalibrationSampleTest, AZeroCountCreatesTheEntryButChangesNothing) {
  CalibrationRegistry table;
  record_calibration_sample(table, calibration_key_of(), 0, 1300);
  std::optional<CalibrationEntry> entry = table.find(calibration_key_of());
  ASSERT_TRUE(entry.has_value()) << "a new key gets its entry even without a usable sample";
  EXPECT_THAT(entry->observed, IsEmpty());
  EXPECT_EQ(entry->ratio, 1.0);

  record_calibration_sample(table, calibration_key_of(), 1000, 1300);
  record_calibration_sample(table, calibration_key_of(), 1000, 0);
  entry = table.find(calibration_key_of());
  EXPECT_THAT(entry->observed, ElementsAre(DoubleEq(1.3)));
  EXPECT_THAT(entry->ratio, DoubleEq(1.06));
}

TEST(CalibrationSampleTest, TheRingKeepsTheLatestSixtyFourSamples) {
  CalibrationRegistry table;
  // Sample i has ratio 1 + i / 100, so each one is recognisable.
  for (std::uint64_t i = 0; i < 65; ++i) record_calibration_sample(table, calibration_key_of(), 100, 100 + i);
  const CalibrationEntry entry = *table.find(calibration_key_of());
  ASSERT_EQ(entry.observed.size(), 64U);
  EXPECT_THAT(entry.observed.front(), DoubleEq(1.01)) << "the first sample was dropped";
  EXPECT_THAT(entry.observed.back(), DoubleEq(1.64));
}

TEST(CalibrationSampleTest, KeysDifferingInAnyPartAreSeparateEntries) {
  const CalibrationKey base = calibration_key_of();
  std::vector<CalibrationKey> variants(6, base);
  variants[0].model = "gpt-4.1";
  variants[1].provider = ProviderKind::OpenAiResponses;
  variants[2].request_shape = RequestShape::OpenAiResponses;
  variants[3].profile = CounterProfile::Cl100kBase;
  variants[4].tokenizer_registry_version = 2;
  variants[5].media = true;
  CalibrationRegistry table;
  record_calibration_sample(table, base, 1000, 2000);
  for (const CalibrationKey& key : variants) {
    SCOPED_TRACE(key.model + " " + std::to_string(static_cast<int>(key.provider)));
    EXPECT_FALSE(table.find(key).has_value());
    record_calibration_sample(table, key, 1000, 500);
    EXPECT_THAT(table.find(key)->observed, ElementsAre(DoubleEq(0.5)));
  }
  EXPECT_THAT(table.find(base)->observed, ElementsAre(DoubleEq(2.0)));
}

}  // namespace
}  // namespace ov::core::token_accounting
