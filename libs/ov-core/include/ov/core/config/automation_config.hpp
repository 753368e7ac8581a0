// ov/core/config/automation_config.hpp: the sections of the configuration document that
// govern work the agent does on its own:
//
//   `recap`              RecapConfig          activity reports over past sessions
//   `cron`               CronConfig           the scheduler of timed tasks
//   `skills`             SkillsConfig         automatic skill review, remote installs
//   `skillPromptBudget`  SkillPromptBudget    limits of skill discovery and the skills
//                                             catalogue (snake-case keys)
//
// Readers: object or positional array form, unknown keys skipped, a missing key takes its
// default, a wrong type, an integer outside its width or an unknown enumeration text fails
// the read. Values are kept as written; their users bound them.
//
// Plain values; any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/model_selection.hpp"

namespace ov::core {

struct RecapConfig {
  std::optional<std::string> analysis_agent;  // "analysisAgent": older model choice, an agent id
  std::optional<ModelChain> model_override;   // "modelOverride": left out when unset
  std::optional<std::string> language;        // "language": none = the interface language
  std::uint32_t default_range_days = 30;      // "defaultRangeDays"
  std::uint32_t max_sessions_per_report = 500;  // "maxSessionsPerReport"
  std::uint8_t facet_concurrency = 4;         // "facetConcurrency"
  std::uint32_t cache_retention_days = 180;   // "cacheRetentionDays"
  friend bool operator==(const RecapConfig&, const RecapConfig&) = default;
};

struct CronConfig {
  std::uint32_t max_concurrent = 5;    // "maxConcurrent": 0 = no cap
  std::uint64_t job_timeout_secs = 0;  // "jobTimeoutSecs": 0 = none
  std::uint64_t at_grace_secs = 300;   // "atGraceSecs"
  friend bool operator==(const CronConfig&, const CronConfig&) = default;
};

enum class ReviewPromotionMode { Draft, Auto };
inline constexpr std::pair<ReviewPromotionMode, std::string_view> kReviewPromotionModeNames[] = {
    {ReviewPromotionMode::Draft, "draft"}, {ReviewPromotionMode::Auto, "auto"}};
constexpr std::span<const std::pair<ReviewPromotionMode, std::string_view>> json_enum_names(ReviewPromotionMode) {
  return kReviewPromotionModeNames;
}

struct SkillsAutoReviewConfig {
  bool enabled = true;                                       // "enabled"
  ReviewPromotionMode promotion = ReviewPromotionMode::Draft;  // "promotion"
  std::uint64_t cooldown_secs = 900;                         // "cooldownSecs"
  std::size_t token_threshold = 12000;                       // "tokenThreshold" (usize)
  std::size_t message_threshold = 20;                        // "messageThreshold" (usize)
  std::size_t tool_use_threshold = 3;                        // "toolUseThreshold" (usize)
  bool correction_signal_enabled = true;                     // "correctionSignalEnabled"
  bool require_tool_use = true;                              // "requireToolUse"
  std::size_t min_message_count = 4;                         // "minMessageCount" (usize)
  std::uint64_t discard_blacklist_days = 30;                 // "discardBlacklistDays"
  std::size_t top_k_for_dedup = 5;                           // "topKForDedup" (usize)
  std::optional<std::string> review_model;                   // "reviewModel": "provider:model"; left out when unset
  std::optional<ModelChain> model_override;                  // "modelOverride": left out when unset
  std::size_t candidate_limit = 24;                          // "candidateLimit" (usize)
  std::uint64_t timeout_secs = 90;                           // "timeoutSecs"
  std::optional<std::string> review_system_override;         // "reviewSystemOverride": left out when unset
  std::vector<std::string> extra_reject_categories;          // "extraRejectCategories": left out when empty
  float min_reuse_probability = 0.7F;                        // "minReuseProbability" (32-bit)
  std::size_t session_recap_threshold = 2;                   // "sessionRecapThreshold" (usize)
  std::size_t min_steps = 2;                                 // "minSteps" (usize)
  std::size_t max_steps = 12;                                // "maxSteps" (usize)
  bool auto_curator_enabled = false;                         // "autoCuratorEnabled"
  std::uint64_t auto_curator_interval_days = 7;              // "autoCuratorIntervalDays"
  std::uint64_t retention_days = 180;                        // "retentionDays"
  friend bool operator==(const SkillsAutoReviewConfig&, const SkillsAutoReviewConfig&) = default;
};

struct SkillsConfig {
  SkillsAutoReviewConfig auto_review;  // "autoReview"
  bool allow_remote_install = false;   // "allowRemoteInstall"
  friend bool operator==(const SkillsConfig&, const SkillsConfig&) = default;
};

struct SkillPromptBudget {
  std::size_t max_count = 150;                 // "max_count" (usize): skills in the catalogue
  std::size_t max_chars = 30000;               // "max_chars" (usize): catalogue byte budget
  std::uint64_t max_file_bytes = 262144;       // "max_file_bytes": skill discovery
  std::size_t max_candidates_per_root = 300;   // "max_candidates_per_root" (usize)
  friend bool operator==(const SkillPromptBudget&, const SkillPromptBudget&) = default;
};

void to_json(nlohmann::ordered_json& out, const RecapConfig& value);
void from_json(const nlohmann::json& in, RecapConfig& value);
void to_json(nlohmann::ordered_json& out, const CronConfig& value);
void from_json(const nlohmann::json& in, CronConfig& value);
void to_json(nlohmann::ordered_json& out, const SkillsAutoReviewConfig& value);
void from_json(const nlohmann::json& in, SkillsAutoReviewConfig& value);
void to_json(nlohmann::ordered_json& out, const SkillsConfig& value);
void from_json(const nlohmann::json& in, SkillsConfig& value);
void to_json(nlohmann::ordered_json& out, const SkillPromptBudget& value);
void from_json(const nlohmann::json& in, SkillPromptBudget& value);

}  // namespace ov::core
