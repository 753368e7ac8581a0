// Private helpers shared by the configuration record readers and writers.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ov/base/json.hpp"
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

// Any value of a record field in its written form: an enumeration as its name, a 32-bit
// number as its own shortest text, an unset optional as null, lists and maps element by
// element (maps in their key order), records through their writer.
template <class T>
ov::json::Ordered value_of(const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, double> ||
                std::is_integral_v<T>) {
    return ov::json::Ordered(value);
  } else if constexpr (std::is_same_v<T, float>) {
    return ov::json::Ordered(ov::json::widen_float(value));
  } else if constexpr (ov::json::NamedEnum<T>) {
    return ov::json::Ordered(std::string(ov::json::enum_name(value)));
  } else {
    return ordered(value);
  }
}
template <class T>
ov::json::Ordered value_of(const std::optional<T>& value) {
  if (!value) return nullptr;
  return value_of(*value);
}
template <class T>
ov::json::Ordered value_of(const std::vector<T>& values) {
  ov::json::Ordered out = ov::json::Ordered::array();
  auto& items = out.get_ref<ov::json::Ordered::array_t&>();
  items.reserve(values.size());
  for (const T& item : values) items.push_back(value_of(item));
  return out;
}
template <class T>
ov::json::Ordered value_of(const std::map<std::string, T>& values) {
  ov::json::Ordered out = ov::json::Ordered::object();
  auto& items = out.get_ref<ov::json::Ordered::object_t&>();
  for (const auto& [key, item] : values) items.emplace_back(key, value_of(item));
  return out;
}

// Builds a record object key by key, in the order the keys are added (each key once).
class RecordWriter {
 public:
  explicit RecordWriter(ov::json::Ordered& out) : out_(out) { out_ = ov::json::Ordered::object(); }
  // Always written; an unset optional as null.
  template <class T>
  RecordWriter& put(std::string_view key, const T& value) {
    items().emplace_back(std::string(key), value_of(value));
    return *this;
  }
  // Left out when unset.
  template <class T>
  RecordWriter& put_set(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, *value);
    return *this;
  }
  // Left out when empty.
  template <class C>
  RecordWriter& put_nonempty(std::string_view key, const C& value) {
    if (!value.empty()) put(key, value);
    return *this;
  }

 private:
  ov::json::Ordered::object_t& items() { return out_.get_ref<ov::json::Ordered::object_t&>(); }
  ov::json::Ordered& out_;
};

}  // namespace ov::core::config_json
