// ov/eval_spec/json_schema.hpp: the small, fixed subset of JSON Schema that the
// repository's evaluation schemas use.
//
// Interpreted keywords, tested per node in this order: "type" (a single name), "const",
// "enum", then for arrays "items" and "minItems", for objects "required",
// "additionalProperties": false and "properties", for numbers "minimum" and "maximum".
// Everything else is ignored, and a keyword of the wrong JSON kind is ignored too, except a
// "type" name outside the supported set. Validation stops at the first violation.
//
// Instance paths start at "$"; array elements add "[i]", object members ".key" (verbatim),
// so a message reads "$.cases[2].id: expected JSON type string".
//
// Thread safety: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov/base/error.hpp"

namespace ov::eval_spec {

// The first violation found. what() is the message; the caller adds its own context line
// (the file and the schema being applied).
class SchemaViolation : public Error {
 public:
  using Error::Error;
};

// Validates `instance` against `schema` from the path "$". Throws SchemaViolation.
void validate_json_schema(const nlohmann::json& instance, const nlohmann::json& schema);

// The recursive step: validates one node found at `path`. Throws SchemaViolation.
void validate_schema_node(const nlohmann::json& instance, const nlohmann::json& schema,
                          const std::string& path);

// Structural equality as "const" and "enum" apply it: numbers are equal only within the same
// form (non-negative integer, negative integer, float), so 1 never equals 1.0.
bool schema_values_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace ov::eval_spec
