// ov/eval/shard_selector.hpp: the "i/n" shard selector of `run`.
//
//   ShardSelector s = parse_shard_selector("2/4");   // {index 2, total 4}
//   check_shard_total(s, planned_suite.shards);       // the plan must agree on n
#pragma once

#include <cstdint>
#include <string_view>

namespace ov::eval {

// One-based shard index and shard total, 1 <= index <= total.
struct ShardSelector {
  std::uint16_t index = 1;
  std::uint16_t total = 1;
  bool operator==(const ShardSelector&) const = default;
};

// Parses "i/n" (split at the first '/'; each side an unsigned 16-bit decimal number with
// an optional '+'). Throws ov::Error:
//   "shard must use i/n form" (no '/');
//   "parsing shard index" / "parsing shard total" over the number's error;
//   "shard must satisfy 1 <= i <= n".
ShardSelector parse_shard_selector(std::string_view text);

// Throws "shard total {n} does not match planned {planned}" when they differ.
void check_shard_total(const ShardSelector& selector, std::uint16_t planned_shards);

}  // namespace ov::eval
