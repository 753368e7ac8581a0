// ov/core/compaction/capacity_pressure.hpp: shrinking tool output under a hard size limit,
// emergency compaction, and the clearing of recovered results during a manual compaction.
//
// Capacity pressure shrinks one tool result at a time, keeps a change only when the measured
// size really drops, rolls it back otherwise, and records each kept change so that it can be
// replayed onto a fresh copy of the conversation:
//
//   std::uint64_t best = measure(messages);
//   std::vector<CapacityPressureChange> changes;
//   for (const auto& c : capacity_pressure_candidates(messages, end, settings, true))
//     if (best <= limit) break;
//     else try_shrink_tool_result(messages, c, "[cleared]", "loop", best, measure, changes);
//   replay_capacity_pressure_changes(fresh_copy, changes);
//
// Failures throw CapacityPressureError (a CodedError); see each function for what then stays.
// Thread safety: pure functions over caller-owned values; the measure runs on the calling
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/base/error.hpp"
#include "ov/core/compaction/compaction_report.hpp"
#include "ov/core/compaction/conversation_shapes.hpp"

namespace ov::core {
struct CompactConfig;
}

namespace ov::core::compaction {

class ImageMarkerInspector;

// Codes: "result_text_disappeared", "result_locator_changed", "replay_ordinal_missing",
// "replay_call_identity_changed", "replay_locator_changed".
class CapacityPressureError : public ov::CodedError {
 public:
  using ov::CodedError::CodedError;
};

struct CapacityPressureCandidate {
  ResultShape shape = ResultShape::ChatToolMessage;
  std::size_t block_index = 0;
  std::optional<std::string> call_id;
  std::optional<std::string> tool_name;
  std::uint64_t ordinal = 0;  // position among all tool results of the conversation, from 0
  std::size_t message_index = 0;
  std::string text;
};

// One kept change, in the order the changes were made.
struct CapacityPressureChange {
  ResultShape shape = ResultShape::ChatToolMessage;
  std::size_t block_index = 0;
  std::optional<std::string> call_id;
  std::uint64_t ordinal = 0;
  std::size_t message_index = 0;
  std::string replacement;
  std::string tag;  // the caller's label for the change

  friend bool operator==(const CapacityPressureChange&, const CapacityPressureChange&) = default;
};

// Results with text in messages [first genuine user message, before_index). With `prioritize`
// every such result, ordered by descending pruning_score (ties by ordinal); without, only
// results of "eager" tools, in conversation order.
std::vector<CapacityPressureCandidate> capacity_pressure_candidates(const nlohmann::json& messages,
                                                                    std::size_t before_index,
                                                                    const CompactConfig& settings, bool prioritize);

// The size of the conversation as the caller counts it (summary input tokens, projected
// request bytes, ...). May throw; the change being measured is then rolled back.
using CapacityMeasure = std::function<std::uint64_t(const nlohmann::json& messages)>;

// Writes `replacement` over the candidate's result when it is shorter than the current text,
// measures, and keeps it (best_size lowered, change appended) only when the size fell below
// best_size; otherwise the message is restored exactly as it was. Returns whether the change
// was kept. Throws CapacityPressureError when the result is gone or cannot be written, and
// rethrows a failing measure; in every case `messages` is as it was before the call.
bool try_shrink_tool_result(nlohmann::json& messages, const CapacityPressureCandidate& candidate,
                            std::string_view replacement, std::string_view tag, std::uint64_t& best_size,
                            const CapacityMeasure& measure, std::vector<CapacityPressureChange>& changes);

// Applies recorded changes to another copy of the conversation, matching each by ordinal and
// call id. Stops at the first change that does not fit (throws CapacityPressureError), leaving
// the changes before it applied.
void replay_capacity_pressure_changes(nlohmann::json& messages, const std::vector<CapacityPressureChange>& changes);

// Builds the deterministic runtime-ledger message within a character limit, or nullopt.
using LedgerSource = std::function<std::optional<nlohmann::json>(std::size_t char_limit)>;

struct EmergencyOutcome {
  std::string reason = "emergency_compact";
  CompactionReport report;                     // tier 4, trigger "emergency"
  std::vector<std::string> boundary_reasons;
  std::uint64_t changed_total = 0;             // hard-cleared results + dropped messages
};

// The last resort when a conversation must shrink at once: every tool result longer than the
// placeholder + 10 bytes becomes `hardClearPlaceholder`, the messages before the emergency
// boundary are dropped (the latest user request always stays), and the ledger message, when
// `ledger` gives one, becomes the first message.
EmergencyOutcome emergency_compact(nlohmann::json& messages, const CompactConfig& settings,
                                   const LedgerSource* ledger = nullptr);

struct RecoveredClearCounts {
  std::uint64_t cleared = 0;
  std::uint64_t images_shrunk = 0;
  friend bool operator==(const RecoveredClearCounts&, const RecoveredClearCounts&) = default;
};

// For manual compaction: results in "recovered-" rounds longer than max(max_chars, 8192)
// bytes are replaced by a note naming their length; a usable image marker is instead, with
// `shrink_images`, stored compactly through `images` within `image_budget` bytes.
RecoveredClearCounts clear_recovered_tool_results(nlohmann::json& messages, std::size_t max_chars,
                                                  std::size_t image_budget, bool shrink_images,
                                                  const ImageMarkerInspector* images = nullptr);

}  // namespace ov::core::compaction
