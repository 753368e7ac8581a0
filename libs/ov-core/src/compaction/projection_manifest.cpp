// Request projection manifests: derive from a canonical/projected pair, publish, replay.

#include "ov/core/compaction/projection_manifest.hpp"

#include <blake3.h>

#include <algorithm>
#include <atomic>
#include <tuple>

#include <fmt/format.h>

#include "ov/core/compaction/tool_result_pruning.hpp"
#include "ov/base/text.hpp"

namespace ov::core::compaction {
namespace {

using nlohmann::json;

constexpr std::string_view kSourceLabel = "context-projection-source-v1";
constexpr std::string_view kReplacementLabel = "context-projection-replacement-v1";

std::atomic<std::uint64_t> g_manifest_sequence{0};

std::array<std::uint8_t, 32> blake3_of(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

std::vector<ToolResultRef> results_of(const json& history, std::size_t index) {
  return tool_results_of(history[index]);
}

bool same_slot(const ToolResultRef& a, const ToolResultRef& b) {
  if (a.shape != b.shape || a.call_id != b.call_id) {
    return false;
  }
  return a.shape != ResultShape::AnthropicToolResult || a.block_index == b.block_index;
}

}  // namespace

std::optional<ResultKey> result_key_of(ResultShape shape, const std::optional<std::string>& call_id) {
  if (!call_id) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim_ascii_space(*call_id);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return ResultKey{std::string(trimmed), shape};
}

std::set<ResultKey> collect_duplicate_result_keys(const json& history) {
  std::set<ResultKey> seen;
  std::set<ResultKey> duplicates;
  if (!history.is_array()) {
    return duplicates;
  }
  for (const auto& message : history) {
    for (const auto& result : tool_results_of(message)) {
      if (auto key = result_key_of(result.shape, result.call_id)) {
        if (!seen.insert(*key).second) {
          duplicates.insert(*key);
        }
      }
    }
  }
  return duplicates;
}

std::string_view to_string(ProjectionAction value) {
  switch (value) {
    case ProjectionAction::EphemeralCleared:
      return "ephemeral_cleared";
    case ProjectionAction::Rewritten:
      return "rewritten";
    case ProjectionAction::HardCleared:
      return "hard_cleared";
  }
  return "rewritten";
}

ManifestBuild build_projection_manifest(const json& canonical, const json& projected,
                                        std::string_view hard_clear_placeholder) {
  ManifestBuild build;
  if (!canonical.is_array() || !projected.is_array()) {
    build.counters.structure = 1;
    return build;
  }
  if (canonical.size() != projected.size()) {
    build.counters.structure = std::max(canonical.size(), projected.size());
    return build;
  }
  std::set<ResultKey> ambiguous = collect_duplicate_result_keys(canonical);
  ambiguous.merge(collect_duplicate_result_keys(projected));

  ProjectionManifest manifest;
  std::uint64_t ordinal = 0;
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    const auto before = results_of(canonical, i);
    const auto after = results_of(projected, i);
    if (before.size() != after.size()) {
      build.counters.structure += std::max<std::uint64_t>(std::max(before.size(), after.size()), 1);
      ordinal += before.size();
      continue;
    }
    for (std::size_t k = 0; k < before.size(); ++k, ++ordinal) {
      const ToolResultRef& from = before[k];
      const ToolResultRef& to = after[k];
      if (!same_slot(from, to) || from.text == to.text) {
        continue;
      }
      const auto key = result_key_of(from.shape, from.call_id);
      if (!key) {
        ++build.counters.missing_call_id;
        continue;
      }
      if (ambiguous.contains(*key)) {
        ++build.counters.ambiguous;
        continue;
      }
      if (!from.text || !to.text) {
        ++build.counters.structure;
        continue;
      }
      ProjectionManifestEntry entry;
      entry.replacement = *to.text;
      entry.stable_ordinal = ordinal;
      entry.source_guard = blake3_of(*from.text);
      if (*to.text == kEphemeralClearedText) {
        entry.action = ProjectionAction::EphemeralCleared;
      } else if (*to.text == hard_clear_placeholder) {
        entry.action = ProjectionAction::HardCleared;
      } else {
        entry.action = ProjectionAction::Rewritten;
      }
      manifest.entries.insert_or_assign(*key, std::move(entry));
    }
  }
  if (!manifest.entries.empty()) {
    manifest.sequence = g_manifest_sequence.fetch_add(1);
    build.manifest = std::move(manifest);
  }
  return build;
}

std::string projection_fingerprint(std::string_view label, std::string_view data) {
  const std::string context(label);
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher hasher;
  blake3_hasher_init_derive_key(&hasher, context.c_str());
  blake3_hasher_update(&hasher, data.data(), data.size());
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  std::string hex;
  hex.reserve(64);
  for (const auto b : digest) {
    hex += fmt::format("{:02x}", b);
  }
  return hex;
}

std::vector<PublishedProjectionItem> publish_projection_manifest(const ProjectionManifest& manifest) {
  std::vector<PublishedProjectionItem> items;
  items.reserve(manifest.entries.size());
  for (const auto& [key, entry] : manifest.entries) {
    const std::string_view guard(reinterpret_cast<const char*>(entry.source_guard.data()), entry.source_guard.size());
    items.push_back(PublishedProjectionItem{key, projection_fingerprint(kSourceLabel, guard),
                                            projection_fingerprint(kReplacementLabel, entry.replacement),
                                            entry.stable_ordinal, entry.action});
  }
  return items;
}

void to_json(json& out, const PublishedProjectionItem& item) {
  out = json{{"callId", item.key.call_id},
             {"shape", to_string(item.key.shape)},
             {"sourceGuard", item.source_guard},
             {"replacementFingerprint", item.replacement_fingerprint},
             {"stableOrdinal", item.stable_ordinal},
             {"action", to_string(item.action)}};
}

ReplayOutcome replay_projection_manifest(const ProjectionManifest& manifest, const json& history) {
  ReplayOutcome outcome;
  outcome.history = history;
  json& copy = outcome.history;
  struct Position {
    std::size_t message = 0;
    ResultShape shape = ResultShape::ChatToolMessage;
    std::size_t block = 0;
  };
  std::map<ResultKey, std::vector<Position>> positions;
  if (copy.is_array()) {
    for (std::size_t i = 0; i < copy.size(); ++i) {
      for (const auto& result : tool_results_of(copy[i])) {
        if (auto key = result_key_of(result.shape, result.call_id)) {
          positions[*key].push_back(Position{i, result.shape, result.block_index});
        }
      }
    }
  }
  for (const auto& [key, entry] : manifest.entries) {
    const auto it = positions.find(key);
    if (it == positions.end() || it->second.empty()) {
      ++outcome.missing;
      continue;
    }
    if (it->second.size() > 1) {
      ++outcome.ambiguous;
      continue;
    }
    const Position& at = it->second.front();
    const std::optional<std::string> current = tool_result_text_at(copy[at.message], at.shape, at.block);
    if (!current) {
      ++outcome.missing;
      continue;
    }
    if (*current == entry.replacement) {
      ++outcome.already_applied;
      continue;
    }
    if (blake3_of(*current) != entry.source_guard) {
      ++outcome.guard_mismatch;  // the result changed since the manifest was made: fail closed
      continue;
    }
    if (replace_tool_result_text_in(copy[at.message], at.shape, at.block, entry.replacement)) {
      ++outcome.applied;
    } else {
      ++outcome.missing;
    }
  }
  return outcome;
}

}  // namespace ov::core::compaction
