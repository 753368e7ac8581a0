#include "ov/base/redact.hpp"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(RedactSensitiveTest, ReplacesCredentialValuesOnly) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"json value", R"({"model":"m","api_key":"abc","n":1})",
       R"({"model":"m","api_key":"[REDACTED]","n":1})"},
      {"json with space", R"({"password": "hunter2"})", R"({"password": "[REDACTED]"})"},
      {"space before colon is not matched", R"({"password" : "hunter2"})",
       R"({"password" : "hunter2"})"},
      {"every occurrence", R"([{"token":"a"},{"token":"b"}])",
       R"([{"token":"[REDACTED]"},{"token":"[REDACTED]"}])"},
      {"query keeps the next parameter", "GET /x?token=xyz&page=2",
       "GET /x?token=[REDACTED]&page=2"},
      {"query at end of text", "https://h/p?a=1&token=xyz", "https://h/p?a=1&token=[REDACTED]"},
      {"query ends at space and quote", "url ?api_key=k1 \"&secret=s\"", "url ?api_key=[REDACTED] \"&secret=[REDACTED]\""},
      {"query ends at line feed", "?bearer=abc\nnext", "?bearer=[REDACTED]\nnext"},
      {"no separator before key", "token=xyz", "token=xyz"},
      {"longer key does not match shorter", R"({"access_token":"a1","my_token":"m"})",
       R"({"access_token":"[REDACTED]","my_token":"m"})"},
      {"query longer key", "?x=1&access_token=a1", "?x=1&access_token=[REDACTED]"},
      {"case sensitive", R"({"API_KEY":"a","Token":"b","Password":"c"})",
       R"({"API_KEY":"a","Token":"b","Password":"c"})"},
      {"authorization scheme included", R"({"Authorization":"Bearer sk-1"})",
       R"({"Authorization":"[REDACTED]"})"},
      {"escaped quote ends the value", R"({"secret":"ab\"cd"})", R"({"secret":"[REDACTED]"cd"})"},
      {"empty json value", R"({"token":""})", R"({"token":"[REDACTED]"})"},
      {"empty query value", "?token=&a=1", "?token=[REDACTED]&a=1"},
      {"unterminated json value stays", R"(err: {"api_key":"sk-trunc)", R"(err: {"api_key":"sk-trunc)"},
      {"nothing to do", "plain text, no keys", "plain text, no keys"},
      {"non-ascii around", "\xC3\xA9 ?token=\xC3\xA9\xC3\xA9 \xC3\xA9", "\xC3\xA9 ?token=[REDACTED] \xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_sensitive(c.input), c.expected);
  }
}

}  // namespace
}  // namespace ov
