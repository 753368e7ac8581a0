#include "ov/base/redact.hpp"

#include <array>

namespace ov {
namespace {

constexpr std::array<std::string_view, 14> kSensitiveKeys = {
    "api_key",       "apiKey",        "api-key",   "access_token", "accessToken",
    "refresh_token", "refreshToken",  "authorization", "Authorization", "x-api-key",
    "bearer",        "password",      "secret",    "token",
};

constexpr std::string_view kMarker = "[REDACTED]";

enum class PatternKind { Json, Query };

// Replaces every value that follows `pattern`, left to right. A replaced value is skipped
// over, so the marker itself is never searched again by the same pattern.
void redact_pattern(std::string& text, const std::string& pattern, PatternKind kind) {
  std::size_t search = 0;
  while (true) {
    const std::size_t found = text.find(pattern, search);
    if (found == std::string::npos) return;
    const std::size_t value_start = found + pattern.size();
    std::size_t value_end = 0;
    if (kind == PatternKind::Json) {
      value_end = text.find('"', value_start);
      // An unterminated value: leave the rest of the text as it is.
      if (value_end == std::string::npos) return;
    } else {
      value_end = text.find_first_of("& \"\n", value_start);
      if (value_end == std::string::npos) value_end = text.size();
    }
    text.replace(value_start, value_end - value_start, kMarker);
    search = value_start + kMarker.size();
  }
}

}  // namespace

std::string redact_sensitive(std::string_view input) {
  std::string text(input);
  for (const std::string_view key : kSensitiveKeys) {
    const std::string k(key);
    redact_pattern(text, "\"" + k + "\":\"", PatternKind::Json);
    redact_pattern(text, "\"" + k + "\": \"", PatternKind::Json);
    redact_pattern(text, "?" + k + "=", PatternKind::Query);
    redact_pattern(text, "&" + k + "=", PatternKind::Query);
  }
  return text;
}

}  // namespace ov
