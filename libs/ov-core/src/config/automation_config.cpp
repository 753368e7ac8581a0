// Recap, scheduler and skills sections of the configuration.

#include "ov/core/config/automation_config.hpp"

#include <utility>

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {
namespace detail_automation_config {

using config_json::ConfigReader;
using config_json::RecordWriter;
using ov::json::Ordered;
using ov::json::Value;

constexpr std::string_view kRecapFields[] = {"analysisAgent",        "modelOverride",    "language",
                                             "defaultRangeDays",     "maxSessionsPerReport", "facetConcurrency",
                                             "cacheRetentionDays"};
constexpr std::string_view kCronFields[] = {"maxConcurrent", "jobTimeoutSecs", "atGraceSecs"};
constexpr std::string_view kAutoReviewFields[] = {
    "enabled",           "promotion",         "cooldownSecs",          "tokenThreshold",     "messageThreshold",
    "toolUseThreshold",  "correctionSignalEnabled", "requireToolUse",  "minMessageCount",    "discardBlacklistDays",
    "topKForDedup",      "reviewModel",       "modelOverride",         "candidateLimit",     "timeoutSecs",
    "reviewSystemOverride", "extraRejectCategories", "minReuseProbability", "sessionRecapThreshold", "minSteps",
    "maxSteps",          "autoCuratorEnabled", "autoCuratorIntervalDays", "retentionDays"};
constexpr std::string_view kSkillsFields[] = {"autoReview", "allowRemoteInstall"};
constexpr std::string_view kSkillBudgetFields[] = {"max_count", "max_chars", "max_file_bytes",
                                                   "max_candidates_per_root"};

}  // namespace detail_automation_config
using namespace detail_automation_config;

void to_json(Ordered& out, const RecapConfig& value) {
  RecordWriter(out)
      .put("analysisAgent", value.analysis_agent)
      .put_set("modelOverride", value.model_override)
      .put("language", value.language)
      .put("defaultRangeDays", value.default_range_days)
      .put("maxSessionsPerReport", value.max_sessions_per_report)
      .put("facetConcurrency", value.facet_concurrency)
      .put("cacheRetentionDays", value.cache_retention_days);
}

void from_json(const Value& in, RecapConfig& value) {
  const RecapConfig d;
  RecapConfig v;
  ConfigReader r(in, "RecapConfig", kRecapFields);
  r.optional("analysisAgent", v.analysis_agent);
  r.optional("modelOverride", v.model_override);
  r.optional("language", v.language);
  r.optional("defaultRangeDays", v.default_range_days, d.default_range_days);
  r.optional("maxSessionsPerReport", v.max_sessions_per_report, d.max_sessions_per_report);
  r.optional("facetConcurrency", v.facet_concurrency, d.facet_concurrency);
  r.optional("cacheRetentionDays", v.cache_retention_days, d.cache_retention_days);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const CronConfig& value) {
  RecordWriter(out)
      .put("maxConcurrent", value.max_concurrent)
      .put("jobTimeoutSecs", value.job_timeout_secs)
      .put("atGraceSecs", value.at_grace_secs);
}

void from_json(const Value& in, CronConfig& value) {
  const CronConfig d;
  CronConfig v;
  ConfigReader r(in, "CronConfig", kCronFields);
  r.optional("maxConcurrent", v.max_concurrent, d.max_concurrent);
  r.optional("jobTimeoutSecs", v.job_timeout_secs, d.job_timeout_secs);
  r.optional("atGraceSecs", v.at_grace_secs, d.at_grace_secs);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const SkillsAutoReviewConfig& value) {
  RecordWriter(out)
      .put("enabled", value.enabled)
      .put("promotion", value.promotion)
      .put("cooldownSecs", value.cooldown_secs)
      .put("tokenThreshold", value.token_threshold)
      .put("messageThreshold", value.message_threshold)
      .put("toolUseThreshold", value.tool_use_threshold)
      .put("correctionSignalEnabled", value.correction_signal_enabled)
      .put("requireToolUse", value.require_tool_use)
      .put("minMessageCount", value.min_message_count)
      .put("discardBlacklistDays", value.discard_blacklist_days)
      .put("topKForDedup", value.top_k_for_dedup)
      .put_set("reviewModel", value.review_model)
      .put_set("modelOverride", value.model_override)
      .put("candidateLimit", value.candidate_limit)
      .put("timeoutSecs", value.timeout_secs)
      .put_set("reviewSystemOverride", value.review_system_override)
      .put_nonempty("extraRejectCategories", value.extra_reject_categories)
      .put("minReuseProbability", value.min_reuse_probability)
      .put("sessionRecapThreshold", value.session_recap_threshold)
      .put("minSteps", value.min_steps)
      .put("maxSteps", value.max_steps)
      .put("autoCuratorEnabled", value.auto_curator_enabled)
      .put("autoCuratorIntervalDays", value.auto_curator_interval_days)
      .put("retentionDays", value.retention_days);
}

void from_json(const Value& in, SkillsAutoReviewConfig& value) {
  const SkillsAutoReviewConfig d;
  SkillsAutoReviewConfig v;
  ConfigReader r(in, "SkillsAutoReviewConfig", kAutoReviewFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("promotion", v.promotion, d.promotion);
  r.optional("cooldownSecs", v.cooldown_secs, d.cooldown_secs);
  r.usize("tokenThreshold", v.token_threshold, d.token_threshold);
  r.usize("messageThreshold", v.message_threshold, d.message_threshold);
  r.usize("toolUseThreshold", v.tool_use_threshold, d.tool_use_threshold);
  r.optional("correctionSignalEnabled", v.correction_signal_enabled, d.correction_signal_enabled);
  r.optional("requireToolUse", v.require_tool_use, d.require_tool_use);
  r.usize("minMessageCount", v.min_message_count, d.min_message_count);
  r.optional("discardBlacklistDays", v.discard_blacklist_days, d.discard_blacklist_days);
  r.usize("topKForDedup", v.top_k_for_dedup, d.top_k_for_dedup);
  r.optional("reviewModel", v.review_model);
  r.optional("modelOverride", v.model_override);
  r.usize("candidateLimit", v.candidate_limit, d.candidate_limit);
  r.optional("timeoutSecs", v.timeout_secs, d.timeout_secs);
  r.optional("reviewSystemOverride", v.review_system_override);
  r.optional("extraRejectCategories", v.extra_reject_categories, {});
  r.optional("minReuseProbability", v.min_reuse_probability, d.min_reuse_probability);
  r.usize("sessionRecapThreshold", v.session_recap_threshold, d.session_recap_threshold);
  r.usize("minSteps", v.min_steps, d.min_steps);
  r.usize("maxSteps", v.max_steps, d.max_steps);
  r.optional("autoCuratorEnabled", v.auto_curator_enabled, d.auto_curator_enabled);
  r.optional("autoCuratorIntervalDays", v.auto_curator_interval_days, d.auto_curator_interval_days);
  r.optional("retentionDays", v.retention_days, d.retention_days);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const SkillsConfig& value) {
  RecordWriter(out).put("autoReview", value.auto_review).put("allowRemoteInstall", value.allow_remote_install);
}

void from_json(const Value& in, SkillsConfig& value) {
  SkillsConfig v;
  ConfigReader r(in, "SkillsConfig", kSkillsFields);
  r.optional("autoReview", v.auto_review, {});
  r.optional("allowRemoteInstall", v.allow_remote_install, false);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const SkillPromptBudget& value) {
  RecordWriter(out)
      .put("max_count", value.max_count)
      .put("max_chars", value.max_chars)
      .put("max_file_bytes", value.max_file_bytes)
      .put("max_candidates_per_root", value.max_candidates_per_root);
}

void from_json(const Value& in, SkillPromptBudget& value) {
  const SkillPromptBudget d;
  SkillPromptBudget v;
  ConfigReader r(in, "SkillPromptBudget", kSkillBudgetFields);
  r.usize("max_count", v.max_count, d.max_count);
  r.usize("max_chars", v.max_chars, d.max_chars);
  r.optional("max_file_bytes", v.max_file_bytes, d.max_file_bytes);
  r.usize("max_candidates_per_root", v.max_candidates_per_root, d.max_candidates_per_root);
  r.finish();
  value = v;
}

}  // namespace ov::core
