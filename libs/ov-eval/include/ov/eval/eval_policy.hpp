// ov/eval/eval_policy.hpp: the deterministic release policy "eval-policy.v1", one file per
// tier at evals/policy/<tier>.json under the repository root, its loader with the rules
// every loaded policy must satisfy, and its digest.
//
// Example:
//   EvalPolicy policy = load_eval_policy(root, EvalTier::Weekly);  // read + every rule
//   std::string digest = policy_digest(policy);                     // plan's policyDigest
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/eval_runtime/deterministic_records.hpp"
#include "ov/eval_spec/suite_manifest.hpp"

namespace ov::eval {

using ov::eval_runtime::PolicyMode;
using ov::eval_runtime::SuiteAdapter;
using ov::eval_spec::EvalTier;

inline constexpr std::string_view kEvalPolicySchemaVersion = "eval-policy.v1";

// Display name of a tier in summaries and messages: "Weekly", "Release".
std::string_view display_name(EvalTier value);

// One suite that a tier runs. Keys: id (required), minPassRate (1.0 when absent).
struct PolicySuite {
  std::string id;              // suite directory name under evals/suites
  double min_pass_rate = 1.0;  // share of the suite's cases that must pass, 0..=1

  bool operator==(const PolicySuite&) const = default;
};

// The policy of one tier. Keys in file order: schemaVersion, id, version, tier, mode,
// allowedAdapters, suites, performanceBlocking (false when absent), maxDurationSeconds
// (1800 when absent). Undeclared, repeated and missing required keys are refused.
struct EvalPolicy {
  std::string schema_version;
  std::string id;
  std::string version;
  EvalTier tier = EvalTier::Weekly;
  PolicyMode mode = PolicyMode::Advisory;
  std::vector<SuiteAdapter> allowed_adapters;  // order and repeats kept: they enter the digest
  std::vector<PolicySuite> suites;             // plan order
  bool performance_blocking = false;           // must stay false in this version
  std::uint64_t max_duration_seconds = 1800;   // declared budget; must be positive

  bool operator==(const EvalPolicy&) const = default;
};

void to_json(nlohmann::ordered_json& out, const PolicySuite& value);
void from_json(const nlohmann::json& in, PolicySuite& value);
void to_json(nlohmann::ordered_json& out, const EvalPolicy& value);
void from_json(const nlohmann::json& in, EvalPolicy& value);

// <root>/evals/policy/<tier>.json, e.g. evals/policy/weekly.json.
std::filesystem::path eval_policy_path(const std::filesystem::path& repository_root,
                                       EvalTier tier);

// Checks a parsed policy against the rules of version 1, in this order, and throws
// ov::Error with the first failure:
//   "policy {id} has unsupported schemaVersion"
//   "policy id must contain only ASCII letters, numbers, '-' or '_': {id}"
//   "policy {id} must declare version and suites"      (blank version or no suites)
//   "v1 performance metrics must remain advisory"
//   "policy maxDurationSeconds must be positive"
//   "policy {id} allows an unsupported adapter"         (also for an empty list)
//   per suite: "policy suite id must contain only ...: {suite}",
//              "policy suite {suite} minPassRate must be 0..=1",
//              "policy {id} contains duplicate suite {suite}"
//   "policy {id} tier does not match file name"         (tier != requested_tier)
void validate_eval_policy(const EvalPolicy& policy, EvalTier requested_tier);

// Reads eval_policy_path(root, tier) strictly (contexts "reading JSON <path>" /
// "parsing JSON <path>") and applies validate_eval_policy. Returns the policy with the
// defaults applied.
EvalPolicy load_eval_policy(const std::filesystem::path& repository_root, EvalTier tier);

// Lower-case hex SHA-256 of the canonical JSON of the policy's nine members, defaults
// applied, so that layout, key order and stated defaults never change it.
std::string policy_digest(const EvalPolicy& policy);

}  // namespace ov::eval
