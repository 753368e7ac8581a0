#include "ov/eval_spec/canonical_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::eval_spec {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(CanonicalJson, WritesValuesInCanonicalForm) {
  struct Case {
    const char* input;     // JSON text, parsed with keys in the order written
    const char* expected;  // canonical bytes
  };
  const Case cases[] = {
      // key order: sorted at every level, no whitespace
      {R"({"b": 1, "a": [3, {"d": null, "c": true}]})", R"({"a":[3,{"c":true,"d":null}],"b":1})"},
      // byte order, not case-folded and not UTF-16 order; a prefix sorts first
      {R"({"z":5,"é":4,"aa":3,"a":1,"B":2})", R"({"B":2,"a":1,"aa":3,"z":5,"é":4})"},
      {R"({})", R"({})"},
      {R"([])", R"([])"},
      {R"("")", R"("")"},
      {R"([null,true,false])", R"([null,true,false])"},
      // integers
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0", "0"},
      // integral floats become integers
      {"1.0", "1"},
      {"-0.0", "0"},
      {"-2.0", "-2"},
      {"1e16", "10000000000000000"},
      {"18446744073709551616.0", "18446744073709551615"},
      {"-9223372036854775808.0", "-9223372036854775808"},
      {"1e19", "10000000000000000000"},
      {"[1.0,{\"x\":2.0}]", R"([1,{"x":2}])"},
      // floats that stay floats
      {"2.5", "2.5"},
      {"-0.25", "-0.25"},
      {"0.1", "0.1"},
      {"123456.789", "123456.789"},
      {"1234567890123456.7", "1234567890123456.8"},
      {"1e20", "1e+20"},
      {"-1e19", "-1e+19"},
      {"2e19", "2e+19"},
      // the nearest doubles beyond both integer ranges stay floats
      {"18446744073709555712.0", "1.8446744073709556e+19"},
      {"-9223372036854777856.0", "-9.223372036854778e+18"},
      {"1180591620717411303424.0", "1.1805916207174113e+21"},
      {"1.5e300", "1.5e+300"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"0.0000015", "1.5e-6"},
      {"1.5e-7", "1.5e-7"},
      {"5e-324", "5e-324"},
      // strings: only quote, backslash and control characters are escaped
      {R"("\t\"\u001f")", R"("\t\"\u001f")"},
      {R"("a/b")", R"("a/b")"},
      {R"("\b\f\n\r\\")", R"("\b\f\n\r\\")"},
      {R"("\u0000\u001b")", R"("\u0000\u001b")"},
      {R"("\u007f é \u00e9 \u4e2d")", "\"\x7f \xc3\xa9 \xc3\xa9 \xe4\xb8\xad\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(canonical_json_bytes(json::parse(c.input)), c.expected);
    EXPECT_EQ(canonical_json_bytes(ordered_json::parse(c.input)), c.expected);
  }
}

TEST(CanonicalJson, BuiltValuesOfEqualMeaningGiveEqualBytes) {
  // Values built in code, not parsed: a positive signed integer, an unsigned one and an
  // integral float are the same number.
  EXPECT_EQ(canonical_json_bytes(json(1)), "1");
  EXPECT_EQ(canonical_json_bytes(json(1u)), "1");
  EXPECT_EQ(canonical_json_bytes(json(1.0)), "1");
  EXPECT_EQ(canonical_json_sha256(json(1)), canonical_json_sha256(json(1.0)));
  // Non-finite floats cannot come from JSON text; they are written as null.
  EXPECT_EQ(canonical_json_bytes(json(std::numeric_limits<double>::infinity())), "null");
}

TEST(CanonicalJson, CanonicalizeTurnsIntegralFloatsIntoIntegers) {
  const json value = canonicalize_json_value(json::parse(R"({"b":[2.0,-3.0,2.5,1e20],"a":-0.0})"));
  EXPECT_TRUE(value["a"].is_number_unsigned());
  EXPECT_TRUE(value["b"][0].is_number_unsigned());
  EXPECT_EQ(value["b"][1].get<std::int64_t>(), -3);
  EXPECT_TRUE(value["b"][1].is_number_integer() && !value["b"][1].is_number_unsigned());
  EXPECT_TRUE(value["b"][2].is_number_float());
  EXPECT_TRUE(value["b"][3].is_number_float());
  EXPECT_EQ(canonical_json_bytes(value), R"({"a":0,"b":[2,-3,2.5,1e+20]})");
}

TEST(CanonicalJson, DigestOfAKnownDocument) {
  // printf '%s' '{"a":[3,{"c":true,"d":null}],"b":1}' | sha256sum
  const auto doc = ordered_json::parse(R"({"b": 1.0, "a": [3, {"d": null, "c": true}]})");
  EXPECT_EQ(canonical_json_sha256(doc), "d8d702ad6a0f5ba2f81198b36a5f77fffbac20ab90e30c6572ff0be10b37f645");
}

TEST(Sha256FileHex, DigestsTheBytesAndNamesAMissingFile) {
  // printf 'hello\n' | sha256sum
  const std::filesystem::path fixture = std::filesystem::path(OV_TEST_DATA_DIR) / "suites/core-1/fixtures/a.patch";
  EXPECT_EQ(sha256_file_hex(fixture), "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
  const std::filesystem::path missing = std::filesystem::path(OV_TEST_DATA_DIR) / "no-such-file";
  try {
    sha256_file_hex(missing);
    ADD_FAILURE() << "digest of a missing file";
  } catch (const std::exception& e) {
    EXPECT_EQ(ov::error_chain(e),
              (std::vector<std::string>{"reading " + missing.string(), "No such file or directory (os error 2)"}));
  }
}

TEST(StableShardIndex, MatchesTheFirstEightDigestBytesModuloTheTotal) {
  // Expected values: first 16 hex digits of `printf %s KEY | sha256sum`, modulo n.
  struct Case {
    const char* key;
    std::uint16_t total;
    std::uint64_t index;
  };
  const Case cases[] = {
      {"abc", 4, 2},          {"abc", 16, 10},         {"abc", 64, 42},
      {"abc", 65535, 12324},  {"", 3, 1},              {"", 64, 20},
      {"case-001", 7, 4},     {"case-001", 64, 41},    {"d\xc3\xa9mo", 64, 54},
      {"suite/case_7", 64, 63}, {"suite/case_7", 65535, 19148},
      {"abc", 0, 0},          {"abc", 1, 0},           {"case-001", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "key '" << c.key << "' total " << c.total);
    EXPECT_EQ(stable_shard_index(c.key, c.total), c.index);
  }
}

}  // namespace
}  // namespace ov::eval_spec
