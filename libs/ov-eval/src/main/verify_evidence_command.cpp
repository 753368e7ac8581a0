#include "ov/eval/verify_evidence_command.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/base/time.hpp"
#include "ov/eval/aggregate_command.hpp"
#include "ov/eval/commit_reference.hpp"
#include "ov/eval/eval_evidence.hpp"
#include "ov/eval/eval_policy.hpp"
#include "ov/eval/plan_command.hpp"
#include "ov/eval/repository.hpp"
#include "ov/eval_spec/json_schema.hpp"

namespace ov::eval {
namespace {

namespace fs = std::filesystem;

bool same_planned_suites(const std::vector<PlannedSuite>& claimed, const std::vector<PlannedSuite>& rebuilt) {
  if (claimed.size() != rebuilt.size()) return false;
  for (std::size_t i = 0; i < claimed.size(); ++i) {
    const PlannedSuite& a = claimed[i];
    const PlannedSuite& b = rebuilt[i];
    if (a.id != b.id || a.version != b.version || a.capability != b.capability ||
        a.adapter != b.adapter || a.digest != b.digest || a.shards != b.shards ||
        a.cases.size() != b.cases.size()) {
      return false;
    }
    for (std::size_t j = 0; j < a.cases.size(); ++j) {
      if (a.cases[j] != b.cases[j]) return false;  // id, path, digest, timeoutSeconds
    }
  }
  return true;
}

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The evidence exactly as stored: one read, checked against the schema and then decoded
// strictly from the same bytes, so a repeated key cannot slip past the decoder.
EvalEvidence read_evidence(const fs::path& root, const fs::path& file) {
  const std::string bytes = ov::json::read_file_text(file);
  const nlohmann::json value =
      ov::with_context("parsing JSON " + ov::json::display_path(file), [&] { return ov::json::parse(bytes); });
  const nlohmann::json schema =
      ov::eval_spec::read_json_value(evals_dir(root) / "schema" / "evidence-v1.schema.json");
  ov::with_context("validating evidence JSON Schema",
                   [&] { ov::eval_spec::validate_json_schema(value, schema); });
  return ov::json::parse_as<EvalEvidence>(bytes);
}

void check_provenance(const EvalEvidence& evidence, const VerifyEvidenceCommand& command) {
  if (!evidence.dirty) {
    if (!command.allow_local && evidence.source != "github_actions") {
      throw Error("release evidence must come from GitHub Actions");
    }
    return;
  }
  if (!command.allow_local || command.tag || evidence.source != "local") {
    throw Error("release evidence was produced from a dirty worktree");
  }
}

void check_cases(const EvalEvidence& evidence) {
  std::size_t planned_cases = 0;
  for (const PlannedSuite& suite : evidence.suites) planned_cases += suite.cases.size();
  if (evidence.cases.size() != planned_cases) {
    throw Error("evidence does not contain every planned case exactly once");
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const CaseResult& result : evidence.cases) {
    if (!seen.emplace(result.suite_id, result.case_id).second) {
      throw Error(fmt::format("duplicate evidence case {}/{}", result.suite_id, result.case_id));
    }
    const PlannedCase* planned = nullptr;
    for (const PlannedSuite& suite : evidence.suites) {
      if (suite.id != result.suite_id) continue;
      for (const PlannedCase& c : suite.cases) {
        if (c.id == result.case_id) {
          planned = &c;
          break;
        }
      }
      if (planned != nullptr) break;
    }
    if (planned == nullptr) throw Error("evidence contains unplanned case");
    if (result.case_digest != planned->digest) {
      throw Error(fmt::format("evidence case digest mismatch for {}", result.case_id));
    }
  }
}

void check_artifacts(const EvalEvidence& evidence) {
  std::size_t shards = 0;
  for (const PlannedSuite& suite : evidence.suites) shards += suite.shards;
  if (evidence.artifacts.size() != shards) {
    throw Error("evidence does not contain one artifact digest per planned shard");
  }
  std::set<std::string> paths;
  for (const ArtifactDigest& artifact : evidence.artifacts) {
    if (!paths.insert(artifact.path).second) {
      throw Error(fmt::format("evidence contains duplicate artifact path {}", artifact.path));
    }
    if (!is_sha256_text(artifact.sha256)) {
      throw Error(fmt::format("evidence artifact {} has an invalid SHA-256", artifact.path));
    }
  }
}

void check_waiver(const EvalWaiver& waiver, const EvalPolicy& policy, const std::vector<std::string>& failed,
                  const VerifyEvidenceCommand& command) {
  if (command.tier == EvalTier::Weekly) throw Error("waivers are only valid for release-tier evidence");
  if (!command.tag) throw Error("waived evidence requires a release tag");
  check_eval_waiver(waiver, command.reference, *command.tag);
  std::set<std::string> named;
  for (const std::string& id : waiver.suites) {
    const bool known = std::any_of(policy.suites.begin(), policy.suites.end(),
                                   [&](const PolicySuite& s) { return s.id == id; });
    if (!known) throw Error(fmt::format("waiver contains unknown suite {}", id));
    if (!named.insert(id).second) throw Error(fmt::format("waiver contains duplicate suite {}", id));
  }
  for (const std::string& id : failed) {
    if (!named.contains(id)) throw Error("waiver does not cover every failed suite");
  }
}

}  // namespace

std::string verify_evidence_command(const fs::path& root, const VerifyEvidenceCommand& command) {
  const EvalEvidence evidence = read_evidence(root, command.evidence);

  if (evidence.schema_version != kEvalEvidenceSchemaVersion || evidence.commit_sha != command.reference ||
      evidence.tier != command.tier || evidence.runner_digest != runner_digest(command.reference)) {
    throw Error("evidence schema/ref/tier/runner does not match release request");
  }
  check_provenance(evidence, command);

  const std::string package_version = read_package_version(root);
  if (evidence.app_version != package_version) {
    throw Error(fmt::format("evidence app version {} does not match repository version {}",
                            evidence.app_version, package_version));
  }
  if (command.tag) {
    std::string_view tag = *command.tag;
    if (tag.starts_with('v')) tag.remove_prefix(1);
    if (tag != evidence.app_version) {
      throw Error(fmt::format("evidence app version {} does not match release tag {}", evidence.app_version,
                              *command.tag));
    }
  }

  const EvalPolicy policy = load_eval_policy(root, command.tier);
  if (evidence.policy_id != policy.id || evidence.policy_version != policy.version ||
      evidence.policy_mode != policy.mode || evidence.policy_digest != policy_digest(policy)) {
    throw Error("evidence policy does not match repository policy");
  }

  std::vector<PlannedSuite> rebuilt;
  for (const PolicySuite& entry : policy.suites) {
    rebuilt.push_back(planned_suite_from_manifest(root, load_suite_manifest(root, entry.id)));
  }
  if (!same_planned_suites(evidence.suites, rebuilt)) {
    throw Error("evidence suite/case digests do not match repository assets");
  }

  check_cases(evidence);
  if (aggregate_case_status(evidence.cases) != evidence.aggregate_status) {
    throw Error("evidence aggregate status does not match its case results");
  }
  const std::uint64_t duration =
      wall_clock_duration_ms(parse_eval_timestamp(evidence.started_at, "evidence startedAt"),
                             parse_eval_timestamp(evidence.completed_at, "evidence completedAt"));
  if (duration != evidence.duration_ms) throw Error("evidence duration does not match its timestamps");
  check_artifacts(evidence);

  const std::vector<std::string> failed = failed_policy_suites(policy, evidence.cases);
  if (evidence.waiver) check_waiver(*evidence.waiver, policy, failed, command);
  if (policy.mode == PolicyMode::Enforce && !failed.empty() && !evidence.waiver) {
    throw Error(fmt::format("enforced eval policy failed suites: {}", fmt::join(failed, ", ")));
  }
  return fmt::format("verified {} evidence for {} (policy {}, failed suites: {})\n",
                     ov::eval_runtime::display_name(evidence.aggregate_status), command.reference,
                     ov::eval_runtime::display_name(policy.mode),
                     failed.empty() ? std::string("none") : fmt::format("{}", fmt::join(failed, ", ")));
}

}  // namespace ov::eval
