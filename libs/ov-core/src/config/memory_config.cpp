// The memory sections of the configuration: readers, writers and the load-time clamp of
// the memory runtime contract.

#include "ov/core/config/memory_config.hpp"

#include <algorithm>

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {
namespace {

using config_json::ConfigReader;
using config_json::ordered;

using ov::json::ObjectReader;
using ov::json::Ordered;
using ov::json::Value;

constexpr std::string_view kCoreFields[] = {"enabled",       "totalTokens",    "hardMaxTokens",
                                            "globalTokens",  "agentTokens",    "projectTokens",
                                            "protocolTokens", "topicReadMaxTokens"};
constexpr std::string_view kRecallFields[] = {
    "enabled",   "userConfigured", "mode",          "maxTokens",         "maxSelected",  "candidateLimit",
    "timeoutMs", "includeClaims",  "includeProfile", "includeProcedures", "includeGraph"};
constexpr std::string_view kDeepRecallFields[] = {"enabled", "timeoutMs", "cacheTtlSecs", "maxChars",
                                                  "budgetTokens"};
constexpr std::string_view kLearningFields[] = {"mode", "promoteCoreAutomatically"};
constexpr std::string_view kRolloutFields[] = {"enabled", "dynamicRecall", "coreRepository", "shadowPlan"};
constexpr std::string_view kCompatibilityFields[] = {"legacyStaticMemory"};
constexpr std::string_view kPreferenceFields[] = {"style", "supplemental"};
constexpr std::string_view kPreferencesFields[] = {"extraction", "profile", "dreaming"};
constexpr std::string_view kRuntimeFields[] = {"configVersion", "enabled", "core",          "recall",
                                               "deepRecall",    "learning", "rollout",      "compatibility",
                                               "promptPreferences"};
constexpr std::string_view kExtractFields[] = {
    "enabled",       "autoExtract",           "extractProviderId",        "extractModelId",
    "modelOverride", "flushBeforeCompact",    "extractTokenThreshold",    "extractTimeThresholdSecs",
    "extractMessageThreshold", "extractIdleTimeoutSecs", "enableReflection", "extractClaims",
    "reviewFirst"};
constexpr std::string_view kSelectionFields[] = {"enabled", "threshold", "maxSelected"};
constexpr std::string_view kSectionFields[] = {"userProfile", "aboutUser", "preferences", "projectContext",
                                               "references"};
constexpr std::string_view kBudgetFields[] = {"totalChars", "coreMemoryFileChars", "sqliteEntryMaxChars",
                                              "sqliteSections"};

template <class T>
T clamp_value(T value, T low, T high) {
  return std::clamp(value, low, high);
}

// 0 becomes 1, and the value is lowered to `high`.
std::uint64_t at_least_one_at_most(std::uint64_t value, std::uint64_t high) {
  return value == 0 ? 1 : std::min(value, high);
}

}  // namespace

std::string_view to_string(MemoryRecallMode value) { return ov::json::enum_name(value); }
std::string_view to_string(MemoryLearningMode value) { return ov::json::enum_name(value); }
std::string_view to_string(MemoryPromptStyle value) { return ov::json::enum_name(value); }

// ---------------------------------------------------------------------------------------

void to_json(Ordered& out, const CoreMemoryRuntimeConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["totalTokens"] = value.total_tokens;
  out["hardMaxTokens"] = value.hard_max_tokens;
  out["globalTokens"] = value.global_tokens;
  out["agentTokens"] = value.agent_tokens;
  out["projectTokens"] = value.project_tokens;
  out["protocolTokens"] = value.protocol_tokens;
  out["topicReadMaxTokens"] = value.topic_read_max_tokens;
}

void from_json(const Value& in, CoreMemoryRuntimeConfig& value) {
  const CoreMemoryRuntimeConfig d;
  CoreMemoryRuntimeConfig v;
  ConfigReader r(in, "CoreMemoryRuntimeConfig", kCoreFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("totalTokens", v.total_tokens, d.total_tokens);
  r.optional("hardMaxTokens", v.hard_max_tokens, d.hard_max_tokens);
  r.optional("globalTokens", v.global_tokens, d.global_tokens);
  r.optional("agentTokens", v.agent_tokens, d.agent_tokens);
  r.optional("projectTokens", v.project_tokens, d.project_tokens);
  r.optional("protocolTokens", v.protocol_tokens, d.protocol_tokens);
  r.optional("topicReadMaxTokens", v.topic_read_max_tokens, d.topic_read_max_tokens);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const MemoryRecallRuntimeConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["userConfigured"] = value.user_configured;
  out["mode"] = std::string(to_string(value.mode));
  out["maxTokens"] = value.max_tokens;
  out["maxSelected"] = value.max_selected;
  out["candidateLimit"] = value.candidate_limit;
  out["timeoutMs"] = value.timeout_ms;
  out["includeClaims"] = value.include_claims;
  out["includeProfile"] = value.include_profile;
  out["includeProcedures"] = value.include_procedures;
  out["includeGraph"] = value.include_graph;
}

void from_json(const Value& in, MemoryRecallRuntimeConfig& value) {
  const MemoryRecallRuntimeConfig d;
  MemoryRecallRuntimeConfig v;
  ConfigReader r(in, "MemoryRecallRuntimeConfig", kRecallFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("userConfigured", v.user_configured, d.user_configured);
  r.optional("mode", v.mode, d.mode);
  r.optional("maxTokens", v.max_tokens, d.max_tokens);
  r.optional("maxSelected", v.max_selected, d.max_selected);
  r.optional("candidateLimit", v.candidate_limit, d.candidate_limit);
  r.optional("timeoutMs", v.timeout_ms, d.timeout_ms);
  r.optional("includeClaims", v.include_claims, d.include_claims);
  r.optional("includeProfile", v.include_profile, d.include_profile);
  r.optional("includeProcedures", v.include_procedures, d.include_procedures);
  r.optional("includeGraph", v.include_graph, d.include_graph);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const DeepRecallRuntimeConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["timeoutMs"] = value.timeout_ms;
  out["cacheTtlSecs"] = value.cache_ttl_secs;
  out["maxChars"] = value.max_chars;
  out["budgetTokens"] = value.budget_tokens;
}

void from_json(const Value& in, DeepRecallRuntimeConfig& value) {
  const DeepRecallRuntimeConfig d;
  DeepRecallRuntimeConfig v;
  ConfigReader r(in, "DeepRecallRuntimeConfig", kDeepRecallFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("timeoutMs", v.timeout_ms, d.timeout_ms);
  r.optional("cacheTtlSecs", v.cache_ttl_secs, d.cache_ttl_secs);
  r.optional("maxChars", v.max_chars, d.max_chars);
  r.optional("budgetTokens", v.budget_tokens, d.budget_tokens);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const MemoryLearningRuntimeConfig& value) {
  out = Ordered::object();
  out["mode"] = std::string(to_string(value.mode));
  out["promoteCoreAutomatically"] = value.promote_core_automatically;
}

void from_json(const Value& in, MemoryLearningRuntimeConfig& value) {
  const MemoryLearningRuntimeConfig d;
  MemoryLearningRuntimeConfig v;
  ConfigReader r(in, "MemoryLearningRuntimeConfig", kLearningFields);
  r.optional("mode", v.mode, d.mode);
  r.optional("promoteCoreAutomatically", v.promote_core_automatically, d.promote_core_automatically);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const MemoryUxV2RolloutConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["dynamicRecall"] = value.dynamic_recall;
  out["coreRepository"] = value.core_repository;
  out["shadowPlan"] = value.shadow_plan;
}

void from_json(const Value& in, MemoryUxV2RolloutConfig& value) {
  const MemoryUxV2RolloutConfig d;
  MemoryUxV2RolloutConfig v;
  ConfigReader r(in, "MemoryUxV2RolloutConfig", kRolloutFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("dynamicRecall", v.dynamic_recall, d.dynamic_recall);
  r.optional("coreRepository", v.core_repository, d.core_repository);
  r.optional("shadowPlan", v.shadow_plan, d.shadow_plan);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const MemoryCompatibilityConfig& value) {
  out = Ordered::object();
  out["legacyStaticMemory"] = value.legacy_static_memory;
}

void from_json(const Value& in, MemoryCompatibilityConfig& value) {
  MemoryCompatibilityConfig v;
  ConfigReader r(in, "MemoryCompatibilityConfig", kCompatibilityFields);
  r.optional("legacyStaticMemory", v.legacy_static_memory, false);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const MemoryPromptPreference& value) {
  out = Ordered::object();
  out["style"] = std::string(to_string(value.style));
  out["supplemental"] = value.supplemental;
}

void from_json(const Value& in, MemoryPromptPreference& value) {
  MemoryPromptPreference v;
  ConfigReader r(in, "MemoryPromptPreference", kPreferenceFields);
  r.optional("style", v.style, MemoryPromptStyle::Default);
  r.optional("supplemental", v.supplemental, std::string());
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const MemoryPromptPreferences& value) {
  out = Ordered::object();
  out["extraction"] = ordered(value.extraction);
  out["profile"] = ordered(value.profile);
  out["dreaming"] = ordered(value.dreaming);
}

void from_json(const Value& in, MemoryPromptPreferences& value) {
  MemoryPromptPreferences v;
  ConfigReader r(in, "MemoryPromptPreferences", kPreferencesFields);
  r.optional("extraction", v.extraction, {});
  r.optional("profile", v.profile, {});
  r.optional("dreaming", v.dreaming, {});
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const MemoryRuntimeConfig& value) {
  out = Ordered::object();
  out["configVersion"] = value.config_version;
  out["enabled"] = value.enabled;
  out["core"] = ordered(value.core);
  out["recall"] = ordered(value.recall);
  out["deepRecall"] = ordered(value.deep_recall);
  out["learning"] = ordered(value.learning);
  out["rollout"] = ordered(value.rollout);
  out["compatibility"] = ordered(value.compatibility);
  out["promptPreferences"] = ordered(value.prompt_preferences);
}

void from_json(const Value& in, MemoryRuntimeConfig& value) {
  MemoryRuntimeConfig v;
  ConfigReader r(in, "MemoryRuntimeConfig", kRuntimeFields);
  r.optional("configVersion", v.config_version, kMemoryConfigContractVersion);
  r.optional("enabled", v.enabled, true);
  r.optional("core", v.core, {});
  r.optional("recall", v.recall, {});
  r.optional("deepRecall", v.deep_recall, {});
  r.optional("learning", v.learning, {});
  r.optional("rollout", v.rollout, {});
  r.optional("compatibility", v.compatibility, {});
  r.optional("promptPreferences", v.prompt_preferences, {});
  r.finish();
  value = std::move(v);
}

MemoryRuntimeConfig normalize_memory_runtime_config(MemoryRuntimeConfig config) {
  CoreMemoryRuntimeConfig& core = config.core;
  core.total_tokens = clamp_value<std::uint32_t>(core.total_tokens, 128, 16384);
  core.hard_max_tokens = std::max(clamp_value<std::uint32_t>(core.hard_max_tokens, 256, 16384), core.total_tokens);
  // The protocol text may take the whole core budget, never more.
  core.protocol_tokens = core.protocol_tokens < 32 ? 32 : std::min(core.protocol_tokens, core.total_tokens);
  core.global_tokens = clamp_value<std::uint32_t>(core.global_tokens, 32, 16384);
  core.agent_tokens = clamp_value<std::uint32_t>(core.agent_tokens, 32, 16384);
  core.project_tokens = clamp_value<std::uint32_t>(core.project_tokens, 32, 16384);
  core.topic_read_max_tokens = clamp_value<std::uint32_t>(core.topic_read_max_tokens, 64, 4096);

  MemoryRecallRuntimeConfig& recall = config.recall;
  recall.max_tokens = clamp_value<std::uint32_t>(recall.max_tokens, 64, 2400);
  recall.max_selected = at_least_one_at_most(recall.max_selected, 20);
  recall.candidate_limit = at_least_one_at_most(recall.candidate_limit, 100);
  recall.timeout_ms = clamp_value<std::uint64_t>(recall.timeout_ms, 20, 2000);

  DeepRecallRuntimeConfig& deep = config.deep_recall;
  deep.timeout_ms = clamp_value<std::uint64_t>(deep.timeout_ms, 500, 15000);
  deep.cache_ttl_secs = clamp_value<std::uint64_t>(deep.cache_ttl_secs, 10, 3600);
  deep.max_chars = clamp_value<std::uint64_t>(deep.max_chars, 80, 4000);
  deep.budget_tokens = clamp_value<std::uint32_t>(deep.budget_tokens, 64, 2400);
  return config;
}

// ---------------------------------------------------------------------------------------

void to_json(Ordered& out, const MemoryExtractConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["autoExtract"] = value.auto_extract;
  ov::json::put_optional(out, "extractProviderId", value.extract_provider_id);
  ov::json::put_optional(out, "extractModelId", value.extract_model_id);
  if (value.model_override) out["modelOverride"] = ordered(*value.model_override);
  out["flushBeforeCompact"] = value.flush_before_compact;
  out["extractTokenThreshold"] = value.extract_token_threshold;
  out["extractTimeThresholdSecs"] = value.extract_time_threshold_secs;
  out["extractMessageThreshold"] = value.extract_message_threshold;
  out["extractIdleTimeoutSecs"] = value.extract_idle_timeout_secs;
  out["enableReflection"] = value.enable_reflection;
  out["extractClaims"] = value.extract_claims;
  out["reviewFirst"] = value.review_first;
}

void from_json(const Value& in, MemoryExtractConfig& value) {
  const MemoryExtractConfig d;
  MemoryExtractConfig v;
  ConfigReader r(in, "MemoryExtractConfig", kExtractFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("autoExtract", v.auto_extract, d.auto_extract);
  r.optional("extractProviderId", v.extract_provider_id);
  r.optional("extractModelId", v.extract_model_id);
  r.optional("modelOverride", v.model_override);
  r.optional("flushBeforeCompact", v.flush_before_compact, d.flush_before_compact);
  r.usize("extractTokenThreshold", v.extract_token_threshold, d.extract_token_threshold);
  r.optional("extractTimeThresholdSecs", v.extract_time_threshold_secs, d.extract_time_threshold_secs);
  r.usize("extractMessageThreshold", v.extract_message_threshold, d.extract_message_threshold);
  r.optional("extractIdleTimeoutSecs", v.extract_idle_timeout_secs, d.extract_idle_timeout_secs);
  r.optional("enableReflection", v.enable_reflection, d.enable_reflection);
  r.optional("extractClaims", v.extract_claims, d.extract_claims);
  r.optional("reviewFirst", v.review_first, d.review_first);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const MemorySelectionConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["threshold"] = value.threshold;
  out["maxSelected"] = value.max_selected;
}

void from_json(const Value& in, MemorySelectionConfig& value) {
  const MemorySelectionConfig d;
  MemorySelectionConfig v;
  ConfigReader r(in, "MemorySelectionConfig", kSelectionFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.usize("threshold", v.threshold, d.threshold);
  r.usize("maxSelected", v.max_selected, d.max_selected);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const SqliteSectionBudgets& value) {
  out = Ordered::object();
  out["userProfile"] = value.user_profile;
  out["aboutUser"] = value.about_user;
  out["preferences"] = value.preferences;
  out["projectContext"] = value.project_context;
  out["references"] = value.references;
}

void from_json(const Value& in, SqliteSectionBudgets& value) {
  const SqliteSectionBudgets d;
  SqliteSectionBudgets v;
  ConfigReader r(in, "SqliteSectionBudgets", kSectionFields);
  // `aboutYou` is the older name of `userProfile`; both name one field, so giving both is
  // the same fault as giving one key twice. It is taken through a reader of its own so that
  // text read directly refuses it repeated, as it refuses every other key.
  const Value* about_you = nullptr;
  if (in.is_object()) {
    ObjectReader older(in, "SqliteSectionBudgets");
    older.allow_unknown_fields();
    about_you = older.raw("aboutYou");
  }
  if (about_you != nullptr && r.has("userProfile")) ov::json::fail_at(in, "duplicate field `userProfile`");
  r.usize("userProfile", v.user_profile, d.user_profile);
  if (about_you != nullptr) ov::json::read_usize(*about_you, v.user_profile);
  r.usize("aboutUser", v.about_user, d.about_user);
  r.usize("preferences", v.preferences, d.preferences);
  r.usize("projectContext", v.project_context, d.project_context);
  r.usize("references", v.references, d.references);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const MemoryBudgetConfig& value) {
  out = Ordered::object();
  out["totalChars"] = value.total_chars;
  out["coreMemoryFileChars"] = value.core_memory_file_chars;
  out["sqliteEntryMaxChars"] = value.sqlite_entry_max_chars;
  out["sqliteSections"] = ordered(value.sqlite_sections);
}

void from_json(const Value& in, MemoryBudgetConfig& value) {
  const MemoryBudgetConfig d;
  MemoryBudgetConfig v;
  ConfigReader r(in, "MemoryBudgetConfig", kBudgetFields);
  r.usize("totalChars", v.total_chars, d.total_chars);
  r.usize("coreMemoryFileChars", v.core_memory_file_chars, d.core_memory_file_chars);
  r.usize("sqliteEntryMaxChars", v.sqlite_entry_max_chars, d.sqlite_entry_max_chars);
  r.optional("sqliteSections", v.sqlite_sections, d.sqlite_sections);
  r.finish();
  value = v;
}

}  // namespace ov::core
