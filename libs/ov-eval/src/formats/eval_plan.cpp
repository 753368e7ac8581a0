#include "ov/eval/eval_plan.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/eval/commit_reference.hpp"
#include "ov/eval/eval_policy.hpp"
#include "ov/eval/repository.hpp"
#include "ov/eval_spec/suite_digest.hpp"

namespace ov::eval {

void to_json(nlohmann::ordered_json& out, const EvalPlan& value) {
  out = nlohmann::ordered_json::object();
  out["schemaVersion"] = value.schema_version;
  out["reference"] = value.reference;
  out["tier"] = ov::eval_spec::to_string(value.tier);
  out["policyId"] = value.policy_id;
  out["policyVersion"] = value.policy_version;
  out["policyDigest"] = value.policy_digest;
  out["runnerDigest"] = value.runner_digest;
  nlohmann::ordered_json suites = nlohmann::ordered_json::array();
  for (const PlannedSuite& suite : value.suites) suites.push_back(suite);
  out["suites"] = std::move(suites);
}

void from_json(const nlohmann::json& in, EvalPlan& value) {
  ov::json::ObjectReader r(in, "EvalPlan",
                           {"schemaVersion", "reference", "tier", "policyId", "policyVersion",
                            "policyDigest", "runnerDigest", "suites"});
  r.required("schemaVersion", value.schema_version);
  r.required("reference", value.reference);
  r.required("tier", value.tier);
  r.required("policyId", value.policy_id);
  r.required("policyVersion", value.policy_version);
  r.required("policyDigest", value.policy_digest);
  r.required("runnerDigest", value.runner_digest);
  r.required("suites", value.suites);
  r.finish();
}

EvalPlan read_eval_plan(const std::filesystem::path& path) {
  return ov::json::read_file_as<EvalPlan>(path);
}

void check_eval_plan(const std::filesystem::path& repository_root, const EvalPlan& plan) {
  if (plan.schema_version != kEvalPlanSchemaVersion) throw Error("unsupported plan schemaVersion");
  check_commit_reference(plan.reference);
  const EvalPolicy policy = load_eval_policy(repository_root, plan.tier);
  if (plan.policy_id != policy.id || plan.policy_version != policy.version ||
      plan.policy_digest != policy_digest(policy)) {
    throw Error("plan policy digest/version does not match the repository");
  }
  if (plan.runner_digest != runner_digest(plan.reference)) {
    throw Error("plan runner digest does not match ref");
  }
  for (const PlannedSuite& planned : plan.suites) {
    const ov::eval_spec::SuiteManifest manifest = load_suite_manifest(repository_root, planned.id);
    const std::filesystem::path dir = suite_dir(repository_root, planned.id);
    if (planned.version != manifest.version ||
        planned.digest != ov::eval_spec::suite_digest(manifest, dir)) {
      throw Error(fmt::format("planned suite {} digest/version is stale", planned.id));
    }
    for (const PlannedCase& planned_case : planned.cases) {
      const auto found = std::find_if(manifest.cases.begin(), manifest.cases.end(),
                                      [&](const auto& spec) { return spec.id == planned_case.id; });
      if (found == manifest.cases.end()) {
        throw Error(fmt::format("planned case {} no longer exists", planned_case.id));
      }
      if (planned_case.digest != ov::eval_spec::case_digest(*found, dir)) {
        throw Error(fmt::format("planned case {} digest is stale", planned_case.id));
      }
    }
  }
}

void to_json(nlohmann::ordered_json& out, const ShardMatrixEntry& value) {
  out = nlohmann::ordered_json::object();
  out["profile"] = value.profile;
  out["shard"] = value.shard;
  out["shardIndex"] = value.shard_index;
  out["shardTotal"] = value.shard_total;
  out["suite"] = value.suite;
}

std::vector<ShardMatrixEntry> build_shard_matrix_entries(const EvalPlan& plan) {
  std::vector<ShardMatrixEntry> entries;
  for (const PlannedSuite& suite : plan.suites) {
    // The retrieval benchmark measures speed, so its jobs run an optimised build.
    const char* profile =
        suite.adapter == ov::eval_spec::EvalAdapterKind::MemoryRetrievalScale ? "release"
                                                                               : "debug";
    for (std::uint32_t index = 1; index <= suite.shards; ++index) {
      entries.push_back(ShardMatrixEntry{
          .profile = profile,
          .shard = fmt::format("{}/{}", index, suite.shards),
          .shard_index = static_cast<std::uint16_t>(index),
          .shard_total = suite.shards,
          .suite = suite.id,
      });
    }
  }
  return entries;
}

nlohmann::ordered_json shard_matrix_json(const EvalPlan& plan) {
  nlohmann::ordered_json include = nlohmann::ordered_json::array();
  for (const ShardMatrixEntry& entry : build_shard_matrix_entries(plan)) include.push_back(entry);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["include"] = std::move(include);
  return out;
}

}  // namespace ov::eval
