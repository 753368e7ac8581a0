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
//
// Pure text processing, so it also works on fragments and truncated bodies: escapes are not
// interpreted (a JSON value ends at the first '"', even an escaped one), and a JSON value
// without a closing quote is left as it is. Never fails; any thread.
//   redact_sensitive(R"({"api_key":"abc"})") == R"({"api_key":"[REDACTED]"})"
std::string redact_sensitive(std::string_view text);

}  // namespace ov
