#include "ov/eval/plan_command.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/eval/commit_reference.hpp"
#include "ov/eval/eval_policy.hpp"
#include "ov/eval/json_file.hpp"
#include "ov/eval/repository.hpp"
#include "ov/eval_spec/suite_digest.hpp"

namespace ov::eval {
namespace {

PlannedSuite plan_suite(const std::filesystem::path& root, const EvalPolicy& policy,
                        const std::set<SuiteAdapter>& allowed, const PolicySuite& entry, EvalTier tier) {
  const ov::eval_spec::SuiteManifest manifest = load_suite_manifest(root, entry.id);
  if (std::find(manifest.tiers.begin(), manifest.tiers.end(), tier) == manifest.tiers.end()) {
    throw Error(fmt::format("suite {} does not support {} tier", manifest.id, to_string(tier)));
  }
  if (!allowed.contains(manifest.adapter)) {
    throw Error(fmt::format("policy {} does not allow suite adapter", policy.id));
  }
  return planned_suite_from_manifest(root, manifest);
}

}  // namespace

PlannedSuite planned_suite_from_manifest(const std::filesystem::path& root,
                                         const ov::eval_spec::SuiteManifest& manifest) {
  const std::filesystem::path dir = suite_dir(root, manifest.id);
  PlannedSuite suite;
  suite.id = manifest.id;
  suite.version = manifest.version;
  suite.capability = manifest.capability;
  suite.adapter = manifest.adapter;
  suite.shards = manifest.shards;
  for (const ov::eval_spec::EvalCaseSpec& spec : manifest.cases) {
    PlannedCase planned;
    planned.id = spec.id;
    planned.path = spec.path;
    planned.digest = ov::eval_spec::case_digest(spec, dir);
    planned.timeout_seconds = std::min(spec.timeout_seconds.value_or(manifest.timeout_seconds),
                                       kMaxPlannedCaseTimeoutSeconds);
    suite.cases.push_back(std::move(planned));
  }
  suite.digest = ov::eval_spec::suite_digest(manifest, dir);
  return suite;
}

EvalPlan build_eval_plan(const std::filesystem::path& root, EvalTier tier, std::string_view reference) {
  check_commit_reference(reference);
  const EvalPolicy policy = load_eval_policy(root, tier);
  const std::set<SuiteAdapter> allowed(policy.allowed_adapters.begin(), policy.allowed_adapters.end());

  EvalPlan plan;
  plan.schema_version = std::string(kEvalPlanSchemaVersion);
  plan.reference = std::string(reference);
  plan.tier = tier;
  plan.policy_id = policy.id;
  plan.policy_version = policy.version;
  for (const PolicySuite& entry : policy.suites) {
    plan.suites.push_back(plan_suite(root, policy, allowed, entry, tier));
  }
  plan.policy_digest = policy_digest(policy);
  plan.runner_digest = runner_digest(reference);
  return plan;
}

std::string plan_command(const std::filesystem::path& root, const PlanCommand& command) {
  const EvalPlan plan = build_eval_plan(root, command.tier, command.reference);
  const nlohmann::ordered_json plan_json = plan;
  std::string printed;
  if (command.output) {
    write_json_file(*command.output, plan_json);
  } else if (command.format == PlanFormat::Json) {
    printed = ov::json::dump_pretty(plan_json) + "\n";
  }
  if (command.format == PlanFormat::Github) {
    printed += ov::json::dump(shard_matrix_json(plan)) + "\n";
  }
  return printed;
}

}  // namespace ov::eval
