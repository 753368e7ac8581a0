#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"

namespace ov::json {
namespace {

std::string parse_error(std::string_view text) {
  try {
    parse(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "(parsed)";
}

TEST(JsonParse, RefusesMalformedTextWithPosition) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"only spaces", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"open list", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"list after value", "[1 ", "EOF while parsing a list at line 1 column 3"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"object after key", R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"object after value", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"open string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"bad word", "nul", "EOF while parsing a value at line 1 column 3"},
      {"wrong letter", "trux", "expected ident at line 1 column 4"},
      {"no value", "[1,x]", "expected value at line 1 column 4"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"list separator", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"object separator", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"bare key", "{a:1}", "key must be a string at line 1 column 2"},
      {"list trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"object trailing comma", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"two texts", "{} {}", "trailing characters at line 1 column 4"},
      {"trailing on next line", "{\"a\":1}\n x", "trailing characters at line 2 column 2"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"fraction without digits", "1.e5", "invalid number at line 1 column 3"},
      {"exponent without digits", "[1e]", "invalid number at line 1 column 4"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"integer beyond 64 bits", "18446744073709551616", "number out of range at line 1 column 20"},
      {"negative beyond 64 bits", "-9223372036854775809", "number out of range at line 1 column 20"},
      {"float overflow", "1e400", "number out of range at line 1 column 5"},
      {"bad escape", R"("a\x")", "invalid escape at line 1 column 4"},
      {"bad hex", R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"control character", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"newline in string", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"lone trailing surrogate", R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate alone", R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate pair wrong", R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"invalid UTF-8", "\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"overlong UTF-8", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.text), c.message);
  }
}

TEST(JsonParse, NestingOf127ReadsAnd128Fails) {
  for (const char* pair : {"[]", "{}"}) {
    SCOPED_TRACE(pair);
    auto nested = [&](int depth) {
      std::string text;
      for (int i = 0; i < depth; ++i) text += pair[0] == '[' ? "[" : R"({"k":)";
      text += "0";
      for (int i = 0; i < depth; ++i) text += pair[1];
      return text;
    };
    EXPECT_NO_THROW(parse(nested(127)));
    const std::string error = parse_error(nested(128));
    EXPECT_THAT(error, ::testing::StartsWith("recursion limit exceeded at line 1 column "));
  }
  EXPECT_EQ(parse_error(std::string(128, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, NumbersKeepTheKindTheyWereWrittenIn) {
  const Value v = parse(R"([0, 7, -7, 18446744073709551615, -9223372036854775808, 1.0, 1e2, -0, 1e-400, 2.5E+3])");
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_unsigned());
  EXPECT_EQ(v[1].get<std::uint64_t>(), 7u);
  EXPECT_TRUE(v[2].is_number_integer() && !v[2].is_number_unsigned());
  EXPECT_EQ(v[2].get<std::int64_t>(), -7);
  EXPECT_EQ(v[3].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(v[4].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_TRUE(v[6].is_number_float());
  EXPECT_EQ(v[6].get<double>(), 100.0);
  // -0 has no integer form: it stays a negative zero float.
  EXPECT_TRUE(v[7].is_number_float());
  EXPECT_TRUE(std::signbit(v[7].get<double>()));
  EXPECT_EQ(v[8].get<double>(), 0.0);
  EXPECT_EQ(v[9].get<double>(), 2500.0);
}

TEST(JsonParse, DecodesStringsAndEscapes) {
  const Value v = parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00", "héllo €", ""])");
  EXPECT_EQ(v[0], "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(v[1], "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(v[2], "\xF0\x9F\x98\x80");
  EXPECT_EQ(v[3], "h\xC3\xA9llo \xE2\x82\xAC");
  EXPECT_EQ(v[4], "");
}

TEST(JsonParse, LaterDuplicateKeyWinsAndKeysAreSorted) {
  const Value v = parse(R"({"b":1,"a":{"x":1,"x":[2]},"b":3})");
  EXPECT_EQ(dump(v), R"({"a":{"x":[2]},"b":3})");
}

TEST(JsonParseOrdered, KeepsWrittenKeyOrderAndLaterDuplicateValue) {
  const Ordered v = parse_ordered(R"({"b":1,"a":{"y":1,"x":2,"y":[3]},"c":1.0,"b":3})");
  EXPECT_EQ(dump(v), R"({"b":3,"a":{"y":[3],"x":2},"c":1.0})");
  EXPECT_TRUE(v["c"].is_number_float());
  EXPECT_TRUE(v["b"].is_number_unsigned());
}

TEST(JsonParseOrdered, RefusesWhatParseRefusesWithTheSameMessage) {
  for (const char* text : {"", "{\"a\":1,}", "[1] x", "{\"a\" 1}", "\xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(text);
    std::string strict;
    try {
      parse(text);
    } catch (const JsonError& e) {
      strict = e.what();
    }
    ASSERT_FALSE(strict.empty());
    EXPECT_THAT([&] { parse_ordered(text); }, ::testing::ThrowsMessage<JsonError>(strict));
  }
}

TEST(JsonParse, AcceptsSurroundingWhitespaceOnly) {
  EXPECT_EQ(parse(" \t\r\n{\"a\" : [ 1 , 2 ] }\n\n  ")["a"].size(), 2u);
  EXPECT_EQ(parse_error("{}\f"), "trailing characters at line 1 column 3");
}

class JsonReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ov-json-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(JsonReadFile, NamesThePathInTheContext) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> make;
    const char* context;
    const char* cause;
  };
  const Case cases[] = {
      {"missing", [&] { return dir_ / "absent.json"; }, "reading JSON ", "No such file or directory (os error 2)"},
      {"directory", [&] { return dir_; }, "reading JSON ", "Is a directory (os error 21)"},
      {"empty", [&] { return write("empty.json", ""); }, "parsing JSON ", "EOF while parsing a value at line 1 column 0"},
      {"two objects", [&] { return write("two.json", "{}\n{}"); }, "parsing JSON ", "trailing characters at line 2 column 1"},
  };
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> readers[] = {
      {"read_file", [](const std::filesystem::path& p) { read_file(p); }},
      {"read_file_ordered", [](const std::filesystem::path& p) { read_file_ordered(p); }},
  };
  for (const auto& [reader_name, reader] : readers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reader_name) + ": " + c.name);
      const auto path = c.make();
      try {
        reader(path);
        ADD_FAILURE() << "read";
      } catch (const Error& e) {
        const auto chain = error_chain(e);
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], c.context + path.string());
        EXPECT_EQ(chain[1], c.cause);
      }
    }
  }
  EXPECT_EQ(read_file(write("ok.json", "{\"a\":1}  \n\n"))["a"], 1);
  EXPECT_EQ(dump(read_file_ordered(write("order.json", R"({"b":1,"a":2})"))), R"({"b":1,"a":2})");
}

TEST_F(JsonReadFile, ShowsNonUtf8PathBytesReplaced) {
  const auto path = dir_ / "bad\xFFname.json";
  try {
    read_file(path);
    ADD_FAILURE() << "read";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "reading JSON " + dir_.string() + "/bad\xEF\xBF\xBDname.json");
  }
}

}  // namespace
}  // namespace ov::json
