// ov/base/redact.hpp: masking credentials in texts before they are logged or shown.
#pragma once

#include <string>
#include <string_view>

namespace ov {

// Returns `text` with the value of every credential-bearing key replaced by "[REDACTED]":
// api_key, apiKey, api-key, access_token, accessToken, refresh_token, refreshToken,
// authorization, Authorization, x-api-key, bearer, password, secret and token (exact case),
// written as a JSON member ("key":"value" or "key": "value") or as a query parameter after
// '?' or '&' (up to the next '&', space, '"', line feed or the end of the text).
// Also header forms, the name in any case where it starts a word: Authorization,
// Proxy-Authorization, X-Api-Key, Api-Key and any name ending in "-api-key", then ':' and
// the value up to the end of its line, a '"' or a '\'. The authorization headers keep
// their scheme word: "authorization: bearer sk-1" becomes "authorization: bearer [REDACTED]".
//
// Pure text processing, so it also works on fragments and truncated bodies: a JSON value
// ends at the first '"' not escaped by a backslash (`\"` stays inside, `\\"` ends it), and a
// JSON value without a closing quote is left as it is. Never fails; any thread.
//   redact_sensitive(R"({"api_key":"abc"})") == R"({"api_key":"[REDACTED]"})"
std::string redact_sensitive(std::string_view text);

}  // namespace ov
