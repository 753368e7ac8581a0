// ov/core/compaction/projection_manifest.hpp: the record of what a request projection or a
// counting view changed in old tool results, so that the request can be rebuilt exactly
// later and a stale edit never overwrites a result whose text has changed since.
//
//   auto built = build_projection_manifest(canonical, projected, settings.hard_clear_placeholder);
//   if (built.manifest) {
//     auto items = publish_projection_manifest(*built.manifest);  // no result text in here
//     ReplayOutcome again = replay_projection_manifest(*built.manifest, canonical);
//     // again.history == projected; a result edited since is skipped (guard_mismatch)
//   }
//
// Nothing here throws on bad input: items that cannot be derived or applied are counted.
// Thread safety: pure functions over caller-owned values; the manifest sequence counter is
// one process-wide atomic.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/core/compaction/conversation_shapes.hpp"

namespace ov::core::compaction {

// A result identified by its trimmed call id and its container shape; orders by call id
// (bytewise), then shape code.
struct ResultKey {
  std::string call_id;
  ResultShape shape = ResultShape::ChatToolMessage;
  friend auto operator<=>(const ResultKey&, const ResultKey&) = default;
  friend bool operator==(const ResultKey&, const ResultKey&) = default;
};

// The key of a result, or nullopt when its call id is missing or blank.
std::optional<ResultKey> result_key_of(ResultShape shape, const std::optional<std::string>& call_id);

// Keys that occur on more than one tool result of the history.
std::set<ResultKey> collect_duplicate_result_keys(const nlohmann::json& history);

enum class ProjectionAction : std::uint8_t { EphemeralCleared = 0, Rewritten = 1, HardCleared = 2 };
std::string_view to_string(ProjectionAction value);  // "ephemeral_cleared", "rewritten", "hard_cleared"

struct ProjectionManifestEntry {
  std::string replacement;                    // the projected result text
  std::uint64_t stable_ordinal = 0;           // index among all results of the canonical history
  std::array<std::uint8_t, 32> source_guard{};  // BLAKE3 of the canonical result text
  ProjectionAction action = ProjectionAction::Rewritten;
  friend bool operator==(const ProjectionManifestEntry&, const ProjectionManifestEntry&) = default;
};

struct ProjectionManifest {
  std::uint64_t sequence = 0;  // from one process-wide counter
  std::map<ResultKey, ProjectionManifestEntry> entries;
};

struct ManifestBuildCounters {
  std::uint64_t missing_call_id = 0;
  std::uint64_t ambiguous = 0;
  std::uint64_t structure = 0;  // non-text results and message pairs whose results differ
};

struct ManifestBuild {
  std::optional<ProjectionManifest> manifest;  // nullopt when nothing differs
  ManifestBuildCounters counters;
};

// Compares the canonical history with its projection result by result.
ManifestBuild build_projection_manifest(const nlohmann::json& canonical, const nlohmann::json& projected,
                                        std::string_view hard_clear_placeholder);

// One manifest entry without its text: the key, fingerprints of the guard and the
// replacement (64 lowercase hex characters each), the ordinal and the action.
struct PublishedProjectionItem {
  ResultKey key;
  std::string source_guard;
  std::string replacement_fingerprint;
  std::uint64_t stable_ordinal = 0;
  ProjectionAction action = ProjectionAction::Rewritten;
};
std::vector<PublishedProjectionItem> publish_projection_manifest(const ProjectionManifest& manifest);
// {"callId", "shape", "sourceGuard", "replacementFingerprint", "stableOrdinal", "action"}
void to_json(nlohmann::json& out, const PublishedProjectionItem& item);

// Fingerprint of `data` under a domain label: BLAKE3 in key-derivation mode with `label` as
// its context string, as 64 lowercase hex characters.
std::string projection_fingerprint(std::string_view label, std::string_view data);

struct ReplayOutcome {
  nlohmann::json history;
  std::uint64_t applied = 0;
  std::uint64_t already_applied = 0;
  std::uint64_t missing = 0;
  std::uint64_t ambiguous = 0;
  std::uint64_t guard_mismatch = 0;
};

// Applies the manifest to a copy of `history`; an entry whose guard no longer matches the
// current result text is counted and not applied.
ReplayOutcome replay_projection_manifest(const ProjectionManifest& manifest, const nlohmann::json& history);

}  // namespace ov::core::compaction
