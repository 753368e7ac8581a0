// Validation against the JSON-Schema subset of the repository's evaluation schemas.
#include "ov/eval_spec/json_schema.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ov::eval_spec {
namespace {

using Json = nlohmann::json;
using nlohmann::detail::value_t;

// The three number forms. nlohmann stores a non-negative value built from a signed C++
// integer as number_integer; such a value is still a "non-negative integer" here.
enum class NumberForm { NonNegative, Negative, Float };

NumberForm number_form(const Json& v) {
  switch (v.type()) {
    case value_t::number_unsigned:
      return NumberForm::NonNegative;
    case value_t::number_integer:
      return v.get<std::int64_t>() < 0 ? NumberForm::Negative : NumberForm::NonNegative;
    default:
      return NumberForm::Float;
  }
}

bool is_integer(const Json& v) { return v.is_number_integer(); }  // unsigned or signed

// A "minItems" value that counts: a non-negative integer in one of the integer forms.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

// Whether `instance` is of the named type; a name outside the table is itself an error.
bool type_matches(std::string_view name, const Json& instance) {
  if (name == "object") return instance.is_object();
  if (name == "array") return instance.is_array();
  if (name == "string") return instance.is_string();
  if (name == "number") return instance.is_number();
  if (name == "integer") return is_integer(instance);
  if (name == "boolean") return instance.is_boolean();
  if (name == "null") return instance.is_null();
  throw SchemaViolation(fmt::format("unsupported JSON Schema type {}", name));
}

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool schema_values_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    const NumberForm form = number_form(a);
    if (form != number_form(b)) return false;
    switch (form) {
      case NumberForm::NonNegative:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      case NumberForm::Negative:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
      case NumberForm::Float:
        return a.get<double>() == b.get<double>();
    }
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!schema_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case value_t::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        const Json* other = member(b, key);
        if (other == nullptr || !schema_values_equal(value, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;  // null, boolean, string (byte-equal)
  }
}

void validate_schema_node(const Json& instance, const Json& schema, const std::string& path) {
  if (!schema.is_object()) return;

  if (const Json* type = member(schema, "type"); type != nullptr && type->is_string()) {
    const auto& name = type->get_ref<const std::string&>();
    if (!type_matches(name, instance)) {
      throw SchemaViolation(fmt::format("{}: expected JSON type {}", path, name));
    }
  }
  if (const Json* expected = member(schema, "const"); expected != nullptr) {
    if (!schema_values_equal(instance, *expected)) {
      throw SchemaViolation(fmt::format("{}: value does not match const", path));
    }
  }
  if (const Json* options = member(schema, "enum"); options != nullptr && options->is_array()) {
    bool found = false;
    for (const Json& option : *options) {
      if (schema_values_equal(instance, option)) {
        found = true;
        break;
      }
    }
    if (!found) throw SchemaViolation(fmt::format("{}: value is not in enum", path));
  }

  if (instance.is_array()) {
    if (const Json* items = member(schema, "items"); items != nullptr) {
      for (std::size_t i = 0; i < instance.size(); ++i) {
        validate_schema_node(instance[i], *items, fmt::format("{}[{}]", path, i));
      }
    }
    if (const Json* min_items = member(schema, "minItems"); min_items != nullptr) {
      if (auto min = non_negative_integer(*min_items); min && instance.size() < *min) {
        throw SchemaViolation(fmt::format("{}: expected at least {} items", path, *min));
      }
    }
    return;
  }

  if (instance.is_object()) {
    const Json* properties = member(schema, "properties");
    if (properties != nullptr && !properties->is_object()) properties = nullptr;

    if (const Json* required = member(schema, "required"); required != nullptr && required->is_array()) {
      for (const Json& key : *required) {
        if (!key.is_string()) continue;
        const auto& name = key.get_ref<const std::string&>();
        if (member(instance, name) == nullptr) {
          throw SchemaViolation(fmt::format("{}: missing required property {}", path, name));
        }
      }
    }
    if (const Json* additional = member(schema, "additionalProperties");
        additional != nullptr && additional->is_boolean() && !additional->get<bool>()) {
      // Generic objects iterate in byte order of their keys, so the first undeclared key
      // met is the smallest.
      for (const auto& [key, value] : instance.items()) {
        if (properties == nullptr || member(*properties, key) == nullptr) {
          throw SchemaViolation(fmt::format("{}: unknown property {}", path, key));
        }
      }
    }
    if (properties != nullptr) {
      for (const auto& [key, property_schema] : properties->items()) {
        if (const Json* value = member(instance, key); value != nullptr) {
          validate_schema_node(*value, property_schema, path + "." + key);
        }
      }
    }
    return;
  }

  if (instance.is_number()) {
    const double x = instance.get<double>();
    if (const Json* minimum = member(schema, "minimum"); minimum != nullptr && minimum->is_number()) {
      if (x < minimum->get<double>()) {
        throw SchemaViolation(fmt::format("{}: number is below minimum", path));
      }
    }
    if (const Json* maximum = member(schema, "maximum"); maximum != nullptr && maximum->is_number()) {
      if (x > maximum->get<double>()) {
        throw SchemaViolation(fmt::format("{}: number is above maximum", path));
      }
    }
  }
}

void validate_json_schema(const Json& instance, const Json& schema) {
  validate_schema_node(instance, schema, "$");
}

}  // namespace ov::eval_spec
