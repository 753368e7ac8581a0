// ov/core/config/knowledge_config.hpp: the knowledge-base settings of the configuration
// document:
//
//   `knowledgeChunk`           ChunkConfig                    how note text is cut for indexing
//   `knowledgeSearch`          KnowledgeSearchConfig          ranking of hybrid note search
//   `knowledgeCompile`         KnowledgeCompileConfig         compiling sources into notes
//   `knowledgeMaintenance`     MaintenanceConfig              background maintenance cycles
//   `knowledgeVision`          KnowledgeVisionConfig          reading images and scanned pages
//   `noteTools`                NoteToolsConfig                model of the note-authoring tools
//   `knowledgePassiveRecall`   PassiveRecallConfig            related-note hints per turn
//   `knowledgeMediaRetention`  KnowledgeMediaRetentionConfig  keeping imported media files
//   `knowledgeSourceLimits`    KnowledgeSourceLimitsConfig    size limits of imported sources
//
// (`knowledgeEmbedding` is an EmbeddingSelection, embedding_config.hpp.)
//
// Readers: object or positional array form, unknown keys skipped, every key has a default,
// no range or cross-field checks. Every `modelOverride` is left out when unset; `agentId` of
// KnowledgeCompileConfig is written as null when unset.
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

// `knowledgeChunk`. Changing it means every knowledge base is chunked and embedded again.
struct ChunkConfig {
  std::size_t max_chars = 1500;    // "maxChars" (usize)
  std::size_t overlap_chars = 80;  // "overlapChars" (usize)
  friend bool operator==(const ChunkConfig&, const ChunkConfig&) = default;
};

// `knowledgeSearch`: full-text and vector results fused, then re-ranked for diversity.
struct KnowledgeSearchConfig {
  double text_weight = 0.4;               // "textWeight"
  double vector_weight = 0.6;             // "vectorWeight"
  double rrf_k = 60.0;                    // "rrfK"
  float mmr_lambda = 0.7f;                // "mmrLambda" (32-bit)
  std::size_t candidate_multiplier = 3;   // "candidateMultiplier" (usize)
  friend bool operator==(const KnowledgeSearchConfig&, const KnowledgeSearchConfig&) = default;
};

// `knowledgeCompile`.
struct KnowledgeCompileConfig {
  std::optional<std::string> agent_id;       // "agentId": older choice of the compile model; null when unset
  std::optional<ModelChain> model_override;  // "modelOverride": no key when unset
  friend bool operator==(const KnowledgeCompileConfig&, const KnowledgeCompileConfig&) = default;
};

// `idleTrigger` of `knowledgeMaintenance`.
struct MaintenanceIdleTrigger {
  bool enabled = false;            // "enabled"
  std::uint32_t idle_minutes = 45;  // "idleMinutes"
  friend bool operator==(const MaintenanceIdleTrigger&, const MaintenanceIdleTrigger&) = default;
};

// `cronTrigger` of `knowledgeMaintenance`.
struct MaintenanceCronTrigger {
  bool enabled = false;                    // "enabled"
  std::string cron_expr = "0 30 3 * * *";  // "cronExpr": every day at 03:30:00
  friend bool operator==(const MaintenanceCronTrigger&, const MaintenanceCronTrigger&) = default;
};

// `tasks` of `knowledgeMaintenance`: one switch per proposal generator.
struct MaintenanceTasks {
  bool auto_link = true;            // "autoLink"
  bool orphan_rescue = true;        // "orphanRescue"
  bool frontmatter_fill = true;     // "frontmatterFill"
  bool dedup_merge = true;          // "dedupMerge"
  bool knowledge_gap = true;        // "knowledgeGap"
  bool auto_tag = true;             // "autoTag"
  bool moc_upkeep = true;           // "mocUpkeep"
  bool memory_to_note = true;       // "memoryToNote"
  bool source_compile = true;       // "sourceCompile"
  bool source_conflict = true;      // "sourceConflict"
  bool open_questions_moc = true;   // "openQuestionsMoc"
  bool for_agent_summary = true;    // "forAgentSummary"
  friend bool operator==(const MaintenanceTasks&, const MaintenanceTasks&) = default;
};

// `knowledgeMaintenance`.
struct MaintenanceConfig {
  bool enabled = false;                       // "enabled"
  MaintenanceIdleTrigger idle_trigger;        // "idleTrigger"
  MaintenanceCronTrigger cron_trigger;        // "cronTrigger"
  bool manual_enabled = true;                 // "manualEnabled"
  MaintenanceTasks tasks;                     // "tasks"
  // "autoApprove": apply proposals directly; proposals compiling sources still wait for review.
  bool auto_approve = false;
  std::size_t max_proposals_per_cycle = 20;   // "maxProposalsPerCycle" (usize)
  float dedup_similarity = 0.86f;             // "dedupSimilarity" (32-bit)
  std::uint64_t llm_timeout_secs = 60;        // "llmTimeoutSecs"
  std::uint32_t llm_max_tokens = 2048;        // "llmMaxTokens"
  std::optional<ModelChain> model_override;   // "modelOverride": no key when unset
  friend bool operator==(const MaintenanceConfig&, const MaintenanceConfig&) = default;
};

// `knowledgeVision`.
struct KnowledgeVisionConfig {
  std::optional<ModelChain> model_override;  // "modelOverride": no key when unset
  std::uint64_t timeout_secs = 90;           // "timeoutSecs": one whole reading attempt
  std::uint32_t max_tokens = 4096;           // "maxTokens"
  std::uint8_t ocr_concurrency = 3;          // "ocrConcurrency" (u8): pages read in parallel
  std::uint64_t max_ocr_pages = 40;          // "maxOcrPages"
  friend bool operator==(const KnowledgeVisionConfig&, const KnowledgeVisionConfig&) = default;
};

// `noteTools`: the model chain shared by the note-authoring tools; `{}` when unset.
struct NoteToolsConfig {
  std::optional<ModelChain> model_override;  // "modelOverride": no key when unset
  friend bool operator==(const NoteToolsConfig&, const NoteToolsConfig&) = default;
};

// `knowledgePassiveRecall`: titles of related notes added to each user turn.
struct PassiveRecallConfig {
  bool enabled = true;               // "enabled"
  std::uint64_t top_n = 5;           // "topN"
  std::uint64_t max_chars = 800;     // "maxChars"
  std::uint64_t cache_ttl_secs = 120;  // "cacheTtlSecs"
  bool show_snippet = false;         // "showSnippet"
  friend bool operator==(const PassiveRecallConfig&, const PassiveRecallConfig&) = default;
};

// `knowledgeMediaRetention`: imported media files kept with their sources.
struct KnowledgeMediaRetentionConfig {
  bool enabled = false;                          // "enabled"
  std::uint64_t max_total_bytes = 2147483648ULL;  // "maxTotalBytes": 2 GiB
  std::uint64_t max_source_bytes = 104857600ULL;  // "maxSourceBytes": 100 MiB
  std::uint32_t thumbnail_max_edge_px = 512;      // "thumbnailMaxEdgePx"
  bool prune_when_over_quota = true;              // "pruneWhenOverQuota"
  friend bool operator==(const KnowledgeMediaRetentionConfig&, const KnowledgeMediaRetentionConfig&) = default;
};

// `knowledgeSourceLimits`, in MiB.
struct KnowledgeSourceLimitsConfig {
  std::uint32_t max_text_source_mb = 5;     // "maxTextSourceMb"
  std::uint32_t max_binary_source_mb = 24;  // "maxBinarySourceMb"
  std::uint32_t max_url_response_mb = 2;    // "maxUrlResponseMb"
  friend bool operator==(const KnowledgeSourceLimitsConfig&, const KnowledgeSourceLimitsConfig&) = default;
};

void to_json(nlohmann::ordered_json& out, const ChunkConfig& value);
void from_json(const nlohmann::json& in, ChunkConfig& value);
void to_json(nlohmann::ordered_json& out, const KnowledgeSearchConfig& value);
void from_json(const nlohmann::json& in, KnowledgeSearchConfig& value);
void to_json(nlohmann::ordered_json& out, const KnowledgeCompileConfig& value);
void from_json(const nlohmann::json& in, KnowledgeCompileConfig& value);
void to_json(nlohmann::ordered_json& out, const MaintenanceIdleTrigger& value);
void from_json(const nlohmann::json& in, MaintenanceIdleTrigger& value);
void to_json(nlohmann::ordered_json& out, const MaintenanceCronTrigger& value);
void from_json(const nlohmann::json& in, MaintenanceCronTrigger& value);
void to_json(nlohmann::ordered_json& out, const MaintenanceTasks& value);
void from_json(const nlohmann::json& in, MaintenanceTasks& value);
void to_json(nlohmann::ordered_json& out, const MaintenanceConfig& value);
void from_json(const nlohmann::json& in, MaintenanceConfig& value);
void to_json(nlohmann::ordered_json& out, const KnowledgeVisionConfig& value);
void from_json(const nlohmann::json& in, KnowledgeVisionConfig& value);
void to_json(nlohmann::ordered_json& out, const NoteToolsConfig& value);
void from_json(const nlohmann::json& in, NoteToolsConfig& value);
void to_json(nlohmann::ordered_json& out, const PassiveRecallConfig& value);
void from_json(const nlohmann::json& in, PassiveRecallConfig& value);
void to_json(nlohmann::ordered_json& out, const KnowledgeMediaRetentionConfig& value);
void from_json(const nlohmann::json& in, KnowledgeMediaRetentionConfig& value);
void to_json(nlohmann::ordered_json& out, const KnowledgeSourceLimitsConfig& value);
void from_json(const nlohmann::json& in, KnowledgeSourceLimitsConfig& value);

}  // namespace ov::core
