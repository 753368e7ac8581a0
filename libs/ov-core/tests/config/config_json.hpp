// Reading and writing configuration records the way config.json does, shared by the
// configuration tests.
#pragma once

#include <string>
#include <string_view>

#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core::config_test {

// `text` read as T, null named as the configuration readers name it.
template <class T>
T read(std::string_view text) {
  ov::json::NullWordingScope wording(ov::json::kConfigNullWording);
  return ov::json::from_value<T>(ov::json::parse(text));
}

// `value` written as a JSON tree with its fields in declaration order.
template <class T>
ov::json::Ordered written(const T& value) {
  ov::json::Ordered out;
  to_json(out, value);
  return out;
}

// `value` written as compact JSON text.
template <class T>
std::string compact(const T& value) {
  return ov::json::dump(written(value));
}

}  // namespace ov::core::config_test
