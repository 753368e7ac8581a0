// ov/core/agent/recall_records.hpp: the records of memory recall and of the per-turn context
// sources: what recall found (RecallCandidate, ActiveRecallResult), why it found nothing
// (RecallSkipReason), what each context source did in a turn (ContextSourceTrace), the recall
// items counted from a result, the knowledge notes injected into a turn (KnowledgeRecall),
// the 64-bit query hash and the payloads of the two recall events.
//
//   ContextSourceTrace t = ContextSourceTrace::skipped("active_memory", "retrieval_timeout", 2000);
//   std::uint64_t key = query_hash("  Hello ");          // == query_hash("hello")
//   ov::json::Value e = recall_skip_event_payload({.session_id = "s1", .agent_id = "ov-main"},
//                                                 query_hash("hi"), "no_candidates", std::nullopt);
//
// Records are plain values; every function is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

// One memory or claim as recall reports it. JSON keys in declaration order; the three
// numbers only when present.
struct RecallCandidate {
  std::string kind;         // "kind": "memory", "claim", or a kind of the fast recall ("profile", ...)
  std::string id;           // "id": memory id in decimal, or the claim id
  std::string source_type;  // "sourceType": memory type, or the claim's kind
  std::string scope;        // "scope": "global", "agent:<id>", "project:<id>", ...
  std::string preview;      // "preview": first line of the content, at most 180 bytes
  std::optional<float> score;       // "score": a memory's retrieval score
  std::optional<float> confidence;  // "confidence": a claim's confidence
  std::optional<float> salience;    // "salience": a claim's salience
  friend bool operator==(const RecallCandidate&, const RecallCandidate&) = default;
};

// The outcome of a recall that found something; shared by reference once published.
struct ActiveRecallResult {
  std::string summary;                              // "summary": the text of the block
  std::string mode;                                 // "mode": "fast" or "deep"
  std::optional<RecallCandidate> selected;          // "selected": only when present
  std::vector<RecallCandidate> selected_candidates; // "selectedCandidates": only when not empty
  std::vector<RecallCandidate> candidates;          // "candidates": every candidate considered
  std::uint64_t total_candidates = 0;               // "totalCandidates"
  std::optional<std::uint64_t> latency_ms;          // "latencyMs": only when present
  bool cached = false;                              // "cached"
  friend bool operator==(const ActiveRecallResult&, const ActiveRecallResult&) = default;
};

void to_json(nlohmann::ordered_json& out, const RecallCandidate& value);
void to_json(nlohmann::ordered_json& out, const ActiveRecallResult& value);

// The first line of `content`, trimmed, cut to at most 180 bytes at a character boundary.
std::string recall_preview(std::string_view content);

// Why recall produced nothing; the closed set that the gates and the fast recall answer.
enum class RecallSkipReason : std::uint8_t {
  EmptyQuery = 0,          // "empty_query"
  Incognito = 1,           // "incognito"
  MemoryOff = 2,           // "memory_off"
  RecallOff = 3,           // "recall_off"
  NoCandidates = 4,        // "no_candidates"
  BudgetEmpty = 5,         // "budget_empty"
  RuntimeUnavailable = 6,  // "runtime_unavailable"
};
std::string_view to_string(RecallSkipReason value);

// What a context source did in the turn.
enum class ContextSourceStatus { Used, Candidate, Empty, Skipped, Disabled };
std::string_view to_string(ContextSourceStatus value);  // "used", "candidate", "empty", ...

// The trace status that goes with a skip code: "empty" for empty_query, no_candidates and
// budget_empty; "disabled" for the others.
ContextSourceStatus trace_status_of(RecallSkipReason value);

// What one context source did in this turn; an agent keeps at most one per source.
struct ContextSourceTrace {
  std::optional<std::uint64_t> latency_ms;  // time the source took, when measured
  std::string source;                       // "active_memory", "knowledge", "experience", ...
  ContextSourceStatus status = ContextSourceStatus::Empty;
  std::optional<std::string> reason;        // why it was not used
  std::uint64_t item_count = 0;             // items the source produced
  std::uint64_t used_count = 0;             // items placed in the prompt
  std::uint64_t selected_count = 0;         // items marked selected
  std::uint64_t considered_count = 0;       // items only considered
  std::uint64_t further_count = 0;          // set by other context sources
  std::optional<bool> cached;               // whether the outcome came from a cache
  friend bool operator==(const ContextSourceTrace&, const ContextSourceTrace&) = default;

  // The traces of a source that produced nothing: the status named, every count 0 except the
  // considered count, cached absent.
  static ContextSourceTrace empty(std::string source, std::string reason,
                                  std::optional<std::uint64_t> latency_ms = std::nullopt,
                                  std::uint64_t considered_count = 0);
  static ContextSourceTrace skipped(std::string source, std::string reason,
                                    std::optional<std::uint64_t> latency_ms = std::nullopt,
                                    std::uint64_t considered_count = 0);
  static ContextSourceTrace disabled(std::string source, std::string reason,
                                     std::optional<std::uint64_t> latency_ms = std::nullopt,
                                     std::uint64_t considered_count = 0);
};

// One item that a context source produced, counted for its trace and kept for the turn.
struct RecallItem {
  std::string source;         // "active_memory", "profile", "experience", "graph", ...
  std::string status;         // "selected", "candidate", "considered", "injected"
  RecallCandidate candidate;  // the candidate's fields
  friend bool operator==(const RecallItem&, const RecallItem&) = default;
};

// The source label of a candidate kind: "profile" and "graph" stay, "procedure" and
// "episode" become "experience", every other kind "active_memory".
std::string recall_item_source(std::string_view candidate_kind);

// The items of `result`: one "selected" item per selected candidate, then one "candidate"
// item per candidate not already selected. With no selected candidates, the `selected`
// candidate (when there is one) is the single "selected" item.
std::vector<RecallItem> recall_items_of(const ActiveRecallResult& result);

// Appends `items` to `list`, moving them.
void extend_recall_items(std::vector<RecallItem>& list, std::vector<RecallItem>&& items);

// One note injected into the turn's related-notes section.
struct KnowledgeInjectedItem {
  std::string kb_id;
  std::string kb_name;
  std::string note_path;
  std::string text;                    // the line's title, " — " and the snippet when shown
  std::optional<std::string> extra;    // the hit's further optional text
  std::int64_t position = 0;           // the hit's position value
  float score = 0;
  std::int32_t value = 0;              // the hit's 32-bit value
  friend bool operator==(const KnowledgeInjectedItem&, const KnowledgeInjectedItem&) = default;
};

// The related-notes section of a turn and the notes it holds; its count is items.size().
struct KnowledgeRecall {
  std::string text;
  std::vector<KnowledgeInjectedItem> items;
  friend bool operator==(const KnowledgeRecall&, const KnowledgeRecall&) = default;
};

// SipHash-1-3 with zero keys over `text` trimmed of white space at both ends and lower-cased,
// followed by one 0xFF byte.
std::uint64_t query_hash(std::string_view text);
// A 64-bit key as 16 lower-case hexadecimal digits.
std::string recall_key_hex(std::uint64_t key);

// The two recall events.
inline constexpr std::string_view kRecallCompletedEvent = "memory:recall_completed";
inline constexpr std::string_view kActiveRecallEvent = "memory:active_recall";

struct RecallEventIdentity {
  std::string session_id;
  std::string agent_id;
};

// "memory:recall_completed" for a skip: mode "skip", nothing cached or counted, the reason.
nlohmann::json recall_skip_event_payload(const RecallEventIdentity& who, std::uint64_t query_key,
                                         std::string_view reason, std::optional<std::uint64_t> latency_ms);
// "memory:recall_completed" for a result (no "skipReason").
nlohmann::json recall_result_event_payload(const RecallEventIdentity& who, std::uint64_t key,
                                           const ActiveRecallResult& result);
// "memory:active_recall": the identity, the key and the result's JSON form under "recall".
nlohmann::json active_recall_event_payload(const RecallEventIdentity& who, std::uint64_t key,
                                           const ActiveRecallResult& result);

}  // namespace ov::core
