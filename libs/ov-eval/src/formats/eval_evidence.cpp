#include "ov/eval/eval_evidence.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/base/text.hpp"

namespace ov::eval {
namespace {

// Seconds with exactly two decimals, as both the summary and the console line show them.
std::string seconds_text(std::uint64_t duration_ms) {
  return fmt::format("{:.2f}", static_cast<double>(duration_ms) / 1000.0);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const EvalWaiver& value) {
  out = nlohmann::ordered_json::object();
  out["schemaVersion"] = value.schema_version;
  out["commitSha"] = value.commit_sha;
  out["tag"] = value.tag;
  out["reason"] = value.reason;
  out["suites"] = value.suites;
  out["approvedBy"] = value.approved_by;
  out["approvedAt"] = value.approved_at;
  out["workflowRunId"] = value.workflow_run_id;
}

void from_json(const nlohmann::json& in, EvalWaiver& value) {
  ov::json::ObjectReader r(in, "EvalWaiver",
                           {"schemaVersion", "commitSha", "tag", "reason", "suites", "approvedBy",
                            "approvedAt", "workflowRunId"});
  r.required("schemaVersion", value.schema_version);
  r.required("commitSha", value.commit_sha);
  r.required("tag", value.tag);
  r.required("reason", value.reason);
  r.required("suites", value.suites);
  r.required("approvedBy", value.approved_by);
  r.required("approvedAt", value.approved_at);
  r.required("workflowRunId", value.workflow_run_id);
  r.finish();
}

void check_eval_waiver(const EvalWaiver& waiver, std::string_view commit,
                       std::optional<std::string_view> required_tag) {
  const bool complete = waiver.schema_version == kEvalWaiverSchemaVersion &&
                        waiver.commit_sha == commit && !is_ascii_blank(waiver.reason) &&
                        !waiver.suites.empty() && !is_ascii_blank(waiver.approved_by) &&
                        !is_ascii_blank(waiver.workflow_run_id);
  if (!complete) throw Error("waiver is incomplete or targets a different commit");
  if (required_tag && waiver.tag != *required_tag) {
    throw Error("waiver tag does not match the release tag");
  }
}

EvalWaiver read_eval_waiver(const std::filesystem::path& path, std::string_view commit) {
  EvalWaiver waiver = ov::json::read_file_as<EvalWaiver>(path);
  check_eval_waiver(waiver, commit, std::nullopt);
  return waiver;
}

void to_json(nlohmann::ordered_json& out, const EvalEvidence& value) {
  out = nlohmann::ordered_json::object();
  out["schemaVersion"] = value.schema_version;
  out["commitSha"] = value.commit_sha;
  out["dirty"] = value.dirty;
  out["source"] = value.source;
  out["appVersion"] = value.app_version;
  out["tier"] = ov::eval_spec::to_string(value.tier);
  out["policyId"] = value.policy_id;
  out["policyVersion"] = value.policy_version;
  out["policyMode"] = ov::eval_runtime::to_string(value.policy_mode);
  out["policyDigest"] = value.policy_digest;
  out["runnerDigest"] = value.runner_digest;
  out["aggregateStatus"] = ov::eval_runtime::to_string(value.aggregate_status);
  out["startedAt"] = value.started_at;
  out["completedAt"] = value.completed_at;
  out["durationMs"] = value.duration_ms;
  nlohmann::ordered_json suites = nlohmann::ordered_json::array();
  for (const PlannedSuite& suite : value.suites) suites.push_back(suite);
  out["suites"] = std::move(suites);
  nlohmann::ordered_json cases = nlohmann::ordered_json::array();
  for (const CaseResult& result : value.cases) cases.push_back(result);
  out["cases"] = std::move(cases);
  nlohmann::ordered_json artifacts = nlohmann::ordered_json::array();
  for (const ArtifactDigest& artifact : value.artifacts) artifacts.push_back(artifact);
  out["artifacts"] = std::move(artifacts);
  if (value.waiver) out["waiver"] = *value.waiver;
}

void from_json(const nlohmann::json& in, EvalEvidence& value) {
  ov::json::ObjectReader r(in, "EvalEvidence",
                           {"schemaVersion", "commitSha", "dirty", "source", "appVersion", "tier",
                            "policyId", "policyVersion", "policyMode", "policyDigest",
                            "runnerDigest", "aggregateStatus", "startedAt", "completedAt",
                            "durationMs", "suites", "cases", "artifacts", "waiver"});
  r.required("schemaVersion", value.schema_version);
  r.required("commitSha", value.commit_sha);
  r.required("dirty", value.dirty);
  r.required("source", value.source);
  r.required("appVersion", value.app_version);
  r.required("tier", value.tier);
  r.required("policyId", value.policy_id);
  r.required("policyVersion", value.policy_version);
  r.required("policyMode", value.policy_mode);
  r.required("policyDigest", value.policy_digest);
  r.required("runnerDigest", value.runner_digest);
  r.required("aggregateStatus", value.aggregate_status);
  r.required("startedAt", value.started_at);
  r.required("completedAt", value.completed_at);
  r.required("durationMs", value.duration_ms);
  r.required("suites", value.suites);
  r.required("cases", value.cases);
  r.required("artifacts", value.artifacts);
  r.optional("waiver", value.waiver);
  r.finish();
}

CaseStatus aggregate_case_status(std::span<const CaseResult> cases) {
  const auto any = [&](CaseStatus status) {
    return std::any_of(cases.begin(), cases.end(),
                       [&](const CaseResult& result) { return result.status == status; });
  };
  if (any(CaseStatus::Failed)) return CaseStatus::Failed;
  if (any(CaseStatus::InfraError)) return CaseStatus::InfraError;
  return CaseStatus::Passed;
}

std::vector<std::string> failed_policy_suites(const EvalPolicy& policy,
                                              std::span<const CaseResult> cases) {
  std::vector<std::string> failed;
  for (const PolicySuite& suite : policy.suites) {
    std::size_t total = 0;
    std::size_t passed = 0;
    bool infra_error = false;
    for (const CaseResult& result : cases) {
      if (result.suite_id != suite.id) continue;
      ++total;
      if (result.status == CaseStatus::Passed) ++passed;
      if (result.status == CaseStatus::InfraError) infra_error = true;
    }
    const double pass_rate =
        static_cast<double>(passed) / static_cast<double>(std::max<std::size_t>(total, 1));
    if (pass_rate < suite.min_pass_rate || infra_error) failed.push_back(suite.id);
  }
  return failed;
}

std::string evidence_summary_markdown(const EvalEvidence& evidence) {
  std::string text = fmt::format(
      "# Capability Eval Evidence\n\n- Status: `{}`\n- Commit: `{}`\n- Tier: `{}`\n"
      "- Policy: `{}` `{}` (`{}`)\n- Source: `{}`\n- Dirty: `{}`\n- Duration: `{}s`\n\n"
      "| Suite | Passed | Failed | Infra |\n|---|---:|---:|---:|\n",
      ov::eval_runtime::display_name(evidence.aggregate_status), evidence.commit_sha,
      display_name(evidence.tier), evidence.policy_id, evidence.policy_version,
      ov::eval_runtime::display_name(evidence.policy_mode), evidence.source,
      evidence.dirty ? "true" : "false", seconds_text(evidence.duration_ms));
  for (const PlannedSuite& suite : evidence.suites) {
    std::size_t counts[3] = {0, 0, 0};  // passed, failed, infra_error
    for (const CaseResult& result : evidence.cases) {
      if (result.suite_id != suite.id) continue;
      switch (result.status) {
        case CaseStatus::Passed: ++counts[0]; break;
        case CaseStatus::Failed: ++counts[1]; break;
        case CaseStatus::InfraError: ++counts[2]; break;
      }
    }
    text += fmt::format("| {} | {} | {} | {} |\n", suite.id, counts[0], counts[1], counts[2]);
  }
  if (evidence.waiver) {
    text += fmt::format("\n## Audited waiver\n\nApproved by `{}` for `{}`: {}\n",
                        evidence.waiver->approved_by, evidence.waiver->tag,
                        evidence.waiver->reason);
  }
  return text;
}

std::string aggregate_console_line(const EvalEvidence& evidence) {
  return fmt::format("aggregated {} cases: {} ({}s)\n", evidence.cases.size(),
                     ov::eval_runtime::display_name(evidence.aggregate_status),
                     seconds_text(evidence.duration_ms));
}

}  // namespace ov::eval
