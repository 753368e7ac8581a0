// ov/core/config/memory_config.hpp: the memory sections of the configuration document:
// `memoryExtract` (MemoryExtractConfig), `memory` (MemoryRuntimeConfig, the memory runtime
// contract), `memorySelection` (MemorySelectionConfig) and `memoryBudget`
// (MemoryBudgetConfig), with their nested records, enumerations and JSON readers/writers.
//
// Reading follows the configuration rules: every key has a default, unknown keys are
// skipped, a record may also be given as an array of its values in field order, and a value
// of the wrong type, out of its integer width or an unknown enumeration text fails the read.
// Only the `memory` record is normalised on load (normalize_memory_runtime_config); the
// other three keep the values read, 0 included.
//
//   auto memory = ov::json::from_value<MemoryRuntimeConfig>(node);
//   memory = normalize_memory_runtime_config(memory);  // clamps the budgets
//
// Records are plain values; any thread may read a shared instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/model_selection.hpp"

namespace ov::core {

// The current version of the memory runtime contract (recall is opt-in from version 2).
inline constexpr std::uint32_t kMemoryConfigContractVersion = 2;

// ---------------------------------------------------------------------------------------
// Enumerations

enum class MemoryRecallMode { Fast, Deep };
inline constexpr std::pair<MemoryRecallMode, std::string_view> kMemoryRecallModeNames[] = {
    {MemoryRecallMode::Fast, "fast"}, {MemoryRecallMode::Deep, "deep"}};
constexpr std::span<const std::pair<MemoryRecallMode, std::string_view>> json_enum_names(MemoryRecallMode) {
  return kMemoryRecallModeNames;
}
std::string_view to_string(MemoryRecallMode value);  // "fast", "deep"

enum class MemoryLearningMode { Smart, ReviewFirst, Manual };
inline constexpr std::pair<MemoryLearningMode, std::string_view> kMemoryLearningModeNames[] = {
    {MemoryLearningMode::Smart, "smart"},
    {MemoryLearningMode::ReviewFirst, "review_first"},
    {MemoryLearningMode::Manual, "manual"}};
constexpr std::span<const std::pair<MemoryLearningMode, std::string_view>> json_enum_names(MemoryLearningMode) {
  return kMemoryLearningModeNames;
}
std::string_view to_string(MemoryLearningMode value);  // "smart", "review_first", "manual"

enum class MemoryPromptStyle { Default, Concise, Detailed };
inline constexpr std::pair<MemoryPromptStyle, std::string_view> kMemoryPromptStyleNames[] = {
    {MemoryPromptStyle::Default, "default"},
    {MemoryPromptStyle::Concise, "concise"},
    {MemoryPromptStyle::Detailed, "detailed"}};
constexpr std::span<const std::pair<MemoryPromptStyle, std::string_view>> json_enum_names(MemoryPromptStyle) {
  return kMemoryPromptStyleNames;
}
std::string_view to_string(MemoryPromptStyle value);  // "default", "concise", "detailed"

// ---------------------------------------------------------------------------------------
// `memory`: the memory runtime contract. Every key of every nested record is always written.

// Token budgets of core memory in the system prompt (`core`). The four shares add up to
// the default total.
struct CoreMemoryRuntimeConfig {
  bool enabled = true;                       // "enabled"
  std::uint32_t total_tokens = 1600;         // "totalTokens"
  std::uint32_t hard_max_tokens = 2400;      // "hardMaxTokens"
  std::uint32_t global_tokens = 350;         // "globalTokens"
  std::uint32_t agent_tokens = 450;          // "agentTokens"
  std::uint32_t project_tokens = 650;        // "projectTokens"
  std::uint32_t protocol_tokens = 150;       // "protocolTokens"
  std::uint32_t topic_read_max_tokens = 800; // "topicReadMaxTokens"
  friend bool operator==(const CoreMemoryRuntimeConfig&, const CoreMemoryRuntimeConfig&) = default;
};

// Automatic recall of memories for a turn (`recall`); opt-in.
struct MemoryRecallRuntimeConfig {
  bool enabled = false;                           // "enabled"
  bool user_configured = false;                   // "userConfigured": an explicit user choice
  MemoryRecallMode mode = MemoryRecallMode::Fast; // "mode"
  std::uint32_t max_tokens = 800;                 // "maxTokens"
  std::uint64_t max_selected = 5;                 // "maxSelected"
  std::uint64_t candidate_limit = 24;             // "candidateLimit"
  std::uint64_t timeout_ms = 100;                 // "timeoutMs"
  bool include_claims = true;                     // "includeClaims"
  bool include_profile = true;                    // "includeProfile"
  bool include_procedures = true;                 // "includeProcedures"
  bool include_graph = true;                      // "includeGraph"
  friend bool operator==(const MemoryRecallRuntimeConfig&, const MemoryRecallRuntimeConfig&) = default;
};

// Model reranking and summary of the recall shortlist (`deepRecall`).
struct DeepRecallRuntimeConfig {
  bool enabled = false;                 // "enabled"
  std::uint64_t timeout_ms = 4500;      // "timeoutMs"
  std::uint64_t cache_ttl_secs = 60;    // "cacheTtlSecs"
  std::uint64_t max_chars = 220;        // "maxChars"
  std::uint32_t budget_tokens = 512;    // "budgetTokens"
  friend bool operator==(const DeepRecallRuntimeConfig&, const DeepRecallRuntimeConfig&) = default;
};

// How new memories are learned (`learning`).
struct MemoryLearningRuntimeConfig {
  MemoryLearningMode mode = MemoryLearningMode::Smart;  // "mode"
  bool promote_core_automatically = false;              // "promoteCoreAutomatically"
  friend bool operator==(const MemoryLearningRuntimeConfig&, const MemoryLearningRuntimeConfig&) = default;
};

// Staged switches of the second-generation memory behaviour (`rollout`).
struct MemoryUxV2RolloutConfig {
  bool enabled = true;          // "enabled": the rollout as a whole
  bool dynamic_recall = true;   // "dynamicRecall"
  bool core_repository = true;  // "coreRepository"
  bool shadow_plan = false;     // "shadowPlan"
  friend bool operator==(const MemoryUxV2RolloutConfig&, const MemoryUxV2RolloutConfig&) = default;
};

// Compatibility with the older static memory (`compatibility`).
struct MemoryCompatibilityConfig {
  bool legacy_static_memory = false;  // "legacyStaticMemory"
  friend bool operator==(const MemoryCompatibilityConfig&, const MemoryCompatibilityConfig&) = default;
};

// A writing preference of one memory prompt. Also used by agent definitions.
struct MemoryPromptPreference {
  MemoryPromptStyle style = MemoryPromptStyle::Default;  // "style"
  std::string supplemental;  // "supplemental": always written, "" when empty; null refused
  friend bool operator==(const MemoryPromptPreference&, const MemoryPromptPreference&) = default;
};

// The writing preferences of the memory prompts (`promptPreferences`).
struct MemoryPromptPreferences {
  MemoryPromptPreference extraction;  // "extraction"
  MemoryPromptPreference profile;     // "profile": only a manual rewrite of the profile
  MemoryPromptPreference dreaming;    // "dreaming"
  friend bool operator==(const MemoryPromptPreferences&, const MemoryPromptPreferences&) = default;
};

// The `memory` section.
struct MemoryRuntimeConfig {
  std::uint32_t config_version = kMemoryConfigContractVersion;  // "configVersion"
  bool enabled = true;                                           // "enabled"
  CoreMemoryRuntimeConfig core;                                  // "core"
  MemoryRecallRuntimeConfig recall;                              // "recall"
  DeepRecallRuntimeConfig deep_recall;                           // "deepRecall"
  MemoryLearningRuntimeConfig learning;                          // "learning"
  MemoryUxV2RolloutConfig rollout;                               // "rollout"
  MemoryCompatibilityConfig compatibility;                       // "compatibility"
  MemoryPromptPreferences prompt_preferences;                    // "promptPreferences"
  friend bool operator==(const MemoryRuntimeConfig&, const MemoryRuntimeConfig&) = default;
};

// Returns `config` with its numeric budgets clamped into their working ranges, in order:
//   core: totalTokens 128..16384; hardMaxTokens 256..16384, then at least totalTokens;
//         protocolTokens at least 32, else at most totalTokens; global/agent/project
//         tokens 32..16384; topicReadMaxTokens 64..4096
//   recall: maxTokens 64..2400; maxSelected 1..20 and candidateLimit 1..100 (0 becomes 1);
//           timeoutMs 20..2000
//   deepRecall: timeoutMs 500..15000; cacheTtlSecs 10..3600; maxChars 80..4000;
//               budgetTokens 64..2400
// Booleans, enumerations, texts and `configVersion` are untouched; a default record comes
// back unchanged. Applied to every loaded document and to a section the settings service
// is about to store. Never fails.
MemoryRuntimeConfig normalize_memory_runtime_config(MemoryRuntimeConfig config);

// ---------------------------------------------------------------------------------------
// `memoryExtract`: extraction of memories (and claims) from conversations.

struct MemoryExtractConfig {
  bool enabled = true;                              // "enabled"
  bool auto_extract = true;                         // "autoExtract"
  std::optional<std::string> extract_provider_id;   // "extractProviderId": no key when unset
  std::optional<std::string> extract_model_id;      // "extractModelId": no key when unset
  std::optional<ActiveModel> model_override;        // "modelOverride": no key when unset
  bool flush_before_compact = true;                 // "flushBeforeCompact"
  std::size_t extract_token_threshold = 8000;       // "extractTokenThreshold" (usize)
  std::uint64_t extract_time_threshold_secs = 300;  // "extractTimeThresholdSecs"
  std::size_t extract_message_threshold = 10;       // "extractMessageThreshold" (usize)
  std::uint64_t extract_idle_timeout_secs = 1800;   // "extractIdleTimeoutSecs"
  bool enable_reflection = true;                    // "enableReflection"
  bool extract_claims = true;                       // "extractClaims"
  bool review_first = false;                        // "reviewFirst"
  friend bool operator==(const MemoryExtractConfig&, const MemoryExtractConfig&) = default;
};

// `memorySelection`: the older recall selection switch, still read by the contract upgrade.
struct MemorySelectionConfig {
  bool enabled = false;           // "enabled"
  std::size_t threshold = 8;      // "threshold" (usize)
  std::size_t max_selected = 5;   // "maxSelected" (usize)
  friend bool operator==(const MemorySelectionConfig&, const MemorySelectionConfig&) = default;
};

// Per-section character caps of memory-database entries in the prompt (`sqliteSections`).
struct SqliteSectionBudgets {
  std::size_t user_profile = 1500;     // "userProfile", also read as "aboutYou"
  std::size_t about_user = 2000;       // "aboutUser"
  std::size_t preferences = 2000;      // "preferences"
  std::size_t project_context = 3000;  // "projectContext"
  std::size_t references = 1500;       // "references"
  friend bool operator==(const SqliteSectionBudgets&, const SqliteSectionBudgets&) = default;
};

// `memoryBudget`: character budgets of the memory text of the system prompt, spent on the
// guidelines, the agent's core-memory file, the global one, then database entries.
// Also the `budget` override of an agent definition.
struct MemoryBudgetConfig {
  std::size_t total_chars = 10000;            // "totalChars"
  std::size_t core_memory_file_chars = 8000;  // "coreMemoryFileChars"
  std::size_t sqlite_entry_max_chars = 500;   // "sqliteEntryMaxChars"
  SqliteSectionBudgets sqlite_sections;       // "sqliteSections": null refused
  friend bool operator==(const MemoryBudgetConfig&, const MemoryBudgetConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// JSON: writers put every key in field order (only the three optional keys of
// MemoryExtractConfig are left out when unset); readers are described at the top.

void to_json(nlohmann::ordered_json& out, const CoreMemoryRuntimeConfig& value);
void from_json(const nlohmann::json& in, CoreMemoryRuntimeConfig& value);
void to_json(nlohmann::ordered_json& out, const MemoryRecallRuntimeConfig& value);
void from_json(const nlohmann::json& in, MemoryRecallRuntimeConfig& value);
void to_json(nlohmann::ordered_json& out, const DeepRecallRuntimeConfig& value);
void from_json(const nlohmann::json& in, DeepRecallRuntimeConfig& value);
void to_json(nlohmann::ordered_json& out, const MemoryLearningRuntimeConfig& value);
void from_json(const nlohmann::json& in, MemoryLearningRuntimeConfig& value);
void to_json(nlohmann::ordered_json& out, const MemoryUxV2RolloutConfig& value);
void from_json(const nlohmann::json& in, MemoryUxV2RolloutConfig& value);
void to_json(nlohmann::ordered_json& out, const MemoryCompatibilityConfig& value);
void from_json(const nlohmann::json& in, MemoryCompatibilityConfig& value);
void to_json(nlohmann::ordered_json& out, const MemoryPromptPreference& value);
void from_json(const nlohmann::json& in, MemoryPromptPreference& value);
void to_json(nlohmann::ordered_json& out, const MemoryPromptPreferences& value);
void from_json(const nlohmann::json& in, MemoryPromptPreferences& value);
void to_json(nlohmann::ordered_json& out, const MemoryRuntimeConfig& value);
void from_json(const nlohmann::json& in, MemoryRuntimeConfig& value);
void to_json(nlohmann::ordered_json& out, const MemoryExtractConfig& value);
void from_json(const nlohmann::json& in, MemoryExtractConfig& value);
void to_json(nlohmann::ordered_json& out, const MemorySelectionConfig& value);
void from_json(const nlohmann::json& in, MemorySelectionConfig& value);
void to_json(nlohmann::ordered_json& out, const SqliteSectionBudgets& value);
// `aboutYou` is read as `userProfile`; both in one object: "duplicate field `userProfile`".
void from_json(const nlohmann::json& in, SqliteSectionBudgets& value);
void to_json(nlohmann::ordered_json& out, const MemoryBudgetConfig& value);
void from_json(const nlohmann::json& in, MemoryBudgetConfig& value);

}  // namespace ov::core
