#include "ov/eval_spec/json_schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ov::eval_spec {
namespace {

using nlohmann::json;

struct Case {
  const char* name;
  const char* instance;
  const char* schema;
  const char* error;  // nullptr: the instance is valid
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const json instance = json::parse(c.instance);
  const json schema = json::parse(c.schema);
  if (c.error == nullptr) {
    EXPECT_NO_THROW(validate_json_schema(instance, schema));
    return;
  }
  try {
    validate_json_schema(instance, schema);
    ADD_FAILURE() << "expected: " << c.error;
  } catch (const SchemaViolation& e) {
    EXPECT_STREQ(e.what(), c.error);
  }
}

TEST(JsonSchemaSubset, TypesConstAndEnum) {
  const Case cases[] = {
      {"object", R"({})", R"({"type":"object"})", nullptr},
      {"not object", R"([])", R"({"type":"object"})", "$: expected JSON type object"},
      {"array", R"([1])", R"({"type":"array"})", nullptr},
      {"string", R"("x")", R"({"type":"string"})", nullptr},
      {"boolean vs string", R"(true)", R"({"type":"string"})", "$: expected JSON type string"},
      {"integer 3", R"(3)", R"({"type":"integer"})", nullptr},
      {"negative integer", R"(-3)", R"({"type":"integer"})", nullptr},
      {"float 3.0 is no integer", R"(3.0)", R"({"type":"integer"})", "$: expected JSON type integer"},
      {"integer is a number", R"(3)", R"({"type":"number"})", nullptr},
      {"float is a number", R"(3.5)", R"({"type":"number"})", nullptr},
      {"boolean", R"(false)", R"({"type":"boolean"})", nullptr},
      {"null", R"(null)", R"({"type":"null"})", nullptr},
      {"null vs object", R"(null)", R"({"type":"object"})", "$: expected JSON type object"},
      {"type list ignored", R"(5)", R"({"type":["string","null"]})", nullptr},
      {"unknown type name", R"("x")", R"({"type":"text"})", "unsupported JSON Schema type text"},
      {"unknown type name, any instance", R"(null)", R"({"type":"int"})", "unsupported JSON Schema type int"},
      {"schema not an object", R"(5)", R"(true)", nullptr},
      {"const 1 refuses 1.0", R"(1.0)", R"({"const":1})", "$: value does not match const"},
      {"const 1 accepts 1", R"(1)", R"({"const":1})", nullptr},
      {"const -1 refuses -1.0", R"(-1.0)", R"({"const":-1})", "$: value does not match const"},
      {"const null", R"(null)", R"({"const":null})", nullptr},
      {"const null refuses 0", R"(0)", R"({"const":null})", "$: value does not match const"},
      {"const object, any key order", R"({"b":[1,"x"],"a":{}})", R"({"const":{"a":{},"b":[1,"x"]}})", nullptr},
      {"const array order matters", R"([2,1])", R"({"const":[1,2]})", "$: value does not match const"},
      {"const object extra key", R"({"a":1,"b":2})", R"({"const":{"a":1}})", "$: value does not match const"},
      {"enum accepts", R"("a")", R"({"enum":["a","b"]})", nullptr},
      {"enum refuses", R"("c")", R"({"enum":["a","b"]})", "$: value is not in enum"},
      {"empty enum refuses all", R"(null)", R"({"enum":[]})", "$: value is not in enum"},
      {"enum not an array ignored", R"("c")", R"({"enum":"a"})", nullptr},
      {"enum compares number forms", R"(2.0)", R"({"enum":[1,2]})", "$: value is not in enum"},
      {"type checked before const", R"(1)", R"({"type":"string","const":1})", "$: expected JSON type string"},
  };
  for (const Case& c : cases) check(c);
}

TEST(JsonSchemaSubset, ArraysObjectsAndNumbers) {
  const Case cases[] = {
      {"required missing b", R"({"a":1})", R"({"type":"object","required":["a","b"]})",
       "$: missing required property b"},
      {"first missing in list order", R"({})", R"({"required":["z","a"]})", "$: missing required property z"},
      {"required non-strings skipped", R"({"a":1})", R"({"required":[5,"a"]})", nullptr},
      {"unknown property", R"({"x":1})", R"({"type":"object","additionalProperties":false})",
       "$: unknown property x"},
      {"smallest undeclared key reported", R"({"z":1,"b":2,"a":3})",
       R"({"additionalProperties":false,"properties":{"a":{}}})", "$: unknown property b"},
      {"additionalProperties true allows", R"({"x":1})", R"({"additionalProperties":true})", nullptr},
      {"additionalProperties schema is not applied", R"({"x":1})",
       R"({"additionalProperties":{"type":"string"}})", nullptr},
      {"required before unknown", R"({"x":1})", R"({"required":["a"],"additionalProperties":false})",
       "$: missing required property a"},
      {"nested path", R"({"cases":[{"id":5}]})",
       R"({"properties":{"cases":{"items":{"properties":{"id":{"type":"string"}}}}}})",
       "$.cases[0].id: expected JSON type string"},
      {"third element", R"({"cases":[{"id":"a"},{"id":"b"},{}]})",
       R"({"properties":{"cases":{"items":{"required":["id"]}}}})", "$.cases[2]: missing required property id"},
      {"key used verbatim in path", R"({"a.b":{"c d":1}})",
       R"({"properties":{"a.b":{"properties":{"c d":{"type":"string"}}}}})", "$.a.b.c d: expected JSON type string"},
      {"properties in key order", R"({"a":1,"b":1})",
       R"({"properties":{"b":{"type":"string"},"a":{"type":"string"}}})", "$.a: expected JSON type string"},
      {"absent optional property skipped", R"({})", R"({"properties":{"a":{"type":"string"}}})", nullptr},
      {"properties not an object ignored", R"({"a":1})",
       R"({"properties":[1],"additionalProperties":false})", "$: unknown property a"},
      {"items before minItems", R"([1])", R"({"items":{"type":"string"},"minItems":3})",
       "$[0]: expected JSON type string"},
      {"minItems", R"([])", R"({"minItems":1})", "$: expected at least 1 items"},
      {"minItems float ignored", R"([])", R"({"minItems":1.0})", nullptr},
      {"minItems negative ignored", R"([])", R"({"minItems":-1})", nullptr},
      {"minItems met", R"([1,2])", R"({"minItems":2})", nullptr},
      {"minimum and maximum inclusive", R"(5)", R"({"minimum":5,"maximum":5})", nullptr},
      {"below minimum", R"(4.5)", R"({"minimum":5,"maximum":5})", "$: number is below minimum"},
      {"above maximum", R"(6)", R"({"minimum":5,"maximum":5})", "$: number is above maximum"},
      {"minimum before maximum", R"(3)", R"({"minimum":5,"maximum":1})", "$: number is below minimum"},
      {"float bound vs integer", R"(2)", R"({"maximum":1.5})", "$: number is above maximum"},
      {"bound of wrong kind ignored", R"(2)", R"({"maximum":"1"})", nullptr},
      {"bounds ignore non-numbers", R"("x")", R"({"minimum":5})", nullptr},
      {"other keywords ignored", R"("")",
       R"({"pattern":"^a$","minLength":3,"format":"date-time","oneOf":[{"type":"null"}]})", nullptr},
  };
  for (const Case& c : cases) check(c);
}

TEST(JsonSchemaSubset, FirstFailingElementEndsValidation) {
  const json schema = json::parse(R"({"items":{"properties":{"n":{"maximum":1}}}})");
  const json instance = json::parse(R"([{"n":0},{"n":7},{"n":9}])");
  EXPECT_THAT([&] { validate_json_schema(instance, schema); },
              ::testing::ThrowsMessage<SchemaViolation>(::testing::StrEq("$[1].n: number is above maximum")));
}

}  // namespace
}  // namespace ov::eval_spec
