// Where every node of a parsed JSON text came from, for the typed readers' error positions
// and their refusal of repeated keys. Private to the json module.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/base/json.hpp"

namespace ov::json::detail {

// The keys of one object as written.
struct ObjectKeys {
  // Every key occurrence in source order, with the offset just past its closing quote.
  std::vector<std::pair<std::string, std::size_t>> keys;
  // Occurrences of a key that the same object already held, in source order.
  std::vector<std::pair<std::string, std::size_t>> repeats;
};

struct NodeSource {
  std::size_t begin = 0;  // offset of the node's first byte
  std::size_t end = 0;    // offset just past its last byte
  std::unique_ptr<ObjectKeys> object;  // set for objects only
};

// Node addresses of a finished tree mapped to their source. Valid only while the tree is
// not modified: the addresses are those of the parsed Value's nodes.
class SourceMap {
 public:
  explicit SourceMap(std::string_view text) : text_(text) {}

  void add(const Value* node, NodeSource source) { nodes_[node] = std::move(source); }
  // Drops the entries of `node`'s children, about to be destroyed: their addresses may be
  // reused by values made later, which must not inherit a position.
  void forget_children(const Value& node);
  const NodeSource* find(const Value* node) const {
    auto it = nodes_.find(node);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  Position position_at(std::size_t end_offset) const;

 private:
  std::string_view text_;
  std::unordered_map<const Value*, NodeSource> nodes_;
};

// Line and column of the byte just before `end_offset` in `text`.
Position position_in(std::string_view text, std::size_t end_offset);

// Parses `text` into `out` (which must stay where it is while `map` is used), recording the
// source of every node in `map` when it is not null.
void parse_into(std::string_view text, Value& out, SourceMap* map);

// The map of the typed conversion running on this thread, or null.
const SourceMap* current_source_map();

// U+FFFD in place of every byte sequence that is not UTF-8.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ov::json::detail
