// ov/eval_runtime/trial_check_records.hpp: what a real-model trial observed and how it
// was judged: a scored check, one event of the trial's trace, and the trace's closure
// summary. The product server's telemetry, every trial attempt and every trial result
// carry them in lists.
//
// Reading follows the same strict rules as the deterministic records
// (deterministic_records.hpp): undeclared, repeated and missing required keys are
// refused, the array form in declaration order is accepted, integers are range-checked.
// Writing puts keys in declaration order; `metric` and `key` are left out when unset,
// `attributes` when empty; `artifactHashes` is always written.
//
// Thread safety: plain values; the functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::eval_runtime {

// One scored check: a milestone, an invariant or a judge check.
struct ModelCampaignCheck {
  std::string id;
  bool passed = false;
  bool blocking = false;  // a failure blocks the trial
  std::string detail;
  std::optional<double> metric;             // any JSON number; null reads as unset
  std::vector<std::string> artifact_hashes;  // empty when absent; null refused

  bool operator==(const ModelCampaignCheck&) const = default;
};

// One event of a trial's trace as the product server reports it.
struct ModelCampaignEvent {
  std::uint64_t seq = 0;
  std::string event;
  std::uint64_t timestamp_ms = 0;
  std::string span_id;
  std::string parent_span_id;
  std::optional<std::string> key;
  std::string status;
  std::uint64_t duration_ms = 0;
  // Free-form; sorted by key, a repeated key keeps its later value. null is refused.
  std::map<std::string, nlohmann::json> attributes;

  bool operator==(const ModelCampaignEvent&) const = default;
};

// Whether a trace is complete.
struct TraceSummary {
  std::string trace_id;
  std::string root_span_id;
  std::uint64_t span_count = 0;
  std::uint64_t orphan_span_count = 0;  // spans whose parent is not in the trace
  bool closed = false;

  bool operator==(const TraceSummary&) const = default;
};

void to_json(nlohmann::ordered_json& out, const ModelCampaignCheck& value);
void from_json(const nlohmann::json& in, ModelCampaignCheck& value);
void to_json(nlohmann::ordered_json& out, const ModelCampaignEvent& value);
void from_json(const nlohmann::json& in, ModelCampaignEvent& value);
void to_json(nlohmann::ordered_json& out, const TraceSummary& value);
void from_json(const nlohmann::json& in, TraceSummary& value);

}  // namespace ov::eval_runtime
