#include "ov/agent_runtime/streaming_loop/memory_manifest.hpp"

#include <limits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/recall_slots.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/memory/memory_runtimes.hpp"
#include "ov/core/compaction/token_estimate.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/session/prompt_cache_key.hpp"

namespace ov::agent_runtime::streaming_loop {

using ordered_json = nlohmann::ordered_json;

namespace detail_memory_manifest {

std::string short_fingerprint(std::string_view text) {
  return core::audit_fingerprint(kMemoryContextFingerprintLabel, text).substr(0, 16);
}

ordered_json metric_json(const MemoryContentMetric& m) {
  ordered_json out = ordered_json::object();
  out["present"] = m.present;
  out["bytes"] = m.bytes;
  out["tokensEstimate"] = m.tokens_estimate;
  out["fingerprint"] = m.fingerprint;
  return out;
}

template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// A map as a JSON object; std::map keeps the keys in ascending byte order.
template <class Map>
ordered_json map_json(const Map& map) {
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

ordered_json static_json(const StaticMemoryContextManifest& s) {
  ordered_json out = ordered_json::object();
  out["enabled"] = s.enabled;
  out["incognito"] = s.incognito;
  out["legacyStaticMemory"] = s.legacy_static_memory;
  out["coreBudgetConfiguredTokens"] = optional_json(s.core_budget_configured_tokens);
  out["coreBudgetEffectiveTokens"] = optional_json(s.core_budget_effective_tokens);
  out["coreBudgetContextWindowTokens"] = optional_json(s.core_budget_context_window_tokens);
  out["coreBudgetModelSafetyLimitTokens"] = optional_json(s.core_budget_model_safety_limit_tokens);
  out["coreBudgetLimitedBy"] = optional_json(s.core_budget_limited_by);
  out["coreSnapshotFingerprint"] = optional_json(s.core_snapshot_fingerprint);
  out["coreSnapshotCapturedAt"] = optional_json(s.core_snapshot_captured_at);
  out["coreMigrationStates"] = map_json(s.core_migration_states);
  out["coreTokensByScope"] = map_json(s.core_tokens_by_scope);
  out["agentCore"] = metric_json(s.agent_core);
  out["globalCore"] = metric_json(s.global_core);
  out["projectIndex"] = metric_json(s.project_index);
  out["profileSnapshotSource"] = metric_json(s.profile_snapshot_source);
  out["legacyStaticBlock"] = metric_json(s.legacy_static_block);
  out["legacyCandidateCount"] = s.legacy_candidate_count;
  out["pinnedClaimCandidateCount"] = s.pinned_claim_candidate_count;
  out["injectedRefCount"] = s.injected_ref_count;
  out["injectedRefsByOrigin"] = map_json(s.injected_refs_by_origin);
  return out;
}

ordered_json dynamic_json(const MemoryManifestInputs& in) {
  const MemoryContentMetric active = memory_content_metric(in.active_recall_text);
  const MemoryContentMetric legacy = memory_content_metric(in.legacy_memory_text);
  const MemoryContentMetric procedure = memory_content_metric(in.procedure_text);
  std::map<std::string, std::uint64_t> by_source;
  std::uint64_t candidates = 0;
  std::uint64_t selected = 0;
  if (in.active_recall) {
    for (const std::string& source : in.active_recall->candidate_sources) ++by_source[source];
    candidates = in.active_recall->candidate_sources.size();
    selected = in.active_recall->selected_count != 0 ? in.active_recall->selected_count
                                                     : (in.active_recall->has_selected_item ? 1 : 0);
  }
  const std::uint64_t tokens = std::uint64_t{active.tokens_estimate} + legacy.tokens_estimate;

  ordered_json out = ordered_json::object();
  out["recallEnabled"] = in.config.recall_enabled;
  out["recallModeConfig"] = in.config.recall_mode;
  out["recallIntent"] = in.recall_intent;
  out["recallSkipReason"] = optional_json(in.recall_skip_reason);
  out["activeRecallPresent"] = in.active_recall.has_value();
  out["activeRecallMode"] = in.active_recall ? ordered_json(in.active_recall->mode) : ordered_json(nullptr);
  out["activeRecallCached"] = in.active_recall ? in.active_recall->cached : false;
  out["activeRecallCandidateCount"] = candidates;
  out["activeRecallSelectedCount"] = selected;
  out["activeRecallLatencyMs"] =
      in.active_recall ? optional_json(in.active_recall->latency_ms) : ordered_json(nullptr);
  out["activeRecall"] = metric_json(active);
  out["legacyMemory"] = metric_json(legacy);
  out["legacyMemoryRefCount"] = in.legacy_memory_ref_count;
  out["procedure"] = metric_json(procedure);
  out["dynamicSuffixFingerprint"] =
      short_fingerprint(active.fingerprint + ":" + legacy.fingerprint + ":" + procedure.fingerprint);
  out["candidateCountsBySource"] = map_json(by_source);
  out["selectedTokensEstimate"] = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(tokens, std::numeric_limits<std::uint32_t>::max()));
  out["experienceRefCount"] = in.experience_ref_count;
  out["graphRefCount"] = in.graph_ref_count;
  return out;
}

std::string_view learning_mode_name(core::MemoryLearningMode mode) {
  switch (mode) {
    case core::MemoryLearningMode::Smart: return "smart";
    case core::MemoryLearningMode::ReviewFirst: return "review_first";
    case core::MemoryLearningMode::Manual: return "manual";
  }
  return "smart";
}

}  // namespace detail_memory_manifest

MemoryContentMetric memory_content_metric(std::optional<std::string_view> text) {
  const std::string_view t = text.value_or(std::string_view());
  MemoryContentMetric m;
  m.present = !t.empty();
  m.bytes = t.size();
  m.tokens_estimate = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(core::compaction::estimate_tokens(t), std::numeric_limits<std::uint32_t>::max()));
  m.fingerprint = detail_memory_manifest::short_fingerprint(t);
  return m;
}

namespace detail_memory_manifest {

// The names of the stored recall intent codes, in code order.
std::string recall_intent_name(std::optional<std::uint8_t> code) {
  static constexpr std::string_view kNames[] = {"general", "profile", "procedure", "episode", "relationship", "knowledge"};
  return std::string(code && *code < std::size(kNames) ? kNames[*code] : kNames[0]);
}

}  // namespace detail_memory_manifest

MemoryManifestInputs memory_manifest_inputs(core::AssistantAgent& agent, core::ApiType request_shape,
                                            std::string model, std::uint32_t round, std::string stable_prompt) {
  MemoryManifestInputs in;
  in.session_id = agent.session_id();
  in.request_shape = request_shape;
  in.model = std::move(model);
  in.round = round;
  in.stable_prompt = std::move(stable_prompt);
  if (const core::ConfigSnapshot config = core::cached_config()) in.config = memory_manifest_config(*config);
  const std::shared_ptr<core::session::SessionDB> db = agent.session_db();
  if (in.session_id && db && !agent.is_incognito()) {
    try {
      const core::SessionMemoryPolicy policy = ov::run_blocking(
          "ov_agent_runtime::memory_manifest_policy", [&] { return core::resolve_session_memory_policy(*db, *in.session_id); });
      in.session_use_memories = policy.use_memories;
      in.session_contribute_to_memories = policy.contribute_to_memories;
    } catch (const std::exception&) {
      // An unreadable policy is reported as neither using nor contributing.
    }
  }
  in.recall_intent = detail_memory_manifest::recall_intent_name(core::recall_intent(agent));
  for (const core::ContextSourceTrace& trace : core::context_source_traces(agent)) {
    if (trace.source == "active_memory") in.recall_skip_reason = trace.reason;
  }
  if (const std::shared_ptr<const core::ActiveRecallResult> recall = core::active_recall_result(agent)) {
    ActiveRecallFacts facts;
    facts.mode = recall->mode;
    facts.cached = recall->cached;
    for (const core::RecallCandidate& c : recall->candidates) facts.candidate_sources.push_back(c.kind);
    facts.selected_count = recall->selected_candidates.size();
    facts.has_selected_item = recall->selected.has_value();
    facts.latency_ms = recall->latency_ms;
    in.active_recall = std::move(facts);
  }
  if (const std::shared_ptr<const std::string> block = core::active_memory_block(agent)) in.active_recall_text = *block;
  return in;
}

MemoryManifestConfig memory_manifest_config(const core::AppConfig& config) {
  MemoryManifestConfig out;
  out.rollout_enabled = config.memory.rollout.enabled;
  out.shadow_plan = config.memory.rollout.shadow_plan;
  out.learning_mode = std::string(detail_memory_manifest::learning_mode_name(config.memory.learning.mode));
  out.recall_enabled = config.memory.recall.enabled;
  out.recall_mode = config.memory.recall.mode == core::MemoryRecallMode::Deep ? "deep" : "fast";
  return out;
}

nlohmann::ordered_json build_memory_context_manifest(const MemoryManifestInputs& in) {
  ordered_json out = ordered_json::object();
  out["sessionIdHash"] =
      in.session_id ? ordered_json(detail_memory_manifest::short_fingerprint(*in.session_id)) : ordered_json(nullptr);
  out["provider"] = std::string(core::api_type_name(in.request_shape));
  out["model"] = in.model;
  out["round"] = in.round;
  out["rolloutEnabled"] = in.config.rollout_enabled;
  out["shadowPlan"] = in.config.shadow_plan;
  out["learningMode"] = in.config.learning_mode;
  out["sessionUseMemories"] = in.session_use_memories;
  out["sessionContributeToMemories"] = in.session_contribute_to_memories;
  out["scopeRejectionCounts"] = ordered_json::object();
  out["stablePromptFingerprint"] = detail_memory_manifest::short_fingerprint(in.stable_prompt);
  out["staticContext"] = detail_memory_manifest::static_json(in.static_context);
  out["dynamicContext"] = detail_memory_manifest::dynamic_json(in);
  return out;
}

void log_memory_context_manifest(const MemoryManifestInputs& inputs) noexcept {
  try {
    ov::logging::AppLogger* logger = ov::logging::app_logger();
    if (logger == nullptr || !logger->would_log("info")) return;
    const ordered_json manifest = build_memory_context_manifest(inputs);
    const std::string message =
        fmt::format("memory context round {}: {} static refs / {} active candidates", inputs.round,
                    inputs.static_context.injected_ref_count,
                    manifest["dynamicContext"]["activeRecallCandidateCount"].get<std::uint64_t>());
    ov::logging::LogExtras extras;
    try {
      extras.details = manifest.dump();
    } catch (const std::exception&) {
      // Text that is not valid UTF-8 cannot be serialised: the entry goes out without details.
    }
    logger->log("info", "memory", "memory::context_manifest", message, std::move(extras));
  } catch (...) {
    // A diagnostic entry never fails the round.
  }
}

}  // namespace ov::agent_runtime::streaming_loop
