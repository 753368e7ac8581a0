#include "ov/eval/shard_selector.hpp"

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/eval/unsigned_decimal.hpp"

namespace ov::eval {

ShardSelector parse_shard_selector(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) throw Error("shard must use i/n form");
  ShardSelector selector;
  selector.index = with_context("parsing shard index", [&] { return parse_u16(text.substr(0, slash)); });
  selector.total = with_context("parsing shard total", [&] { return parse_u16(text.substr(slash + 1)); });
  if (selector.index < 1 || selector.index > selector.total) {
    throw Error("shard must satisfy 1 <= i <= n");
  }
  return selector;
}

void check_shard_total(const ShardSelector& selector, std::uint16_t planned_shards) {
  if (selector.total != planned_shards) {
    throw Error(fmt::format("shard total {} does not match planned {}", selector.total, planned_shards));
  }
}

}  // namespace ov::eval
