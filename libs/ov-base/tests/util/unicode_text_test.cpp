#include <string>

#include <gtest/gtest.h>

#include "ov/base/unicode_text.hpp"

namespace ov {
namespace {

TEST(UnicodeText, TrimsLowersAndStripsByCharacterClass) {
  struct Case {
    const char* input;
    const char* trimmed;     // trim_unicode_space
    const char* lowered;     // to_lower_unicode
    const char* alnum_core;  // trim_non_alphanumeric
  };
  const Case cases[] = {
      {"  Hello ", "Hello", "  hello ", "Hello"},
      {"\u3000\u00a0Ärger\u2003", "Ärger", "\u3000\u00a0ärger\u2003", "Ärger"},
      {"¿Qué TAL? 🙂", "¿Qué TAL? 🙂", "¿qué tal? 🙂", "Qué TAL"},
      {"!!!🙂...", "!!!🙂...", "!!!🙂...", ""},
      {"", "", "", ""},
      {" \t\n", "", " \t\n", ""},
      {"ΣΑΣ 42", "ΣΑΣ 42", "σασ 42", "ΣΑΣ 42"},
      {"(第3章)", "(第3章)", "(第3章)", "第3章"},
      // An invalid byte is neither space nor alphanumeric and survives lower-casing.
      {"\xff" "AB \xfe", "\xff" "AB \xfe", "\xff" "ab \xfe", "AB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim_unicode_space(c.input), c.trimmed);
    EXPECT_EQ(to_lower_unicode(c.input), c.lowered);
    EXPECT_EQ(trim_non_alphanumeric(c.input), c.alnum_core);
  }
}

}  // namespace
}  // namespace ov
