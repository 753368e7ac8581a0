// The knowledge-base settings of the configuration document.

#include "ov/core/config/knowledge_config.hpp"

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {

namespace {

using config_json::ConfigReader;
using config_json::ordered;
using ov::json::Ordered;
using ov::json::Value;
using ov::json::widen_float;

constexpr std::string_view kKnowledgeChunkFields[] = {"maxChars", "overlapChars"};
constexpr std::string_view kKnowledgeSearchFields[] = {"textWeight", "vectorWeight", "rrfK", "mmrLambda",
                                                       "candidateMultiplier"};
constexpr std::string_view kKnowledgeCompileFields[] = {"agentId", "modelOverride"};
constexpr std::string_view kKnowledgeIdleFields[] = {"enabled", "idleMinutes"};
constexpr std::string_view kKnowledgeCronFields[] = {"enabled", "cronExpr"};
constexpr std::string_view kKnowledgeTaskFields[] = {
    "autoLink",   "orphanRescue", "frontmatterFill", "dedupMerge",     "knowledgeGap",     "autoTag",
    "mocUpkeep",  "memoryToNote", "sourceCompile",   "sourceConflict", "openQuestionsMoc", "forAgentSummary"};
constexpr std::string_view kKnowledgeMaintenanceFields[] = {
    "enabled",              "idleTrigger",     "cronTrigger",    "manualEnabled", "tasks",        "autoApprove",
    "maxProposalsPerCycle", "dedupSimilarity", "llmTimeoutSecs", "llmMaxTokens",  "modelOverride"};
constexpr std::string_view kKnowledgeVisionFields[] = {"modelOverride", "timeoutSecs", "maxTokens", "ocrConcurrency",
                                                       "maxOcrPages"};
constexpr std::string_view kKnowledgeNoteToolFields[] = {"modelOverride"};
constexpr std::string_view kKnowledgeRecallFields[] = {"enabled", "topN", "maxChars", "cacheTtlSecs", "showSnippet"};
constexpr std::string_view kKnowledgeRetentionFields[] = {"enabled", "maxTotalBytes", "maxSourceBytes",
                                                          "thumbnailMaxEdgePx", "pruneWhenOverQuota"};
constexpr std::string_view kKnowledgeLimitFields[] = {"maxTextSourceMb", "maxBinarySourceMb", "maxUrlResponseMb"};

void put_knowledge_model_override(Ordered& out, const std::optional<ModelChain>& chain) {
  if (chain) out["modelOverride"] = ordered(*chain);
}

}  // namespace

void to_json(Ordered& out, const ChunkConfig& value) {
  out = Ordered::object();
  out["maxChars"] = value.max_chars;
  out["overlapChars"] = value.overlap_chars;
}

void from_json(const Value& in, ChunkConfig& value) {
  const ChunkConfig d;
  ChunkConfig v;
  ConfigReader r(in, "ChunkConfig", kKnowledgeChunkFields);
  r.usize("maxChars", v.max_chars, d.max_chars);
  r.usize("overlapChars", v.overlap_chars, d.overlap_chars);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const KnowledgeSearchConfig& value) {
  out = Ordered::object();
  out["textWeight"] = value.text_weight;
  out["vectorWeight"] = value.vector_weight;
  out["rrfK"] = value.rrf_k;
  out["mmrLambda"] = widen_float(value.mmr_lambda);
  out["candidateMultiplier"] = value.candidate_multiplier;
}

void from_json(const Value& in, KnowledgeSearchConfig& value) {
  const KnowledgeSearchConfig d;
  KnowledgeSearchConfig v;
  ConfigReader r(in, "KnowledgeSearchConfig", kKnowledgeSearchFields);
  r.optional("textWeight", v.text_weight, d.text_weight);
  r.optional("vectorWeight", v.vector_weight, d.vector_weight);
  r.optional("rrfK", v.rrf_k, d.rrf_k);
  r.optional("mmrLambda", v.mmr_lambda, d.mmr_lambda);
  r.usize("candidateMultiplier", v.candidate_multiplier, d.candidate_multiplier);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const KnowledgeCompileConfig& value) {
  out = Ordered::object();
  out["agentId"] = value.agent_id ? Ordered(*value.agent_id) : Ordered(nullptr);
  put_knowledge_model_override(out, value.model_override);
}

void from_json(const Value& in, KnowledgeCompileConfig& value) {
  KnowledgeCompileConfig v;
  ConfigReader r(in, "KnowledgeCompileConfig", kKnowledgeCompileFields);
  r.optional("agentId", v.agent_id);
  r.optional("modelOverride", v.model_override);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const MaintenanceIdleTrigger& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["idleMinutes"] = value.idle_minutes;
}

void from_json(const Value& in, MaintenanceIdleTrigger& value) {
  const MaintenanceIdleTrigger d;
  MaintenanceIdleTrigger v;
  ConfigReader r(in, "MaintenanceIdleTrigger", kKnowledgeIdleFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("idleMinutes", v.idle_minutes, d.idle_minutes);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const MaintenanceCronTrigger& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["cronExpr"] = value.cron_expr;
}

void from_json(const Value& in, MaintenanceCronTrigger& value) {
  const MaintenanceCronTrigger d;
  MaintenanceCronTrigger v;
  ConfigReader r(in, "MaintenanceCronTrigger", kKnowledgeCronFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("cronExpr", v.cron_expr, d.cron_expr);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const MaintenanceTasks& value) {
  out = Ordered::object();
  out["autoLink"] = value.auto_link;
  out["orphanRescue"] = value.orphan_rescue;
  out["frontmatterFill"] = value.frontmatter_fill;
  out["dedupMerge"] = value.dedup_merge;
  out["knowledgeGap"] = value.knowledge_gap;
  out["autoTag"] = value.auto_tag;
  out["mocUpkeep"] = value.moc_upkeep;
  out["memoryToNote"] = value.memory_to_note;
  out["sourceCompile"] = value.source_compile;
  out["sourceConflict"] = value.source_conflict;
  out["openQuestionsMoc"] = value.open_questions_moc;
  out["forAgentSummary"] = value.for_agent_summary;
}

void from_json(const Value& in, MaintenanceTasks& value) {
  MaintenanceTasks v;
  ConfigReader r(in, "MaintenanceTasks", kKnowledgeTaskFields);
  r.optional("autoLink", v.auto_link, true);
  r.optional("orphanRescue", v.orphan_rescue, true);
  r.optional("frontmatterFill", v.frontmatter_fill, true);
  r.optional("dedupMerge", v.dedup_merge, true);
  r.optional("knowledgeGap", v.knowledge_gap, true);
  r.optional("autoTag", v.auto_tag, true);
  r.optional("mocUpkeep", v.moc_upkeep, true);
  r.optional("memoryToNote", v.memory_to_note, true);
  r.optional("sourceCompile", v.source_compile, true);
  r.optional("sourceConflict", v.source_conflict, true);
  r.optional("openQuestionsMoc", v.open_questions_moc, true);
  r.optional("forAgentSummary", v.for_agent_summary, true);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const MaintenanceConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["idleTrigger"] = ordered(value.idle_trigger);
  out["cronTrigger"] = ordered(value.cron_trigger);
  out["manualEnabled"] = value.manual_enabled;
  out["tasks"] = ordered(value.tasks);
  out["autoApprove"] = value.auto_approve;
  out["maxProposalsPerCycle"] = value.max_proposals_per_cycle;
  out["dedupSimilarity"] = widen_float(value.dedup_similarity);
  out["llmTimeoutSecs"] = value.llm_timeout_secs;
  out["llmMaxTokens"] = value.llm_max_tokens;
  put_knowledge_model_override(out, value.model_override);
}

void from_json(const Value& in, MaintenanceConfig& value) {
  const MaintenanceConfig d;
  MaintenanceConfig v;
  ConfigReader r(in, "MaintenanceConfig", kKnowledgeMaintenanceFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("idleTrigger", v.idle_trigger, d.idle_trigger);
  r.optional("cronTrigger", v.cron_trigger, d.cron_trigger);
  r.optional("manualEnabled", v.manual_enabled, d.manual_enabled);
  r.optional("tasks", v.tasks, d.tasks);
  r.optional("autoApprove", v.auto_approve, d.auto_approve);
  r.usize("maxProposalsPerCycle", v.max_proposals_per_cycle, d.max_proposals_per_cycle);
  r.optional("dedupSimilarity", v.dedup_similarity, d.dedup_similarity);
  r.optional("llmTimeoutSecs", v.llm_timeout_secs, d.llm_timeout_secs);
  r.optional("llmMaxTokens", v.llm_max_tokens, d.llm_max_tokens);
  r.optional("modelOverride", v.model_override);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const KnowledgeVisionConfig& value) {
  out = Ordered::object();
  put_knowledge_model_override(out, value.model_override);
  out["timeoutSecs"] = value.timeout_secs;
  out["maxTokens"] = value.max_tokens;
  out["ocrConcurrency"] = value.ocr_concurrency;
  out["maxOcrPages"] = value.max_ocr_pages;
}

void from_json(const Value& in, KnowledgeVisionConfig& value) {
  const KnowledgeVisionConfig d;
  KnowledgeVisionConfig v;
  ConfigReader r(in, "KnowledgeVisionConfig", kKnowledgeVisionFields);
  r.optional("modelOverride", v.model_override);
  r.optional("timeoutSecs", v.timeout_secs, d.timeout_secs);
  r.optional("maxTokens", v.max_tokens, d.max_tokens);
  r.optional("ocrConcurrency", v.ocr_concurrency, d.ocr_concurrency);
  r.optional("maxOcrPages", v.max_ocr_pages, d.max_ocr_pages);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const NoteToolsConfig& value) {
  out = Ordered::object();
  put_knowledge_model_override(out, value.model_override);
}

void from_json(const Value& in, NoteToolsConfig& value) {
  NoteToolsConfig v;
  ConfigReader r(in, "NoteToolsConfig", kKnowledgeNoteToolFields);
  r.optional("modelOverride", v.model_override);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const PassiveRecallConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["topN"] = value.top_n;
  out["maxChars"] = value.max_chars;
  out["cacheTtlSecs"] = value.cache_ttl_secs;
  out["showSnippet"] = value.show_snippet;
}

void from_json(const Value& in, PassiveRecallConfig& value) {
  const PassiveRecallConfig d;
  PassiveRecallConfig v;
  ConfigReader r(in, "PassiveRecallConfig", kKnowledgeRecallFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("topN", v.top_n, d.top_n);
  r.optional("maxChars", v.max_chars, d.max_chars);
  r.optional("cacheTtlSecs", v.cache_ttl_secs, d.cache_ttl_secs);
  r.optional("showSnippet", v.show_snippet, d.show_snippet);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const KnowledgeMediaRetentionConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["maxTotalBytes"] = value.max_total_bytes;
  out["maxSourceBytes"] = value.max_source_bytes;
  out["thumbnailMaxEdgePx"] = value.thumbnail_max_edge_px;
  out["pruneWhenOverQuota"] = value.prune_when_over_quota;
}

void from_json(const Value& in, KnowledgeMediaRetentionConfig& value) {
  const KnowledgeMediaRetentionConfig d;
  KnowledgeMediaRetentionConfig v;
  ConfigReader r(in, "KnowledgeMediaRetentionConfig", kKnowledgeRetentionFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("maxTotalBytes", v.max_total_bytes, d.max_total_bytes);
  r.optional("maxSourceBytes", v.max_source_bytes, d.max_source_bytes);
  r.optional("thumbnailMaxEdgePx", v.thumbnail_max_edge_px, d.thumbnail_max_edge_px);
  r.optional("pruneWhenOverQuota", v.prune_when_over_quota, d.prune_when_over_quota);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const KnowledgeSourceLimitsConfig& value) {
  out = Ordered::object();
  out["maxTextSourceMb"] = value.max_text_source_mb;
  out["maxBinarySourceMb"] = value.max_binary_source_mb;
  out["maxUrlResponseMb"] = value.max_url_response_mb;
}

void from_json(const Value& in, KnowledgeSourceLimitsConfig& value) {
  const KnowledgeSourceLimitsConfig d;
  KnowledgeSourceLimitsConfig v;
  ConfigReader r(in, "KnowledgeSourceLimitsConfig", kKnowledgeLimitFields);
  r.optional("maxTextSourceMb", v.max_text_source_mb, d.max_text_source_mb);
  r.optional("maxBinarySourceMb", v.max_binary_source_mb, d.max_binary_source_mb);
  r.optional("maxUrlResponseMb", v.max_url_response_mb, d.max_url_response_mb);
  r.finish();
  value = v;
}

}  // namespace ov::core
