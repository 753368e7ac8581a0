#include "ov/core/token_accounting/calibration.hpp"

#include <algorithm>

namespace ov::core::token_accounting {

void record_calibration_sample(CalibrationRegistry& table, CalibrationKey key, std::uint64_t raw_estimate,
                               std::uint64_t measured_input_tokens) {
  table.update(key, [&](CalibrationEntry& entry) {
    if (raw_estimate == 0 || measured_input_tokens == 0) return;
    const double ratio =
        std::clamp(static_cast<double>(measured_input_tokens) / static_cast<double>(raw_estimate),
                   kMinCalibrationRatio, kMaxCalibrationRatio);
    entry.ratio = kCalibrationSampleWeight * ratio + kCalibrationKeepWeight * entry.ratio;
    while (entry.observed.size() >= kCalibrationRingSize) entry.observed.pop_front();
    entry.observed.push_back(ratio);
  });
}

}  // namespace ov::core::token_accounting
