#include "ov/core/compaction/tool_output_truncation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ov::core::compaction {
namespace {

bool ends_on_char_boundary(const std::string& text) {
  // A valid UTF-8 text never ends with a lead byte still missing its continuation bytes.
  std::size_t i = text.size();
  std::size_t continuation = 0;
  while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  if (i == 0) {
    return continuation == 0;
  }
  const auto lead = static_cast<unsigned char>(text[i - 1]);
  const std::size_t need = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  return need == continuation;
}

std::string lines(std::size_t count, const std::string& body) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += body + " " + std::to_string(i) + "\n";
  }
  return out;
}

TEST(ToolOutputTruncationTest, NoticesHaveTheirFixedLengths) {
  EXPECT_EQ(kMiddleOmittedNotice.size(), 69U);
  EXPECT_EQ(kContentTruncatedNotice.size(), 149U);
}

TEST(ToolOutputTruncationTest, ShortBudgetsAndFittingTexts) {
  const std::string exact(500, 'a');
  EXPECT_EQ(truncate_tool_output_for_context(exact, 500), exact);

  const std::string long_text(1000, 'b');
  EXPECT_EQ(truncate_tool_output_for_context(long_text, 100), std::string(100, 'b')) << "no room for a notice";

  // Two-byte characters: a cut at an odd byte count backs off to the previous character.
  std::string accents;
  for (int i = 0; i < 200; ++i) {
    accents += "\xC3\xA9";
  }
  const std::string cut = truncate_tool_output_for_context(accents, 101);
  EXPECT_EQ(cut.size(), 100U);
  EXPECT_TRUE(ends_on_char_boundary(cut));
}

TEST(ToolOutputTruncationTest, KeepsTheTailOnlyWhenItMatters) {
  struct Case {
    const char* name;
    std::string text;
    bool keeps_tail;
  };
  const std::string body = lines(2000, "compiling module");  // about 40 KB
  const Case cases[] = {
      {"ends with an exit code", body + "make: *** [all] Exit code 2\n", true},
      {"ends with a closing bracket", body + "{\"items\": []}\n   ", true},
      {"ends with a total", body + "Total: 42 files\n", true},
      {"ends in plain text", body + "the end of the listing\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = truncate_tool_output_for_context(c.text, 10000);
    EXPECT_LE(out.size(), 10000U);
    EXPECT_TRUE(out.ends_with(kContentTruncatedNotice));
    EXPECT_EQ(out.find(kMiddleOmittedNotice) != std::string::npos, c.keeps_tail);
    const std::size_t last_line = c.text.find_last_not_of(" \n");
    const std::string last = c.text.substr(c.text.rfind('\n', last_line) + 1, 10);
    EXPECT_EQ(out.find(last) != std::string::npos, c.keeps_tail) << last;
  }
}

TEST(ToolOutputTruncationTest, NoHeadAndTailWithoutRoomForBoth) {
  const std::string text = lines(1000, "fatal error in step");
  for (std::size_t max_bytes : {4149U, 3000U, 150U}) {
    SCOPED_TRACE(max_bytes);
    const std::string out = truncate_tool_output_for_context(text, max_bytes);
    EXPECT_LE(out.size(), max_bytes);
    EXPECT_EQ(out.find(kMiddleOmittedNotice), std::string::npos);
    EXPECT_TRUE(out.ends_with(kContentTruncatedNotice));
  }
}

TEST(ToolOutputTruncationTest, HeadEndsAtANaturalBreakInItsLastFifth) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t budget;
    std::size_t offset;
  };
  const std::string plain(1000, 'x');
  const Case cases[] = {
      {"blank line preferred over a later newline", std::string(850, 'x') + "\n\n" + std::string(50, 'x') + "\n" +
                                                        std::string(200, 'x'),
       1000, 852},
      {"closing brace line", std::string(900, 'x') + "\n}" + std::string(200, 'x'), 1000, 902},
      {"code fence", std::string(900, 'x') + "\n```" + std::string(200, 'x'), 1000, 904},
      {"any newline", std::string(950, 'x') + "\n" + std::string(200, 'x'), 1000, 951},
      {"break before the last fifth is ignored", std::string(100, 'x') + "\n\n" + std::string(1000, 'x'), 1000,
       1000},
      {"no break at all", plain + plain, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_break_offset(c.text, c.budget), c.offset);
  }
}

TEST(ToolOutputTruncationTest, NeverSplitsAMultiByteCharacterAnywhere) {
  std::string text;
  while (text.size() < 30000) {
    text += "\xE6\x97\xA5\xE5\xBF\x97 error \xF0\x9F\x98\x80 ";  // CJK, ASCII, emoji
  }
  for (std::size_t max_bytes : {10000U, 7777U, 4150U, 149U, 33U}) {
    SCOPED_TRACE(max_bytes);
    const std::string out = truncate_tool_output_for_context(text, max_bytes);
    EXPECT_LE(out.size(), max_bytes);
    const std::size_t middle = out.find(kMiddleOmittedNotice);
    const std::string head = out.substr(0, middle == std::string::npos ? out.find("\n\n\xE2\x9A\xA0") : middle);
    EXPECT_TRUE(ends_on_char_boundary(head));
    if (middle != std::string::npos) {
      const std::size_t tail_start = middle + kMiddleOmittedNotice.size();
      EXPECT_NE(static_cast<unsigned char>(out[tail_start]) & 0xC0, 0x80U) << "tail starts on a character";
    }
  }
}

}  // namespace
}  // namespace ov::core::compaction
