// ov/core/compaction/tool_result_pruning.hpp: the synchronous pruning pass that shrinks old
// tool output before a conversation is summarised. In order: clear results of "eager" tools
// before the prune boundary, cap every result to a share of the window, soft-trim and finally
// hard-clear old results, and tell the caller whether summarisation is still needed.
//
//   EstimateContext ctx{.system_text = prompt};
//   PruneOutcome out = prune_tool_results(messages, ctx, 200000, settings);
//   if (out.reason == PruneReason::SummarizationNeeded) { ... summarise ... }
//
// The pass changes `messages` in place; the caller decides whether the result replaces the
// stored context. Settings are sanitised (normalize_compact_config) on entry.
//
// Thread safety: pure functions over caller-owned values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/compaction/compaction_report.hpp"
#include "ov/core/compaction/token_estimate.hpp"
#include "ov/core/config/compact_config.hpp"

namespace ov::core::compaction {

class ImageMarkerInspector;

inline constexpr std::string_view kEphemeralClearedText = "[Ephemeral tool result cleared]";
inline constexpr std::string_view kInvalidImageOmittedText = "[Invalid or truncated image tool result omitted]";

enum class PruneReason {
  NoOp,                         // "no_op"
  BelowThreshold,               // "below_threshold"
  NoActionNeeded,               // "no_action_needed"
  EphemeralToolResultsCleared,  // "ephemeral_tool_results_cleared" (the messages did change)
  ToolResultsTruncated,         // "tool_results_truncated", tier 1
  ContextPruned,                // "context_pruned", tier 2
  SummarizationNeeded,          // "summarization_needed", tier 3
};
std::string_view to_string(PruneReason reason);

struct PruneOutcome {
  PruneReason reason = PruneReason::NoOp;
  std::uint32_t tokens_before = 0;
  std::uint32_t tokens_after = 0;
  std::uint64_t ephemeral_cleared = 0;
  // Set for the pruned outcomes (tiers 1 to 3): trigger "sync", the protected start index
  // and the per-kind counters.
  std::optional<CompactionReport> report;
  std::vector<std::string> boundary_reasons;  // of the prune boundary (pruned outcomes)
  std::uint64_t changed_total = 0;            // ephemeral + truncated + soft + hard
};

// The settings as every tier reads them: ratios ordered and clamped, rounds 1..12 (the
// configuration module's normalisation; applied again on entry by each pass here).
inline CompactConfig sanitize_compact_settings(const CompactConfig& settings) {
  return normalize_compact_config(settings);
}

// Replaces, below `boundary`, the text (42 bytes or longer) of every result of a tool whose
// policy is "eager" with kEphemeralClearedText. Returns how many were replaced.
std::uint64_t clear_ephemeral_tool_results(nlohmann::json& messages, const CompactConfig& settings,
                                           std::size_t boundary);
// The same at the boundary that prune mode chooses with `preserveRecentRounds`.
std::uint64_t clear_ephemeral_at_prune_boundary(nlohmann::json& messages, const CompactConfig& settings);

// 0.6 × (1 − i / max(n, 1)) + 0.4 × min(chars / 100000, 1): older and larger score higher.
double pruning_score(std::size_t message_index, std::size_t message_count, std::size_t chars);

// The pruning pass. `context.window_tokens` is ignored: `window_tokens` is the window.
// `images` judges oversized image markers (nullptr: markers are kept).
PruneOutcome prune_tool_results(nlohmann::json& messages, const EstimateContext& context,
                                std::uint64_t window_tokens, const CompactConfig& settings,
                                const ImageMarkerInspector* images = nullptr);

}  // namespace ov::core::compaction
