// `dreaming` of the configuration document.

#include "ov/core/config/dreaming_config.hpp"

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {

namespace {

using config_json::ConfigReader;
using config_json::ordered;
using ov::json::Ordered;
using ov::json::Value;
using ov::json::widen_float;

constexpr std::string_view kDreamingIdleFields[] = {"enabled", "idleMinutes"};
constexpr std::string_view kDreamingCronFields[] = {"enabled", "cronExpr"};
constexpr std::string_view kDreamingPromotionFields[] = {"minScore", "maxPromote"};
constexpr std::string_view kDreamingProfileFields[] = {"enabled", "maxLinesPerScope"};
constexpr std::string_view kDreamingResolverFields[] = {"autoExpireOnLightCycle",   "autoResolveOnLightCycle",
                                                        "autoResolveMaxGroups",     "autoResolveMinConfidence",
                                                        "autoMergeNearDuplicates", "autoMergeSimilarity"};
constexpr std::string_view kDreamingFields[] = {
    "enabled",          "idleTrigger",        "cronTrigger",          "manualEnabled",  "promotion",
    "scopeDays",        "candidateLimit",     "narrativeMaxTokens",   "narrativeTimeoutSecs",
    "narrativeModel",   "modelOverride",      "profileSynthesis",     "deepResolver"};

}  // namespace

void to_json(Ordered& out, const IdleTriggerConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["idleMinutes"] = value.idle_minutes;
}

void from_json(const Value& in, IdleTriggerConfig& value) {
  const IdleTriggerConfig d;
  IdleTriggerConfig v;
  ConfigReader r(in, "IdleTriggerConfig", kDreamingIdleFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("idleMinutes", v.idle_minutes, d.idle_minutes);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const CronTriggerConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["cronExpr"] = value.cron_expr;
}

void from_json(const Value& in, CronTriggerConfig& value) {
  const CronTriggerConfig d;
  CronTriggerConfig v;
  ConfigReader r(in, "CronTriggerConfig", kDreamingCronFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("cronExpr", v.cron_expr, d.cron_expr);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const PromotionThresholds& value) {
  out = Ordered::object();
  out["minScore"] = widen_float(value.min_score);
  out["maxPromote"] = value.max_promote;
}

void from_json(const Value& in, PromotionThresholds& value) {
  const PromotionThresholds d;
  PromotionThresholds v;
  ConfigReader r(in, "PromotionThresholds", kDreamingPromotionFields);
  r.optional("minScore", v.min_score, d.min_score);
  r.usize("maxPromote", v.max_promote, d.max_promote);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const ProfileSynthesisConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["maxLinesPerScope"] = value.max_lines_per_scope;
}

void from_json(const Value& in, ProfileSynthesisConfig& value) {
  const ProfileSynthesisConfig d;
  ProfileSynthesisConfig v;
  ConfigReader r(in, "ProfileSynthesisConfig", kDreamingProfileFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.usize("maxLinesPerScope", v.max_lines_per_scope, d.max_lines_per_scope);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const DeepResolverConfig& value) {
  out = Ordered::object();
  out["autoExpireOnLightCycle"] = value.auto_expire_on_light_cycle;
  out["autoResolveOnLightCycle"] = value.auto_resolve_on_light_cycle;
  out["autoResolveMaxGroups"] = value.auto_resolve_max_groups;
  out["autoResolveMinConfidence"] = widen_float(value.auto_resolve_min_confidence);
  out["autoMergeNearDuplicates"] = value.auto_merge_near_duplicates;
  out["autoMergeSimilarity"] = widen_float(value.auto_merge_similarity);
}

void from_json(const Value& in, DeepResolverConfig& value) {
  const DeepResolverConfig d;
  DeepResolverConfig v;
  ConfigReader r(in, "DeepResolverConfig", kDreamingResolverFields);
  r.optional("autoExpireOnLightCycle", v.auto_expire_on_light_cycle, d.auto_expire_on_light_cycle);
  r.optional("autoResolveOnLightCycle", v.auto_resolve_on_light_cycle, d.auto_resolve_on_light_cycle);
  r.usize("autoResolveMaxGroups", v.auto_resolve_max_groups, d.auto_resolve_max_groups);
  r.optional("autoResolveMinConfidence", v.auto_resolve_min_confidence, d.auto_resolve_min_confidence);
  r.optional("autoMergeNearDuplicates", v.auto_merge_near_duplicates, d.auto_merge_near_duplicates);
  r.optional("autoMergeSimilarity", v.auto_merge_similarity, d.auto_merge_similarity);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const DreamingConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["idleTrigger"] = ordered(value.idle_trigger);
  out["cronTrigger"] = ordered(value.cron_trigger);
  out["manualEnabled"] = value.manual_enabled;
  out["promotion"] = ordered(value.promotion);
  out["scopeDays"] = value.scope_days;
  out["candidateLimit"] = value.candidate_limit;
  out["narrativeMaxTokens"] = value.narrative_max_tokens;
  out["narrativeTimeoutSecs"] = value.narrative_timeout_secs;
  ov::json::put_optional(out, "narrativeModel", value.narrative_model);
  if (value.model_override) out["modelOverride"] = ordered(*value.model_override);
  out["profileSynthesis"] = ordered(value.profile_synthesis);
  out["deepResolver"] = ordered(value.deep_resolver);
}

void from_json(const Value& in, DreamingConfig& value) {
  const DreamingConfig d;
  DreamingConfig v;
  ConfigReader r(in, "DreamingConfig", kDreamingFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("idleTrigger", v.idle_trigger, d.idle_trigger);
  r.optional("cronTrigger", v.cron_trigger, d.cron_trigger);
  r.optional("manualEnabled", v.manual_enabled, d.manual_enabled);
  r.optional("promotion", v.promotion, d.promotion);
  r.optional("scopeDays", v.scope_days, d.scope_days);
  r.usize("candidateLimit", v.candidate_limit, d.candidate_limit);
  r.optional("narrativeMaxTokens", v.narrative_max_tokens, d.narrative_max_tokens);
  r.optional("narrativeTimeoutSecs", v.narrative_timeout_secs, d.narrative_timeout_secs);
  r.optional("narrativeModel", v.narrative_model);
  r.optional("modelOverride", v.model_override);
  r.optional("profileSynthesis", v.profile_synthesis, d.profile_synthesis);
  r.optional("deepResolver", v.deep_resolver, d.deep_resolver);
  r.finish();
  value = std::move(v);
}

}  // namespace ov::core
