// ov/base/http_client.hpp: the outbound HTTP client (libcurl behind a pimpl).
//
// One request: method, URL, headers, body; the answer: status, headers, body. HTTP/2 where
// the server offers it, TLS with the system's certificates, gzip/brotli/zstd/deflate bodies
// decoded, proxies chosen per request (`proxy_for_url`), time-outs, a streaming body
// callback, a byte limit, and cancellation through a std::stop_token that ends the
// transfer promptly.
//
// Every request passes the outbound address policy twice: `ssrf::check_url` before it is
// sent (clear messages, trusted hosts), and again on the address curl actually connects to
// (every connection, every address curl tries), so a second DNS answer cannot slip past
// the first check. Redirects are followed only when asked, each hop judged the same way.
// Through a proxy only the first check can judge the target (the connection goes to the
// proxy, which resolves the name again): a target our own lookup refuses never reaches
// the proxy, but a lookup by the proxy that answers differently is beyond our reach.
//
//   ov::http::HttpClient client({.policy = ov::ssrf::SsrfPolicy::Strict});
//   ov::http::Response r = client.send({.url = "https://example.com/data.json"});
//
// Thread safety: an HttpClient is immutable after construction; `send` may be called from
// any number of threads at once (each call uses its own transfer).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/ssrf.hpp"

namespace ov::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// A failed request. code() is one of:
//   "blocked"    the address policy refused the URL, a redirect target or the connected
//                address, or could not judge it because the URL does not parse or its host
//                does not resolve (the message is the policy's: "SSRF policy Strict blocked
//                ...", "Invalid URL: ...", "DNS resolution failed for ...")
//   "cancelled"  the stop token was triggered
//   "timeout"    a time-out elapsed
//   "redirect"   too many redirects, or a redirect without a usable Location
//   "callback"   the body callback threw (the exception is nested inside)
//   "header"     a request header cannot be sent as given: an empty name or one with a
//                character outside the HTTP token set, or a value with CR, LF or NUL (which
//                would let the value add headers of its own); nothing is sent
//   "transport"  anything else curl reports (connection refused, TLS, protocol)
class HttpError : public CodedError {
 public:
  using CodedError::CodedError;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent when non-empty or when the method is POST/PUT/PATCH

  // Whole transfer; zero means no limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};

  // Follow 301/302/303/307/308 responses, at most `max_redirects` hops. A 303, and a 301 or
  // 302 answering a POST, continue as GET without a body. When a hop leaves the original
  // scheme, host and port, the credential headers (`is_credential_header`) and the body are
  // dropped (a 307/308 keeps its method but is sent without a body); same-origin hops keep
  // both.
  bool follow_redirects = false;
  int max_redirects = 10;

  // Keep at most this many body bytes; the transfer stops at the first byte past it and
  // Response::body_truncated is set.
  std::optional<std::size_t> max_body_bytes;

  // When set, body bytes go here as they arrive (chunks of any size, the final response
  // only) and Response::body stays empty. May throw; the request then fails with
  // code "callback". Called on the sending thread.
  std::function<void(std::string_view chunk)> on_body;

  // When set, called once with the final response's status and headers as soon as its head
  // has arrived, before any body byte reaches on_body (interim 1xx heads and the heads of
  // followed redirects are skipped). May throw; the request then fails with code
  // "callback". Called on the sending thread.
  std::function<void(int status, const std::vector<Header>& headers)> on_head;

  // Checked while the transfer runs; a stop request ends it with code "cancelled".
  std::stop_token stop;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final response, in arrival order
  std::string body;
  bool body_truncated = false;
  std::string url;             // the final URL after redirects
  int redirect_count = 0;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  ssrf::SsrfPolicy policy = ssrf::SsrfPolicy::Default;
  std::vector<std::string> trusted_hosts;
  // Replaces the system resolver of the policy check made before sending (tests use it to
  // make the check and the real connection see different answers).
  ssrf::Resolver resolver;
  // An explicit proxy URL for every request; empty means "choose per request" through
  // `proxy_for_url` (environment, then the desktop setting).
  std::optional<std::string> proxy;
  // Never use a proxy, whatever the environment says.
  bool no_proxy = false;
  std::string user_agent = "orvo-agent";
};

// Whether a request header carries a credential, by name without regard to ASCII case:
// Authorization, Proxy-Authorization, Cookie, Api-Key, any name ending in "-api-key"
// (X-Api-Key, X-Goog-Api-Key, ...), X-Auth-Token, X-Access-Token and X-Amz-Security-Token.
// Such headers never follow a redirect to another origin. The list is kept to names that
// are credentials by convention, so ordinary headers still reach a redirect target.
bool is_credential_header(std::string_view name);

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns the response, whatever its status. Throws HttpError.
  Response send(const Request& request) const;

  const ClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::http
