// Issue reporting, assistant policy and multimodal memory sections of the configuration.

#include "ov/core/config/assistant_config.hpp"

#include <utility>

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {
namespace detail_assistant_config {

using config_json::ConfigReader;
using config_json::RecordWriter;
using ov::json::Ordered;
using ov::json::Value;

constexpr std::string_view kIssueLabelFields[] = {"bug", "feature", "improvement"};
constexpr std::string_view kIssueReportingFields[] = {"enabled",      "owner",            "repo",
                                                      "apiBaseUrl",   "labelsByKind",     "maxEvidenceChars",
                                                      "duplicateCheckEnabled"};
constexpr std::string_view kPolicySettingsFields[] = {"researchEnabled", "desktopToImNotices", "paused",
                                                      "timezone",        "noticeRoute",        "quietStartHour",
                                                      "quietEndHour"};
constexpr std::string_view kPolicyFields[] = {"revision", "settings"};
constexpr std::string_view kMultimodalFields[] = {"enabled", "modalities", "maxFileBytes"};

}  // namespace detail_assistant_config
using namespace detail_assistant_config;

std::string_view to_string(AssistantNoticeRoute value) { return ov::json::enum_name(value); }

void to_json(Ordered& out, const IssueLabelsByKind& value) {
  RecordWriter(out).put("bug", value.bug).put("feature", value.feature).put("improvement", value.improvement);
}

void from_json(const Value& in, IssueLabelsByKind& value) {
  const IssueLabelsByKind d;
  IssueLabelsByKind v;
  ConfigReader r(in, "IssueLabelsByKind", kIssueLabelFields);
  r.optional("bug", v.bug, d.bug);
  r.optional("feature", v.feature, d.feature);
  r.optional("improvement", v.improvement, d.improvement);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const IssueReportingConfig& value) {
  RecordWriter(out)
      .put("enabled", value.enabled)
      .put("owner", value.owner)
      .put("repo", value.repo)
      .put("apiBaseUrl", value.api_base_url)
      .put("labelsByKind", value.labels_by_kind)
      .put("maxEvidenceChars", value.max_evidence_chars)
      .put("duplicateCheckEnabled", value.duplicate_check_enabled);
}

void from_json(const Value& in, IssueReportingConfig& value) {
  const IssueReportingConfig d;
  IssueReportingConfig v;
  ConfigReader r(in, "IssueReportingConfig", kIssueReportingFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("owner", v.owner, d.owner);
  r.optional("repo", v.repo, d.repo);
  r.optional("apiBaseUrl", v.api_base_url, d.api_base_url);
  r.optional("labelsByKind", v.labels_by_kind, d.labels_by_kind);
  r.usize("maxEvidenceChars", v.max_evidence_chars, d.max_evidence_chars);
  r.optional("duplicateCheckEnabled", v.duplicate_check_enabled, d.duplicate_check_enabled);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const AssistantPolicySettings& value) {
  RecordWriter(out)
      .put("researchEnabled", value.research_enabled)
      .put("desktopToImNotices", value.desktop_to_im_notices)
      .put("paused", value.paused)
      .put("timezone", value.timezone)
      .put("noticeRoute", value.notice_route)
      .put("quietStartHour", value.quiet_start_hour)
      .put("quietEndHour", value.quiet_end_hour);
}

void from_json(const Value& in, AssistantPolicySettings& value) {
  AssistantPolicySettings v;
  // Strict: unknown keys are refused.
  ov::json::ObjectReader r(in, "AssistantPolicySettings", kPolicySettingsFields);
  r.required("researchEnabled", v.research_enabled);
  r.optional("desktopToImNotices", v.desktop_to_im_notices, false);
  r.required("paused", v.paused);
  r.optional("timezone", v.timezone);
  r.required("noticeRoute", v.notice_route);
  r.required("quietStartHour", v.quiet_start_hour);
  r.required("quietEndHour", v.quiet_end_hour);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const AssistantPolicyConfig& value) {
  RecordWriter(out).put("revision", value.revision).put("settings", value.settings);
}

void from_json(const Value& in, AssistantPolicyConfig& value) {
  if (in.is_object() && in.empty()) {
    value = AssistantPolicyConfig{};
    return;
  }
  AssistantPolicyConfig v;
  ov::json::ObjectReader r(in, "AssistantPolicyConfig", kPolicyFields);
  r.required("revision", v.revision);
  r.required("settings", v.settings);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const MultimodalConfig& value) {
  RecordWriter(out)
      .put("enabled", value.enabled)
      .put("modalities", value.modalities)
      .put("maxFileBytes", value.max_file_bytes);
}

void from_json(const Value& in, MultimodalConfig& value) {
  const MultimodalConfig d;
  MultimodalConfig v;
  ConfigReader r(in, "MultimodalConfig", kMultimodalFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("modalities", v.modalities, d.modalities);
  r.optional("maxFileBytes", v.max_file_bytes, d.max_file_bytes);
  r.finish();
  value = std::move(v);
}

}  // namespace ov::core
