// Tool-result pruning: ephemeral clearing, capping, soft trim and hard clear.

#include "ov/core/compaction/tool_result_pruning.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "ov/core/compaction/conversation_shapes.hpp"
#include "ov/core/compaction/image_marker_check.hpp"
#include "ov/core/compaction/round_grouping.hpp"
#include "ov/core/compaction/tool_output_truncation.hpp"
#include "ov/core/config/compact_config.hpp"

namespace ov::core::compaction {
namespace {

using nlohmann::json;

constexpr std::size_t kMinEphemeralChars = 42;
constexpr std::uint64_t kMaxToolResultCapChars = 400000;

bool has_policy(const CompactConfig& settings, const std::optional<std::string>& tool, CompactToolPolicy policy) {
  return tool && settings.tool_policy(*tool) == policy;
}

struct Candidate {
  ResultShape shape;
  std::size_t block_index;
  std::optional<std::string> tool_name;
  std::size_t message_index;
  std::size_t chars;
};

std::size_t current_length(const json& messages, const Candidate& c) {
  std::optional<std::string> text = tool_result_text_at(messages[c.message_index], c.shape, c.block_index);
  return text ? text->size() : 0;
}

double ratio_of(std::uint64_t tokens, std::uint64_t window) {
  return static_cast<double>(tokens) / static_cast<double>(window);
}

}  // namespace

std::string_view to_string(PruneReason reason) {
  switch (reason) {
    case PruneReason::NoOp:
      return "no_op";
    case PruneReason::BelowThreshold:
      return "below_threshold";
    case PruneReason::NoActionNeeded:
      return "no_action_needed";
    case PruneReason::EphemeralToolResultsCleared:
      return "ephemeral_tool_results_cleared";
    case PruneReason::ToolResultsTruncated:
      return "tool_results_truncated";
    case PruneReason::ContextPruned:
      return "context_pruned";
    case PruneReason::SummarizationNeeded:
      return "summarization_needed";
  }
  return "no_op";
}

std::uint64_t clear_ephemeral_tool_results(json& messages, const CompactConfig& settings, std::size_t boundary) {
  const bool any_eager = std::any_of(settings.tool_policies.begin(), settings.tool_policies.end(),
                                     [](const auto& entry) { return entry.second == "eager"; });
  if (!any_eager || !messages.is_array()) {
    return 0;
  }
  const ToolCallIndex calls = build_tool_call_index(messages);
  std::uint64_t count = 0;
  const std::size_t end = std::min(boundary, messages.size());
  for (std::size_t i = 0; i < end; ++i) {
    for (const ToolResultRef& r : tool_results_of(messages[i])) {
      if (!r.text || r.text->size() < kMinEphemeralChars ||
          !has_policy(settings, tool_name_for(r, calls), CompactToolPolicy::Eager)) {
        continue;
      }
      if (replace_tool_result_text(messages, i, r.shape, r.block_index, kEphemeralClearedText)) {
        ++count;
      }
    }
  }
  return count;
}

std::uint64_t clear_ephemeral_at_prune_boundary(json& messages, const CompactConfig& raw_settings) {
  const CompactConfig settings = normalize_compact_config(raw_settings);
  const RoundGrouping grouping = build_round_grouping(messages, settings.preserve_recent_rounds);
  const BoundaryChoice choice = compaction_boundary(grouping, messages, BoundaryMode::Prune);
  return clear_ephemeral_tool_results(messages, settings, choice.boundary);
}

double pruning_score(std::size_t message_index, std::size_t message_count, std::size_t chars) {
  const double age = 1.0 - static_cast<double>(message_index) / static_cast<double>(std::max<std::size_t>(message_count, 1));
  const double size = std::min(static_cast<double>(chars) / 100000.0, 1.0);
  return 0.6 * age + 0.4 * size;
}

PruneOutcome prune_tool_results(json& messages, const EstimateContext& base_context, std::uint64_t window_tokens,
                                const CompactConfig& raw_settings, const ImageMarkerInspector* images) {
  PruneOutcome out;
  const CompactConfig settings = normalize_compact_config(raw_settings);
  if (!messages.is_array() || messages.empty() || window_tokens == 0 || !settings.enabled) {
    out.reason = PruneReason::NoOp;
    return out;
  }
  EstimateContext context = base_context;
  context.window_tokens = window_tokens;
  const auto usage = [&] { return usage_ratio(context, messages).ratio; };

  // 2. Nothing to do while the request uses little of the window.
  const std::uint32_t before = estimate_request_tokens(context, messages);
  out.tokens_before = before;
  if (ratio_of(before, window_tokens) < std::min(settings.soft_trim_ratio, 0.3)) {
    out.reason = PruneReason::BelowThreshold;
    out.tokens_after = before;
    return out;
  }

  // 3-4. The protected tail, then ephemeral results before it.
  const RoundGrouping grouping = build_round_grouping(messages, settings.preserve_recent_rounds);
  const BoundaryChoice choice = compaction_boundary(grouping, messages, BoundaryMode::Prune);
  const std::size_t boundary = choice.boundary;
  out.ephemeral_cleared = clear_ephemeral_tool_results(messages, settings, boundary);

  // 5. Cap every result, the protected tail included, to a share of the window.
  const double share = std::clamp(settings.max_tool_result_context_share, 0.1, 0.6);
  const double product = std::floor(share * static_cast<double>(window_tokens));
  const std::uint64_t share_tokens = product > 0 ? static_cast<std::uint64_t>(product) : 0;
  const std::uint64_t cap = share_tokens > kMaxToolResultCapChars / 4 ? kMaxToolResultCapChars : 4 * share_tokens;
  std::uint64_t truncated = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (const ToolResultRef& r : tool_results_of(messages[i])) {
      if (!r.text || r.text->size() <= cap) {
        continue;
      }
      std::string replacement;
      if (has_image_marker_text(*r.text)) {
        if (image_marker_is_usable(images, *r.text)) {
          continue;  // a usable image is sent as an image block, not as text
        }
        replacement = kInvalidImageOmittedText;
      } else {
        replacement = truncate_tool_output_for_context(*r.text, static_cast<std::size_t>(cap));
      }
      if (replace_tool_result_text(messages, i, r.shape, r.block_index, replacement)) {
        ++truncated;
      }
    }
  }

  const auto pruned = [&](PruneReason reason, std::uint8_t tier, std::uint32_t after, std::uint64_t soft,
                          std::uint64_t hard) {
    out.reason = reason;
    out.tokens_after = after;
    out.boundary_reasons = choice.reasons;
    out.changed_total = out.ephemeral_cleared + truncated + soft + hard;
    CompactionReport report;
    report.compaction_id = new_compaction_id();
    report.tier = tier;
    report.trigger = "sync";
    report.tokens_before = before;
    report.tokens_after = after;
    report.protected_start_index = boundary;
    report.tool_results_truncated = truncated;
    report.tool_results_soft_trimmed = soft;
    report.tool_results_hard_cleared = hard;
    out.report = std::move(report);
    return out;
  };
  const auto unpruned = [&] {
    if (truncated > 0) {
      return pruned(PruneReason::ToolResultsTruncated, kTierResultAdmission, estimate_request_tokens(context, messages),
                    0, 0);
    }
    out.reason = out.ephemeral_cleared > 0 ? PruneReason::EphemeralToolResultsCleared : PruneReason::NoActionNeeded;
    out.tokens_after = estimate_request_tokens(context, messages);
    return out;
  };

  // 6-7.
  const std::uint32_t after = estimate_request_tokens(context, messages);
  if (ratio_of(after, window_tokens) < settings.soft_trim_ratio) {
    if (truncated > 0) {
      return pruned(PruneReason::ToolResultsTruncated, kTierResultAdmission, after, 0, 0);
    }
    return unpruned();
  }

  // 8. Old results between the first user request and the boundary, worst first.
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
  const std::size_t first_user = first_genuine_user_index(messages);
  if (first_user < boundary && usage() > settings.soft_trim_ratio) {
    const ToolCallIndex calls = build_tool_call_index(messages);
    std::vector<Candidate> candidates;
    for (std::size_t i = first_user; i < boundary; ++i) {
      for (const ToolResultRef& r : tool_results_of(messages[i])) {
        std::optional<std::string> tool = tool_name_for(r, calls);
        if (has_policy(settings, tool, CompactToolPolicy::Protect)) {
          continue;
        }
        candidates.push_back(Candidate{r.shape, r.block_index, std::move(tool), i, r.text ? r.text->size() : 0});
      }
    }
    const std::size_t n = messages.size();
    std::stable_sort(candidates.begin(), candidates.end(), [n](const Candidate& a, const Candidate& b) {
      return pruning_score(a.message_index, n, a.chars) > pruning_score(b.message_index, n, b.chars);
    });

    // 9. Soft trim: keep head and tail of each large result.
    const std::size_t keep = settings.soft_trim_head_chars + settings.soft_trim_tail_chars + 200;
    bool reached_target = false;
    for (const Candidate& c : candidates) {
      if (c.chars <= settings.soft_trim_max_chars) {
        continue;
      }
      std::optional<std::string> text = tool_result_text_at(messages[c.message_index], c.shape, c.block_index);
      if (!text || text->size() <= keep) {
        continue;
      }
      if (replace_tool_result_text(messages, c.message_index, c.shape, c.block_index,
                                   truncate_tool_output_for_context(*text, keep))) {
        ++soft;
        if (usage() <= settings.soft_trim_ratio) {
          reached_target = true;
          break;
        }
      }
    }

    // 10. Hard clear when soft trimming was not enough.
    if (!reached_target && settings.hard_clear_enabled && usage() >= settings.hard_clear_ratio) {
      std::uint64_t prunable = 0;
      for (const Candidate& c : candidates) {
        prunable += current_length(messages, c);
      }
      if (prunable >= settings.min_prunable_tool_chars) {
        for (const Candidate& c : candidates) {
          if (usage() <= settings.soft_trim_ratio) {
            break;
          }
          if (settings.hard_clear_placeholder.size() >= current_length(messages, c)) {
            continue;
          }
          if (replace_tool_result_text(messages, c.message_index, c.shape, c.block_index,
                                       settings.hard_clear_placeholder)) {
            ++hard;
          }
        }
      }
    }
  }

  // 11-12.
  const std::uint32_t final_tokens = estimate_request_tokens(context, messages);
  const double r = ratio_of(final_tokens, window_tokens);
  if (soft + hard > 0 && r < settings.summarization_threshold) {
    return pruned(PruneReason::ContextPruned, kTierCapacityProjection, final_tokens, soft, hard);
  }
  if (r >= settings.summarization_threshold) {
    return pruned(PruneReason::SummarizationNeeded, kTierSummary, final_tokens, soft, hard);
  }
  return unpruned();
}

}  // namespace ov::core::compaction
