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
      {"escaped quote stays inside the value", R"({"api_key":"ab\"cd"})", R"({"api_key":"[REDACTED]"})"},
      {"escaped quote with space form", R"({"secret": "a\"b\"c","n":1})", R"({"secret": "[REDACTED]","n":1})"},
      {"escaped backslash before the closing quote", R"({"secret":"ab\\","n":"x"})",
       R"({"secret":"[REDACTED]","n":"x"})"},
      {"escaped backslash then escaped quote", R"({"token":"a\\\"b","n":1})", R"({"token":"[REDACTED]","n":1})"},
      {"header bearer at end of text", "Authorization: Bearer sk-123", "Authorization: Bearer [REDACTED]"},
      {"header lower case, then newline", "authorization: bearer sk-123\nnext line",
       "authorization: bearer [REDACTED]\nnext line"},
      {"header upper case, crlf", "AUTHORIZATION: Basic dXNlcjpw\r\nHost: h",
       "AUTHORIZATION: Basic [REDACTED]\r\nHost: h"},
      {"header without a scheme", "Authorization:sk-raw", "Authorization:[REDACTED]"},
      {"proxy authorization header", "Proxy-Authorization: Basic cHJveHk=",
       "Proxy-Authorization: Basic [REDACTED]"},
      {"api key headers in any case", "x-api-key: k-1\nX-API-KEY:  k-2 \napi-key: k-3\nX-Goog-Api-Key: k-4",
       "x-api-key: [REDACTED]\nX-API-KEY:  [REDACTED] \napi-key: [REDACTED]\nX-Goog-Api-Key: [REDACTED]"},
      {"header inside a json string", R"({"error":"rejected Authorization: Bearer sk-1","code":401})",
       R"({"error":"rejected Authorization: Bearer [REDACTED]","code":401})"},
      {"header quoted in an escaped command line", R"({"cmd":"curl -H \"x-api-key: k-1\" https://h"})",
       R"({"cmd":"curl -H \"x-api-key: [REDACTED]\" https://h"})"},
      {"header among other lines", "GET / HTTP/1.1\nHost: h\nAuthorization: Bearer t\nAccept: */*",
       "GET / HTTP/1.1\nHost: h\nAuthorization: Bearer [REDACTED]\nAccept: */*"},
      {"prose about authorization stays", "Authorization failed: no authorization header was sent",
       "Authorization failed: no authorization header was sent"},
      {"longer header names stay", "my-authorization: x\nx-api-key-id: 42\nauthorization2: y",
       "my-authorization: x\nx-api-key-id: 42\nauthorization2: y"},
      {"empty header value stays", "Authorization:\nx-api-key: \n", "Authorization:\nx-api-key: \n"},
      {"other headers and urls stay", "Content-Type: application/json\nsee https://host:8443/p?page=2",
       "Content-Type: application/json\nsee https://host:8443/p?page=2"},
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
