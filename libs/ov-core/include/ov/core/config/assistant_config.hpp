// ov/core/config/assistant_config.hpp: three small sections of the configuration document:
//
//   `issueReporting`   IssueReportingConfig    where the issue-report tool files issues
//   `assistantPolicy`  AssistantPolicyConfig   the owner's policy for the personal assistant
//   `multimodal`       MultimodalConfig        embedding images and audio for memory search
//
// The two policy records refuse keys they do not know ("unknown field `x`, expected
// `revision` or `settings`"); the others skip them. A present policy needs all its required
// keys, except that an empty object reads as the missing section.
//
// Plain values; any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

// ---------------------------------------------------------------------------------------
// `issueReporting`

struct IssueLabelsByKind {
  std::vector<std::string> bug{"bug"};                  // "bug"
  std::vector<std::string> feature{"enhancement"};      // "feature"
  std::vector<std::string> improvement{"improvement"};  // "improvement"
  friend bool operator==(const IssueLabelsByKind&, const IssueLabelsByKind&) = default;
};

struct IssueReportingConfig {
  bool enabled = true;                                // "enabled"
  std::string owner = "orvo";                         // "owner": the repository's account
  std::string repo = "orvo-agent";                    // "repo"
  std::string api_base_url = "https://api.github.com";  // "apiBaseUrl"
  IssueLabelsByKind labels_by_kind;                   // "labelsByKind"
  std::size_t max_evidence_chars = 24000;             // "maxEvidenceChars" (usize)
  bool duplicate_check_enabled = true;                // "duplicateCheckEnabled"
  friend bool operator==(const IssueReportingConfig&, const IssueReportingConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// `assistantPolicy`

enum class AssistantNoticeRoute { None, Desktop, Im };
inline constexpr std::pair<AssistantNoticeRoute, std::string_view> kAssistantNoticeRouteNames[] = {
    {AssistantNoticeRoute::None, "none"}, {AssistantNoticeRoute::Desktop, "desktop"}, {AssistantNoticeRoute::Im, "im"}};
constexpr std::span<const std::pair<AssistantNoticeRoute, std::string_view>> json_enum_names(AssistantNoticeRoute) {
  return kAssistantNoticeRouteNames;
}
std::string_view to_string(AssistantNoticeRoute value);

// The values are those of a missing section; in a present record every key but
// `desktopToImNotices` and `timezone` is required.
struct AssistantPolicySettings {
  bool research_enabled = false;                  // "researchEnabled"
  bool desktop_to_im_notices = false;             // "desktopToImNotices"
  bool paused = false;                            // "paused"
  std::optional<std::string> timezone;            // "timezone": of the quiet hours
  AssistantNoticeRoute notice_route = AssistantNoticeRoute::None;  // "noticeRoute"
  std::uint32_t quiet_start_hour = 22;            // "quietStartHour": not checked against 0..23
  std::uint32_t quiet_end_hour = 8;               // "quietEndHour"
  friend bool operator==(const AssistantPolicySettings&, const AssistantPolicySettings&) = default;
};

struct AssistantPolicyConfig {
  std::int64_t revision = 0;          // "revision"
  AssistantPolicySettings settings;   // "settings"
  friend bool operator==(const AssistantPolicyConfig&, const AssistantPolicyConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// `multimodal`

struct MultimodalConfig {
  bool enabled = false;                                 // "enabled"
  std::vector<std::string> modalities{"image", "audio"};  // "modalities": a present list replaces these
  std::uint64_t max_file_bytes = 10485760;              // "maxFileBytes"
  friend bool operator==(const MultimodalConfig&, const MultimodalConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// JSON: every key always written, in field order (`timezone` null when unset).

void to_json(nlohmann::ordered_json& out, const IssueLabelsByKind& value);
void from_json(const nlohmann::json& in, IssueLabelsByKind& value);
void to_json(nlohmann::ordered_json& out, const IssueReportingConfig& value);
void from_json(const nlohmann::json& in, IssueReportingConfig& value);
void to_json(nlohmann::ordered_json& out, const AssistantPolicySettings& value);
void from_json(const nlohmann::json& in, AssistantPolicySettings& value);
void to_json(nlohmann::ordered_json& out, const AssistantPolicyConfig& value);
// An empty object is the missing section (revision 0 and the defaults above): documents
// written before the record was typed hold `"assistantPolicy": {}`. Any other object or
// array needs both keys.
void from_json(const nlohmann::json& in, AssistantPolicyConfig& value);
void to_json(nlohmann::ordered_json& out, const MultimodalConfig& value);
void from_json(const nlohmann::json& in, MultimodalConfig& value);

}  // namespace ov::core
