// The trial check and trace records and their JSON form.
#include "ov/eval_runtime/trial_check_records.hpp"

#include <nlohmann/json.hpp>

#include "ov/base/json_reader.hpp"

namespace ov::eval_runtime {

void to_json(nlohmann::ordered_json& out, const ModelCampaignCheck& value) {
  out = nlohmann::ordered_json::object();
  out["id"] = value.id;
  out["passed"] = value.passed;
  out["blocking"] = value.blocking;
  out["detail"] = value.detail;
  ov::json::put_optional(out, "metric", value.metric);
  out["artifactHashes"] = value.artifact_hashes;
}

void from_json(const nlohmann::json& in, ModelCampaignCheck& value) {
  ov::json::ObjectReader r(in, "ModelCampaignCheck",
                           {"id", "passed", "blocking", "detail", "metric", "artifactHashes"});
  r.required("id", value.id);
  r.required("passed", value.passed);
  r.required("blocking", value.blocking);
  r.required("detail", value.detail);
  r.optional("metric", value.metric);
  r.optional("artifactHashes", value.artifact_hashes, {});
  r.finish();
}

void to_json(nlohmann::ordered_json& out, const ModelCampaignEvent& value) {
  out = nlohmann::ordered_json::object();
  out["seq"] = value.seq;
  out["event"] = value.event;
  out["timestampMs"] = value.timestamp_ms;
  out["spanId"] = value.span_id;
  out["parentSpanId"] = value.parent_span_id;
  ov::json::put_optional(out, "key", value.key);
  out["status"] = value.status;
  out["durationMs"] = value.duration_ms;
  if (!value.attributes.empty()) {
    nlohmann::ordered_json attributes = nlohmann::ordered_json::object();
    for (const auto& [key, attribute] : value.attributes) attributes[key] = attribute;
    out["attributes"] = std::move(attributes);
  }
}

void from_json(const nlohmann::json& in, ModelCampaignEvent& value) {
  ov::json::ObjectReader r(in, "ModelCampaignEvent",
                           {"seq", "event", "timestampMs", "spanId", "parentSpanId", "key",
                            "status", "durationMs", "attributes"});
  r.required("seq", value.seq);
  r.required("event", value.event);
  r.required("timestampMs", value.timestamp_ms);
  r.required("spanId", value.span_id);
  r.required("parentSpanId", value.parent_span_id);
  r.optional("key", value.key);
  r.required("status", value.status);
  r.required("durationMs", value.duration_ms);
  r.optional("attributes", value.attributes, {});
  r.finish();
}

void to_json(nlohmann::ordered_json& out, const TraceSummary& value) {
  out = nlohmann::ordered_json::object();
  out["traceId"] = value.trace_id;
  out["rootSpanId"] = value.root_span_id;
  out["spanCount"] = value.span_count;
  out["orphanSpanCount"] = value.orphan_span_count;
  out["closed"] = value.closed;
}

void from_json(const nlohmann::json& in, TraceSummary& value) {
  ov::json::ObjectReader r(in, "TraceSummary",
                           {"traceId", "rootSpanId", "spanCount", "orphanSpanCount", "closed"});
  r.required("traceId", value.trace_id);
  r.required("rootSpanId", value.root_span_id);
  r.required("spanCount", value.span_count);
  r.required("orphanSpanCount", value.orphan_span_count);
  r.required("closed", value.closed);
  r.finish();
}

}  // namespace ov::eval_runtime
