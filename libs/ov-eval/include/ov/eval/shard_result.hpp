// ov/eval/shard_result.hpp: "eval-shard-result.v1", what one run of one suite shard
// produced, one file per shard (conventionally "shard.json").
//
// Example:
//   write_json_file(out, nlohmann::ordered_json(shard));   // ov/eval/json_file.hpp
//   ShardResult back = ov::json::from_value<ShardResult>(value);  // strict
//
// Thread safety: plain values; the functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/eval_runtime/deterministic_records.hpp"

namespace ov::eval {

using ov::eval_runtime::CaseResult;

inline constexpr std::string_view kShardResultSchemaVersion = "eval-shard-result.v1";

// One shard's results. Every key is required; keys in this order: schemaVersion, reference,
// runnerDigest, suiteId, suiteDigest, shardIndex, shardTotal, startedAt, completedAt,
// durationMs, cases. Undeclared, repeated and missing keys are refused on reading.
struct ShardResult {
  std::string schema_version;
  std::string reference;      // the plan's reference
  std::string runner_digest;  // the plan's runnerDigest
  std::string suite_id;
  std::string suite_digest;   // the planned suite's digest
  std::uint16_t shard_index = 0;  // 1..shard_total
  std::uint16_t shard_total = 0;  // the planned suite's shards
  std::string started_at;     // "2026-03-01T08:15:30.250Z", before the first case
  std::string completed_at;   // same form, after the last case
  std::uint64_t duration_ms = 0;  // completed_at minus started_at, whole milliseconds
  std::vector<CaseResult> cases;  // one per case of the shard, in plan order

  bool operator==(const ShardResult&) const = default;
};

void to_json(nlohmann::ordered_json& out, const ShardResult& value);
void from_json(const nlohmann::json& in, ShardResult& value);

}  // namespace ov::eval
