// The deterministic evaluation records: enumerations and their JSON form.
#include "ov/eval_runtime/deterministic_records.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "ov/base/json_reader.hpp"

namespace ov::eval_runtime {
namespace {

constexpr std::pair<EvalStatus, std::string_view> kEvalStatusNames[] = {
    {EvalStatus::Passed, "passed"},
    {EvalStatus::Failed, "failed"},
    {EvalStatus::InfraError, "infra_error"},
};

constexpr std::pair<PolicyMode, std::string_view> kPolicyModeNames[] = {
    {PolicyMode::Advisory, "advisory"},
    {PolicyMode::Enforce, "enforce"},
};


}  // namespace

std::span<const std::pair<EvalStatus, std::string_view>> json_enum_names(EvalStatus) {
  return kEvalStatusNames;
}

std::span<const std::pair<PolicyMode, std::string_view>> json_enum_names(PolicyMode) {
  return kPolicyModeNames;
}

std::string_view to_string(EvalStatus value) { return ov::json::enum_name(value); }

std::string_view display_name(EvalStatus value) {
  switch (value) {
    case EvalStatus::Passed:
      return "Passed";
    case EvalStatus::Failed:
      return "Failed";
    case EvalStatus::InfraError:
      return "InfraError";
  }
  ov::fatal("unknown EvalStatus value");
}

EvalStatus parse_eval_status(std::string_view text) { return ov::json::parse_enum<EvalStatus>(text); }

std::string_view to_string(PolicyMode value) { return ov::json::enum_name(value); }

std::string_view display_name(PolicyMode value) {
  switch (value) {
    case PolicyMode::Advisory:
      return "Advisory";
    case PolicyMode::Enforce:
      return "Enforce";
  }
  ov::fatal("unknown PolicyMode value");
}

PolicyMode parse_policy_mode(std::string_view text) { return ov::json::parse_enum<PolicyMode>(text); }

void to_json(nlohmann::ordered_json& out, const PlannedCase& value) {
  out = nlohmann::ordered_json::object();
  out["id"] = value.id;
  ov::json::put_optional(out, "path", value.path);
  out["digest"] = value.digest;
  out["timeoutSeconds"] = value.timeout_seconds;
}

void from_json(const nlohmann::json& in, PlannedCase& value) {
  ov::json::ObjectReader r(in, "PlannedCase", {"id", "path", "digest", "timeoutSeconds"});
  r.required("id", value.id);
  r.optional("path", value.path);
  r.required("digest", value.digest);
  r.required("timeoutSeconds", value.timeout_seconds);
  r.finish();
}

void to_json(nlohmann::ordered_json& out, const PlannedSuite& value) {
  out = nlohmann::ordered_json::object();
  out["id"] = value.id;
  out["version"] = value.version;
  out["capability"] = value.capability;
  out["adapter"] = std::string(ov::eval_spec::to_string(value.adapter));
  out["digest"] = value.digest;
  out["shards"] = value.shards;
  nlohmann::ordered_json cases = nlohmann::ordered_json::array();
  for (const PlannedCase& planned : value.cases) cases.push_back(planned);
  out["cases"] = std::move(cases);
}

void from_json(const nlohmann::json& in, PlannedSuite& value) {
  ov::json::ObjectReader r(in, "PlannedSuite",
                           {"id", "version", "capability", "adapter", "digest", "shards", "cases"});
  r.required("id", value.id);
  r.required("version", value.version);
  r.required("capability", value.capability);
  r.required("adapter", value.adapter);
  r.required("digest", value.digest);
  r.required("shards", value.shards);
  r.required("cases", value.cases);
  r.finish();
}

void to_json(nlohmann::ordered_json& out, const EvalCheck& value) {
  out = nlohmann::ordered_json::object();
  out["name"] = value.name;
  out["status"] = std::string(to_string(value.status));
  out["detail"] = value.detail;
  ov::json::put_optional(out, "metric", value.metric);
  out["advisory"] = value.advisory;
}

void from_json(const nlohmann::json& in, EvalCheck& value) {
  ov::json::ObjectReader r(in, "EvalCheck", {"name", "status", "detail", "metric", "advisory"});
  r.required("name", value.name);
  r.required("status", value.status);
  r.required("detail", value.detail);
  r.optional("metric", value.metric);
  r.optional("advisory", value.advisory, false);
  r.finish();
}

void to_json(nlohmann::ordered_json& out, const CaseResult& value) {
  out = nlohmann::ordered_json::object();
  out["suiteId"] = value.suite_id;
  out["caseId"] = value.case_id;
  out["caseDigest"] = value.case_digest;
  out["status"] = std::string(to_string(value.status));
  out["durationMs"] = value.duration_ms;
  out["attempt"] = value.attempt;
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const EvalCheck& check : value.checks) checks.push_back(check);
  out["checks"] = std::move(checks);
  ov::json::put_optional(out, "error", value.error);
}

void from_json(const nlohmann::json& in, CaseResult& value) {
  ov::json::ObjectReader r(in, "CaseResult",
                           {"suiteId", "caseId", "caseDigest", "status", "durationMs", "attempt",
                            "checks", "error"});
  r.required("suiteId", value.suite_id);
  r.required("caseId", value.case_id);
  r.required("caseDigest", value.case_digest);
  r.required("status", value.status);
  r.required("durationMs", value.duration_ms);
  r.required("attempt", value.attempt);
  r.required("checks", value.checks);
  r.optional("error", value.error);
  r.finish();
}

void to_json(nlohmann::ordered_json& out, const ArtifactDigest& value) {
  out = nlohmann::ordered_json::object();
  out["path"] = value.path;
  out["sha256"] = value.sha256;
}

void to_json(nlohmann::json& out, const ArtifactDigest& value) {
  out = nlohmann::json::object();
  out["path"] = value.path;
  out["sha256"] = value.sha256;
}

void from_json(const nlohmann::json& in, ArtifactDigest& value) {
  ov::json::ObjectReader r(in, "ArtifactDigest", {"path", "sha256"});
  r.required("path", value.path);
  r.required("sha256", value.sha256);
  r.finish();
}

}  // namespace ov::eval_runtime
