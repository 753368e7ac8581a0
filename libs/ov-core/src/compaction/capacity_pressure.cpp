// Capacity pressure (shrink, measure, roll back, replay), emergency compaction and the
// clearing of recovered tool results.

#include "ov/core/compaction/capacity_pressure.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/core/compaction/image_marker_check.hpp"
#include "ov/core/compaction/round_grouping.hpp"
#include "ov/core/compaction/token_estimate.hpp"
#include "ov/core/compaction/tool_result_pruning.hpp"
#include "ov/core/config/compact_config.hpp"
#include "compaction/token_math.hpp"

namespace ov::core::compaction {
namespace {

using nlohmann::json;

constexpr std::size_t kLedgerCharLimit = 4000;
constexpr std::size_t kRecoveredMinLimit = 8192;
constexpr std::size_t kPlaceholderSlack = 10;

[[noreturn]] void fail(std::string code, const std::string& message) {
  throw CapacityPressureError(std::move(code), message);
}

// Every tool result of the conversation in message order: the index is its ordinal.
struct ListedResult {
  std::size_t message_index;
  ToolResultRef result;
};
std::vector<ListedResult> list_tool_results(const json& messages) {
  std::vector<ListedResult> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (ToolResultRef& r : tool_results_of(messages[i])) {
      out.push_back(ListedResult{i, std::move(r)});
    }
  }
  return out;
}

}  // namespace

std::vector<CapacityPressureCandidate> capacity_pressure_candidates(const json& messages, std::size_t before_index,
                                                                    const CompactConfig& raw_settings,
                                                                    bool prioritize) {
  std::vector<CapacityPressureCandidate> out;
  if (!messages.is_array()) {
    return out;
  }
  const CompactConfig settings = normalize_compact_config(raw_settings);
  const ToolCallIndex calls = build_tool_call_index(messages);
  const std::size_t first_user = first_genuine_user_index(messages);
  const std::size_t end = std::min(before_index, messages.size());
  std::uint64_t ordinal = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (ToolResultRef& r : tool_results_of(messages[i])) {
      const std::uint64_t this_ordinal = ordinal;
      ordinal = ordinal == UINT64_MAX ? ordinal : ordinal + 1;
      if (i < first_user || i >= end || !r.text) {
        continue;
      }
      std::optional<std::string> tool = tool_name_for(r, calls);
      if (!prioritize && !(tool && settings.tool_policy(*tool) == CompactToolPolicy::Eager)) {
        continue;
      }
      out.push_back(CapacityPressureCandidate{.shape = r.shape,
                                              .block_index = r.block_index,
                                              .call_id = std::move(r.call_id),
                                              .tool_name = std::move(tool),
                                              .ordinal = this_ordinal,
                                              .message_index = i,
                                              .text = std::move(*r.text)});
    }
  }
  if (prioritize) {
    const std::size_t n = messages.size();
    std::stable_sort(out.begin(), out.end(), [n](const CapacityPressureCandidate& a, const CapacityPressureCandidate& b) {
      const double sa = pruning_score(a.message_index, n, a.text.size());
      const double sb = pruning_score(b.message_index, n, b.text.size());
      if (sa != sb) {
        return sa > sb;
      }
      return a.ordinal < b.ordinal;
    });
  }
  return out;
}

bool try_shrink_tool_result(json& messages, const CapacityPressureCandidate& candidate, std::string_view replacement,
                            std::string_view tag, std::uint64_t& best_size, const CapacityMeasure& measure,
                            std::vector<CapacityPressureChange>& changes) {
  if (!messages.is_array() || candidate.message_index >= messages.size()) {
    fail("result_text_disappeared", "capacity-pressure result text disappeared");
  }
  json& msg = messages[candidate.message_index];
  const std::optional<std::string> current = tool_result_text_at(msg, candidate.shape, candidate.block_index);
  if (!current) {
    fail("result_text_disappeared", "capacity-pressure result text disappeared");
  }
  if (replacement.size() >= current->size()) {
    return false;
  }
  // The whole message is kept for the rollback: writing the old text back would merge an
  // anthropic result's several text parts into one, so the rollback would not restore it.
  json saved = msg;
  if (!replace_tool_result_text_in(msg, candidate.shape, candidate.block_index, replacement)) {
    fail("result_locator_changed", "capacity-pressure result locator changed");
  }
  std::uint64_t size = 0;
  try {
    size = measure(messages);
  } catch (...) {
    messages[candidate.message_index] = std::move(saved);
    throw;
  }
  if (size < best_size) {
    best_size = size;
    changes.push_back(CapacityPressureChange{.shape = candidate.shape,
                                             .block_index = candidate.block_index,
                                             .call_id = candidate.call_id,
                                             .ordinal = candidate.ordinal,
                                             .message_index = candidate.message_index,
                                             .replacement = std::string(replacement),
                                             .tag = std::string(tag)});
    return true;
  }
  messages[candidate.message_index] = std::move(saved);
  return false;
}

void replay_capacity_pressure_changes(json& messages, const std::vector<CapacityPressureChange>& changes) {
  if (changes.empty()) {
    return;
  }
  if (!messages.is_array()) {
    fail("replay_ordinal_missing", "capacity-pressure replay ordinal missing");
  }
  const std::vector<ListedResult> results = list_tool_results(messages);
  for (const CapacityPressureChange& change : changes) {
    if (change.ordinal >= results.size()) {
      fail("replay_ordinal_missing", "capacity-pressure replay ordinal missing");
    }
    const ListedResult& target = results[change.ordinal];
    if (target.result.call_id != change.call_id) {
      fail("replay_call_identity_changed", "capacity-pressure replay call identity changed");
    }
    if (!replace_tool_result_text(messages, target.message_index, target.result.shape, target.result.block_index,
                                  change.replacement)) {
      fail("replay_locator_changed", "capacity-pressure replay locator changed");
    }
  }
}

EmergencyOutcome emergency_compact(json& messages, const CompactConfig& raw_settings, const LedgerSource* ledger) {
  EmergencyOutcome out;
  if (!messages.is_array()) {
    messages = json::array();
  }
  const CompactConfig settings = normalize_compact_config(raw_settings);
  const std::uint32_t before = history_tokens(messages);

  std::uint64_t count = 0;
  const std::string& placeholder = settings.hard_clear_placeholder;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (const ToolResultRef& r : tool_results_of(messages[i])) {
      if (r.text && r.text->size() > placeholder.size() + kPlaceholderSlack &&
          replace_tool_result_text(messages, i, r.shape, r.block_index, placeholder)) {
        ++count;
      }
    }
  }

  const RoundGrouping grouping = build_round_grouping(messages, settings.preserve_recent_rounds);
  BoundaryChoice choice = compaction_boundary(grouping, messages, BoundaryMode::Emergency);
  if (choice.boundary > 0 && choice.boundary < messages.size()) {
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(choice.boundary));
    count += choice.boundary;
  }
  if (ledger != nullptr && *ledger) {
    if (std::optional<json> entry = (*ledger)(kLedgerCharLimit)) {
      messages.insert(messages.begin(), std::move(*entry));
    }
  }

  out.boundary_reasons = std::move(choice.reasons);
  out.changed_total = count;
  out.report.compaction_id = new_compaction_id();
  out.report.tier = kTierEmergency;
  out.report.trigger = "emergency";
  out.report.tokens_before = before;
  out.report.tokens_after = history_tokens(messages);
  out.report.protected_start_index = choice.boundary;
  out.report.tool_results_hard_cleared = count;
  return out;
}

RecoveredClearCounts clear_recovered_tool_results(json& messages, std::size_t max_chars, std::size_t image_budget,
                                                  bool shrink_images, const ImageMarkerInspector* images) {
  RecoveredClearCounts counts;
  if (!messages.is_array()) {
    return counts;
  }
  const std::size_t limit = std::max(max_chars, kRecoveredMinLimit);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::optional<std::string> marker = round_marker(messages[i]);
    if (!marker || !is_recovered_round(*marker)) {
      continue;
    }
    for (const ToolResultRef& r : tool_results_of(messages[i])) {
      if (!r.text || r.text->size() <= limit) {
        continue;
      }
      const std::size_t length = r.text->size();
      if (!has_image_marker_text(*r.text)) {
        const std::string note = fmt::format(
            "[Recovered tool result cleared during manual context compaction: original content was {} chars. "
            "Re-run the tool if exact output is needed.]",
            length);
        counts.cleared += replace_tool_result_text(messages, i, r.shape, r.block_index, note) ? 1 : 0;
      } else if (!image_marker_is_usable(images, *r.text)) {
        const std::string note = fmt::format(
            "[Invalid or truncated recovered image tool result cleared during manual context compaction: original "
            "content was {} chars. Re-run the tool if exact output is needed.]",
            length);
        counts.cleared += replace_tool_result_text(messages, i, r.shape, r.block_index, note) ? 1 : 0;
      } else if (shrink_images && images != nullptr) {
        if (std::optional<std::string> compact = images->store_image_marker_compactly(*r.text, image_budget)) {
          counts.images_shrunk += replace_tool_result_text(messages, i, r.shape, r.block_index, *compact) ? 1 : 0;
        }
      }
    }
  }
  return counts;
}

}  // namespace ov::core::compaction
