// ov/base/url.hpp: URL parsing by the WHATWG URL Standard (the rules browsers use), and
// serialization back to text.
//
// Every outbound request is judged on the parsed form, so the host we judge is the host a
// browser-grade parser sees: "http://2130706433/" is 127.0.0.1, "http://EXAMPLE.com." keeps
// its trailing dot, "http://[::1]" is an IPv6 host, tabs and newlines inside the text are
// dropped, and backslashes count as slashes for http and https.
//
//   ov::Url url = ov::parse_url("HTTP://Example.COM:80/a/../b?q#f");
//   url.href();          // "http://example.com/b?q#f"
//   ov::Url next = ov::parse_url("/c", &url);   // relative resolution: "http://example.com/c"
//
// Thread safety: plain values; the functions keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/error.hpp"

namespace ov {

// A parse failure. what() is the reason alone, one of: "empty host", "invalid international
// domain name", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "relative URL without a base", "relative URL with a
// cannot-be-a-base base", "URLs more than 4 GB are not supported".
class UrlError : public Error {
 public:
  using Error::Error;
};

enum class UrlHostKind {
  None,    // no host at all ("mailto:x")
  Empty,   // an empty host ("file:///tmp")
  Domain,  // an ASCII domain, lower case, internationalised names in their "xn--" form
  Ipv4,    // dotted decimal
  Ipv6,    // host text is bracketed: "[::1]"
  Opaque,  // host of a non-special scheme, percent-encoded as written
};

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  UrlHostKind host_kind = UrlHostKind::None;
  std::string host;                // serialized host; IPv6 in brackets; empty for None/Empty
  std::optional<std::uint16_t> port;  // never the scheme's default port
  bool opaque_path = false;        // "mailto:x": the path is one opaque text
  std::vector<std::string> path;   // segments; for an opaque path a single entry
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  // True for the schemes with special parsing: ftp, file, http, https, ws, wss.
  bool is_special() const;
  // The explicit port, else the scheme's default port (80 http/ws, 443 https/wss, 21 ftp).
  std::optional<std::uint16_t> port_or_default() const;
  // "/a/b" (or the opaque path text).
  std::string path_text() const;
  // The whole URL as text; `with_fragment` false leaves out "#..." .
  std::string href(bool with_fragment = true) const;
};

// Parses `input`, resolved against `base` when the input is relative and a base is given.
// Throws UrlError with one of the reasons listed above.
Url parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme, or nullopt.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);

// True when `a` and `b` have the same scheme, host and port (a port left out counts as the
// scheme's default), the origin that credentials and request bodies stay within.
bool same_origin(const Url& a, const Url& b);

}  // namespace ov
