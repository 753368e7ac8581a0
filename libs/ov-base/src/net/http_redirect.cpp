#include "ov/base/http_redirect.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "ov/base/url.hpp"

namespace ov::http {
namespace {

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A header value fit to be a Location: printable ASCII, tabs allowed. Anything else (raw
// UTF-8, control bytes) is refused rather than guessed at.
bool usable_location(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Where the follow gets the client for a hop: one given client, or a factory per hop.
using ClientSource = std::function<std::shared_ptr<const HttpClient>(const std::string& url)>;

FollowResult follow(const ClientSource& client_for, std::string_view start, ssrf::SsrfPolicy policy,
                    const std::vector<std::string>& trusted, std::size_t max_redirects,
                    const std::vector<Header>& extra_headers, std::stop_token stop) {
  std::string current = validate_fetch_url(start, policy, trusted, /*is_redirect=*/false);
  const Url origin = parse_url(current);
  // Credentials meant for the start URL's server never travel to another origin.
  std::vector<Header> foreign_headers = extra_headers;
  std::erase_if(foreign_headers, [](const Header& h) { return is_credential_header(h.name); });
  bool left_origin = false;
  std::set<std::string, std::less<>> visited;
  std::vector<RedirectHop> hops;

  while (true) {
    if (!visited.insert(current).second) {
      throw GuardedFetchError(GuardedFetchErrorKind::Redirect, "redirect loop detected");
    }
    std::shared_ptr<const HttpClient> client = client_for(current);

    Request request;
    request.url = current;
    // Once the chain has left the origin, a later hop back to it goes without them too.
    left_origin = left_origin || !same_origin(origin, parse_url(current));
    request.headers = left_origin ? foreign_headers : extra_headers;
    request.stop = stop;
    std::optional<StreamingResponse> response;
    try {
      response.emplace(StreamingResponse::open(std::move(client), std::move(request)));
    } catch (const std::exception& e) {
      throw GuardedFetchError(GuardedFetchErrorKind::Request, fmt::format("request failed: {}", e.what()));
    }

    const int status = response->status();
    if (!is_followed_redirect(status)) return FollowResult{std::move(*response), std::move(hops)};

    if (hops.size() >= max_redirects) {
      throw GuardedFetchError(GuardedFetchErrorKind::Redirect, "too many redirects");
    }
    const std::optional<std::string> location = response->header("Location");
    if (!location || !usable_location(*location)) {
      throw GuardedFetchError(GuardedFetchErrorKind::Redirect, "redirect missing a valid Location header");
    }
    Url target;
    try {
      const Url base = parse_url(current);
      target = parse_url(*location, &base);
    } catch (const UrlError&) {
      throw GuardedFetchError(GuardedFetchErrorKind::Redirect, "invalid redirect Location");
    }
    std::string target_text = target.href();
    hops.push_back(RedirectHop{.from = current, .to = target_text, .status = static_cast<std::uint16_t>(status)});
    current = validate_fetch_url(target_text, policy, trusted, /*is_redirect=*/true);
    // The redirect's body is never read: dropping the response ends its transfer.
    response.reset();
  }
}

}  // namespace

std::string_view to_string(GuardedFetchErrorKind kind) {
  switch (kind) {
    case GuardedFetchErrorKind::Blocked: return "blocked";
    case GuardedFetchErrorKind::Request: return "request";
    case GuardedFetchErrorKind::Redirect: return "redirect";
  }
  return "unknown";
}

GuardedFetchError::GuardedFetchError(GuardedFetchErrorKind kind, const std::string& message)
    : CodedError(std::string(to_string(kind)), message), kind_(kind) {}

std::string validate_fetch_url(std::string_view url, ssrf::SsrfPolicy policy,
                               const std::vector<std::string>& trusted, bool is_redirect) {
  Url parsed;
  try {
    parsed = ssrf::check_url(url, policy, trusted);
  } catch (const Error&) {
    // The policy's own reason (which address, which class) stays here: the caller learns
    // only that the URL may not be fetched.
    throw GuardedFetchError(GuardedFetchErrorKind::Blocked,
                            is_redirect ? "redirect URL is blocked by policy or could not be resolved"
                                        : "URL is blocked by policy or could not be resolved");
  }
  if (!parsed.username.empty() || !parsed.password.empty()) {
    throw GuardedFetchError(GuardedFetchErrorKind::Blocked, "URL credentials are not allowed");
  }
  return parsed.href(/*with_fragment=*/false);
}

FollowResult follow_redirects(const HttpClient& client, std::string_view url, ssrf::SsrfPolicy policy,
                              const std::vector<std::string>& trusted, std::size_t max_redirects,
                              const std::vector<Header>& extra_headers, std::stop_token stop) {
  // A shared pointer that owns nothing: the caller keeps the client alive.
  const std::shared_ptr<const HttpClient> borrowed(std::shared_ptr<void>(), &client);
  return follow([&](const std::string&) { return borrowed; }, url, policy, trusted, max_redirects,
                extra_headers, std::move(stop));
}

FollowResult follow_redirects_with(const ClientFactory& make_client, std::string_view url,
                                   ssrf::SsrfPolicy policy, const std::vector<std::string>& trusted,
                                   std::size_t max_redirects, const std::vector<Header>& extra_headers,
                                   std::stop_token stop) {
  const ClientSource built = [&](const std::string& hop_url) {
    std::shared_ptr<const HttpClient> client;
    try {
      client = make_client(hop_url);
    } catch (...) {
      // Callers branch on the kind and show the fixed text; the factory's own reason is
      // not part of this error.
      client = nullptr;
    }
    if (!client) throw GuardedFetchError(GuardedFetchErrorKind::Request, "could not build HTTP client");
    return client;
  };
  return follow(built, url, policy, trusted, max_redirects, extra_headers, std::move(stop));
}

}  // namespace ov::http
