#include "ov/base/redact.hpp"

#include <array>

#include "ov/base/text.hpp"

namespace ov {
namespace {

constexpr std::array<std::string_view, 14> kSensitiveKeys = {
    "api_key",       "apiKey",        "api-key",   "access_token", "accessToken",
    "refresh_token", "refreshToken",  "authorization", "Authorization", "x-api-key",
    "bearer",        "password",      "secret",    "token",
};

// Header names whose value is a credential, in lower case; a name ending in "-api-key"
// counts too. The two authorization headers keep their scheme word in view.
constexpr std::array<std::string_view, 4> kCredentialHeaders = {
    "authorization", "proxy-authorization", "x-api-key", "api-key"};
constexpr std::string_view kApiKeySuffix = "-api-key";

constexpr std::string_view kMarker = "[REDACTED]";

enum class PatternKind { Json, Query };

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_header_name_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// The position of the quote that closes a JSON string whose content starts at `from`, or
// npos. A backslash escapes the next character, so `\"` does not close the string and
// `\\"` does.
std::size_t json_string_end(const std::string& text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string::npos;
}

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
      value_end = json_string_end(text, value_start);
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

// Which kind of credential header `name` (as written) is, if any.
enum class HeaderKind { None, Key, Authorization };
HeaderKind credential_header_kind(std::string_view name) {
  if (name.size() > 64) return HeaderKind::None;  // no header name is this long
  const std::string lower = to_lower_ascii(name);
  if (lower == kCredentialHeaders[0] || lower == kCredentialHeaders[1]) return HeaderKind::Authorization;
  for (std::string_view known : kCredentialHeaders) {
    if (lower == known) return HeaderKind::Key;
  }
  return lower.ends_with(kApiKeySuffix) ? HeaderKind::Key : HeaderKind::None;
}

// Header forms ("Authorization: Bearer sk-1", "x-api-key: k"), the name in any case and
// wherever it starts a word. The value runs to the end of its line, or to a '"' or '\'
// (which no token or key contains), so a header quoted inside a JSON string or a command
// line keeps its closing quote. For the authorization headers a leading scheme word
// ("Bearer", "Basic") stays.
void redact_headers(std::string& text) {
  std::size_t colon = 0;
  while ((colon = text.find(':', colon)) != std::string::npos) {
    std::size_t name_start = colon;
    while (name_start > 0 && is_header_name_char(text[name_start - 1])) --name_start;
    const HeaderKind kind = credential_header_kind(std::string_view(text).substr(name_start, colon - name_start));
    if (kind == HeaderKind::None) {
      ++colon;
      continue;
    }
    std::size_t value_start = colon + 1;
    while (value_start < text.size() && (text[value_start] == ' ' || text[value_start] == '\t')) ++value_start;
    std::size_t value_end = text.find_first_of("\r\n\"\\", value_start);
    if (value_end == std::string::npos) value_end = text.size();
    while (value_end > value_start && (text[value_end - 1] == ' ' || text[value_end - 1] == '\t')) --value_end;
    if (kind == HeaderKind::Authorization) {
      std::size_t scheme_end = value_start;
      while (scheme_end < value_end && is_alpha(text[scheme_end])) ++scheme_end;
      std::size_t credentials = scheme_end;
      while (credentials < value_end && text[credentials] == ' ') ++credentials;
      // A scheme word, at least one space, then something: keep the scheme.
      if (scheme_end > value_start && credentials > scheme_end && credentials < value_end) {
        value_start = credentials;
      }
    }
    if (value_start >= value_end) {
      colon = value_start;
      continue;
    }
    text.replace(value_start, value_end - value_start, kMarker);
    colon = value_start + kMarker.size();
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
  redact_headers(text);
  return text;
}

}  // namespace ov
