// ov/eval/eval_evidence.hpp: the release evidence "eval-evidence.v1" of one plan, the
// audited waiver "eval-waiver.v1" it may carry, and the texts people read about it (the
// Markdown summary and the console line of `aggregate`).
//
// Example:
//   EvalWaiver waiver = read_eval_waiver(path, plan.reference);  // read + checked, no tag
//   evidence.aggregate_status = aggregate_case_status(evidence.cases);
//   std::string markdown = evidence_summary_markdown(evidence);
//
// Thread safety: plain values; the functions may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/eval/eval_policy.hpp"
#include "ov/eval_runtime/deterministic_records.hpp"
#include "ov/eval_spec/suite_manifest.hpp"

namespace ov::eval {

using ov::eval_runtime::ArtifactDigest;
using ov::eval_runtime::CaseResult;
using ov::eval_runtime::CaseStatus;
using ov::eval_runtime::PlannedSuite;
using ov::eval_runtime::PolicyMode;
using ov::eval_spec::EvalTier;

inline constexpr std::string_view kEvalEvidenceSchemaVersion = "eval-evidence.v1";
inline constexpr std::string_view kEvalWaiverSchemaVersion = "eval-waiver.v1";

// A human-approved exception for the failed suites of one commit and release tag. Every key
// is required and no other is accepted; keys in this order: schemaVersion, commitSha, tag,
// reason, suites, approvedBy, approvedAt, workflowRunId.
struct EvalWaiver {
  std::string schema_version;
  std::string commit_sha;       // must equal the evidence's commit exactly
  std::string tag;              // the release it covers, e.g. "v1.4.0"
  std::string reason;           // not blank
  std::vector<std::string> suites;  // suite ids covered; not empty
  std::string approved_by;      // not blank
  std::string approved_at;      // informational; not examined
  std::string workflow_run_id;  // not blank

  bool operator==(const EvalWaiver&) const = default;
};

void to_json(nlohmann::ordered_json& out, const EvalWaiver& value);
void from_json(const nlohmann::json& in, EvalWaiver& value);

// Checks a waiver against the commit it must cover and, when `required_tag` is given, the
// release tag. Throws ov::Error "waiver is incomplete or targets a different commit" (wrong
// schemaVersion, another commit - compared exactly, case included -, a blank reason,
// approvedBy or workflowRunId, no suites), then "waiver tag does not match the release tag".
void check_eval_waiver(const EvalWaiver& waiver, std::string_view commit,
                       std::optional<std::string_view> required_tag);

// Reads a waiver file strictly ("reading JSON <path>" / "parsing JSON <path>": an extra,
// repeated or missing key is refused) and checks it against `commit` without a tag.
EvalWaiver read_eval_waiver(const std::filesystem::path& path, std::string_view commit);

// The release evidence of one plan. Every key but `waiver` is required; keys in this
// order: schemaVersion, commitSha, dirty, source, appVersion, tier, policyId, policyVersion,
// policyMode, policyDigest, runnerDigest, aggregateStatus, startedAt, completedAt,
// durationMs, suites, cases, artifacts, waiver (left out when absent; null reads as absent).
struct EvalEvidence {
  std::string schema_version;
  std::string commit_sha;   // the plan's reference
  bool dirty = false;       // the worktree had local changes when the evidence was written
  std::string source;       // "github_actions" or "local"
  std::string app_version;  // package.json's version
  EvalTier tier = EvalTier::Weekly;
  std::string policy_id;
  std::string policy_version;
  PolicyMode policy_mode = PolicyMode::Advisory;
  std::string policy_digest;
  std::string runner_digest;
  CaseStatus aggregate_status = CaseStatus::Passed;  // aggregate_case_status(cases)
  std::string started_at;    // earliest accepted shard start
  std::string completed_at;  // latest accepted shard completion
  std::uint64_t duration_ms = 0;
  std::vector<PlannedSuite> suites;  // the plan's suites
  std::vector<CaseResult> cases;     // one per planned case, in plan order
  std::vector<ArtifactDigest> artifacts;  // one per accepted shard-result file
  std::optional<EvalWaiver> waiver;

  bool operator==(const EvalEvidence&) const = default;
};

void to_json(nlohmann::ordered_json& out, const EvalEvidence& value);
void from_json(const nlohmann::json& in, EvalEvidence& value);

// failed when any result failed; otherwise infra_error when any result is infra_error;
// otherwise passed (also for no results).
CaseStatus aggregate_case_status(std::span<const CaseResult> cases);

// The policy's suites, in policy order, that `cases` fail: fewer passed cases than the
// suite's minPassRate allows (a suite without cases has the share 0), or any infra_error.
std::vector<std::string> failed_policy_suites(const EvalPolicy& policy,
                                              std::span<const CaseResult> cases);

// The Markdown summary: a "# Capability Eval Evidence" header with status, commit, tier,
// policy, source, dirty flag and duration, one table row per suite with its passed, failed
// and infra_error counts, and the audited waiver when there is one. Texts are inserted
// as they are, without escaping.
std::string evidence_summary_markdown(const EvalEvidence& evidence);

// "aggregated <n> cases: <Status> (<seconds with two decimals>s)" and a line feed.
std::string aggregate_console_line(const EvalEvidence& evidence);

}  // namespace ov::eval
