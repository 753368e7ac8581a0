// ov/eval_runtime/deterministic_records.hpp: the records that carry a deterministic
// evaluation from its plan to its evidence.
//
//   PlannedSuite / PlannedCase   which suites and cases a plan runs, under which limits
//   CaseResult / EvalCheck       the outcome of one case run in its isolated child
//   ArtifactDigest               a file named by path and SHA-256
//   EvalStatus, PolicyMode       closed sets shared with the real-model campaign records
//
// Reading (from_json, or ov::json::parse_as<T> for text with line/column positions) is
// strict: an undeclared key ("unknown field `k`, expected one of ..."), a repeated key
// ("duplicate field `k`"), a missing required key ("missing field `k`"), a wrong JSON
// kind, an integer outside its width or with a fraction/exponent are refused. A record
// may also be given as a JSON array of its values in declaration order; trailing values
// may be left off only where their keys are optional. An enumeration reads from its
// exact wire text, or from an object whose only key is that text with the value null.
//
// Writing (to_json) puts the keys in declaration order and leaves out unset optional
// keys (`path`, `error`, `metric`); lists and `advisory` are always written.
//
// Example:
//   CaseResult result = ov::json::read_file_as<CaseResult>(dir / "case-result.json");
//   nlohmann::ordered_json out = result;  // keys in declaration order
//
// Thread safety: plain values; the functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/eval_spec/suite_manifest.hpp"

namespace ov::eval_runtime {

// The adapter kind of a planned suite: the same closed set as a suite manifest's adapter.
using SuiteAdapter = ov::eval_spec::EvalAdapterKind;

// The outcome of a check, a case or a whole evidence record.
// Wire texts, in order: "passed", "failed", "infra_error". Worst first: failed, then
// infra_error, then passed.
enum class EvalStatus { Passed, Failed, InfraError };
// The deterministic commands call the same set the case status.
using CaseStatus = EvalStatus;

inline constexpr EvalStatus kAllEvalStatuses[] = {EvalStatus::Passed, EvalStatus::Failed,
                                                  EvalStatus::InfraError};
std::string_view to_string(EvalStatus value);     // "passed", "failed", "infra_error"
std::string_view display_name(EvalStatus value);  // "Passed", "Failed", "InfraError"
// Exact wire text; throws ov::Error "unknown variant `x`, expected one of `passed`, ...".
EvalStatus parse_eval_status(std::string_view text);

// Whether a policy only reports failed suites or makes them fail verification.
// Wire texts, in order: "advisory", "enforce".
enum class PolicyMode { Advisory, Enforce };
inline constexpr PolicyMode kAllPolicyModes[] = {PolicyMode::Advisory, PolicyMode::Enforce};
std::string_view to_string(PolicyMode value);     // "advisory", "enforce"
std::string_view display_name(PolicyMode value);  // "Advisory", "Enforce"
PolicyMode parse_policy_mode(std::string_view text);

// One case of a planned suite. Keys: id, path (omitted when unset), digest, timeoutSeconds.
struct PlannedCase {
  std::string id;                   // passed to the case child as --case
  std::optional<std::string> path;  // asset path exactly as the suite manifest lists it
  std::string digest;               // case digest; results must carry the same caseDigest
  std::uint64_t timeout_seconds = 0;  // wall-clock limit of the case's child process

  bool operator==(const PlannedCase&) const = default;
};

// One suite of a plan. Keys: id, version, capability, adapter, digest, shards, cases.
struct PlannedSuite {
  std::string id;
  std::string version;
  std::string capability;
  SuiteAdapter adapter = SuiteAdapter::CodingFixturePatch;
  std::string digest;          // suite digest; shard results of the suite carry the same
  std::uint16_t shards = 0;    // the shard rule treats 0 as 1
  std::vector<PlannedCase> cases;  // plan order

  bool operator==(const PlannedSuite&) const = default;
};

// One named check of a case. Keys: name, status, detail, metric (omitted when unset),
// advisory (always written; false when absent on reading, null refused).
struct EvalCheck {
  std::string name;
  EvalStatus status = EvalStatus::Passed;
  std::string detail;
  std::optional<double> metric;  // any JSON number, held as a double
  bool advisory = false;

  bool operator==(const EvalCheck&) const = default;
};

// The outcome of one case. Keys: suiteId, caseId, caseDigest, status, durationMs,
// attempt, checks (required, may be empty), error (omitted when unset).
struct CaseResult {
  std::string suite_id;
  std::string case_id;
  std::string case_digest;
  EvalStatus status = EvalStatus::Passed;
  std::uint64_t duration_ms = 0;
  std::uint8_t attempt = 0;  // 1, or 2 for the runner's second attempt; 0 for never run
  std::vector<EvalCheck> checks;
  std::optional<std::string> error;  // why the case failed or was not evaluated

  bool operator==(const CaseResult&) const = default;
};

// A file named by path and by the lower-case hex SHA-256 of its bytes.
struct ArtifactDigest {
  std::string path;
  std::string sha256;

  bool operator==(const ArtifactDigest&) const = default;
};

void to_json(nlohmann::ordered_json& out, const PlannedCase& value);
void from_json(const nlohmann::json& in, PlannedCase& value);
void to_json(nlohmann::ordered_json& out, const PlannedSuite& value);
void from_json(const nlohmann::json& in, PlannedSuite& value);
void to_json(nlohmann::ordered_json& out, const EvalCheck& value);
void from_json(const nlohmann::json& in, EvalCheck& value);
void to_json(nlohmann::ordered_json& out, const CaseResult& value);
void from_json(const nlohmann::json& in, CaseResult& value);
void to_json(nlohmann::ordered_json& out, const ArtifactDigest& value);
void from_json(const nlohmann::json& in, ArtifactDigest& value);
// The in-memory value form (keys sorted), the form digests are taken of.
void to_json(nlohmann::json& out, const ArtifactDigest& value);

// The wire-text tables through which the strict reader (ov/base/json_reader.hpp) reads
// the enumerations, from "text" or from {"text": null}.
std::span<const std::pair<EvalStatus, std::string_view>> json_enum_names(EvalStatus);
std::span<const std::pair<PolicyMode, std::string_view>> json_enum_names(PolicyMode);

}  // namespace ov::eval_runtime
