// ov/eval/eval_plan.hpp: the immutable deterministic execution plan "eval-plan.v1" and the
// CI shard matrix derived from it.
//
// The plan reader checks only the shape; callers then verify the plan against the
// repository (schema version, commit, policy and suite digests).
//
// Example:
//   EvalPlan plan = read_eval_plan(path);           // "parsing JSON <path>" on bad shape
//   write_json_file(out, nlohmann::ordered_json(plan));  // ov/eval/json_file.hpp
//   std::cout << ov::json::dump(shard_matrix_json(plan)) << '\n';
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

using ov::eval_runtime::PlannedCase;
using ov::eval_runtime::PlannedSuite;
using ov::eval_spec::EvalTier;

inline constexpr std::string_view kEvalPlanSchemaVersion = "eval-plan.v1";

// Longest wall-clock limit, in seconds, that the deterministic plan gives one case.
inline constexpr std::uint64_t kMaxPlannedCaseTimeoutSeconds = 900;

// The plan. Every key is required; keys in this order: schemaVersion, reference, tier,
// policyId, policyVersion, policyDigest, runnerDigest, suites.
struct EvalPlan {
  std::string schema_version;
  std::string reference;  // the commit as passed on the command line
  EvalTier tier = EvalTier::Weekly;
  std::string policy_id;
  std::string policy_version;
  std::string policy_digest;  // policy_digest() of the policy
  std::string runner_digest;  // runner_digest() of the reference
  std::vector<PlannedSuite> suites;  // one per policy suite, in the policy's order

  bool operator==(const EvalPlan&) const = default;
};

void to_json(nlohmann::ordered_json& out, const EvalPlan& value);
void from_json(const nlohmann::json& in, EvalPlan& value);

// Reads and parses a plan file; contexts "reading JSON <path>" / "parsing JSON <path>".
// Does not look at schemaVersion or any digest: check_eval_plan does.
EvalPlan read_eval_plan(const std::filesystem::path& path);

// Proves that a read plan still describes the repository at `repository_root`, before
// anything runs or is aggregated. Throws ov::Error with the first failure, in this order:
//   "unsupported plan schemaVersion"
//   "eval ref must be an exact 40- or 64-character commit SHA"
//   the policy loader's error for the plan's tier (load_eval_policy)
//   "plan policy digest/version does not match the repository"  (id, version or digest)
//   "plan runner digest does not match ref"
//   per planned suite: the manifest loader's error, or
//     "planned suite <id> digest/version is stale"
//   per planned case: "planned case <id> no longer exists", "planned case <id> digest is stale"
// A manifest case that the plan does not list changes the suite digest. Changes no file.
void check_eval_plan(const std::filesystem::path& repository_root, const EvalPlan& plan);

// One job of the CI shard matrix. Keys, in this (sorted) order: profile, shard,
// shardIndex, shardTotal, suite.
struct ShardMatrixEntry {
  std::string profile;  // "release" for memory_retrieval_scale suites, else "debug"
  std::string shard;    // "<index>/<total>"
  std::uint16_t shard_index = 0;  // 1-based
  std::uint16_t shard_total = 0;
  std::string suite;

  bool operator==(const ShardMatrixEntry&) const = default;
};
void to_json(nlohmann::ordered_json& out, const ShardMatrixEntry& value);

// For each planned suite in plan order, one entry per shard 1..shards (none for 0).
std::vector<ShardMatrixEntry> build_shard_matrix_entries(const EvalPlan& plan);

// {"include": [entries...]}, the object `plan --format github` prints compactly.
nlohmann::ordered_json shard_matrix_json(const EvalPlan& plan);

}  // namespace ov::eval
