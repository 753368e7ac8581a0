// Private helpers shared by the configuration record readers and writers.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "ov/base/json_reader.hpp"

namespace ov::core::config_json {

// A reader for a configuration record: the positional array form is accepted and keys the
// record does not know are skipped, so files written by newer versions still load.
class ConfigReader : public ov::json::ObjectReader {
 public:
  ConfigReader(const ov::json::Value& in, std::string_view name, std::span<const std::string_view> fields)
      : ObjectReader(in, name, fields) {
    allow_unknown_fields();
  }
  ConfigReader(const ov::json::Value& in, std::string_view name, std::initializer_list<std::string_view> fields)
      : ObjectReader(in, name, fields) {
    allow_unknown_fields();
  }
  // A count whose messages name the width "usize".
  void usize(std::string_view key, std::size_t& out, std::size_t fallback) {
    optional_with(key, out, fallback, ov::json::read_usize);
  }
};

// A record in its written (declaration-order) form.
template <class T>
ov::json::Ordered ordered(const T& value) {
  ov::json::Ordered out;
  to_json(out, value);
  return out;
}

// The same, or null when there is no record.
template <class T>
ov::json::Ordered ordered_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return ordered(*value);
}

}  // namespace ov::core::config_json
