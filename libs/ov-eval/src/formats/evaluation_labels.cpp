#include "ov/eval/evaluation_labels.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"

namespace ov::eval {

bool is_snake_label(std::string_view text) {
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::set<std::string> read_string_set(const nlohmann::json& object, std::string_view key) {
  const std::string name(key);
  if (!object.is_object()) throw Error(fmt::format("verifier requires {}[]", name));
  const auto member = object.find(name);
  if (member == object.end() || !member->is_array()) {
    throw Error(fmt::format("verifier requires {}[]", name));
  }
  std::set<std::string> values;
  for (const nlohmann::json& element : *member) {
    if (!element.is_string()) throw Error(fmt::format("{} values must be strings", name));
    values.insert(element.get<std::string>());
  }
  return values;
}

}  // namespace ov::eval
