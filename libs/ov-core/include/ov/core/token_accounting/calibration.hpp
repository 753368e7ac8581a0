// ov/core/token_accounting/calibration.hpp: recording how far the token estimator's
// predictions drift from what providers then report.
//
// After a round whose input usage is fully known, the round loop hands the pair (raw
// estimate, measured input tokens) to a calibration table. The entry of the sample's key keeps
// a ring of the last 64 measured/estimated ratios and a smoothed factor that predictions
// marked "calibrated" read:
//
//   record_calibration_sample(CalibrationRegistry::shared(), key, /*raw=*/1000, /*measured=*/1300);
//   // entry: samples {1.3}, factor 0.2 × 1.3 + 0.8 × 1.0 = 1.06
//
// Thread safety: any thread; the table's exclusive lock is held for the lookup and update.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ov/core/compaction/request_token_accounting.hpp"

namespace ov::core::token_accounting {

using compaction::CalibrationEntry;
using compaction::CalibrationKey;
using compaction::CalibrationRegistry;

// Ratios are clamped to [kMinCalibrationRatio, kMaxCalibrationRatio] before they count.
inline constexpr double kMinCalibrationRatio = 0.5;
inline constexpr double kMaxCalibrationRatio = 4.0;
// Weight of a new ratio in the smoothed factor.
inline constexpr double kCalibrationSampleWeight = 0.2;
// Weight of the previous factor.
inline constexpr double kCalibrationKeepWeight = 0.8;
// Samples kept per key (the oldest is dropped first).
inline constexpr std::size_t kCalibrationRingSize = CalibrationRegistry::kRingSize;

// Records one sample for `key` in `table`. The key's entry is created (factor 1.0, no
// samples) when missing. When both counts are above 0: ratio = measured ÷ raw estimate,
// clamped to 0.5..4.0; factor = 0.2 × ratio + 0.8 × factor; the ratio is appended to the
// samples, dropping the oldest beyond 64. A zero count changes nothing else.
void record_calibration_sample(CalibrationRegistry& table, CalibrationKey key, std::uint64_t raw_estimate,
                               std::uint64_t measured_input_tokens);

}  // namespace ov::core::token_accounting
