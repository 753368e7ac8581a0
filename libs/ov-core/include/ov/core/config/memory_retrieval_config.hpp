// ov/core/config/memory_retrieval_config.hpp: the configuration records that rank, thin and
// summarise recalled memories: `dedup` (DedupConfig), `hybridSearch` (HybridSearchConfig),
// `temporalDecay` (TemporalDecayConfig), `mmr` (MmrConfig) and `recallSummary`
// (RecallSummaryConfig). (`memorySelection` is in memory_config.hpp.)
//
// Readers: object or positional array form, unknown keys skipped, every key has a default,
// no range checks (weights need not add up to 1). 32-bit numbers are written in their own
// shortest form ("0.6"), 64-bit numbers always with a fraction part ("60.0").
//
// Plain values; any thread may read a shared instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/model_selection.hpp"

namespace ov::core {

// `dedup`: score thresholds of the duplicate check when a memory is added.
struct DedupConfig {
  float threshold_high = 0.02f;    // "thresholdHigh" (32-bit)
  float threshold_merge = 0.012f;  // "thresholdMerge" (32-bit)
  friend bool operator==(const DedupConfig&, const DedupConfig&) = default;
};

// `hybridSearch`: vector and full-text results fused by reciprocal rank fusion.
struct HybridSearchConfig {
  float vector_weight = 0.6f;  // "vectorWeight" (32-bit)
  float text_weight = 0.4f;    // "textWeight" (32-bit)
  double rrf_k = 60.0;         // "rrfK"
  friend bool operator==(const HybridSearchConfig&, const HybridSearchConfig&) = default;
};

// `temporalDecay`: older memories weigh less.
struct TemporalDecayConfig {
  bool enabled = false;         // "enabled"
  double half_life_days = 30.0;  // "halfLifeDays"
  friend bool operator==(const TemporalDecayConfig&, const TemporalDecayConfig&) = default;
};

// `mmr`: diversity re-ranking by maximal marginal relevance.
struct MmrConfig {
  bool enabled = true;   // "enabled"
  float lambda = 0.7f;   // "lambda" (32-bit)
  friend bool operator==(const MmrConfig&, const MmrConfig&) = default;
};

// `recallSummary`: an optional model summary of a recall's results, skipped on failure.
struct RecallSummaryConfig {
  bool enabled = false;                      // "enabled"
  std::size_t min_hits = 3;                  // "minHits" (usize)
  std::size_t context_char_budget = 20000;   // "contextCharBudget" (usize)
  std::uint64_t timeout_secs = 30;           // "timeoutSecs"
  std::uint32_t max_tokens = 1024;           // "maxTokens"
  bool include_history = true;               // "includeHistory"
  std::optional<ModelChain> model_override;  // "modelOverride": no key when unset
  friend bool operator==(const RecallSummaryConfig&, const RecallSummaryConfig&) = default;
};

void to_json(nlohmann::ordered_json& out, const DedupConfig& value);
void from_json(const nlohmann::json& in, DedupConfig& value);
void to_json(nlohmann::ordered_json& out, const HybridSearchConfig& value);
void from_json(const nlohmann::json& in, HybridSearchConfig& value);
void to_json(nlohmann::ordered_json& out, const TemporalDecayConfig& value);
void from_json(const nlohmann::json& in, TemporalDecayConfig& value);
void to_json(nlohmann::ordered_json& out, const MmrConfig& value);
void from_json(const nlohmann::json& in, MmrConfig& value);
void to_json(nlohmann::ordered_json& out, const RecallSummaryConfig& value);
void from_json(const nlohmann::json& in, RecallSummaryConfig& value);

}  // namespace ov::core
