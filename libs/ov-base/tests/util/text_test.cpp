#include "ov/base/text.hpp"

#include <gtest/gtest.h>

#include "ov/base/execution_mode.hpp"

namespace ov {
namespace {

TEST(ExtractJsonSliceTest, FindsTheFirstBalancedValue) {
  struct Case {
    const char* name;
    std::string_view text;
    char opener;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"brace inside a string", R"(Here: {"a":"}"} and more)", '{', R"({"a":"}"})"},
      {"no array present", R"(Here: {"a":"}"} and more)", '[', std::nullopt},
      {"object inside array", R"(x [1, {"k": [2]}, 3] y)", '{', R"({"k": [2]})"},
      {"array wins with '['", R"(x [1, {"k": [2]}, 3] y)", '[', R"([1, {"k": [2]}, 3])"},
      {"any opener takes the first", R"(x [1, {"k": [2]}, 3] y)", '?', R"([1, {"k": [2]}, 3])"},
      {"escaped quote stays in string", R"({"a":"x\"}"} tail)", '{', R"({"a":"x\"}"})"},
      {"escaped backslash ends escape", R"({"a":"x\\"} tail)", '{', R"({"a":"x\\"})"},
      {"nested objects", R"(pre {"a":{"b":{}}} post})", '{', R"({"a":{"b":{}}})"},
      {"unclosed object", R"(pre {"a": 1 )", '{', std::nullopt},
      {"no opener", "plain words", '{', std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_json_slice(c.text, c.opener), c.expected);
  }
}

TEST(CharBoundaryTest, NeverCutsAMultiByteCharacter) {
  // Bytes 9 to 11 form one three-byte character (U+20AC).
  const std::string text = "abcdefgh\xE2\x82\xAC" "xyz";
  EXPECT_EQ(truncate_at_char_boundary(text, 10), "abcdefgh");
  EXPECT_EQ(truncate_at_char_boundary(text, 11), "abcdefgh\xE2\x82\xAC");
  EXPECT_EQ(truncate_at_char_boundary(text, 100), text);
  EXPECT_EQ(truncate_at_char_boundary(text, 0), "");

  EXPECT_EQ(tail_at_char_boundary(text, 4), "xyz");
  EXPECT_EQ(tail_at_char_boundary(text, 6), "\xE2\x82\xAC" "xyz");
  EXPECT_EQ(tail_at_char_boundary(text, 100), text);

  std::string owned = text;
  EXPECT_TRUE(truncate_string_in_place(owned, 10));
  EXPECT_EQ(owned, "abcdefgh");
  EXPECT_FALSE(truncate_string_in_place(owned, 8));
  EXPECT_EQ(owned, "abcdefgh");
}

TEST(MaskSecretTest, ShowsFourCharactersAtEachEndOnlyWhenSomethingStaysHidden) {
  struct Case {
    std::string_view secret;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      {"12345678", "****"},
      {"123456789", "1234...6789"},
      {"sk-abcdefghijklmnop", "sk-a...mnop"},
      // Characters, not bytes: eight two-byte letters are still fewer than nine.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "****"},
      {"\xC3\xA9" "bcdefgh\xC3\xA9", "\xC3\xA9" "bcd...fgh\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(mask_secret(c.secret), c.expected);
  }
}

TEST(HtmlEscapeTest, EscapesTheFiveSpecialCharactersOnce) {
  EXPECT_EQ(html_escape(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(html_escape("plain \xC3\xA9"), "plain \xC3\xA9");
}

TEST(ValidUtf8Test, RefusesMalformedSequences) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC3", false},                                     // cut short
      {"\xC0\xAF", false},                                // overlong '/'
      {"\xE0\x80\xAF", false},                           // overlong, three bytes
      {"\xED\xA0\x80", false},                           // surrogate
      {"\xF4\x90\x80\x80", false},                      // past U+10FFFF
      {"\x80", false},                                     // lone continuation
      {"\xFF", false},
      {"a\xC3(", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(SqlPlaceholdersTest, JoinsQuestionMarks) {
  EXPECT_EQ(sql_placeholders(1), "?");
  EXPECT_EQ(sql_placeholders(3), "?,?,?");
  EXPECT_DEATH(sql_placeholders(0), "at least one placeholder");
}

TEST(ExecutionModeTest, ParsesTheFourTextsExactly) {
  for (const ExecutionMode mode : {ExecutionMode::Off, ExecutionMode::Guarded, ExecutionMode::Deep,
                                   ExecutionMode::Autonomous}) {
    SCOPED_TRACE(to_string(mode));
    EXPECT_EQ(parse_execution_mode(to_string(mode)), mode);
  }
  EXPECT_EQ(static_cast<int>(ExecutionMode::Autonomous), 3);
  for (const std::string_view text : {"Deep", "", " deep", "auto"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_execution_mode(text), std::nullopt);
    EXPECT_EQ(parse_execution_mode_or_off(text), ExecutionMode::Off);
  }
}

}  // namespace
}  // namespace ov
