// `compact` of the configuration: reader, writer and the normalisation applied at use.

#include "ov/core/config/compact_config.hpp"

#include <algorithm>
#include <cmath>

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {
namespace {

using ov::json::ObjectReader;
using ov::json::Ordered;
using ov::json::Value;

constexpr std::string_view kCompactConfigFields[] = {
    "enabled",
    "cacheTtlSecs",
    "toolPolicies",
    "maxToolResultContextShare",
    "softTrimRatio",
    "hardClearRatio",
    "preserveRecentRounds",
    "minPrunableToolChars",
    "softTrimMaxChars",
    "softTrimHeadChars",
    "softTrimTailChars",
    "hardClearEnabled",
    "hardClearPlaceholder",
    "summarizationModel",
    "modelOverride",
    "summaryReasoningEffort",
    "summarizationThreshold",
    "identifierPolicy",
    "identifierInstructions",
    "customInstructions",
    "summarizationTimeoutSecs",
    "summaryMaxTokens",
    "maxHistoryShare",
    "maxCompactionSummaryChars",
    "maxCompactionInjectedContextShare",
    "reactiveMicrocompactEnabled",
    "reactiveTriggerRatio",
    "recoveryEnabled",
    "recoveryMaxFiles",
    "recoveryMaxFileBytes",
};

template <class T>
Ordered optional_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return Ordered(*value);
}

// A ratio that is not a finite number takes its default before it is clamped.
double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

}  // namespace

CompactConfig::ToolPolicies CompactConfig::default_tool_policies() {
  ToolPolicies policies;
  for (const char* tool : {"ls", "grep", "find", "process", "sessions_list", "agents_list", "session_status",
                           "get_weather", "tool_search"}) {
    policies.emplace(tool, "eager");
  }
  for (const char* tool : {"web_search", "web_fetch", "recall_memory", "memory_get"}) {
    policies.emplace(tool, "protect");
  }
  return policies;
}

std::optional<CompactToolPolicy> CompactConfig::tool_policy(std::string_view tool_name) const {
  const auto it = tool_policies.find(tool_name);
  if (it == tool_policies.end()) return std::nullopt;
  if (it->second == "eager") return CompactToolPolicy::Eager;
  if (it->second == "protect") return CompactToolPolicy::Protect;
  return std::nullopt;
}

std::optional<std::string> CompactConfig::summary_model_reference() const {
  if (model_override) return model_override->provider_id + ":" + model_override->model_id;
  return summarization_model;
}

void to_json(Ordered& out, const CompactConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["cacheTtlSecs"] = value.cache_ttl_secs;
  Ordered policies = Ordered::object();
  for (const auto& [tool, policy] : value.tool_policies) policies[tool] = policy;
  out["toolPolicies"] = std::move(policies);
  out["maxToolResultContextShare"] = value.max_tool_result_context_share;
  out["softTrimRatio"] = value.soft_trim_ratio;
  out["hardClearRatio"] = value.hard_clear_ratio;
  out["preserveRecentRounds"] = value.preserve_recent_rounds;
  out["minPrunableToolChars"] = value.min_prunable_tool_chars;
  out["softTrimMaxChars"] = value.soft_trim_max_chars;
  out["softTrimHeadChars"] = value.soft_trim_head_chars;
  out["softTrimTailChars"] = value.soft_trim_tail_chars;
  out["hardClearEnabled"] = value.hard_clear_enabled;
  out["hardClearPlaceholder"] = value.hard_clear_placeholder;
  out["summarizationModel"] = optional_or_null(value.summarization_model);
  if (value.model_override) {
    Ordered model;
    to_json(model, *value.model_override);
    out["modelOverride"] = std::move(model);
  } else {
    out["modelOverride"] = nullptr;
  }
  if (value.summary_reasoning_effort) {
    out["summaryReasoningEffort"] = std::string(ov::json::enum_name(*value.summary_reasoning_effort));
  } else {
    out["summaryReasoningEffort"] = nullptr;
  }
  out["summarizationThreshold"] = value.summarization_threshold;
  out["identifierPolicy"] = value.identifier_policy;
  out["identifierInstructions"] = optional_or_null(value.identifier_instructions);
  out["customInstructions"] = optional_or_null(value.custom_instructions);
  out["summarizationTimeoutSecs"] = value.summarization_timeout_secs;
  out["summaryMaxTokens"] = value.summary_max_tokens;
  out["maxHistoryShare"] = value.max_history_share;
  out["maxCompactionSummaryChars"] = value.max_compaction_summary_chars;
  out["maxCompactionInjectedContextShare"] = value.max_compaction_injected_context_share;
  out["reactiveMicrocompactEnabled"] = value.reactive_microcompact_enabled;
  out["reactiveTriggerRatio"] = value.reactive_trigger_ratio;
  out["recoveryEnabled"] = value.recovery_enabled;
  out["recoveryMaxFiles"] = value.recovery_max_files;
  out["recoveryMaxFileBytes"] = value.recovery_max_file_bytes;
}

void from_json(const Value& in, CompactConfig& value) {
  const CompactConfig d;
  CompactConfig v;
  config_json::ConfigReader r(in, "CompactConfig", kCompactConfigFields);
  auto usize = [&r](std::string_view key, std::size_t& out, std::size_t fallback) {
    r.optional_with(key, out, fallback, ov::json::read_usize);
  };
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("cacheTtlSecs", v.cache_ttl_secs, d.cache_ttl_secs);
  r.optional("toolPolicies", v.tool_policies, d.tool_policies);
  r.optional("maxToolResultContextShare", v.max_tool_result_context_share, d.max_tool_result_context_share);
  r.optional("softTrimRatio", v.soft_trim_ratio, d.soft_trim_ratio);
  r.optional("hardClearRatio", v.hard_clear_ratio, d.hard_clear_ratio);
  usize("preserveRecentRounds", v.preserve_recent_rounds, d.preserve_recent_rounds);
  usize("minPrunableToolChars", v.min_prunable_tool_chars, d.min_prunable_tool_chars);
  usize("softTrimMaxChars", v.soft_trim_max_chars, d.soft_trim_max_chars);
  usize("softTrimHeadChars", v.soft_trim_head_chars, d.soft_trim_head_chars);
  usize("softTrimTailChars", v.soft_trim_tail_chars, d.soft_trim_tail_chars);
  r.optional("hardClearEnabled", v.hard_clear_enabled, d.hard_clear_enabled);
  r.optional("hardClearPlaceholder", v.hard_clear_placeholder, d.hard_clear_placeholder);
  r.optional("summarizationModel", v.summarization_model);
  r.optional("modelOverride", v.model_override);
  r.optional("summaryReasoningEffort", v.summary_reasoning_effort);
  r.optional("summarizationThreshold", v.summarization_threshold, d.summarization_threshold);
  r.optional("identifierPolicy", v.identifier_policy, d.identifier_policy);
  r.optional("identifierInstructions", v.identifier_instructions);
  r.optional("customInstructions", v.custom_instructions);
  r.optional("summarizationTimeoutSecs", v.summarization_timeout_secs, d.summarization_timeout_secs);
  r.optional("summaryMaxTokens", v.summary_max_tokens, d.summary_max_tokens);
  r.optional("maxHistoryShare", v.max_history_share, d.max_history_share);
  usize("maxCompactionSummaryChars", v.max_compaction_summary_chars, d.max_compaction_summary_chars);
  r.optional("maxCompactionInjectedContextShare", v.max_compaction_injected_context_share,
             d.max_compaction_injected_context_share);
  r.optional("reactiveMicrocompactEnabled", v.reactive_microcompact_enabled, d.reactive_microcompact_enabled);
  r.optional("reactiveTriggerRatio", v.reactive_trigger_ratio, d.reactive_trigger_ratio);
  r.optional("recoveryEnabled", v.recovery_enabled, d.recovery_enabled);
  usize("recoveryMaxFiles", v.recovery_max_files, d.recovery_max_files);
  usize("recoveryMaxFileBytes", v.recovery_max_file_bytes, d.recovery_max_file_bytes);
  r.finish();
  value = std::move(v);
}

CompactConfig normalize_compact_config(CompactConfig c) {
  const CompactConfig d;
  c.cache_ttl_secs = std::min<std::uint64_t>(c.cache_ttl_secs, 900);
  c.max_tool_result_context_share =
      std::clamp(finite_or(c.max_tool_result_context_share, d.max_tool_result_context_share), 0.1, 0.6);
  c.soft_trim_ratio = std::clamp(finite_or(c.soft_trim_ratio, d.soft_trim_ratio), 0.1, 0.8);
  // Each tier starts strictly after the one before it: soft trim < hard clear < summary.
  c.hard_clear_ratio =
      std::clamp(finite_or(c.hard_clear_ratio, d.hard_clear_ratio), std::min(c.soft_trim_ratio + 0.01, 0.89), 0.9);
  c.summarization_threshold = std::clamp(finite_or(c.summarization_threshold, d.summarization_threshold),
                                         std::min(c.hard_clear_ratio + 0.01, 0.94), 0.95);
  c.summarization_timeout_secs = std::clamp<std::uint64_t>(c.summarization_timeout_secs, 10, 600);
  c.summary_max_tokens = std::clamp<std::uint32_t>(c.summary_max_tokens, 256, 32768);
  c.max_compaction_summary_chars = std::clamp<std::size_t>(c.max_compaction_summary_chars, 4000, 64000);
  c.reactive_trigger_ratio = std::clamp(finite_or(c.reactive_trigger_ratio, d.reactive_trigger_ratio), 0.5, 0.95);
  c.max_history_share = std::clamp(finite_or(c.max_history_share, d.max_history_share), 0.1, 0.9);
  c.max_compaction_injected_context_share =
      std::clamp(finite_or(c.max_compaction_injected_context_share, d.max_compaction_injected_context_share), 0.05,
                 c.max_history_share);
  c.preserve_recent_rounds = std::clamp<std::size_t>(c.preserve_recent_rounds, 1, 12);
  return c;
}

}  // namespace ov::core
