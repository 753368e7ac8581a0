// Private to the session module: the text forms of the store's small state enums, kept in a
// table of (value, text) pairs that both directions read.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "ov/base/error.hpp"

namespace ov::core::session {

template <class E, std::size_t N>
using EnumTable = std::array<std::pair<E, std::string_view>, N>;

// The text of `value`; the table's first text for a value outside it.
template <class E, std::size_t N>
std::string_view enum_table_name(const EnumTable<E, N>& table, E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return table.front().second;
}

// The value of `text`, compared byte for byte; throws ov::Error "invalid <type_name>: <text>".
template <class E, std::size_t N>
E enum_table_parse(const EnumTable<E, N>& table, std::string_view type_name, std::string_view text) {
  for (const auto& [v, name] : table) {
    if (name == text) return v;
  }
  throw ov::Error("invalid " + std::string(type_name) + ": " + std::string(text));
}

}  // namespace ov::core::session
