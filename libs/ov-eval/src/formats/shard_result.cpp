#include "ov/eval/shard_result.hpp"

#include <nlohmann/json.hpp>

#include "ov/base/json_reader.hpp"

namespace ov::eval {

void to_json(nlohmann::ordered_json& out, const ShardResult& value) {
  out = nlohmann::ordered_json::object();
  out["schemaVersion"] = value.schema_version;
  out["reference"] = value.reference;
  out["runnerDigest"] = value.runner_digest;
  out["suiteId"] = value.suite_id;
  out["suiteDigest"] = value.suite_digest;
  out["shardIndex"] = value.shard_index;
  out["shardTotal"] = value.shard_total;
  out["startedAt"] = value.started_at;
  out["completedAt"] = value.completed_at;
  out["durationMs"] = value.duration_ms;
  nlohmann::ordered_json cases = nlohmann::ordered_json::array();
  for (const CaseResult& result : value.cases) cases.push_back(result);
  out["cases"] = std::move(cases);
}

void from_json(const nlohmann::json& in, ShardResult& value) {
  ov::json::ObjectReader r(in, "ShardResult",
                           {"schemaVersion", "reference", "runnerDigest", "suiteId", "suiteDigest",
                            "shardIndex", "shardTotal", "startedAt", "completedAt", "durationMs",
                            "cases"});
  r.required("schemaVersion", value.schema_version);
  r.required("reference", value.reference);
  r.required("runnerDigest", value.runner_digest);
  r.required("suiteId", value.suite_id);
  r.required("suiteDigest", value.suite_digest);
  r.required("shardIndex", value.shard_index);
  r.required("shardTotal", value.shard_total);
  r.required("startedAt", value.started_at);
  r.required("completedAt", value.completed_at);
  r.required("durationMs", value.duration_ms);
  r.required("cases", value.cases);
  r.finish();
}

}  // namespace ov::eval
