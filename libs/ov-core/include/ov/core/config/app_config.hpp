// ov/core/config/app_config.hpp: the application configuration document (`config.json`).
//
// `AppConfig` has one field per top-level key, declared in the order the document is written.
// The values that belong to no section (default agent, agent order, interface preferences and
// the other scalars and lists of strings) are typed fields here; every section is the record
// of its own header, read with that record's defaults and checks and written back in its key
// order. Maps are written in key order, so the same configuration always gives the same text.
//
//   ov::core::AppConfig config = ov::core::app_config_from_json(ov::json::parse_ordered(text));
//   config.theme = "dark";
//   std::string text = ov::core::app_config_to_json_text(config);
//
// Thread safety: the functions keep no state and may run on any thread; an AppConfig is a
// plain value (verbatim JSON inside it shares immutable trees, so copies stay independent).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/json.hpp"
#include "ov/base/ssrf.hpp"
#include "ov/core/config/acp_config.hpp"
#include "ov/core/config/app_settings.hpp"
#include "ov/core/config/assistant_config.hpp"
#include "ov/core/config/automation_config.hpp"
#include "ov/core/config/channel_config.hpp"
#include "ov/core/config/compact_config.hpp"
#include "ov/core/config/dreaming_config.hpp"
#include "ov/core/config/embedding_config.hpp"
#include "ov/core/config/hooks_config.hpp"
#include "ov/core/config/knowledge_config.hpp"
#include "ov/core/config/mcp_config.hpp"
#include "ov/core/config/media_config.hpp"
#include "ov/core/config/memory_config.hpp"
#include "ov/core/config/memory_provider_config.hpp"
#include "ov/core/config/memory_retrieval_config.hpp"
#include "ov/core/config/model_selection.hpp"
#include "ov/core/config/provider_config.hpp"
#include "ov/core/config/proxy_config.hpp"
#include "ov/core/config/runtime_settings.hpp"
#include "ov/core/config/web_config.hpp"

namespace ov::core {

// The top-level keys of the document in written order (95; also the element order of the
// positional array form).
extern const std::array<std::string_view, 95> kAppConfigKeys;

// The whole configuration. Field comments give the key; a missing key reads as the field's
// default (a record with all its defaults, an empty list or map, or none).
struct AppConfig {
  std::vector<ProviderConfig> providers;       // providers (required when read)
  AssistantPolicyConfig assistant_policy;      // assistantPolicy ({} reads as missing)
  std::optional<ActiveModel> active_model;     // activeModel
  std::vector<ActiveModel> fallback_models;    // fallbackModels
  // defaultAgentId: a missing key reads as "ov-main"; an explicit null stays none.
  std::optional<std::string> default_agent_id = std::string("ov-main");
  std::vector<std::string> agent_order;        // agentOrder: display order, stored unchecked
  std::vector<std::string> extra_skills_dirs;  // extraSkillsDirs
  std::vector<std::string> disabled_skills;    // disabledSkills
  bool skill_env_check = true;                 // skillEnvCheck
  bool conditional_skills_enabled = true;      // conditionalSkillsEnabled
  std::vector<EmbeddingModelConfig> embedding_models; // embeddingModels
  EmbeddingSelection memory_embedding;             // memoryEmbedding
  EmbeddingSelection knowledge_embedding;          // knowledgeEmbedding
  ChunkConfig knowledge_chunk;                     // knowledgeChunk
  KnowledgeSearchConfig knowledge_search;          // knowledgeSearch
  KnowledgeCompileConfig knowledge_compile;        // knowledgeCompile
  MaintenanceConfig knowledge_maintenance;         // knowledgeMaintenance
  KnowledgeVisionConfig knowledge_vision;          // knowledgeVision
  NoteToolsConfig note_tools;                      // noteTools
  PassiveRecallConfig knowledge_passive_recall;    // knowledgePassiveRecall
  KnowledgeMediaRetentionConfig knowledge_media_retention; // knowledgeMediaRetention
  KnowledgeSourceLimitsConfig knowledge_source_limits; // knowledgeSourceLimits
  WebSearchConfig web_search;                        // webSearch
  WebFetchConfig web_fetch;                          // webFetch
  ov::ssrf::SsrfConfig ssrf;                         // ssrf
  FilesystemConfig filesystem;                        // filesystem
  // skillEnv: skill name -> (variable name -> value).
  std::map<std::string, std::map<std::string, std::string>> skill_env;
  MemoryExtractConfig memory_extract;    // memoryExtract
  MemoryRuntimeConfig memory;            // memory
  MemorySelectionConfig memory_selection;  // memorySelection
  MemoryBudgetConfig memory_budget;      // memoryBudget
  DedupConfig dedup;                               // dedup
  ExternalMemoryProvidersConfig memory_providers;  // memoryProviders
  HybridSearchConfig hybrid_search;                // hybridSearch
  TemporalDecayConfig temporal_decay;              // temporalDecay
  MmrConfig mmr;                                   // mmr
  MultimodalConfig multimodal;           // multimodal
  EmbeddingCacheConfig embedding_cache;            // embeddingCache
  CompactConfig compact;                 // compact
  SessionTitleConfig session_title;      // sessionTitle
  NotificationConfig notification;       // notification
  StartupNotificationConfig startup_notification;  // startupNotification
  MediaGenConfig media_gen;              // mediaGen
  IssueReportingConfig issue_reporting;   // issueReporting
  CanvasConfig canvas;                   // canvas
  DesignConfig design;                   // design
  std::optional<BrowserConfig> browser;  // browser (optional record)
  ImageToolConfig image;                 // image
  PdfToolConfig pdf;                     // pdf
  std::uint64_t tool_timeout = 0;        // toolTimeout, seconds
  TimeoutPolicyConfig timeout_policy;    // timeoutPolicy
  std::optional<std::uint64_t> tool_result_disk_threshold;  // toolResultDiskThreshold
  std::string theme = "auto";            // theme: "auto", "light" or "dark" (read unchecked)
  bool enhanced_focus_indicators = false;  // enhancedFocusIndicators
  std::string language = "auto";         // language
  bool ui_effects_enabled = false;       // uiEffectsEnabled
  bool prevent_sleep = false;            // preventSleep
  std::string sidebar_ui_mode = "detailed";  // sidebarUiMode (read unchecked)
  ProxyConfig proxy;                               // proxy
  SkillPromptBudget skill_prompt_budget;  // skillPromptBudget
  std::vector<std::string> skill_allow_bundled;  // skillAllowBundled
  AcpControlConfig acp_control;                    // acpControl
  ShortcutConfig shortcuts;              // shortcuts
  QuickPromptConfig quick_prompts;       // quickPrompts
  std::optional<std::string> plans_directory;  // plansDirectory
  std::optional<double> temperature;     // temperature: the only key left out when none
  std::string reasoning_effort = "medium";  // reasoningEffort
  bool plan_subagent = false;            // planSubagent
  bool ask_user_question_timeout_enabled = false;  // askUserQuestionTimeoutEnabled
  std::uint64_t ask_user_question_timeout_secs = 0;  // askUserQuestionTimeoutSecs
  ChannelStoreConfig channels;                     // channels
  DeferredToolsConfig deferred_tools;    // deferredTools
  EmbeddedServerConfig server;           // server
  RecapConfig recap;                     // recap
  AsyncToolsConfig async_tools;          // asyncTools
  CronConfig cron;                       // cron
  AwarenessConfig awareness;             // awareness
  SpriteConfig sprite;                   // sprite
  PetConfig pet;                         // pet
  DreamingConfig dreaming;                         // dreaming
  SkillsConfig skills;                   // skills
  RecallSummaryConfig recall_summary;              // recallSummary
  bool tool_call_narration_enabled = true;  // toolCallNarrationEnabled
  PermissionGlobalConfig permission;     // permission
  OnboardingState onboarding;            // onboarding
  std::vector<McpServerConfig> mcp_servers;        // mcpServers
  McpGlobalSettings mcp_global;                    // mcpGlobal
  LocalLlmConfig local_llm;              // localLlm
  SttConfig stt;                         // stt
  HooksConfig hooks;                     // hooks
  bool disable_all_hooks = false;        // disableAllHooks
  bool hooks_allow_project_scope = false;  // hooksAllowProjectScope
  std::vector<HookWorkspaceTrust> hook_workspace_trusts;  // hookWorkspaceTrusts
  AutoUpdateConfig auto_update;          // autoUpdate
  FunctionModelsConfig function_models;  // functionModels

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The configuration used when there is no document: an empty provider list and every other
// key at its absent value.
AppConfig default_app_config();

// Reads the document from a parsed value (object by keys, or array by position). Keys that are
// not top-level keys are skipped (and so dropped by the next write). Throws ov::json::JsonError
// with the reader's wording, null named "unit value": "missing field `providers`", "invalid
// type: unit value, expected struct KnowledgeSearchConfig", "invalid value: integer `-1`,
// expected u64", "invalid length 0, expected struct AppConfig with 95 elements", ...
AppConfig app_config_from_json(const ov::json::Ordered& document);

// The document as a value with the keys in written order (`temperature` only when set).
ov::json::Ordered app_config_to_json(const AppConfig& config);
// The document as stored: two-space pretty text, keys in written order, no trailing newline.
std::string app_config_to_json_text(const AppConfig& config);
// The document as a generic value (keys sorted), for carrying it inside other records.
ov::json::Value app_config_to_json_value(const AppConfig& config);

// "compact" for exactly "compact", otherwise "detailed".
std::string normalize_sidebar_ui_mode(std::string_view mode);

}  // namespace ov::core
