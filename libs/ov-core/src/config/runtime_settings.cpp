// Agent runtime and tool sections of the configuration: readers, writers, machine-derived
// defaults and the effective values their users apply.

#include "ov/core/config/runtime_settings.hpp"

#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {
namespace {

using config_json::ConfigReader;
using config_json::ordered;
using config_json::ordered_or_null;

using ov::json::ObjectReader;
using ov::json::Ordered;
using ov::json::Value;

constexpr std::string_view kFilesystemFields[] = {"allowRemoteWrites",    "maxChatAttachmentMb",
                                                  "maxWorkspaceUploadMb", "maxTextPreviewMb",
                                                  "maxTextEditMb",        "maxDocumentPreviewMb",
                                                  "maxArtifactImportMb"};
constexpr std::string_view kSessionTitleFields[] = {"enabled", "providerId", "modelId", "modelOverride"};
constexpr std::string_view kImageFields[] = {"maxImages"};
constexpr std::string_view kPdfFields[] = {"maxPdfs", "maxVisionPages"};
constexpr std::string_view kDeferredFields[] = {"mode", "enabled", "toolNames"};
constexpr std::string_view kAsyncFields[] = {
    "enabled",           "autoBackgroundSecs", "maxJobSecs",           "inlineResultBytes",
    "retentionSecs",     "orphanGraceSecs",    "jobStatusMaxWaitSecs", "maxConcurrentJobs",
    "maxConcurrentJobsPerSession", "retryEnabled", "maxRetryAttempts", "completionMergeWindowSecs",
    "outputTailBytes",   "maxQueuedJobs",      "wakeupMaxDelaySecs",   "wakeupMaxPendingPerSession"};
constexpr std::string_view kLlmExtractionFields[] = {
    "modelOverride",        "minIntervalSecs",    "maxCandidates",   "digestMaxChars",     "concurrency",
    "perSessionInputChars", "inputLookbackHours", "fallbackOnError", "reuseSideQueryCache"};
constexpr std::string_view kAwarenessFields[] = {
    "enabled",         "mode",           "maxSessions",      "maxChars",          "lookbackHours",
    "activeWindowSecs", "sameAgentOnly", "excludeCron",      "excludeChannel",    "excludeSubagents",
    "previewChars",    "dynamicEnabled", "minRefreshSecs",   "semanticHintRegex", "refreshOnCompaction",
    "llmExtraction"};
constexpr std::string_view kJudgeFields[] = {"providerId", "model", "extraPrompt"};
constexpr std::string_view kSmartFields[] = {"strategy", "judgeModel", "fallback"};
constexpr std::string_view kPermissionFields[] = {
    "globalYolo",           "smart",                    "approvalTimeoutEnabled",     "approvalTimeoutSecs",
    "approvalTimeoutAction", "unattendedApprovalAction", "imApprovalHintThrottleSecs"};
constexpr std::string_view kTrustFields[] = {"canonicalPath", "projectHash", "localHash"};

Ordered text_or_null(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// --- processors available to this process ------------------------------------------------

std::optional<std::string> read_first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// Whole processors allowed by a quota of `quota` microseconds per `period`, rounded up;
// nullopt for no quota ("max" or a negative number) or an unreadable one.
std::optional<std::size_t> quota_processors(const std::string& quota, const std::string& period) {
  try {
    if (quota == "max" || quota.empty() || quota[0] == '-') return std::nullopt;
    const std::uint64_t q = std::stoull(quota);
    const std::uint64_t p = std::stoull(period);
    if (p == 0) return std::nullopt;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, q / p + (q % p != 0 ? 1 : 0)));
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable quota sets no limit
  }
}

// The smallest quota of the control group `group` under `root` and of its ancestors up to
// `root`; `read` gives the quota of one group directory.
template <class Read>
std::optional<std::size_t> smallest_quota(const std::filesystem::path& root, const std::string& group, Read read) {
  std::optional<std::size_t> limit;
  std::filesystem::path dir = (root / std::filesystem::path(group).relative_path()).lexically_normal();
  const std::filesystem::path top = root.lexically_normal();
  for (int depth = 0; depth < 64; ++depth) {
    if (const auto cpus = read(dir)) limit = limit ? std::min(*limit, *cpus) : *cpus;
    if (dir == top || dir.parent_path() == dir || dir.string().size() <= top.string().size()) break;
    dir = dir.parent_path();
  }
  return limit;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// `filesystem`

EffectiveFileLimits effective_file_limits(const FilesystemConfig& c) {
  EffectiveFileLimits e;
  e.chat_attachment_mb = std::clamp<std::uint32_t>(c.max_chat_attachment_mb, 1, 512);
  e.workspace_upload_mb = std::clamp<std::uint32_t>(c.max_workspace_upload_mb, 1, 512);
  e.text_preview_mb = std::clamp<std::uint32_t>(c.max_text_preview_mb, 1, 50);
  e.text_edit_mb = std::min(std::clamp<std::uint32_t>(c.max_text_edit_mb, 1, 20), e.text_preview_mb);
  e.document_preview_mb = std::clamp<std::uint32_t>(c.max_document_preview_mb, 5, 100);
  e.artifact_import_mb = std::clamp<std::uint32_t>(c.max_artifact_import_mb, 1, 100);
  return e;
}

void to_json(Ordered& out, const FilesystemConfig& value) {
  out = Ordered::object();
  out["allowRemoteWrites"] = value.allow_remote_writes;
  out["maxChatAttachmentMb"] = value.max_chat_attachment_mb;
  out["maxWorkspaceUploadMb"] = value.max_workspace_upload_mb;
  out["maxTextPreviewMb"] = value.max_text_preview_mb;
  out["maxTextEditMb"] = value.max_text_edit_mb;
  out["maxDocumentPreviewMb"] = value.max_document_preview_mb;
  out["maxArtifactImportMb"] = value.max_artifact_import_mb;
}

void from_json(const Value& in, FilesystemConfig& value) {
  const FilesystemConfig d;
  FilesystemConfig v;
  ConfigReader r(in, "FilesystemConfig", kFilesystemFields);
  r.optional("allowRemoteWrites", v.allow_remote_writes, d.allow_remote_writes);
  r.optional("maxChatAttachmentMb", v.max_chat_attachment_mb, d.max_chat_attachment_mb);
  r.optional("maxWorkspaceUploadMb", v.max_workspace_upload_mb, d.max_workspace_upload_mb);
  r.optional("maxTextPreviewMb", v.max_text_preview_mb, d.max_text_preview_mb);
  r.optional("maxTextEditMb", v.max_text_edit_mb, d.max_text_edit_mb);
  r.optional("maxDocumentPreviewMb", v.max_document_preview_mb, d.max_document_preview_mb);
  r.optional("maxArtifactImportMb", v.max_artifact_import_mb, d.max_artifact_import_mb);
  r.finish();
  value = v;
}

// ---------------------------------------------------------------------------------------
// `sessionTitle`, `image`, `pdf`

void to_json(Ordered& out, const SessionTitleConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  ov::json::put_optional(out, "providerId", value.provider_id);
  ov::json::put_optional(out, "modelId", value.model_id);
  if (value.model_override) out["modelOverride"] = ordered(*value.model_override);
}

void from_json(const Value& in, SessionTitleConfig& value) {
  SessionTitleConfig v;
  ConfigReader r(in, "SessionTitleConfig", kSessionTitleFields);
  r.optional("enabled", v.enabled, true);
  r.optional("providerId", v.provider_id);
  r.optional("modelId", v.model_id);
  r.optional("modelOverride", v.model_override);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const ImageToolConfig& value) {
  out = Ordered::object();
  out["maxImages"] = value.max_images;
}

void from_json(const Value& in, ImageToolConfig& value) {
  ImageToolConfig v;
  ConfigReader r(in, "ImageToolConfig", kImageFields);
  r.usize("maxImages", v.max_images, ImageToolConfig{}.max_images);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const PdfToolConfig& value) {
  out = Ordered::object();
  out["maxPdfs"] = value.max_pdfs;
  out["maxVisionPages"] = value.max_vision_pages;
}

void from_json(const Value& in, PdfToolConfig& value) {
  const PdfToolConfig d;
  PdfToolConfig v;
  ConfigReader r(in, "PdfToolConfig", kPdfFields);
  r.usize("maxPdfs", v.max_pdfs, d.max_pdfs);
  r.usize("maxVisionPages", v.max_vision_pages, d.max_vision_pages);
  r.finish();
  value = v;
}

// ---------------------------------------------------------------------------------------
// `deferredTools`

std::string_view to_string(DeferredToolsMode value) { return ov::json::enum_name(value); }

std::vector<std::string> DeferredToolsConfig::default_tool_names() {
  return {"acp_spawn", "browser",           "get_weather", "image", "issue_report",           "knowledge_recall",
          "list_settings_backups", "mac_control", "pdf",   "restore_settings_backup", "team"};
}

DeferredToolsConfig DeferredToolsConfig::section_default() {
  DeferredToolsConfig config;
  config.mode = DeferredToolsMode::Recommended;
  return config;
}

DeferredToolsMode DeferredToolsConfig::effective_mode() const {
  if (mode) return *mode;
  if (!enabled) return DeferredToolsMode::Disabled;
  const std::vector<std::string> defaults = default_tool_names();
  const bool same_names =
      tool_names.size() == defaults.size() && std::all_of(defaults.begin(), defaults.end(), [&](const std::string& n) {
        return std::find(tool_names.begin(), tool_names.end(), n) != tool_names.end();
      });
  return same_names ? DeferredToolsMode::Recommended : DeferredToolsMode::Custom;
}

void to_json(Ordered& out, const DeferredToolsConfig& value) {
  out = Ordered::object();
  if (value.mode) out["mode"] = std::string(to_string(*value.mode));
  out["enabled"] = value.enabled;
  out["toolNames"] = value.tool_names;
}

void from_json(const Value& in, DeferredToolsConfig& value) {
  DeferredToolsConfig v;
  ConfigReader r(in, "DeferredToolsConfig", kDeferredFields);
  r.optional("mode", v.mode);
  r.optional("enabled", v.enabled, true);
  r.optional("toolNames", v.tool_names, DeferredToolsConfig::default_tool_names());
  r.finish();
  value = std::move(v);
}

// ---------------------------------------------------------------------------------------
// `asyncTools`

std::optional<std::size_t> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                            const std::filesystem::path& cgroup_root) {
  std::optional<std::string> unified;
  std::optional<std::string> cpu_v1;
  std::istringstream lines{std::string(proc_self_cgroup)};
  for (std::string line; std::getline(lines, line);) {
    // "<id>:<controllers>:<path>"
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) unified = path;
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name == "cpu") cpu_v1 = path;
    }
  }
  std::optional<std::size_t> limit;
  auto lower = [&](std::optional<std::size_t> cpus) {
    if (cpus) limit = limit ? std::min(*limit, *cpus) : *cpus;
  };
  if (unified) {
    lower(smallest_quota(cgroup_root, *unified, [](const std::filesystem::path& dir) {
      std::istringstream fields(read_first_line(dir / "cpu.max").value_or(""));
      std::string quota, period;
      return fields >> quota >> period ? quota_processors(quota, period) : std::nullopt;
    }));
  }
  if (cpu_v1) {
    for (const char* controller : {"cpu", "cpu,cpuacct"}) {
      const std::filesystem::path mount = cgroup_root / controller;
      if (!std::filesystem::is_directory(mount)) continue;
      lower(smallest_quota(mount, *cpu_v1, [](const std::filesystem::path& dir) -> std::optional<std::size_t> {
        const auto quota = read_first_line(dir / "cpu.cfs_quota_us");
        const auto period = read_first_line(dir / "cpu.cfs_period_us");
        if (!quota || !period) return std::nullopt;
        return quota_processors(*quota, *period);
      }));
      break;
    }
  }
  return limit;
}

std::optional<std::size_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  std::size_t processors = static_cast<std::size_t>(count);
  std::ifstream self("/proc/self/cgroup");
  const std::string groups((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  if (const auto limit = cgroup_cpu_limit(groups, "/sys/fs/cgroup")) processors = std::min(processors, *limit);
  return processors;
}

std::size_t default_max_concurrent_jobs(std::optional<std::size_t> processors) {
  if (!processors) return 8;
  const std::size_t spare = *processors > 2 ? *processors - 2 : 0;
  return std::clamp<std::size_t>(spare, 4, 16);
}

std::size_t default_max_concurrent_jobs_per_session(std::optional<std::size_t> processors) {
  return default_max_concurrent_jobs(processors) * 3 / 4;
}

std::size_t AsyncToolsConfig::effective_inline_result_bytes() const {
  return inline_result_bytes == 0 ? 4096 : inline_result_bytes;
}

std::size_t AsyncToolsConfig::effective_output_tail_bytes() const {
  return std::clamp<std::size_t>(output_tail_bytes, 256, 1048576);
}

std::size_t AsyncToolsConfig::effective_max_queued_jobs() const {
  return std::clamp<std::size_t>(max_queued_jobs, 1, 4096);
}

std::uint64_t AsyncToolsConfig::effective_wakeup_max_delay_secs() const {
  return std::clamp<std::uint64_t>(wakeup_max_delay_secs, 10, 604800);
}

std::uint32_t AsyncToolsConfig::effective_max_retry_attempts() const {
  return std::min<std::uint32_t>(max_retry_attempts, 10);
}

std::chrono::seconds AsyncToolsConfig::job_status_wait(std::optional<std::chrono::milliseconds> requested) const {
  const std::uint64_t cap = max_job_secs != 0 ? max_job_secs : std::max<std::uint64_t>(job_status_max_wait_secs, 1);
  std::uint64_t secs = cap;
  if (requested) {
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(requested->count(), 0));
    const std::uint64_t asked = std::max<std::uint64_t>(ms / 1000 + (ms % 1000 != 0 ? 1 : 0), 1);
    secs = std::min(secs, asked);
  }
  // The chrono count is signed; a cap beyond it is no cap at all.
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, kMax)));
}

void to_json(Ordered& out, const AsyncToolsConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["autoBackgroundSecs"] = value.auto_background_secs;
  out["maxJobSecs"] = value.max_job_secs;
  out["inlineResultBytes"] = value.inline_result_bytes;
  out["retentionSecs"] = value.retention_secs;
  out["orphanGraceSecs"] = value.orphan_grace_secs;
  out["jobStatusMaxWaitSecs"] = value.job_status_max_wait_secs;
  out["maxConcurrentJobs"] = value.max_concurrent_jobs;
  out["maxConcurrentJobsPerSession"] = value.max_concurrent_jobs_per_session;
  out["retryEnabled"] = value.retry_enabled;
  out["maxRetryAttempts"] = value.max_retry_attempts;
  out["completionMergeWindowSecs"] = value.completion_merge_window_secs;
  out["outputTailBytes"] = value.output_tail_bytes;
  out["maxQueuedJobs"] = value.max_queued_jobs;
  out["wakeupMaxDelaySecs"] = value.wakeup_max_delay_secs;
  out["wakeupMaxPendingPerSession"] = value.wakeup_max_pending_per_session;
}

void from_json(const Value& in, AsyncToolsConfig& value) {
  // Made with the defaults (the machine-derived ones included); each key present in the
  // document replaces its own. The fallbacks are copies taken before each read.
  AsyncToolsConfig v;
  const AsyncToolsConfig& d = v;
  ConfigReader r(in, "AsyncToolsConfig", kAsyncFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("autoBackgroundSecs", v.auto_background_secs, d.auto_background_secs);
  r.optional("maxJobSecs", v.max_job_secs, d.max_job_secs);
  r.usize("inlineResultBytes", v.inline_result_bytes, d.inline_result_bytes);
  r.optional("retentionSecs", v.retention_secs, d.retention_secs);
  r.optional("orphanGraceSecs", v.orphan_grace_secs, d.orphan_grace_secs);
  r.optional("jobStatusMaxWaitSecs", v.job_status_max_wait_secs, d.job_status_max_wait_secs);
  r.usize("maxConcurrentJobs", v.max_concurrent_jobs, d.max_concurrent_jobs);
  r.usize("maxConcurrentJobsPerSession", v.max_concurrent_jobs_per_session, d.max_concurrent_jobs_per_session);
  r.optional("retryEnabled", v.retry_enabled, d.retry_enabled);
  r.optional("maxRetryAttempts", v.max_retry_attempts, d.max_retry_attempts);
  r.optional("completionMergeWindowSecs", v.completion_merge_window_secs, d.completion_merge_window_secs);
  r.usize("outputTailBytes", v.output_tail_bytes, d.output_tail_bytes);
  r.usize("maxQueuedJobs", v.max_queued_jobs, d.max_queued_jobs);
  r.optional("wakeupMaxDelaySecs", v.wakeup_max_delay_secs, d.wakeup_max_delay_secs);
  r.usize("wakeupMaxPendingPerSession", v.wakeup_max_pending_per_session, d.wakeup_max_pending_per_session);
  r.finish();
  value = v;
}

// ---------------------------------------------------------------------------------------
// `awareness`

std::string_view to_string(AwarenessMode value) { return ov::json::enum_name(value); }

const std::string_view kDefaultSemanticHintRegex =
    "(?i)(上次|之前|之前那个|另一个|其它会话|其他会话|另一边|另一个窗口|另一个对话|last time|previously|earlier|"
    "another session|other session|the other (chat|session|window))";

void to_json(Ordered& out, const LlmExtractionConfig& value) {
  out = Ordered::object();
  out["modelOverride"] = ordered_or_null(value.model_override);
  out["minIntervalSecs"] = value.min_interval_secs;
  out["maxCandidates"] = value.max_candidates;
  out["digestMaxChars"] = value.digest_max_chars;
  out["concurrency"] = value.concurrency;
  out["perSessionInputChars"] = value.per_session_input_chars;
  out["inputLookbackHours"] = value.input_lookback_hours;
  out["fallbackOnError"] = value.fallback_on_error;
  out["reuseSideQueryCache"] = value.reuse_side_query_cache;
}

void from_json(const Value& in, LlmExtractionConfig& value) {
  const LlmExtractionConfig d;
  LlmExtractionConfig v;
  ConfigReader r(in, "LlmExtractionConfig", kLlmExtractionFields);
  r.optional("modelOverride", v.model_override);
  r.optional("minIntervalSecs", v.min_interval_secs, d.min_interval_secs);
  r.usize("maxCandidates", v.max_candidates, d.max_candidates);
  r.usize("digestMaxChars", v.digest_max_chars, d.digest_max_chars);
  r.usize("concurrency", v.concurrency, d.concurrency);
  r.usize("perSessionInputChars", v.per_session_input_chars, d.per_session_input_chars);
  r.optional("inputLookbackHours", v.input_lookback_hours, d.input_lookback_hours);
  r.optional("fallbackOnError", v.fallback_on_error, d.fallback_on_error);
  r.optional("reuseSideQueryCache", v.reuse_side_query_cache, d.reuse_side_query_cache);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const AwarenessConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["mode"] = std::string(to_string(value.mode));
  out["maxSessions"] = value.max_sessions;
  out["maxChars"] = value.max_chars;
  out["lookbackHours"] = value.lookback_hours;
  out["activeWindowSecs"] = value.active_window_secs;
  out["sameAgentOnly"] = value.same_agent_only;
  out["excludeCron"] = value.exclude_cron;
  out["excludeChannel"] = value.exclude_channel;
  out["excludeSubagents"] = value.exclude_subagents;
  out["previewChars"] = value.preview_chars;
  out["dynamicEnabled"] = value.dynamic_enabled;
  out["minRefreshSecs"] = value.min_refresh_secs;
  out["semanticHintRegex"] = value.semantic_hint_regex;
  out["refreshOnCompaction"] = value.refresh_on_compaction;
  out["llmExtraction"] = ordered(value.llm_extraction);
}

Ordered serialize_awareness_config(const AwarenessConfig& config) { return ordered(config); }

void from_json(const Value& in, AwarenessConfig& value) {
  const AwarenessConfig d;
  AwarenessConfig v;
  ConfigReader r(in, "AwarenessConfig", kAwarenessFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("mode", v.mode, d.mode);
  r.usize("maxSessions", v.max_sessions, d.max_sessions);
  r.usize("maxChars", v.max_chars, d.max_chars);
  r.optional("lookbackHours", v.lookback_hours, d.lookback_hours);
  r.optional("activeWindowSecs", v.active_window_secs, d.active_window_secs);
  r.optional("sameAgentOnly", v.same_agent_only, d.same_agent_only);
  r.optional("excludeCron", v.exclude_cron, d.exclude_cron);
  r.optional("excludeChannel", v.exclude_channel, d.exclude_channel);
  r.optional("excludeSubagents", v.exclude_subagents, d.exclude_subagents);
  r.usize("previewChars", v.preview_chars, d.preview_chars);
  r.optional("dynamicEnabled", v.dynamic_enabled, d.dynamic_enabled);
  r.optional("minRefreshSecs", v.min_refresh_secs, d.min_refresh_secs);
  r.optional("semanticHintRegex", v.semantic_hint_regex, d.semantic_hint_regex);
  r.optional("refreshOnCompaction", v.refresh_on_compaction, d.refresh_on_compaction);
  r.optional("llmExtraction", v.llm_extraction, d.llm_extraction);
  r.finish();
  value = std::move(v);
}

// ---------------------------------------------------------------------------------------
// `permission`

std::string_view to_string(SmartModeStrategy value) { return ov::json::enum_name(value); }
std::string_view to_string(SmartModeFallback value) { return ov::json::enum_name(value); }
std::string_view to_string(ApprovalFallbackAction value) { return ov::json::enum_name(value); }

void to_json(Ordered& out, const JudgeModelConfig& value) {
  out = Ordered::object();
  out["providerId"] = value.provider_id;
  out["model"] = value.model;
  out["extraPrompt"] = text_or_null(value.extra_prompt);
}

void from_json(const Value& in, JudgeModelConfig& value) {
  JudgeModelConfig v;
  ConfigReader r(in, "JudgeModelConfig", kJudgeFields);
  r.required("providerId", v.provider_id);
  r.required("model", v.model);
  r.optional("extraPrompt", v.extra_prompt);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const SmartModeConfig& value) {
  out = Ordered::object();
  out["strategy"] = std::string(to_string(value.strategy));
  out["judgeModel"] = ordered_or_null(value.judge_model);
  out["fallback"] = std::string(to_string(value.fallback));
}

void from_json(const Value& in, SmartModeConfig& value) {
  SmartModeConfig v;
  ConfigReader r(in, "SmartModeConfig", kSmartFields);
  r.required("strategy", v.strategy);
  if (in.is_array()) {
    // In the positional form the judge model holds a place of its own (null when none).
    r.required("judgeModel", v.judge_model);
  } else {
    r.optional("judgeModel", v.judge_model);
  }
  r.optional("fallback", v.fallback, SmartModeFallback::Default);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const PermissionGlobalConfig& value) {
  out = Ordered::object();
  out["globalYolo"] = value.global_yolo;
  out["smart"] = ordered(value.smart);
  out["approvalTimeoutEnabled"] = value.approval_timeout_enabled;
  out["approvalTimeoutSecs"] = value.approval_timeout_secs;
  out["approvalTimeoutAction"] = std::string(to_string(value.approval_timeout_action));
  out["unattendedApprovalAction"] = std::string(to_string(value.unattended_approval_action));
  out["imApprovalHintThrottleSecs"] = value.im_approval_hint_throttle_secs;
}

void from_json(const Value& in, PermissionGlobalConfig& value) {
  const PermissionGlobalConfig d;
  PermissionGlobalConfig v;
  ConfigReader r(in, "PermissionGlobalConfig", kPermissionFields);
  r.optional("globalYolo", v.global_yolo, d.global_yolo);
  r.optional("smart", v.smart, d.smart);
  r.optional("approvalTimeoutEnabled", v.approval_timeout_enabled, d.approval_timeout_enabled);
  r.optional("approvalTimeoutSecs", v.approval_timeout_secs, d.approval_timeout_secs);
  r.optional("approvalTimeoutAction", v.approval_timeout_action, d.approval_timeout_action);
  r.optional("unattendedApprovalAction", v.unattended_approval_action, d.unattended_approval_action);
  r.optional("imApprovalHintThrottleSecs", v.im_approval_hint_throttle_secs, d.im_approval_hint_throttle_secs);
  r.finish();
  value = std::move(v);
}

// ---------------------------------------------------------------------------------------
// `hookWorkspaceTrusts`

void to_json(Ordered& out, const HookWorkspaceTrust& value) {
  out = Ordered::object();
  out["canonicalPath"] = value.canonical_path;
  out["projectHash"] = value.project_hash;
  out["localHash"] = value.local_hash;
}

void from_json(const Value& in, HookWorkspaceTrust& value) {
  HookWorkspaceTrust v;
  ConfigReader r(in, "HookWorkspaceTrust", kTrustFields);
  r.required("canonicalPath", v.canonical_path);
  r.required("projectHash", v.project_hash);
  r.required("localHash", v.local_hash);
  r.finish();
  value = std::move(v);
}

}  // namespace ov::core
