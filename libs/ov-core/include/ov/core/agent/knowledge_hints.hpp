// ov/core/agent/knowledge_hints.hpp: the related knowledge notes of a turn: the passive-recall
// settings, the rendered "## Related Notes" section (a KnowledgeRecall), its cache key and the agent's hint cache.
//
//   PassiveRecallSettings settings = passive_recall_settings(cached_config()->knowledge_passive_recall);
//   KnowledgeRecall recall = render_related_notes(hits, settings);
//   cache.put(key, recall_ptr, now);
//
// Thread safety: the functions are pure; a KnowledgeHintCache guards itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/core/agent/recall_records.hpp"

namespace ov::core {

struct PassiveRecallConfig;

// One result of the related-notes search.
struct KnowledgeHit {
  std::string kb_id;
  std::string kb_name;
  std::string note_path;
  std::string note_title;
  std::optional<std::string> snippet;
  std::optional<std::string> extra;  // a further text the search gives, carried along
  std::int64_t position = 0;
  float score = 0;
  std::int32_t value = 0;
  friend bool operator==(const KnowledgeHit&, const KnowledgeHit&) = default;
};

// `knowledgePassiveRecall`, normalised: top N 1..20 (0 is 1), maximum characters 100..4000,
// lifetime at least 1 s. Values out of range are clamped, never refused.
struct PassiveRecallSettings {
  bool enabled = true;
  std::size_t top_n = 5;
  std::size_t max_chars = 800;
  std::chrono::seconds cache_ttl{120};
  bool show_snippet = false;
};
// The section as its users apply it (clamped as above).
PassiveRecallSettings passive_recall_settings(const PassiveRecallConfig& section);

// One granted knowledge base: its id and access ("read" or "write").
struct KnowledgeGrant {
  std::string kb_id;
  std::string access;
  friend bool operator==(const KnowledgeGrant&, const KnowledgeGrant&) = default;
};

// The hint cache key: SipHash-1-3 (zero keys) over the trimmed, lower-cased query (as a
// string), the snippet switch (one byte), top N and maximum characters (unsigned 64-bit each)
// and each grant's id and access (strings), the grants sorted by id (stable).
std::uint64_t knowledge_hint_key(std::string_view query, const PassiveRecallSettings& settings,
                                 std::vector<KnowledgeGrant> grants);

// The section for `hits` (in their order) within `settings.max_chars` characters; nothing when
// no line was taken. Texts from the notes are escaped ("&" and "<") and the lines sit inside
// an `untrusted_external_data` block with source "knowledge:related".
std::optional<KnowledgeRecall> render_related_notes(const std::vector<KnowledgeHit>& hits,
                                                    const PassiveRecallSettings& settings);

// The agent's cache of rendered sections: at most 32 entries (a cached "no hits" is an entry
// without a recall), each valid for the settings' lifetime after its insertion.
// Thread safety: every member may be called from any thread.
struct KnowledgeHintCache {
  static constexpr std::size_t kCapacity = 32;
  using Clock = std::chrono::steady_clock;

  // The entry under `key` when its age does not exceed `lifetime`: the outer optional says
  // whether there was one, the inner pointer is null for a cached "no hits". An older entry
  // is removed.
  std::optional<std::shared_ptr<const KnowledgeRecall>> get(std::uint64_t key, std::chrono::seconds lifetime,
                                                            Clock::time_point now = Clock::now());
  // Inserts or replaces; with 32 or more entries the oldest insertion goes first.
  void put(std::uint64_t key, std::shared_ptr<const KnowledgeRecall> recall, Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::map<std::uint64_t, std::pair<std::shared_ptr<const KnowledgeRecall>, Clock::time_point>> entries_;  // guarded by m_
};

}  // namespace ov::core
