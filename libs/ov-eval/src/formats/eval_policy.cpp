#include "ov/eval/eval_policy.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/eval_spec/canonical_json.hpp"
#include "ov/eval_spec/suite_validation.hpp"
#include "ov/base/text.hpp"

namespace ov::eval {
namespace {

}  // namespace

std::string_view display_name(EvalTier value) {
  switch (value) {
    case EvalTier::Weekly:
      return "Weekly";
    case EvalTier::Release:
      return "Release";
  }
  OV_ASSERT(false, "unknown EvalTier value");
  return {};
}

void to_json(nlohmann::ordered_json& out, const PolicySuite& value) {
  out = nlohmann::ordered_json::object();
  out["id"] = value.id;
  out["minPassRate"] = value.min_pass_rate;
}

void from_json(const nlohmann::json& in, PolicySuite& value) {
  ov::json::ObjectReader r(in, "PolicySuite", {"id", "minPassRate"});
  r.required("id", value.id);
  r.optional("minPassRate", value.min_pass_rate, 1.0);
  r.finish();
}

void to_json(nlohmann::ordered_json& out, const EvalPolicy& value) {
  out = nlohmann::ordered_json::object();
  out["schemaVersion"] = value.schema_version;
  out["id"] = value.id;
  out["version"] = value.version;
  out["tier"] = ov::eval_spec::to_string(value.tier);
  out["mode"] = ov::eval_runtime::to_string(value.mode);
  nlohmann::ordered_json adapters = nlohmann::ordered_json::array();
  for (SuiteAdapter adapter : value.allowed_adapters) {
    adapters.push_back(ov::eval_spec::to_string(adapter));
  }
  out["allowedAdapters"] = std::move(adapters);
  nlohmann::ordered_json suites = nlohmann::ordered_json::array();
  for (const PolicySuite& suite : value.suites) suites.push_back(suite);
  out["suites"] = std::move(suites);
  out["performanceBlocking"] = value.performance_blocking;
  out["maxDurationSeconds"] = value.max_duration_seconds;
}

void from_json(const nlohmann::json& in, EvalPolicy& value) {
  ov::json::ObjectReader r(in, "EvalPolicy",
                           {"schemaVersion", "id", "version", "tier", "mode",
                            "allowedAdapters", "suites", "performanceBlocking",
                            "maxDurationSeconds"});
  r.required("schemaVersion", value.schema_version);
  r.required("id", value.id);
  r.required("version", value.version);
  r.required("tier", value.tier);
  r.required("mode", value.mode);
  r.required("allowedAdapters", value.allowed_adapters);
  r.required("suites", value.suites);
  r.optional("performanceBlocking", value.performance_blocking, false);
  r.optional("maxDurationSeconds", value.max_duration_seconds, std::uint64_t{1800});
  r.finish();
}

std::filesystem::path eval_policy_path(const std::filesystem::path& repository_root,
                                       EvalTier tier) {
  return repository_root / "evals" / "policy" /
         fmt::format("{}.json", ov::eval_spec::to_string(tier));
}

void validate_eval_policy(const EvalPolicy& policy, EvalTier requested_tier) {
  if (policy.schema_version != kEvalPolicySchemaVersion) {
    throw Error(fmt::format("policy {} has unsupported schemaVersion", policy.id));
  }
  ov::eval_spec::validate_eval_identifier("policy id", policy.id);
  if (is_ascii_blank(policy.version) || policy.suites.empty()) {
    throw Error(fmt::format("policy {} must declare version and suites", policy.id));
  }
  if (policy.performance_blocking) throw Error("v1 performance metrics must remain advisory");
  if (policy.max_duration_seconds == 0) throw Error("policy maxDurationSeconds must be positive");
  // An empty set could never admit a suite; every listed kind is deterministic and runs.
  const bool adapters_supported =
      !policy.allowed_adapters.empty() &&
      std::all_of(policy.allowed_adapters.begin(), policy.allowed_adapters.end(),
                  [](SuiteAdapter kind) { return ov::eval_spec::is_deterministic(kind); });
  if (!adapters_supported) {
    throw Error(fmt::format("policy {} allows an unsupported adapter", policy.id));
  }
  std::set<std::string, std::less<>> seen;
  for (const PolicySuite& suite : policy.suites) {
    ov::eval_spec::validate_eval_identifier("policy suite id", suite.id);
    // Written so that NaN fails as well.
    if (!(suite.min_pass_rate >= 0.0 && suite.min_pass_rate <= 1.0)) {
      throw Error(fmt::format("policy suite {} minPassRate must be 0..=1", suite.id));
    }
    if (!seen.insert(suite.id).second) {
      throw Error(fmt::format("policy {} contains duplicate suite {}", policy.id, suite.id));
    }
  }
  if (policy.tier != requested_tier) {
    throw Error(fmt::format("policy {} tier does not match file name", policy.id));
  }
}

EvalPolicy load_eval_policy(const std::filesystem::path& repository_root, EvalTier tier) {
  const std::filesystem::path path = eval_policy_path(repository_root, tier);
  EvalPolicy policy = ov::json::read_file_as<EvalPolicy>(path);
  validate_eval_policy(policy, tier);
  return policy;
}

std::string policy_digest(const EvalPolicy& policy) {
  // The record's own writer already applies the defaults and keeps the adapters in file
  // order; canonical JSON then makes layout and key order irrelevant.
  return ov::eval_spec::canonical_json_sha256(nlohmann::ordered_json(policy));
}

}  // namespace ov::eval
