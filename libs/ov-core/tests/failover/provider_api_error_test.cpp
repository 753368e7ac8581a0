#include "ov/core/failover/provider_api_error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core {
namespace {

using namespace std::chrono_literals;
using JsonValue = nlohmann::json;

TEST(RetryAfterTest, SecondsAndHttpDates) {
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 12h;
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> ms;
  };
  for (const Case& c : {
           Case{"7", 7000},
           Case{" 12 ", 12000},
           Case{"0", 0},
           Case{"99999999999999999999999", std::numeric_limits<std::uint64_t>::max()},
           Case{"Sun, 01 Mar 2026 12:00:30 GMT", 30000},
           Case{"Sunday, 01-Mar-26 12:01:00 GMT", 60000},
           Case{"Sun Mar  1 12:00:02 2026", 2000},
           Case{"Sun, 06 Nov 1994 08:49:37 GMT", 0},
           Case{"Sun, 31 Feb 2026 12:00:00 GMT", std::nullopt},
           Case{"-1", std::nullopt},
           Case{"1.5", std::nullopt},
           Case{"soon", std::nullopt},
           Case{"", std::nullopt},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after_ms(c.value, now), c.ms);
  }
  // A date a fraction of a second ahead is rounded up.
  EXPECT_EQ(parse_retry_after_ms("Sun, 01 Mar 2026 12:00:01 GMT", now + 250ms), 750u);
}

TEST(ProviderErrorBodyTest, FieldsAndDisplayText) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> code, type, param, message;
    std::string display;
  };
  const std::string long_message(1100, 'e');
  const std::vector<Case> cases = {
      {"nested", R"({"error":{"code":"c","type":"t","param":"p","message":"m"}})", "c", "t", "p", "m",
       "X API error (400): m"},
      {"flat", R"({"code":"c","type":"t","param":"p","message":"m"})", "c", "t", "p", "m", "X API error (400): m"},
      {"detail and error_type", R"({"error":{"error_type":"et"},"detail":"d"})", std::nullopt, "et", std::nullopt,
       "d", "X API error (400): d"},
      {"numeric code ignored", R"({"error":{"code":400}})", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "X API error (400): request failed"},
      {"not json", "<html>bad gateway</html>", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "X API error (400): request failed"},
      {"long message cut", R"({"message":")" + long_message + R"("})", std::nullopt, std::nullopt, std::nullopt,
       long_message, "X API error (400): " + std::string(1024, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderApiError::Fields f = classify_provider_error_body("X", 400, c.body);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.error_type, c.type);
    EXPECT_EQ(f.parameter, c.param);
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.display, c.display);
  }
}

TEST(ProviderErrorBodyTest, ProviderBodiesSummaryFallbacksAndByteCut) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> code, type, param, message;
    std::string display;
  };
  const std::string long_message(5000, 'm');
  // "é" takes bytes 1023 and 1024 of the summary: it straddles the limit and is dropped whole.
  const std::string straddling = std::string(1023, 'a') + "\xC3\xA9" + "tail";
  const std::vector<Case> cases = {
      {"openai rate limit", 429,
       R"({"error":{"message":"Rate limit reached for gpt-4o on tokens per min (TPM).","type":"tokens","param":null,"code":"rate_limit_exceeded"}})",
       "rate_limit_exceeded", "tokens", std::nullopt, "Rate limit reached for gpt-4o on tokens per min (TPM).",
       "OpenAI API error (429): Rate limit reached for gpt-4o on tokens per min (TPM)."},
      {"anthropic overload", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       std::nullopt, "overloaded_error", std::nullopt, "Overloaded", "OpenAI API error (529): Overloaded"},
      {"numeric code yields to the status word", 400,
       R"({"error":{"code":400,"message":"Request contains an invalid argument.","status":"INVALID_ARGUMENT"}})",
       "INVALID_ARGUMENT", std::nullopt, std::nullopt, "Request contains an invalid argument.",
       "OpenAI API error (400): Request contains an invalid argument."},
      {"flat error object with nulls", 400,
       R"({"object":"error","message":"Prompt contains 40000 tokens, too large for model with 32768 maximum context length","type":"invalid_request_error","param":null,"code":null})",
       std::nullopt, "invalid_request_error", std::nullopt,
       "Prompt contains 40000 tokens, too large for model with 32768 maximum context length",
       "OpenAI API error (400): Prompt contains 40000 tokens, too large for model with 32768 maximum context length"},
      {"detail only", 404, R"({"detail":"Not Found"})", std::nullopt, std::nullopt, std::nullopt, "Not Found",
       "OpenAI API error (404): Not Found"},
      {"error message wins over message", 400, R"({"error":{"message":"inner"},"message":"outer"})", std::nullopt,
       std::nullopt, std::nullopt, "inner", "OpenAI API error (400): inner"},
      {"summary falls back to the code", 500, R"({"error":{"code":"server_error"}})", "server_error", std::nullopt,
       std::nullopt, std::nullopt, "OpenAI API error (500): server_error"},
      {"numeric code: summary falls back to the type", 503, R"({"error":{"code":503,"type":"unavailable"}})",
       std::nullopt, "unavailable", std::nullopt, std::nullopt, "OpenAI API error (503): unavailable"},
      {"parameter", 400, R"({"error":{"message":"bad","param":"messages[3].content"}})", std::nullopt, std::nullopt,
       "messages[3].content", "bad", "OpenAI API error (400): bad"},
      {"json array", 502, R"(["bad gateway"])", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "OpenAI API error (502): request failed"},
      {"empty body", 502, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "OpenAI API error (502): request failed"},
      {"deeply nested body", 400, std::string(200000, '[') + std::string(200000, ']'), std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, "OpenAI API error (400): request failed"},
      {"message with invalid UTF-8 is not JSON", 400, "{\"message\":\"\xFF\"}", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, "OpenAI API error (400): request failed"},
      {"long message kept whole, display cut at 1024 bytes", 400, JsonValue{{"message", long_message}}.dump(),
       std::nullopt, std::nullopt, std::nullopt, long_message, "OpenAI API error (400): " + std::string(1024, 'm')},
      {"a character across the limit is dropped", 400, JsonValue{{"message", straddling}}.dump(), std::nullopt,
       std::nullopt, std::nullopt, straddling, "OpenAI API error (400): " + std::string(1023, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderApiError::Fields f = classify_provider_error_body("OpenAI", c.status, c.body);
    EXPECT_EQ(f.provider, "OpenAI");
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.error_type, c.type);
    EXPECT_EQ(f.parameter, c.param);
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.display, c.display);
    EXPECT_FALSE(f.transport);
    EXPECT_FALSE(f.retry_after_ms.has_value());
  }
}

TEST(ProviderErrorBodyTest, RetryAfterHeaderFormsOnTheRecord) {
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 12h;
  const ProviderApiError::Fields base = classify_provider_error_body("OpenAI", 429, "{}");
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::uint64_t> ms;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"seconds", "120", 120000},
      {"seconds with blanks", " \t120 ", 120000},
      {"date ten seconds ahead", "Sun, 01 Mar 2026 12:00:10 GMT", 10000},
      {"past date", "Sun, 06 Nov 1994 08:49:37 GMT", 0},
      {"word", "tomorrow", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", "   ", std::nullopt},
      {"longer than a date can be", "Sun, 01 Mar 2026 12:00:10 GMT" + std::string(40, ' ') + "x", std::nullopt},
      {"overflowing seconds saturate", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderApiError::Fields f = with_retry_after(base, c.header, now);
    EXPECT_EQ(f.retry_after_ms, c.ms);
    EXPECT_EQ(ProviderApiError(f).retry_after_ms(), c.ms);  // the executor reads it here
  }
  // An absent header leaves a value set earlier alone.
  ProviderApiError::Fields set = base;
  set.retry_after_ms = 5;
  EXPECT_EQ(with_retry_after(set, std::nullopt, now).retry_after_ms, 5u);
}

TEST(ProviderErrorBodyTest, StreamErrorsCarryNoStatusAndAreMarkedTransport) {
  const ProviderApiError::Fields f =
      provider_stream_error("Codex", "context_length_exceeded", "invalid_request_error",
                            "Your input exceeds the context window of this model.", "Codex stream error: too long");
  EXPECT_EQ(f.provider, "Codex");
  EXPECT_FALSE(f.status.has_value());
  EXPECT_EQ(f.code, "context_length_exceeded");
  EXPECT_EQ(f.error_type, "invalid_request_error");
  EXPECT_EQ(f.message, "Your input exceeds the context window of this model.");
  EXPECT_FALSE(f.parameter.has_value());
  EXPECT_FALSE(f.retry_after_ms.has_value());
  EXPECT_TRUE(f.transport);
  EXPECT_EQ(f.display, "Codex stream error: too long");
  EXPECT_STREQ(ProviderApiError(f).what(), "Codex stream error: too long");

  const ProviderApiError::Fields bare = provider_stream_error("OpenAI Chat", {}, {}, {}, "OpenAI Chat streaming error");
  EXPECT_FALSE(bare.code || bare.error_type || bare.message);
}

}  // namespace
}  // namespace ov::core
