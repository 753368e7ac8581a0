// ov/core/config/runtime_settings.hpp: the sections of the configuration document that
// govern the agent runtime and its tools, and the effective values their readers use:
//
//   `filesystem`          FilesystemConfig         file surface size limits
//   `sessionTitle`        SessionTitleConfig       automatic session titles
//   `image`, `pdf`        ImageToolConfig, PdfToolConfig
//   `deferredTools`       DeferredToolsConfig      tools found on demand through tool search
//   `asyncTools`          AsyncToolsConfig         background tool jobs and wake-ups
//   `awareness`           AwarenessConfig          the user's other sessions in the prompt
//   `permission`          PermissionGlobalConfig   global approval settings
//   `hookWorkspaceTrusts` list of HookWorkspaceTrust
//
// (`compact` is in compact_config.hpp; `timeoutPolicy` with the model selection records.)
//
// Readers: object or positional array form, unknown keys skipped, a missing key takes its
// default, a wrong type, an integer outside its width or an unknown enumeration text fails
// the read. Stored values are never clamped; the effective_* functions give what the users
// of a value apply at the moment of use.
//
//   const auto limits = effective_file_limits(cached_config()->filesystem);
//   if (size > limits.text_edit_bytes()) ...
//
// Plain values and pure functions (except available_processors, which asks the system);
// any thread may use them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/model_selection.hpp"

namespace ov::core {

// ---------------------------------------------------------------------------------------
// `filesystem`

struct FilesystemConfig {
  bool allow_remote_writes = false;           // "allowRemoteWrites": remote file-browser clients may write
  std::uint32_t max_chat_attachment_mb = 20;  // "maxChatAttachmentMb", effective 1..512
  std::uint32_t max_workspace_upload_mb = 20; // "maxWorkspaceUploadMb", effective 1..512
  std::uint32_t max_text_preview_mb = 5;      // "maxTextPreviewMb", effective 1..50
  std::uint32_t max_text_edit_mb = 5;         // "maxTextEditMb", effective 1..20 and <= preview
  std::uint32_t max_document_preview_mb = 50; // "maxDocumentPreviewMb", effective 5..100
  std::uint32_t max_artifact_import_mb = 25;  // "maxArtifactImportMb", effective 1..100
  friend bool operator==(const FilesystemConfig&, const FilesystemConfig&) = default;
};

// The limits in force, in MiB, each clamped into its range; the editing limit never
// exceeds the preview limit.
struct EffectiveFileLimits {
  std::uint32_t chat_attachment_mb = 0;
  std::uint32_t workspace_upload_mb = 0;
  std::uint32_t text_preview_mb = 0;
  std::uint32_t text_edit_mb = 0;
  std::uint32_t document_preview_mb = 0;
  std::uint32_t artifact_import_mb = 0;
  static constexpr std::uint64_t bytes(std::uint32_t mib) { return std::uint64_t{mib} * 1024 * 1024; }
  std::uint64_t text_edit_bytes() const { return bytes(text_edit_mb); }
  friend bool operator==(const EffectiveFileLimits&, const EffectiveFileLimits&) = default;
};
EffectiveFileLimits effective_file_limits(const FilesystemConfig& config);

// ---------------------------------------------------------------------------------------
// `sessionTitle`, `image`, `pdf`

struct SessionTitleConfig {
  bool enabled = true;                       // "enabled"
  std::optional<std::string> provider_id;    // "providerId": no key when unset
  std::optional<std::string> model_id;       // "modelId": no key when unset
  std::optional<ModelChain> model_override;  // "modelOverride": no key when unset
  friend bool operator==(const SessionTitleConfig&, const SessionTitleConfig&) = default;
};

struct ImageToolConfig {
  std::size_t max_images = 10;  // "maxImages": most images one image-analysis call accepts
  friend bool operator==(const ImageToolConfig&, const ImageToolConfig&) = default;
};

struct PdfToolConfig {
  std::size_t max_pdfs = 5;           // "maxPdfs": most PDF files per call
  std::size_t max_vision_pages = 10;  // "maxVisionPages": most pages rendered for a vision model
  friend bool operator==(const PdfToolConfig&, const PdfToolConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// `deferredTools`

enum class DeferredToolsMode {
  Recommended,  // "recommended": every built-in tool outside the always-loaded set, and MCP tools
  Custom,       // "custom": exactly the tools of `toolNames`
  Disabled,     // "disabled": no built-in tool
};
inline constexpr std::pair<DeferredToolsMode, std::string_view> kDeferredToolsModeNames[] = {
    {DeferredToolsMode::Recommended, "recommended"},
    {DeferredToolsMode::Custom, "custom"},
    {DeferredToolsMode::Disabled, "disabled"}};
constexpr std::span<const std::pair<DeferredToolsMode, std::string_view>> json_enum_names(DeferredToolsMode) {
  return kDeferredToolsModeNames;
}
std::string_view to_string(DeferredToolsMode value);

struct DeferredToolsConfig {
  // The tools deferred by default, in their written order.
  static std::vector<std::string> default_tool_names();
  // The record with mode "recommended" set explicitly. A document without `deferredTools`
  // (like `{}` under it) reads with the mode unset; the older rule of effective_mode() then
  // gives the same "recommended" for the default tool names.
  static DeferredToolsConfig section_default();

  std::optional<DeferredToolsMode> mode;                     // "mode": no key when unset
  bool enabled = true;                                       // "enabled": legacy switch
  std::vector<std::string> tool_names = default_tool_names(); // "toolNames": used in mode "custom"

  // The mode in force: `mode` when set; else "disabled" when `enabled` is false; else
  // "recommended" when `toolNames` holds exactly the default names (any order), else
  // "custom".
  DeferredToolsMode effective_mode() const;
  friend bool operator==(const DeferredToolsConfig&, const DeferredToolsConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// `asyncTools`

// The processors this process may run on: the affinity mask, lowered by a control-group
// CPU quota when one is set; nullopt when it cannot be determined.
std::optional<std::size_t> available_processors();
// The CPU quota, in whole processors rounded up, that the control groups named in
// `proc_self_cgroup` (the text of /proc/self/cgroup) set under the hierarchy mounted at
// `cgroup_root` (normally /sys/fs/cgroup): cgroup v2 "cpu.max", or the v1 "cpu"
// controller's "cpu.cfs_quota_us" / "cpu.cfs_period_us", of the group or any ancestor,
// whichever is smallest. nullopt when no quota is set or none can be read.
std::optional<std::size_t> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                            const std::filesystem::path& cgroup_root);
// Default of `maxConcurrentJobs` for `processors`: processors - 2, within 4..16; 8 when
// unknown.
std::size_t default_max_concurrent_jobs(std::optional<std::size_t> processors);
// Default of `maxConcurrentJobsPerSession`: three quarters of the above, rounded down.
std::size_t default_max_concurrent_jobs_per_session(std::optional<std::size_t> processors);

struct AsyncToolsConfig {
  bool enabled = true;                              // "enabled"
  std::uint64_t auto_background_secs = 0;           // "autoBackgroundSecs": 0 = never
  std::uint64_t max_job_secs = 0;                   // "maxJobSecs": 0 = unlimited
  std::size_t inline_result_bytes = 4096;           // "inlineResultBytes" (usize): 0 read as 4096
  std::uint64_t retention_secs = 2592000;           // "retentionSecs": 30 days
  std::uint64_t orphan_grace_secs = 86400;          // "orphanGraceSecs"
  std::uint64_t job_status_max_wait_secs = 7200;    // "jobStatusMaxWaitSecs"
  // "maxConcurrentJobs" (usize): 0 = no global cap. Computed from this machine when the
  // record is made without it; written back as an ordinary value afterwards.
  std::size_t max_concurrent_jobs = default_max_concurrent_jobs(available_processors());
  // "maxConcurrentJobsPerSession" (usize): 0 = no per-session cap. Computed likewise.
  std::size_t max_concurrent_jobs_per_session = default_max_concurrent_jobs_per_session(available_processors());
  bool retry_enabled = false;                       // "retryEnabled"
  std::uint32_t max_retry_attempts = 3;             // "maxRetryAttempts": attempts incl. the first
  std::uint64_t completion_merge_window_secs = 3;   // "completionMergeWindowSecs": 0 = no merging
  std::size_t output_tail_bytes = 8192;             // "outputTailBytes" (usize), effective 256..1048576
  std::size_t max_queued_jobs = 256;                // "maxQueuedJobs" (usize), effective 1..4096
  std::uint64_t wakeup_max_delay_secs = 86400;      // "wakeupMaxDelaySecs", effective 10..604800
  std::size_t wakeup_max_pending_per_session = 5;   // "wakeupMaxPendingPerSession" (usize)

  // Effective values, applied where each is used.
  std::size_t effective_inline_result_bytes() const;     // 0 is 4096
  std::size_t effective_output_tail_bytes() const;       // 256..1048576
  std::size_t effective_max_queued_jobs() const;         // 1..4096
  std::uint64_t effective_wakeup_max_delay_secs() const; // 10..604800
  std::uint32_t effective_max_retry_attempts() const;    // at most 10
  // The longest wait of one job-status call: `maxJobSecs` when not 0, else
  // `jobStatusMaxWaitSecs` (0 read as 1); never more than `requested` rounded up to whole
  // seconds (at least 1) when the caller asked for a wait.
  std::chrono::seconds job_status_wait(std::optional<std::chrono::milliseconds> requested) const;

  friend bool operator==(const AsyncToolsConfig&, const AsyncToolsConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// `awareness`

enum class AwarenessMode {
  Off,         // "off"
  Structured,  // "structured": a list built from session data
  LlmDigest,   // "llm_digest": the list plus a model-written digest
};
inline constexpr std::pair<AwarenessMode, std::string_view> kAwarenessModeNames[] = {
    {AwarenessMode::Off, "off"}, {AwarenessMode::Structured, "structured"}, {AwarenessMode::LlmDigest, "llm_digest"}};
constexpr std::span<const std::pair<AwarenessMode, std::string_view>> json_enum_names(AwarenessMode) {
  return kAwarenessModeNames;
}
std::string_view to_string(AwarenessMode value);

// Settings of the "llm_digest" mode (`llmExtraction`).
struct LlmExtractionConfig {
  std::optional<ModelChain> model_override;   // "modelOverride": null = the chat agent's side query
  std::uint64_t min_interval_secs = 300;      // "minIntervalSecs"
  std::size_t max_candidates = 5;             // "maxCandidates" (usize)
  std::size_t digest_max_chars = 1200;        // "digestMaxChars" (usize)
  std::size_t concurrency = 2;                // "concurrency" (usize)
  std::size_t per_session_input_chars = 2000; // "perSessionInputChars" (usize)
  std::int64_t input_lookback_hours = 4;      // "inputLookbackHours"
  bool fallback_on_error = true;              // "fallbackOnError"
  bool reuse_side_query_cache = true;         // "reuseSideQueryCache"
  friend bool operator==(const LlmExtractionConfig&, const LlmExtractionConfig&) = default;
};

// The default `semanticHintRegex`: phrases (Chinese and English) that refer to another or
// an earlier conversation. Stored and used as given; not compiled on reading.
extern const std::string_view kDefaultSemanticHintRegex;

struct AwarenessConfig {
  bool enabled = false;                                    // "enabled"
  AwarenessMode mode = AwarenessMode::Structured;          // "mode"
  std::size_t max_sessions = 6;                            // "maxSessions" (usize)
  std::size_t max_chars = 4000;                            // "maxChars" (usize)
  std::int64_t lookback_hours = 72;                        // "lookbackHours"
  std::uint64_t active_window_secs = 120;                  // "activeWindowSecs"
  bool same_agent_only = false;                            // "sameAgentOnly"
  bool exclude_cron = true;                                // "excludeCron"
  bool exclude_channel = true;                             // "excludeChannel"
  bool exclude_subagents = true;                           // "excludeSubagents"
  std::size_t preview_chars = 200;                         // "previewChars" (usize)
  bool dynamic_enabled = true;                             // "dynamicEnabled"
  std::uint64_t min_refresh_secs = 20;                     // "minRefreshSecs"
  std::string semantic_hint_regex{kDefaultSemanticHintRegex};  // "semanticHintRegex"
  bool refresh_on_compaction = true;                       // "refreshOnCompaction"
  LlmExtractionConfig llm_extraction;                      // "llmExtraction"
  friend bool operator==(const AwarenessConfig&, const AwarenessConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// `permission`

enum class SmartModeStrategy { SelfConfidence, JudgeModel, Both };  // "self_confidence", "judge_model", "both"
inline constexpr std::pair<SmartModeStrategy, std::string_view> kSmartModeStrategyNames[] = {
    {SmartModeStrategy::SelfConfidence, "self_confidence"},
    {SmartModeStrategy::JudgeModel, "judge_model"},
    {SmartModeStrategy::Both, "both"}};
constexpr std::span<const std::pair<SmartModeStrategy, std::string_view>> json_enum_names(SmartModeStrategy) {
  return kSmartModeStrategyNames;
}
std::string_view to_string(SmartModeStrategy value);

// What the smart mode does when the judge gives no usable answer.
enum class SmartModeFallback { Default, Ask, Allow };  // "default", "ask", "allow"
inline constexpr std::pair<SmartModeFallback, std::string_view> kSmartModeFallbackNames[] = {
    {SmartModeFallback::Default, "default"}, {SmartModeFallback::Ask, "ask"}, {SmartModeFallback::Allow, "allow"}};
constexpr std::span<const std::pair<SmartModeFallback, std::string_view>> json_enum_names(SmartModeFallback) {
  return kSmartModeFallbackNames;
}
std::string_view to_string(SmartModeFallback value);

// What an approval that nobody answers (timed out, or no person can answer) becomes.
enum class ApprovalFallbackAction { Deny, Proceed };  // "deny", "proceed"
inline constexpr std::pair<ApprovalFallbackAction, std::string_view> kApprovalFallbackActionNames[] = {
    {ApprovalFallbackAction::Deny, "deny"}, {ApprovalFallbackAction::Proceed, "proceed"}};
constexpr std::span<const std::pair<ApprovalFallbackAction, std::string_view>> json_enum_names(
    ApprovalFallbackAction) {
  return kApprovalFallbackActionNames;
}
std::string_view to_string(ApprovalFallbackAction value);

// The judge of the smart mode.
struct JudgeModelConfig {
  std::string provider_id;                 // "providerId", required
  std::string model;                       // "model", required
  std::optional<std::string> extra_prompt; // "extraPrompt": null when unset
  friend bool operator==(const JudgeModelConfig&, const JudgeModelConfig&) = default;
};

struct SmartModeConfig {
  // "strategy": required in a present `smart` object (positional form: at least the
  // strategy and the judge model).
  SmartModeStrategy strategy = SmartModeStrategy::SelfConfidence;
  std::optional<JudgeModelConfig> judge_model;             // "judgeModel": null when unset; not enforced
  SmartModeFallback fallback = SmartModeFallback::Default; // "fallback"
  friend bool operator==(const SmartModeConfig&, const SmartModeConfig&) = default;
};

struct PermissionGlobalConfig {
  bool global_yolo = false;                // "globalYolo": every approval skipped everywhere
  SmartModeConfig smart;                   // "smart"
  bool approval_timeout_enabled = false;   // "approvalTimeoutEnabled"
  std::uint64_t approval_timeout_secs = 300;  // "approvalTimeoutSecs"
  ApprovalFallbackAction approval_timeout_action = ApprovalFallbackAction::Deny;     // "approvalTimeoutAction"
  ApprovalFallbackAction unattended_approval_action = ApprovalFallbackAction::Deny;  // "unattendedApprovalAction"
  std::uint64_t im_approval_hint_throttle_secs = 60;  // "imApprovalHintThrottleSecs"
  friend bool operator==(const PermissionGlobalConfig&, const PermissionGlobalConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// `hookWorkspaceTrusts`: a project workspace whose project and local hook files the user
// approved; it holds while the path and both digests still match.

struct HookWorkspaceTrust {
  std::string canonical_path;  // "canonicalPath", required
  std::string project_hash;    // "projectHash", required
  std::string local_hash;      // "localHash", required
  friend bool operator==(const HookWorkspaceTrust&, const HookWorkspaceTrust&) = default;
};

// ---------------------------------------------------------------------------------------
// JSON: every key in field order; the optional keys of SessionTitleConfig and `mode` of
// DeferredToolsConfig are left out when unset, every other unset optional is written null.

void to_json(nlohmann::ordered_json& out, const FilesystemConfig& value);
void from_json(const nlohmann::json& in, FilesystemConfig& value);
void to_json(nlohmann::ordered_json& out, const SessionTitleConfig& value);
void from_json(const nlohmann::json& in, SessionTitleConfig& value);
void to_json(nlohmann::ordered_json& out, const ImageToolConfig& value);
void from_json(const nlohmann::json& in, ImageToolConfig& value);
void to_json(nlohmann::ordered_json& out, const PdfToolConfig& value);
void from_json(const nlohmann::json& in, PdfToolConfig& value);
void to_json(nlohmann::ordered_json& out, const DeferredToolsConfig& value);
void from_json(const nlohmann::json& in, DeferredToolsConfig& value);
void to_json(nlohmann::ordered_json& out, const AsyncToolsConfig& value);
void from_json(const nlohmann::json& in, AsyncToolsConfig& value);
void to_json(nlohmann::ordered_json& out, const LlmExtractionConfig& value);
void from_json(const nlohmann::json& in, LlmExtractionConfig& value);
void to_json(nlohmann::ordered_json& out, const AwarenessConfig& value);
void from_json(const nlohmann::json& in, AwarenessConfig& value);
// The awareness settings as written: the sixteen keys in field order, `mode` as its name,
// `llmExtraction` nested with `modelOverride` null when unset. The configuration writer and
// the per-session override merge both use it.
nlohmann::ordered_json serialize_awareness_config(const AwarenessConfig& config);
void to_json(nlohmann::ordered_json& out, const JudgeModelConfig& value);
void from_json(const nlohmann::json& in, JudgeModelConfig& value);
void to_json(nlohmann::ordered_json& out, const SmartModeConfig& value);
void from_json(const nlohmann::json& in, SmartModeConfig& value);
void to_json(nlohmann::ordered_json& out, const PermissionGlobalConfig& value);
void from_json(const nlohmann::json& in, PermissionGlobalConfig& value);
void to_json(nlohmann::ordered_json& out, const HookWorkspaceTrust& value);
void from_json(const nlohmann::json& in, HookWorkspaceTrust& value);

}  // namespace ov::core
