// The application configuration document: reading by key or position, writing in key order.

#include "ov/core/config/app_config.hpp"

#include <utility>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "ov/base/json_reader.hpp"

namespace ov::core {

using ov::json::Ordered;
using ov::json::Value;

const std::array<std::string_view, 95> kAppConfigKeys = {
    "providers", "assistantPolicy", "activeModel", "fallbackModels", "defaultAgentId", "agentOrder",
    "extraSkillsDirs", "disabledSkills", "skillEnvCheck", "conditionalSkillsEnabled", "embeddingModels",
    "memoryEmbedding", "knowledgeEmbedding", "knowledgeChunk", "knowledgeSearch", "knowledgeCompile",
    "knowledgeMaintenance", "knowledgeVision", "noteTools", "knowledgePassiveRecall",
    "knowledgeMediaRetention", "knowledgeSourceLimits", "webSearch", "webFetch", "ssrf", "filesystem",
    "skillEnv", "memoryExtract", "memory", "memorySelection", "memoryBudget", "dedup", "memoryProviders",
    "hybridSearch", "temporalDecay", "mmr", "multimodal", "embeddingCache", "compact", "sessionTitle",
    "notification", "startupNotification", "mediaGen", "issueReporting", "canvas", "design", "browser",
    "image", "pdf", "toolTimeout", "timeoutPolicy", "toolResultDiskThreshold", "theme",
    "enhancedFocusIndicators", "language", "uiEffectsEnabled", "preventSleep", "sidebarUiMode", "proxy",
    "skillPromptBudget", "skillAllowBundled", "acpControl", "shortcuts", "quickPrompts", "plansDirectory",
    "temperature", "reasoningEffort", "planSubagent", "askUserQuestionTimeoutEnabled",
    "askUserQuestionTimeoutSecs", "channels", "deferredTools", "server", "recap", "asyncTools", "cron",
    "awareness", "sprite", "pet", "dreaming", "skills", "recallSummary", "toolCallNarrationEnabled",
    "permission", "onboarding", "mcpServers", "mcpGlobal", "localLlm", "stt", "hooks", "disableAllHooks",
    "hooksAllowProjectScope", "hookWorkspaceTrusts", "autoUpdate", "functionModels",
};

namespace {

void read_usize_option(const Value& in, std::optional<std::uint64_t>& out) {
  if (in.is_null()) {
    out.reset();
    return;
  }
  std::size_t value = 0;
  ov::json::read_usize(in, value);
  out = value;
}

void read_document(ov::json::ObjectReader& r, AppConfig& c) {
  // `providers` is required; its absence is reported once every other key has been read.
  r.optional("providers", c.providers, {});
  r.optional("assistantPolicy", c.assistant_policy, {});
  r.optional("activeModel", c.active_model);
  r.optional("fallbackModels", c.fallback_models, {});
  r.optional("defaultAgentId", c.default_agent_id, std::string("ov-main"));
  r.optional("agentOrder", c.agent_order, {});
  r.optional("extraSkillsDirs", c.extra_skills_dirs, {});
  r.optional("disabledSkills", c.disabled_skills, {});
  r.optional("skillEnvCheck", c.skill_env_check, true);
  r.optional("conditionalSkillsEnabled", c.conditional_skills_enabled, true);
  r.optional("embeddingModels", c.embedding_models, {});
  r.optional("memoryEmbedding", c.memory_embedding, {});
  r.optional("knowledgeEmbedding", c.knowledge_embedding, {});
  r.optional("knowledgeChunk", c.knowledge_chunk, {});
  r.optional("knowledgeSearch", c.knowledge_search, {});
  r.optional("knowledgeCompile", c.knowledge_compile, {});
  r.optional("knowledgeMaintenance", c.knowledge_maintenance, {});
  r.optional("knowledgeVision", c.knowledge_vision, {});
  r.optional("noteTools", c.note_tools, {});
  r.optional("knowledgePassiveRecall", c.knowledge_passive_recall, {});
  r.optional("knowledgeMediaRetention", c.knowledge_media_retention, {});
  r.optional("knowledgeSourceLimits", c.knowledge_source_limits, {});
  r.optional("webSearch", c.web_search, {});
  r.optional("webFetch", c.web_fetch, {});
  r.optional("ssrf", c.ssrf, {});
  r.optional("filesystem", c.filesystem, {});
  r.optional("skillEnv", c.skill_env, {});
  r.optional("memoryExtract", c.memory_extract, {});
  r.optional("memory", c.memory, {});
  r.optional("memorySelection", c.memory_selection, {});
  r.optional("memoryBudget", c.memory_budget, {});
  r.optional("dedup", c.dedup, {});
  r.optional("memoryProviders", c.memory_providers, {});
  r.optional("hybridSearch", c.hybrid_search, {});
  r.optional("temporalDecay", c.temporal_decay, {});
  r.optional("mmr", c.mmr, {});
  r.optional("multimodal", c.multimodal, {});
  r.optional("embeddingCache", c.embedding_cache, {});
  r.optional("compact", c.compact, {});
  r.optional("sessionTitle", c.session_title, {});
  r.optional("notification", c.notification, {});
  r.optional("startupNotification", c.startup_notification, {});
  r.optional("mediaGen", c.media_gen, {});
  r.optional("issueReporting", c.issue_reporting, {});
  r.optional("canvas", c.canvas, {});
  r.optional("design", c.design, {});
  r.optional("browser", c.browser);
  r.optional("image", c.image, {});
  r.optional("pdf", c.pdf, {});
  r.optional("toolTimeout", c.tool_timeout, 0);
  r.optional("timeoutPolicy", c.timeout_policy, {});
  r.optional_with("toolResultDiskThreshold", c.tool_result_disk_threshold, std::nullopt, read_usize_option);
  r.optional("theme", c.theme, "auto");
  r.optional("enhancedFocusIndicators", c.enhanced_focus_indicators, false);
  r.optional("language", c.language, "auto");
  r.optional("uiEffectsEnabled", c.ui_effects_enabled, false);
  r.optional("preventSleep", c.prevent_sleep, false);
  r.optional("sidebarUiMode", c.sidebar_ui_mode, "detailed");
  r.optional("proxy", c.proxy, {});
  r.optional("skillPromptBudget", c.skill_prompt_budget, {});
  r.optional("skillAllowBundled", c.skill_allow_bundled, {});
  r.optional("acpControl", c.acp_control, {});
  r.optional("shortcuts", c.shortcuts, {});
  r.optional("quickPrompts", c.quick_prompts, {});
  r.optional("plansDirectory", c.plans_directory);
  r.optional("temperature", c.temperature);
  r.optional("reasoningEffort", c.reasoning_effort, "medium");
  r.optional("planSubagent", c.plan_subagent, false);
  r.optional("askUserQuestionTimeoutEnabled", c.ask_user_question_timeout_enabled, false);
  r.optional("askUserQuestionTimeoutSecs", c.ask_user_question_timeout_secs, 0);
  r.optional("channels", c.channels, {});
  r.optional("deferredTools", c.deferred_tools, {});
  r.optional("server", c.server, {});
  r.optional("recap", c.recap, {});
  r.optional("asyncTools", c.async_tools, {});
  r.optional("cron", c.cron, {});
  r.optional("awareness", c.awareness, {});
  r.optional("sprite", c.sprite, {});
  r.optional("pet", c.pet, {});
  r.optional("dreaming", c.dreaming, {});
  r.optional("skills", c.skills, {});
  r.optional("recallSummary", c.recall_summary, {});
  r.optional("toolCallNarrationEnabled", c.tool_call_narration_enabled, true);
  r.optional("permission", c.permission, {});
  r.optional("onboarding", c.onboarding, {});
  r.optional("mcpServers", c.mcp_servers, {});
  r.optional("mcpGlobal", c.mcp_global, {});
  r.optional("localLlm", c.local_llm, {});
  r.optional("stt", c.stt, {});
  r.optional("hooks", c.hooks, {});
  r.optional("disableAllHooks", c.disable_all_hooks, false);
  r.optional("hooksAllowProjectScope", c.hooks_allow_project_scope, false);
  r.optional("hookWorkspaceTrusts", c.hook_workspace_trusts, {});
  r.optional("autoUpdate", c.auto_update, {});
  r.optional("functionModels", c.function_models, {});
}

// Appends without the ordered map's search for an existing key: every key is written once.
template <class T>
void put(Ordered::object_t& out, std::string_view key, T&& value) {
  out.emplace_back(std::string(key), Ordered(std::forward<T>(value)));
}

template <class T>
void put(Ordered::object_t& out, std::string_view key, const std::optional<T>& value) {
  if (value) {
    put(out, key, *value);
  } else {
    out.emplace_back(std::string(key), Ordered(nullptr));
  }
}

}  // namespace

AppConfig default_app_config() { return AppConfig{}; }

AppConfig app_config_from_json(const Ordered& document) {
  ov::json::NullWordingScope null_wording(ov::json::kConfigNullWording);
  ov::json::detail::NoSourceMap plain;
  const Value tree(document);
  if (!tree.is_object() && !tree.is_array()) ov::json::fail_invalid_type(tree, "struct AppConfig");
  AppConfig config;
  ov::json::ObjectReader reader(tree, "AppConfig", std::span<const std::string_view>(kAppConfigKeys));
  reader.allow_unknown_fields();
  read_document(reader, config);
  // Every other key is checked first: the document's first bad value is the one reported.
  if (!reader.has("providers")) {
    if (tree.is_array()) {
      throw ov::json::JsonError(
          fmt::format("invalid length {}, expected struct AppConfig with {} elements", tree.size(),
                      kAppConfigKeys.size()),
          std::nullopt);
    }
    throw ov::json::JsonError("missing field `providers`", std::nullopt);
  }
  reader.finish();
  return config;
}

Ordered app_config_to_json(const AppConfig& c) {
  Ordered document = Ordered::object();
  auto& out = document.get_ref<Ordered::object_t&>();
  out.reserve(kAppConfigKeys.size());
  put(out, "providers", c.providers);
  put(out, "assistantPolicy", c.assistant_policy);
  put(out, "activeModel", c.active_model);
  put(out, "fallbackModels", c.fallback_models);
  put(out, "defaultAgentId", c.default_agent_id);
  put(out, "agentOrder", c.agent_order);
  put(out, "extraSkillsDirs", c.extra_skills_dirs);
  put(out, "disabledSkills", c.disabled_skills);
  put(out, "skillEnvCheck", c.skill_env_check);
  put(out, "conditionalSkillsEnabled", c.conditional_skills_enabled);
  put(out, "embeddingModels", c.embedding_models);
  put(out, "memoryEmbedding", c.memory_embedding);
  put(out, "knowledgeEmbedding", c.knowledge_embedding);
  put(out, "knowledgeChunk", c.knowledge_chunk);
  put(out, "knowledgeSearch", c.knowledge_search);
  put(out, "knowledgeCompile", c.knowledge_compile);
  put(out, "knowledgeMaintenance", c.knowledge_maintenance);
  put(out, "knowledgeVision", c.knowledge_vision);
  put(out, "noteTools", c.note_tools);
  put(out, "knowledgePassiveRecall", c.knowledge_passive_recall);
  put(out, "knowledgeMediaRetention", c.knowledge_media_retention);
  put(out, "knowledgeSourceLimits", c.knowledge_source_limits);
  put(out, "webSearch", c.web_search);
  put(out, "webFetch", c.web_fetch);
  put(out, "ssrf", c.ssrf);
  put(out, "filesystem", c.filesystem);
  put(out, "skillEnv", c.skill_env);
  put(out, "memoryExtract", c.memory_extract);
  put(out, "memory", c.memory);
  put(out, "memorySelection", c.memory_selection);
  put(out, "memoryBudget", c.memory_budget);
  put(out, "dedup", c.dedup);
  put(out, "memoryProviders", c.memory_providers);
  put(out, "hybridSearch", c.hybrid_search);
  put(out, "temporalDecay", c.temporal_decay);
  put(out, "mmr", c.mmr);
  put(out, "multimodal", c.multimodal);
  put(out, "embeddingCache", c.embedding_cache);
  put(out, "compact", c.compact);
  put(out, "sessionTitle", c.session_title);
  put(out, "notification", c.notification);
  put(out, "startupNotification", c.startup_notification);
  put(out, "mediaGen", c.media_gen);
  put(out, "issueReporting", c.issue_reporting);
  put(out, "canvas", c.canvas);
  put(out, "design", c.design);
  put(out, "browser", c.browser);
  put(out, "image", c.image);
  put(out, "pdf", c.pdf);
  put(out, "toolTimeout", c.tool_timeout);
  put(out, "timeoutPolicy", c.timeout_policy);
  put(out, "toolResultDiskThreshold", c.tool_result_disk_threshold);
  put(out, "theme", c.theme);
  put(out, "enhancedFocusIndicators", c.enhanced_focus_indicators);
  put(out, "language", c.language);
  put(out, "uiEffectsEnabled", c.ui_effects_enabled);
  put(out, "preventSleep", c.prevent_sleep);
  put(out, "sidebarUiMode", c.sidebar_ui_mode);
  put(out, "proxy", c.proxy);
  put(out, "skillPromptBudget", c.skill_prompt_budget);
  put(out, "skillAllowBundled", c.skill_allow_bundled);
  put(out, "acpControl", c.acp_control);
  put(out, "shortcuts", c.shortcuts);
  put(out, "quickPrompts", c.quick_prompts);
  put(out, "plansDirectory", c.plans_directory);
  if (c.temperature) put(out, "temperature", *c.temperature);
  put(out, "reasoningEffort", c.reasoning_effort);
  put(out, "planSubagent", c.plan_subagent);
  put(out, "askUserQuestionTimeoutEnabled", c.ask_user_question_timeout_enabled);
  put(out, "askUserQuestionTimeoutSecs", c.ask_user_question_timeout_secs);
  put(out, "channels", c.channels);
  put(out, "deferredTools", c.deferred_tools);
  put(out, "server", c.server);
  put(out, "recap", c.recap);
  put(out, "asyncTools", c.async_tools);
  put(out, "cron", c.cron);
  out.emplace_back("awareness", serialize_awareness_config(c.awareness));
  put(out, "sprite", c.sprite);
  put(out, "pet", c.pet);
  put(out, "dreaming", c.dreaming);
  put(out, "skills", c.skills);
  put(out, "recallSummary", c.recall_summary);
  put(out, "toolCallNarrationEnabled", c.tool_call_narration_enabled);
  put(out, "permission", c.permission);
  put(out, "onboarding", c.onboarding);
  put(out, "mcpServers", c.mcp_servers);
  put(out, "mcpGlobal", c.mcp_global);
  put(out, "localLlm", c.local_llm);
  put(out, "stt", c.stt);
  put(out, "hooks", c.hooks);
  put(out, "disableAllHooks", c.disable_all_hooks);
  put(out, "hooksAllowProjectScope", c.hooks_allow_project_scope);
  put(out, "hookWorkspaceTrusts", c.hook_workspace_trusts);
  put(out, "autoUpdate", c.auto_update);
  put(out, "functionModels", c.function_models);
  return document;
}

std::string app_config_to_json_text(const AppConfig& config) {
  return ov::json::dump_pretty(app_config_to_json(config));
}

Value app_config_to_json_value(const AppConfig& config) { return Value(app_config_to_json(config)); }

std::string normalize_sidebar_ui_mode(std::string_view mode) {
  return mode == "compact" ? "compact" : "detailed";
}

}  // namespace ov::core
