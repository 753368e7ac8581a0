// ov/core/compaction/compaction_report.hpp: CompactionReport, the record of one compaction
// run that clients receive, and the compaction id.
//
//   CompactionReport r{.compaction_id = new_compaction_id(), .tier = 2, .trigger = "sync"};
//   nlohmann::ordered_json j = r;  // keys in field order; absent values written as null
//
// Thread safety: plain values; new_compaction_id reads the clock and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core::compaction {

// Tier numbers as written in logs, errors and the report.
inline constexpr std::uint8_t kTierRequestProjection = 0;
inline constexpr std::uint8_t kTierResultAdmission = 1;
inline constexpr std::uint8_t kTierCapacityProjection = 2;
inline constexpr std::uint8_t kTierSummary = 3;
inline constexpr std::uint8_t kTierEmergency = 4;

// Serialised with the keys below, in this order. A run without a report is written as null
// by its caller (std::optional<CompactionReport> → null).
struct CompactionReport {
  std::string compaction_id;                                          // "compactionId"
  std::uint8_t tier = 0;                                              // "tier"
  std::string trigger;                                                // "trigger"
  std::uint32_t tokens_before = 0;                                    // "tokensBefore"
  std::uint32_t tokens_after = 0;                                     // "tokensAfter"
  std::optional<std::uint64_t> protected_start_index;                 // "protectedStartIndex"
  std::optional<std::pair<std::uint64_t, std::uint64_t>> summarized_range;  // "summarizedRange" [start, end]
  std::uint64_t rounds_summarized = 0;                                // "roundsSummarized"
  std::uint64_t tool_results_truncated = 0;                           // "toolResultsTruncated"
  std::uint64_t tool_results_soft_trimmed = 0;                        // "toolResultsSoftTrimmed"
  std::uint64_t tool_results_hard_cleared = 0;                        // "toolResultsHardCleared"
  std::uint64_t files_recovered = 0;                                  // "filesRecovered"
  bool cache_ttl_throttled = false;                                   // "cacheTtlThrottled"
  std::vector<std::string> warnings;                                  // "warnings"

  friend bool operator==(const CompactionReport&, const CompactionReport&) = default;
};

void to_json(nlohmann::ordered_json& out, const CompactionReport& value);
// The report as JSON, or null for a run that produced none.
nlohmann::ordered_json compaction_report_json(const std::optional<CompactionReport>& report);

// "cc-" followed by the current time in nanoseconds since the Unix epoch.
std::string new_compaction_id();

}  // namespace ov::core::compaction
