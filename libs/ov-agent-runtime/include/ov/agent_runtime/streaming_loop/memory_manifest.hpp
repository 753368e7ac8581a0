// ov/agent_runtime/streaming_loop/memory_manifest.hpp: the per-round diagnostic log
// entry that says which memory material went into the round's prompt, by size and
// fingerprint only (never the text).
//
//   MemoryManifestInputs in = ...;                 // copied out of the agent and the config
//   in.config = memory_manifest_config(*cached_config());
//   log_memory_context_manifest(in);               // info, "memory", "memory::context_manifest"
//
// Every fingerprint is the first 16 characters of the audit fingerprint under
// "memory-context-diagnostic". The entry changes nothing in the request or in storage and
// never fails the round.
// Thread safety: pure functions over caller-owned values, plus one log call; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/provider_config.hpp"

namespace ov::core {
struct AppConfig;
class AssistantAgent;
}  // namespace ov::core

namespace ov::agent_runtime::streaming_loop {

inline constexpr std::string_view kMemoryContextFingerprintLabel = "memory-context-diagnostic";

// Size and fingerprint of one memory text; a missing text is measured as "".
struct MemoryContentMetric {
  bool present = false;
  std::uint64_t bytes = 0;
  std::uint32_t tokens_estimate = 0;
  std::string fingerprint;  // 16 characters
  friend bool operator==(const MemoryContentMetric&, const MemoryContentMetric&) = default;
};
MemoryContentMetric memory_content_metric(std::optional<std::string_view> text);

// The static memory context as the prompt assembly recorded it for the turn (copied as is).
struct StaticMemoryContextManifest {
  bool enabled = false;
  bool incognito = false;
  bool legacy_static_memory = false;
  std::optional<std::uint32_t> core_budget_configured_tokens;
  std::optional<std::uint32_t> core_budget_effective_tokens;
  std::optional<std::uint32_t> core_budget_context_window_tokens;
  std::optional<std::uint32_t> core_budget_model_safety_limit_tokens;
  std::optional<std::string> core_budget_limited_by;  // "context_window", "emergency_guard"
  std::optional<std::string> core_snapshot_fingerprint;
  std::optional<std::string> core_snapshot_captured_at;
  std::map<std::string, std::string> core_migration_states;
  std::map<std::string, std::uint32_t> core_tokens_by_scope;
  MemoryContentMetric agent_core = memory_content_metric(std::nullopt);
  MemoryContentMetric global_core = memory_content_metric(std::nullopt);
  MemoryContentMetric project_index = memory_content_metric(std::nullopt);
  MemoryContentMetric profile_snapshot_source = memory_content_metric(std::nullopt);
  MemoryContentMetric legacy_static_block = memory_content_metric(std::nullopt);
  std::uint64_t legacy_candidate_count = 0;
  std::uint64_t pinned_claim_candidate_count = 0;
  std::uint64_t injected_ref_count = 0;
  std::map<std::string, std::uint64_t> injected_refs_by_origin;
};

// The active recall result of the turn, as far as the manifest reads it.
struct ActiveRecallFacts {
  std::string mode;
  bool cached = false;
  std::vector<std::string> candidate_sources;  // one entry per candidate
  std::uint64_t selected_count = 0;
  bool has_selected_item = false;
  std::optional<std::uint64_t> latency_ms;
};

// The configuration switches the manifest reports.
struct MemoryManifestConfig {
  bool rollout_enabled = true;
  bool shadow_plan = false;
  std::string learning_mode = "smart";  // "smart", "review_first", "manual"
  bool recall_enabled = false;
  std::string recall_mode = "fast";     // "fast", "deep"
};
MemoryManifestConfig memory_manifest_config(const core::AppConfig& config);

// Everything the manifest of one round is made from.
struct MemoryManifestInputs {
  std::optional<std::string> session_id;
  core::ApiType request_shape = core::ApiType::OpenaiChat;
  std::string model;
  std::uint32_t round = 0;
  MemoryManifestConfig config;
  bool session_use_memories = false;
  bool session_contribute_to_memories = false;
  std::string stable_prompt;
  StaticMemoryContextManifest static_context;
  std::string recall_intent = "general";
  std::optional<std::string> recall_skip_reason;  // of the "active_memory" prompt section
  std::optional<ActiveRecallFacts> active_recall;
  std::optional<std::string> active_recall_text;
  std::optional<std::string> legacy_memory_text;
  std::uint64_t legacy_memory_ref_count = 0;
  std::optional<std::string> procedure_text;
  std::uint64_t experience_ref_count = 0;
  std::uint64_t graph_ref_count = 0;
};

// The inputs of a round as the agent and the configuration hold them now: the session id, the
// configuration switches (cached_config), the session's memory policy (nothing used or
// contributed for an incognito or unknown session, or when it cannot be read), the turn's
// recall intent, active recall result and text, and the "active_memory" skip reason of its
// context source traces. The static manifest, legacy memory, procedure, experience and
// graph parts are left empty until the prompt assembly records them. Blocking (the policy is
// read on the blocking pool); never throws.
MemoryManifestInputs memory_manifest_inputs(core::AssistantAgent& agent, core::ApiType request_shape,
                                            std::string model, std::uint32_t round, std::string stable_prompt);

// The manifest as JSON, keys in the fixed field order (13 top-level fields; the static part
// 21, the dynamic part 19, each metric 4).
nlohmann::ordered_json build_memory_context_manifest(const MemoryManifestInputs& inputs);

// Writes the entry at info, category "memory", source "memory::context_manifest": "memory
// context round {round}: {injectedRefCount} static refs / {activeRecallCandidateCount} active
// candidates" with the manifest as details. Nothing is built when the logger would drop the
// entry. Never throws.
void log_memory_context_manifest(const MemoryManifestInputs& inputs) noexcept;

}  // namespace ov::agent_runtime::streaming_loop
