#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::json {
namespace {

TEST(JsonFormatDouble, WritesShortestRoundTripText) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-7, "1e-7"},
      {1.5e-6, "1.5e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {123456789.0, "123456789.0"},
      {123.456, "123.456"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A long text first, so that nothing left behind by an earlier call can leak into a
    // shorter one.
    EXPECT_EQ(format_double(-1.2345678901234568e-300), "-1.2345678901234568e-300");
    EXPECT_EQ(format_double(c.value), c.text);
    if (std::isfinite(c.value)) {
      // What is written reads back to the very same double.
      const Value back = parse(c.text);
      EXPECT_EQ(back.get<double>(), c.value);
      EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(c.value));
    }
  }
}

TEST(JsonFormatDouble, WidenedFloatsKeepTheirShortText) {
  EXPECT_EQ(format_double(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(format_double(widen_float(0.1f)), "0.1");
  EXPECT_EQ(format_double(widen_float(3.0f)), "3.0");
  EXPECT_EQ(static_cast<float>(widen_float(1.17549435e-38f)), 1.17549435e-38f);
}

TEST(JsonDump, EscapesStringsLikeCommonWriters) {
  const Value v = std::string("q\" b\\ n\n r\r t\t b\b f\f x\x01 y\x1f del\x7f slash/ \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(dump(v), "\"q\\\" b\\\\ n\\n r\\r t\\t b\\b f\\f x\\u0001 y\\u001f del\x7f slash/ \xC3\xA9 \xF0\x9F\x98\x80\"");
}

TEST(JsonDump, RepairsInvalidUtf8SoTheOutputReadsBack) {
  const Value v = std::string("a\xFF" "b");
  const std::string text = dump(v);
  EXPECT_EQ(text, "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(parse(text), "a\xEF\xBF\xBD" "b");
}

TEST(JsonDump, CompactAndPrettyLayouts) {
  Ordered record = Ordered::object();
  record["zeta"] = 1;
  record["alpha"] = Ordered::array({true, nullptr, -3, 2.0});
  record["empty list"] = Ordered::array();
  record["empty map"] = Ordered::object();
  record["nested"] = Ordered::object({{"b", "x"}, {"a", Ordered::array({Ordered::object()})}});
  EXPECT_EQ(dump(record),
            R"({"zeta":1,"alpha":[true,null,-3,2.0],"empty list":[],"empty map":{},"nested":{"b":"x","a":[{}]}})");
  EXPECT_EQ(dump_pretty(record), R"({
  "zeta": 1,
  "alpha": [
    true,
    null,
    -3,
    2.0
  ],
  "empty list": [],
  "empty map": {},
  "nested": {
    "b": "x",
    "a": [
      {}
    ]
  }
})");
  // A free-form value writes its keys sorted.
  const Value sorted = Value::parse(dump(record));
  EXPECT_EQ(dump(sorted), R"({"alpha":[true,null,-3,2.0],"empty list":[],"empty map":{},"nested":{"a":[{}],"b":"x"},"zeta":1})");
  EXPECT_EQ(dump_pretty(Value::array()), "[]");
  EXPECT_EQ(dump(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(dump(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(JsonDump, CanonicalFixtureRoundTripsByteForByte) {
  std::ifstream in(std::string(OV_TEST_DATA_DIR) + "/json/canonical.json", std::ios::binary);
  ASSERT_TRUE(in) << "fixture missing";
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  // The fixture ends with one line feed; the writer adds none.
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  text.pop_back();
  EXPECT_EQ(dump_pretty(parse(text)), text);
}

}  // namespace
}  // namespace ov::json
