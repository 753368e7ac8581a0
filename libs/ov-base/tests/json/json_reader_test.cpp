#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/base/json_reader.hpp"

namespace ov::json::testing_records {

enum class Tier { Weekly, Release };
inline constexpr std::pair<Tier, std::string_view> kTierNames[] = {
    {Tier::Weekly, "weekly"},
    {Tier::Release, "release"},
};
constexpr EnumNames<Tier> json_enum_names(Tier) { return kTierNames; }

enum class Empty { None };
constexpr EnumNames<Empty> json_enum_names(Empty) { return {}; }

struct Limits {
  std::uint64_t seconds = 0;
  std::optional<std::uint16_t> retries;
};

void from_json(const Value& in, Limits& value) {
  ObjectReader r(in, "Limits", {"seconds", "retries"});
  r.required("seconds", value.seconds);
  r.optional("retries", value.retries);
  r.finish();
}

struct Suite {
  std::string id;
  Tier tier = Tier::Weekly;
  std::uint16_t shards = 1;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::map<std::string, Value> thresholds;
  std::optional<Limits> limits;
};

void from_json(const Value& in, Suite& value) {
  ObjectReader r(in, "Suite", {"id", "tier", "shards", "tags", "note", "thresholds", "limits"});
  r.required("id", value.id);
  r.required("tier", value.tier);
  r.optional("shards", value.shards, 1);
  r.optional("tags", value.tags, {});
  r.optional("note", value.note);
  r.optional("thresholds", value.thresholds, {});
  r.optional("limits", value.limits);
  r.finish();
}

void to_json(Ordered& out, const Limits& value) {
  out = Ordered::object();
  out["seconds"] = value.seconds;
  put_optional(out, "retries", value.retries);
}

// A record that does not declare its fields: unknown keys are listed as they were asked.
struct Pair {
  std::string left;
  std::string right;
};

void from_json(const Value& in, Pair& value) {
  ObjectReader r(in, "Pair");
  r.required("left", value.left);
  r.required("right", value.right);
  r.finish();
}

struct Nothing {};
void from_json(const Value& in, Nothing&) { ObjectReader(in, "Nothing", {}).finish(); }

}  // namespace ov::json::testing_records

namespace ov::json {
namespace {

using namespace testing_records;
using ::testing::HasSubstr;

template <class T>
std::string error_of(std::string_view text) {
  try {
    parse_as<T>(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "(read)";
}

template <class T>
std::string tree_error_of(std::string_view text) {
  try {
    from_value<T>(parse(text));
  } catch (const Error& e) {
    return e.what();
  }
  return "(read)";
}

TEST(JsonRecord, ReadsDefaultsAndOptionalValues) {
  const Suite minimal = parse_as<Suite>(R"({"id":"s","tier":"release"})");
  EXPECT_EQ(minimal.id, "s");
  EXPECT_EQ(minimal.tier, Tier::Release);
  EXPECT_EQ(minimal.shards, 1);
  EXPECT_TRUE(minimal.tags.empty());
  EXPECT_FALSE(minimal.note.has_value());
  EXPECT_FALSE(minimal.limits.has_value());

  const Suite full = parse_as<Suite>(R"({"tier":{"weekly":null},"id":"s","shards":65535,"tags":["a","a"],
      "note":null,"thresholds":{"z":1,"a":{"y":1.5,"b":[]},"z":2},"limits":{"seconds":18446744073709551615}})");
  EXPECT_EQ(full.tier, Tier::Weekly);
  EXPECT_EQ(full.shards, 65535);
  EXPECT_EQ(full.tags, (std::vector<std::string>{"a", "a"}));
  EXPECT_FALSE(full.note.has_value());
  // Free-form maps keep the later duplicate and sort their keys.
  ASSERT_EQ(full.thresholds.size(), 2u);
  EXPECT_EQ(full.thresholds.at("z"), 2);
  EXPECT_EQ(dump(full.thresholds.at("a")), R"({"b":[],"y":1.5})");
  EXPECT_EQ(full.limits->seconds, 18446744073709551615ull);
}

TEST(JsonRecord, RefusesBadInputWithMessageAndPosition) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"not an object", R"("suite")", R"(invalid type: string "suite", expected struct Suite at line 1 column 7)"},
      {"null record", "null", "invalid type: null, expected struct Suite at line 1 column 4"},
      {"missing", "{\"tier\":\"weekly\"\n}", "missing field `id` at line 2 column 1"},
      {"duplicate", R"({"id":"a","tier":"weekly","id":"b"})", "duplicate field `id` at line 1 column 30"},
      {"unknown", R"({"id":"a","tier":"weekly","bogus":1})",
       "unknown field `bogus`, expected one of `id`, `tier`, `shards`, `tags`, `note`, `thresholds`, `limits` at "
       "line 1 column 33"},
      {"unknown before missing", R"({"bogus":1})",
       "unknown field `bogus`, expected one of `id`, `tier`, `shards`, `tags`, `note`, `thresholds`, `limits` at "
       "line 1 column 8"},
      {"string type", R"({"id":5,"tier":"weekly"})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"null string", R"({"id":null,"tier":"weekly"})", "invalid type: null, expected a string at line 1 column 10"},
      {"null for default", R"({"id":"a","tier":"weekly","shards":null})",
       "invalid type: null, expected u16 at line 1 column 39"},
      {"too big", R"({"id":"a","tier":"weekly","shards":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 40"},
      {"negative", R"({"id":"a","tier":"weekly","shards":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 37"},
      {"fraction", R"({"id":"a","tier":"weekly","shards":2.0})",
       "invalid type: floating point `2.0`, expected u16 at line 1 column 38"},
      {"text for integer", R"({"id":"a","tier":"weekly","limits":{"seconds":"abc"}})",
       R"(invalid type: string "abc", expected u64 at line 1 column 51)"},
      {"fraction u64", R"({"id":"a","tier":"weekly","limits":{"seconds":1.5}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 49"},
      {"negative u64", R"({"id":"a","tier":"weekly","limits":{"seconds":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {"boolean", R"({"id":"a","tier":"weekly","limits":{"seconds":true}})",
       "invalid type: boolean `true`, expected u64 at line 1 column 50"},
      {"map for list", R"({"id":"a","tier":"weekly","tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 34"},
      {"list for map", R"({"id":"a","tier":"weekly","thresholds":[1]})",
       "invalid type: sequence, expected a map at line 1 column 40"},
      {"list element", R"({"id":"a","tier":"weekly","tags":["x",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 39"},
      {"unknown variant", R"({"id":"a","tier":"nightly"})",
       "unknown variant `nightly`, expected `weekly` or `release` at line 1 column 26"},
      {"variant case", R"({"id":"a","tier":"Weekly"})",
       "unknown variant `Weekly`, expected `weekly` or `release` at line 1 column 25"},
      {"variant map with two keys", R"({"id":"a","tier":{"weekly":null,"release":null}})",
       "invalid value: map, expected map with a single key at line 1 column 47"},
      {"variant map empty", R"({"id":"a","tier":{}})", "invalid value: map, expected map with a single key at line 1 column 19"},
      {"variant number", R"({"id":"a","tier":3})", "invalid type: integer `3`, expected string or map at line 1 column 18"},
      {"variant content", R"({"id":"a","tier":{"weekly":1}})", "invalid type: integer `1`, expected unit at line 1 column 28"},
      {"nested unknown", R"({"id":"a","tier":"weekly","limits":{"seconds":1,"x":2}})",
       "unknown field `x`, expected `seconds` or `retries` at line 1 column 51"},
      {"nested duplicate", R"({"id":"a","tier":"weekly","limits":{"seconds":1,"seconds":2}})",
       "duplicate field `seconds` at line 1 column 57"},
      {"syntax", R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {"trailing", R"({"id":"a","tier":"weekly"} x)", "trailing characters at line 1 column 28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of<Suite>(c.text), c.message);
  }
}

TEST(JsonRecord, UnknownFieldListsFollowTheReader) {
  EXPECT_EQ(error_of<Pair>(R"({"left":"a","right":"b","up":1})"), "unknown field `up`, expected `left` or `right` at line 1 column 28");
  EXPECT_EQ(error_of<Nothing>(R"({"a":1})"), "unknown field `a`, there are no fields at line 1 column 4");
  EXPECT_EQ(error_of<Nothing>("[1]"), "invalid length 1, expected fewer elements in array at line 1 column 3");
  // Without declared fields the array form is not accepted.
  EXPECT_EQ(error_of<Pair>(R"(["a","b"])"), "invalid type: sequence, expected struct Pair at line 1 column 1");
  const Value two_keys = parse(R"({"a":1,"b":2})");
  ObjectReader one(two_keys, "One");
  one.raw("a");
  EXPECT_THAT([&] { one.finish(); }, ::testing::ThrowsMessage<JsonError>("unknown field `b`, expected `a`"));
  ObjectReader lenient(two_keys, "One");
  lenient.allow_unknown_fields().raw("a");
  EXPECT_NO_THROW(lenient.finish());
}

TEST(JsonRecord, SpelledOutExpectationsAppearInFormErrors) {
  const Value number = parse("1");
  EXPECT_THAT([&] { ObjectReader(number, Expecting{"internally tagged enum Shape"}, {"type"}); },
              ::testing::ThrowsMessage<JsonError>("invalid type: integer `1`, expected internally tagged enum Shape"));
  const Value short_list = parse(R"(["circle"])");
  ObjectReader r(short_list, Expecting{"struct variant Shape::Circle"}, {"type", "radius"});
  std::string type;
  r.required("type", type);
  double radius = 0;
  EXPECT_THAT([&] { r.required("radius", radius); },
              ::testing::ThrowsMessage<JsonError>("invalid length 1, expected struct variant Shape::Circle with 2 elements"));
}

TEST(JsonRecord, ReadsThePositionalForm) {
  const Limits limits = parse_as<Limits>("[30]");
  EXPECT_EQ(limits.seconds, 30u);
  EXPECT_FALSE(limits.retries.has_value());
  EXPECT_EQ(parse_as<Limits>("[30, null]").retries, std::nullopt);
  EXPECT_EQ(parse_as<Limits>("[30, 4]").retries, 4);
  const Suite suite = parse_as<Suite>(R"(["s", "release", 3])");
  EXPECT_EQ(suite.shards, 3);
  EXPECT_TRUE(suite.tags.empty());

  EXPECT_EQ(error_of<Limits>("[]"), "invalid length 0, expected struct Limits with 2 elements at line 1 column 2");
  EXPECT_EQ(error_of<Suite>(R"(["s"])"), "invalid length 1, expected struct Suite with 7 elements at line 1 column 5");
  EXPECT_EQ(error_of<Limits>("[1,2,3]"), "invalid length 3, expected fewer elements in array at line 1 column 7");
}

TEST(JsonRecord, PlainTreesReadWithoutPositionsAndKeepTheLaterDuplicate) {
  const Suite suite = from_value<Suite>(parse(R"({"id":"a","id":"b","tier":"weekly"})"));
  EXPECT_EQ(suite.id, "b");
  // Errors name no position; unknown keys are found in sorted order.
  EXPECT_EQ(tree_error_of<Suite>(R"({"zz":1,"id":"a","tier":"weekly","aa":2})"),
            "unknown field `aa`, expected one of `id`, `tier`, `shards`, `tags`, `note`, `thresholds`, `limits`");
  EXPECT_EQ(tree_error_of<Suite>(R"({"tier":"weekly"})"), "missing field `id`");
  {
    NullWordingScope config_wording("unit value");
    EXPECT_EQ(tree_error_of<Suite>(R"({"id":null,"tier":"weekly"})"), "invalid type: unit value, expected a string");
  }
  EXPECT_EQ(tree_error_of<Suite>(R"({"id":null,"tier":"weekly"})"), "invalid type: null, expected a string");
}

TEST(JsonValues, IntegerWidthsAreRangeChecked) {
  struct Case {
    const char* text;
    std::function<void(const Value&)> read;
    const char* message;  // nullptr: reads
  };
  auto reader = [](auto sample) {
    return [](const Value& v) {
      decltype(sample) out{};
      read_value(v, out);
    };
  };
  const Case cases[] = {
      {"255", reader(std::uint8_t{}), nullptr},
      {"256", reader(std::uint8_t{}), "invalid value: integer `256`, expected u8"},
      {"65536", reader(std::uint16_t{}), "invalid value: integer `65536`, expected u16"},
      {"4294967295", reader(std::uint32_t{}), nullptr},
      {"4294967296", reader(std::uint32_t{}), "invalid value: integer `4294967296`, expected u32"},
      {"-2147483648", reader(std::int32_t{}), nullptr},
      {"-2147483649", reader(std::int32_t{}), "invalid value: integer `-2147483649`, expected i32"},
      {"9223372036854775807", reader(std::int64_t{}), nullptr},
      {"9223372036854775808", reader(std::int64_t{}), "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775808", reader(std::int64_t{}), nullptr},
      {"1e3", reader(std::int64_t{}), "invalid type: floating point `1000.0`, expected i64"},
      {"\"7\"", reader(std::uint64_t{}), "invalid type: string \"7\", expected u64"},
      {"[]", reader(std::uint64_t{}), "invalid type: sequence, expected u64"},
      {"3", reader(double{}), nullptr},
      {"true", reader(double{}), "invalid type: boolean `true`, expected f64"},
      {"null", reader(true), "invalid type: null, expected a boolean"},
      {"-1", [](const Value& v) { std::size_t n = 0; read_usize(v, n); }, "invalid value: integer `-1`, expected usize"},
      {"0.5", [](const Value& v) { std::size_t n = 0; read_usize(v, n); }, "invalid type: floating point `0.5`, expected usize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = parse(c.text);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(c.read(v));
    } else {
      EXPECT_THAT([&] { c.read(v); }, ::testing::ThrowsMessage<JsonError>(c.message));
    }
  }
  std::uint16_t small = 0;
  read_value(parse("65535"), small);
  EXPECT_EQ(small, 65535);
  double d = 0;
  read_value(parse("3"), d);
  EXPECT_EQ(format_double(d), "3.0");
}

TEST(JsonEnums, ParseAndNameFromOneTable) {
  EXPECT_EQ(parse_enum<Tier>("release"), Tier::Release);
  EXPECT_EQ(enum_name(Tier::Weekly), "weekly");
  EXPECT_THAT([] { parse_enum<Tier>("daily"); },
              ::testing::ThrowsMessage<JsonError>("unknown variant `daily`, expected `weekly` or `release`"));
  EXPECT_THAT([] { parse_enum<Empty>("x"); },
              ::testing::ThrowsMessage<JsonError>("unknown variant `x`, there are no variants"));
  const std::string_view one[] = {"a"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant_message("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_message("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  std::vector<Tier> tiers;
  read_value(parse(R"(["weekly",{"release":null},"weekly"])"), tiers);
  EXPECT_EQ(tiers, (std::vector<Tier>{Tier::Weekly, Tier::Release, Tier::Weekly}));
}

TEST(JsonRecord, OptionalFieldsAreWrittenOnlyWhenPresent) {
  Ordered out;
  to_json(out, Limits{.seconds = 5, .retries = std::nullopt});
  EXPECT_EQ(dump(out), R"({"seconds":5})");
  to_json(out, Limits{.seconds = 5, .retries = 2});
  EXPECT_EQ(dump(out), R"({"seconds":5,"retries":2})");
}

TEST(JsonRecord, ReadFileAsAddsThePathContext) {
  const auto dir = std::filesystem::temp_directory_path() / ("ov-json-reader-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto good = dir / "good.json";
  const auto bad = dir / "bad.json";
  std::ofstream(good) << R"({"seconds": 9})";
  std::ofstream(bad) << "{\n  \"seconds\": 9,\n  \"seconds\": 10\n}\n";
  EXPECT_EQ(read_file_as<Limits>(good).seconds, 9u);
  try {
    read_file_as<Limits>(bad);
    ADD_FAILURE() << "read";
  } catch (const Error& e) {
    EXPECT_EQ(error_chain(e),
              (std::vector<std::string>{"parsing JSON " + bad.string(), "duplicate field `seconds` at line 3 column 11"}));
  }
  try {
    read_file_as<Limits>(dir / "absent.json");
    ADD_FAILURE() << "read";
  } catch (const Error& e) {
    EXPECT_EQ(error_chain(e).front(), "reading JSON " + (dir / "absent.json").string());
  }
  std::filesystem::remove_all(dir);
}

TEST(JsonRecord, PositionsStayCorrectAcrossNestedConversions) {
  // A conversion that parses embedded text of its own must not disturb the outer positions.
  struct Outer {
    Limits inner;
    std::uint8_t small = 0;
  };
  const std::string text = "{\n \"inner\": \"{\\\"seconds\\\": 1}\",\n \"small\": 300\n}";
  try {
    detail::ParsedText outer(text);
    Outer out;
    ObjectReader r(outer.value(), "Outer", {"inner", "small"});
    std::string embedded;
    r.required("inner", embedded);
    out.inner = parse_as<Limits>(embedded);
    EXPECT_EQ(out.inner.seconds, 1u);
    r.required("small", out.small);
    ADD_FAILURE() << "read";
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "invalid value: integer `300`, expected u8 at line 3 column 13");
  }
}

}  // namespace
}  // namespace ov::json
