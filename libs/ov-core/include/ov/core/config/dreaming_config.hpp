// ov/core/config/dreaming_config.hpp: `dreaming` of the configuration document
// (DreamingConfig): the background consolidation of memories, with its idle and scheduled
// triggers, promotion thresholds, profile synthesis and claim resolver.
//
// Readers: object or positional array form, unknown keys skipped, every key has a default;
// a nested record given as null fails ("invalid type: unit value, expected struct
// IdleTriggerConfig"). No range is checked: a `minScore` above 1 or an `idleMinutes` of 0
// stay as read. 32-bit numbers are written in their own shortest form (0.92, not
// 0.9200000166893005).
//
//   const DreamingConfig& dreaming = cached_config()->dreaming;
//   if (dreaming.enabled && dreaming.idle_trigger.enabled) ...
//
// Plain values; any thread may read a shared instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/model_selection.hpp"

namespace ov::core {

// `idleTrigger`: a cycle starts after the application has been idle.
struct IdleTriggerConfig {
  bool enabled = true;             // "enabled"
  std::uint32_t idle_minutes = 30;  // "idleMinutes"
  friend bool operator==(const IdleTriggerConfig&, const IdleTriggerConfig&) = default;
};

// `cronTrigger`: a cycle starts on a schedule (seconds-first cron text, not checked here).
struct CronTriggerConfig {
  bool enabled = false;                   // "enabled"
  std::string cron_expr = "0 0 3 * * *";  // "cronExpr": every day at 03:00:00
  friend bool operator==(const CronTriggerConfig&, const CronTriggerConfig&) = default;
};

// `promotion`: which candidates become long-term memories.
struct PromotionThresholds {
  float min_score = 0.75f;       // "minScore" (32-bit)
  std::size_t max_promote = 5;   // "maxPromote" (usize)
  friend bool operator==(const PromotionThresholds&, const PromotionThresholds&) = default;
};

// `profileSynthesis`: the per-scope aggregation of the user profile.
struct ProfileSynthesisConfig {
  bool enabled = true;                    // "enabled"
  std::size_t max_lines_per_scope = 12;   // "maxLinesPerScope" (usize)
  friend bool operator==(const ProfileSynthesisConfig&, const ProfileSynthesisConfig&) = default;
};

// `deepResolver`: automatic handling of conflicting or duplicate memory claims.
struct DeepResolverConfig {
  bool auto_expire_on_light_cycle = true;     // "autoExpireOnLightCycle"
  bool auto_resolve_on_light_cycle = true;    // "autoResolveOnLightCycle"
  std::size_t auto_resolve_max_groups = 8;    // "autoResolveMaxGroups" (usize)
  float auto_resolve_min_confidence = 0.92f;  // "autoResolveMinConfidence" (32-bit)
  bool auto_merge_near_duplicates = true;     // "autoMergeNearDuplicates"
  float auto_merge_similarity = 0.84f;        // "autoMergeSimilarity" (32-bit)
  friend bool operator==(const DeepResolverConfig&, const DeepResolverConfig&) = default;
};

// `dreaming`.
struct DreamingConfig {
  bool enabled = true;                            // "enabled"
  IdleTriggerConfig idle_trigger;                 // "idleTrigger"
  CronTriggerConfig cron_trigger;                 // "cronTrigger"
  bool manual_enabled = true;                     // "manualEnabled"
  PromotionThresholds promotion;                  // "promotion"
  std::uint32_t scope_days = 1;                   // "scopeDays"
  std::size_t candidate_limit = 50;               // "candidateLimit" (usize)
  std::uint32_t narrative_max_tokens = 2048;      // "narrativeMaxTokens"
  std::uint64_t narrative_timeout_secs = 60;      // "narrativeTimeoutSecs"
  // "narrativeModel": older "<providerId>:<modelId>" choice, used only while
  // `model_override` is unset; no key when unset.
  std::optional<std::string> narrative_model;
  std::optional<ModelChain> model_override;       // "modelOverride": no key when unset
  ProfileSynthesisConfig profile_synthesis;       // "profileSynthesis"
  DeepResolverConfig deep_resolver;               // "deepResolver"
  friend bool operator==(const DreamingConfig&, const DreamingConfig&) = default;
};

void to_json(nlohmann::ordered_json& out, const IdleTriggerConfig& value);
void from_json(const nlohmann::json& in, IdleTriggerConfig& value);
void to_json(nlohmann::ordered_json& out, const CronTriggerConfig& value);
void from_json(const nlohmann::json& in, CronTriggerConfig& value);
void to_json(nlohmann::ordered_json& out, const PromotionThresholds& value);
void from_json(const nlohmann::json& in, PromotionThresholds& value);
void to_json(nlohmann::ordered_json& out, const ProfileSynthesisConfig& value);
void from_json(const nlohmann::json& in, ProfileSynthesisConfig& value);
void to_json(nlohmann::ordered_json& out, const DeepResolverConfig& value);
void from_json(const nlohmann::json& in, DeepResolverConfig& value);
// Eleven keys, or thirteen with `narrativeModel` and `modelOverride` set.
void to_json(nlohmann::ordered_json& out, const DreamingConfig& value);
void from_json(const nlohmann::json& in, DreamingConfig& value);

}  // namespace ov::core
