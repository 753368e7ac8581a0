// The compaction report record and compaction ids.

#include "ov/core/compaction/compaction_report.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

namespace ov::core::compaction {

void to_json(nlohmann::ordered_json& out, const CompactionReport& value) {
  out = nlohmann::ordered_json::object();
  out["compactionId"] = value.compaction_id;
  out["tier"] = value.tier;
  out["trigger"] = value.trigger;
  out["tokensBefore"] = value.tokens_before;
  out["tokensAfter"] = value.tokens_after;
  out["protectedStartIndex"] =
      value.protected_start_index ? nlohmann::ordered_json(*value.protected_start_index) : nullptr;
  out["summarizedRange"] =
      value.summarized_range
          ? nlohmann::ordered_json::array({value.summarized_range->first, value.summarized_range->second})
          : nlohmann::ordered_json(nullptr);
  out["roundsSummarized"] = value.rounds_summarized;
  out["toolResultsTruncated"] = value.tool_results_truncated;
  out["toolResultsSoftTrimmed"] = value.tool_results_soft_trimmed;
  out["toolResultsHardCleared"] = value.tool_results_hard_cleared;
  out["filesRecovered"] = value.files_recovered;
  out["cacheTtlThrottled"] = value.cache_ttl_throttled;
  out["warnings"] = value.warnings;
}

nlohmann::ordered_json compaction_report_json(const std::optional<CompactionReport>& report) {
  if (!report) {
    return nullptr;
  }
  nlohmann::ordered_json out;
  to_json(out, *report);
  return out;
}

std::string new_compaction_id() {
  // system_clock counts nanoseconds in 64 bits here, which lasts until the year 2262.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return "cc-" + std::to_string(nanos < 0 ? 0 : nanos);
}

}  // namespace ov::core::compaction
