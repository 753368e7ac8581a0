// ov/core/config/compact_config.hpp: `compact` of the configuration document
// (CompactConfig), the thirty settings of tiered context compaction, with the normalisation
// that compaction applies before it uses them.
//
// The reader keeps any value of the right type (ratios out of order included); the stored
// document is never rewritten. Compaction takes the normalised copy:
//
//   CompactConfig settings = normalize_compact_config(cached_config()->compact);
//   // soft-trim < hard-clear < summarisation ratio, rounds 1..12, ...
//
// Plain values and pure functions; any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/model_selection.hpp"

namespace ov::core {

// What a tool's entry in `toolPolicies` asks for.
enum class CompactToolPolicy {
  Eager,    // "eager": the tool's results are pruned first
  Protect,  // "protect": the tool's results are never pruned
};

struct CompactConfig {
  using ToolPolicies = std::map<std::string, std::string, std::less<>>;
  // The built-in policies, used when the document has no `toolPolicies`: "eager" for
  // listing and status tools, "protect" for web and memory look-ups.
  static ToolPolicies default_tool_policies();

  bool enabled = true;                                       // "enabled"
  std::uint64_t cache_ttl_secs = 300;                        // "cacheTtlSecs"
  ToolPolicies tool_policies = default_tool_policies();      // "toolPolicies": replaces the default whole
  double max_tool_result_context_share = 0.3;                // "maxToolResultContextShare"
  double soft_trim_ratio = 0.5;                              // "softTrimRatio"
  double hard_clear_ratio = 0.7;                             // "hardClearRatio"
  std::size_t preserve_recent_rounds = 4;                    // "preserveRecentRounds" (usize)
  std::size_t min_prunable_tool_chars = 20000;               // "minPrunableToolChars" (usize)
  std::size_t soft_trim_max_chars = 6000;                    // "softTrimMaxChars" (usize)
  std::size_t soft_trim_head_chars = 2000;                   // "softTrimHeadChars" (usize)
  std::size_t soft_trim_tail_chars = 2000;                   // "softTrimTailChars" (usize)
  bool hard_clear_enabled = true;                            // "hardClearEnabled"
  std::string hard_clear_placeholder = "[Old tool result content cleared]";  // "hardClearPlaceholder"
  std::optional<std::string> summarization_model;            // "summarizationModel": "provider:model"
  std::optional<ActiveModel> model_override;                 // "modelOverride"
  std::optional<ReasoningEffort> summary_reasoning_effort;   // "summaryReasoningEffort"
  double summarization_threshold = 0.85;                     // "summarizationThreshold"
  std::string identifier_policy = "strict";                  // "identifierPolicy": "strict", "off", "custom"; any text read
  std::optional<std::string> identifier_instructions;        // "identifierInstructions"
  std::optional<std::string> custom_instructions;            // "customInstructions"
  std::uint64_t summarization_timeout_secs = 300;            // "summarizationTimeoutSecs"
  std::uint32_t summary_max_tokens = 4096;                   // "summaryMaxTokens"
  double max_history_share = 0.5;                            // "maxHistoryShare"
  std::size_t max_compaction_summary_chars = 16000;          // "maxCompactionSummaryChars" (usize)
  double max_compaction_injected_context_share = 0.5;        // "maxCompactionInjectedContextShare"
  bool reactive_microcompact_enabled = true;                 // "reactiveMicrocompactEnabled"
  double reactive_trigger_ratio = 0.75;                      // "reactiveTriggerRatio"
  bool recovery_enabled = true;                              // "recoveryEnabled"
  std::size_t recovery_max_files = 5;                        // "recoveryMaxFiles" (usize)
  std::size_t recovery_max_file_bytes = 16384;               // "recoveryMaxFileBytes" (usize)

  // The policy of the tool named exactly `tool_name`; nullopt when it has none or when its
  // entry is a text other than "eager" or "protect".
  std::optional<CompactToolPolicy> tool_policy(std::string_view tool_name) const;
  // The model reference of summary calls: the override as "<providerId>:<modelId>", else
  // `summarizationModel` unchanged, else nullopt (the agent's own model).
  std::optional<std::string> summary_model_reference() const;

  friend bool operator==(const CompactConfig&, const CompactConfig&) = default;
};

// All thirty keys in field order; unset optional values written as null.
void to_json(nlohmann::ordered_json& out, const CompactConfig& value);
// Object or positional form; unknown keys skipped; no range checks.
void from_json(const nlohmann::json& in, CompactConfig& value);

// The settings as compaction uses them (a ratio that is not finite first takes its
// default):
//   cacheTtlSecs at most 900; maxToolResultContextShare 0.1..0.6; softTrimRatio 0.1..0.8;
//   hardClearRatio [min(soft + 0.01, 0.89), 0.9]; summarizationThreshold
//   [min(hard + 0.01, 0.94), 0.95]; summarizationTimeoutSecs 10..600; summaryMaxTokens
//   256..32768; maxCompactionSummaryChars 4000..64000; reactiveTriggerRatio 0.5..0.95;
//   maxHistoryShare 0.1..0.9; maxCompactionInjectedContextShare [0.05, maxHistoryShare];
//   preserveRecentRounds 1..12. Everything else is returned unchanged. Never fails.
CompactConfig normalize_compact_config(CompactConfig config);

}  // namespace ov::core
