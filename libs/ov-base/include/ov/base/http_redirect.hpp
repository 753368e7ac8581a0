// ov/base/http_redirect.hpp: fetching a URL under the outbound address policy, with
// redirects followed by hand.
//
// `validate_fetch_url` judges a URL before it is fetched. `follow_redirects` sends GET
// requests that do not follow redirects themselves, and judges every Location again before
// requesting it, so that a public server cannot bounce a request into the local network or
// to a cloud metadata address. Loops, too many hops and missing or unusable Locations end
// the follow. Every hop is recorded.
//
//   ov::http::HttpClient client({.policy = ov::ssrf::SsrfPolicy::Strict});
//   ov::http::FollowResult r = ov::http::follow_redirects(
//       client, "https://example.com/a", ov::ssrf::SsrfPolicy::Strict, {}, /*max_redirects=*/5);
//   std::string page = ov::http::read_response_text_limited(std::move(r.response), 1 << 20);
//
// Messages are fixed texts: the address policy's detailed reason never leaves this module,
// and nothing here is logged.
//
// Thread safety: the functions keep no state; one follow sends its hops one after another
// on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/http_client.hpp"
#include "ov/base/http_stream.hpp"
#include "ov/base/ssrf.hpp"

namespace ov::http {

enum class GuardedFetchErrorKind {
  Blocked,   // the URL or a redirect target was refused by the address policy, did not
             // parse or resolve, or carries credentials: do not retry this URL
  Request,   // no client was obtained, or sending the request failed: may be retried
  Redirect,  // the redirect chain is invalid: a loop, too many hops, a missing or
             // unusable Location
};
// "blocked", "request", "redirect": the error's code().
std::string_view to_string(GuardedFetchErrorKind kind);

class GuardedFetchError : public CodedError {
 public:
  GuardedFetchError(GuardedFetchErrorKind kind, const std::string& message);
  GuardedFetchErrorKind kind() const noexcept { return kind_; }

 private:
  GuardedFetchErrorKind kind_;
};

// One followed redirect.
struct RedirectHop {
  std::string from;          // the URL of the response that redirected
  std::string to;            // the absolute target, resolved from Location, fragment kept
  std::uint16_t status = 0;  // 301, 302, 303, 307 or 308
  friend bool operator==(const RedirectHop&, const RedirectHop&) = default;
};

// The final response (its body not yet read) and the redirects that led to it, first first.
struct FollowResult {
  StreamingResponse response;
  std::vector<RedirectHop> hops;
};

// Builds the client for one hop, given the hop's URL. Throws, or returns null, when it
// cannot.
using ClientFactory = std::function<std::shared_ptr<const HttpClient>(const std::string& url)>;

// Judges `url` with ssrf::check_url and refuses user information in it. Returns the URL
// without its fragment. Throws GuardedFetchError of kind Blocked: "URL is blocked by policy
// or could not be resolved" ("redirect URL is blocked ..." when `is_redirect`) for a parse
// failure, a scheme other than http/https, a refused address or a failed lookup; "URL
// credentials are not allowed" for a user name or password on an admitted host.
std::string validate_fetch_url(std::string_view url, ssrf::SsrfPolicy policy,
                               const std::vector<std::string>& trusted, bool is_redirect);

// Validates `url`, then sends GET requests (with `extra_headers` on every hop, after 307
// and 308 too, except that the credential headers among them (`is_credential_header`) are
// left out from the first hop to another scheme, host or port on) until a response is not
// a 301, 302, 303, 307 or 308 and returns it. At most
// `max_redirects` redirects are followed; a redirect response arriving when that many were
// followed fails the follow (with 0, the first redirect does). Each Location is resolved
// against the URL that answered and validated before it is requested; a URL is never
// requested twice. The bodies of redirect responses are not read. `stop` ends the follow
// and the final response's transfer (an HttpError "cancelled" inside a Request error while
// following; HttpError or "Stream read error" later). The client must outlive the result.
// The client's own address checks (before sending and at connect time) apply as well;
// their refusals arrive as Request errors.
// Throws GuardedFetchError:
//   Blocked   as validate_fetch_url, for the start URL or a redirect target
//   Request   "request failed: {transport error}"
//   Redirect  "redirect loop detected", "too many redirects", "redirect missing a valid
//             Location header" (absent, or a byte outside 0x20-0x7e other than tab),
//             "invalid redirect Location" (it does not resolve to a URL)
FollowResult follow_redirects(const HttpClient& client, std::string_view url, ssrf::SsrfPolicy policy,
                              const std::vector<std::string>& trusted, std::size_t max_redirects,
                              const std::vector<Header>& extra_headers = {}, std::stop_token stop = {});

// As follow_redirects, each hop sent through the client `make_client` builds for the hop's
// URL. A factory that throws or returns null fails the follow with kind Request and "could
// not build HTTP client" (its own error is dropped). The result keeps its client alive.
FollowResult follow_redirects_with(const ClientFactory& make_client, std::string_view url,
                                   ssrf::SsrfPolicy policy, const std::vector<std::string>& trusted,
                                   std::size_t max_redirects, const std::vector<Header>& extra_headers = {},
                                   std::stop_token stop = {});

}  // namespace ov::http
