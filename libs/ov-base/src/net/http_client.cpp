#include "ov/base/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "ov/base/proxy.hpp"
#include "ov/base/text.hpp"

namespace ov::http {
namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpError("transport", "could not initialise the HTTP library");
    }
  });
}

// RFC 9110 token characters, the only ones a header name may hold.
bool header_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header is sent only when it cannot change the request's shape: a value with CR or LF
// would end the header early and start another (a key read from a file, for example).
void check_request_header(const Header& h) {
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), header_token_char)) {
    throw HttpError("header", "invalid request header name");
  }
  if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw HttpError("header", fmt::format("invalid value of request header {}", h.name));
  }
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one hop's transfer, shared with curl's callbacks through their user pointers.
// Lives on the sending thread's stack; curl calls back only from inside perform.
struct Transfer {
  const ClientOptions* options = nullptr;
  const Request* request = nullptr;
  CURL* easy = nullptr;
  std::string host;           // the hop's host text, for messages
  bool host_trusted = false;  // a trusted host admits every address it has
  bool via_proxy = false;     // the socket goes to the configured proxy, not to `host`
  bool discard_redirect_body = false;

  std::optional<std::string> refusal;  // set when the open-socket check refused an address
  std::vector<Header> headers;
  std::string body;
  std::size_t delivered = 0;
  bool truncated = false;
  bool head_reported = false;
  std::exception_ptr callback_error;
};

std::optional<IpAddress> to_ip(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(addr);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return IpAddress::v4(b);
  }
  if (addr->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(addr);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return IpAddress::v6(b);
  }
  return std::nullopt;
}

// Called for every socket curl opens, with the address it is about to connect to: the
// place where the policy sees the address actually used, after every DNS answer.
curl_socket_t open_socket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->via_proxy && !t->host_trusted) {
    const auto ip = to_ip(&address->addr);
    if (!ip) {
      t->refusal = fmt::format("refused a connection of address family {}", address->family);
      return CURL_SOCKET_BAD;
    }
    const ssrf::IpClass cls = ssrf::classify_ip(*ip);
    if (!ssrf::policy_allows(t->options->policy, cls)) {
      const std::string ip_text = ip->to_string();
      if (IpAddress::parse(t->host) || t->host == "[" + ip_text + "]") {
        t->refusal = fmt::format("SSRF policy {} blocked {} ({})", ssrf::to_string(t->options->policy),
                                 ip_text, ssrf::to_string(cls));
      } else {
        t->refusal = fmt::format("SSRF policy {} blocked {} \u2192 {} ({})",
                                 ssrf::to_string(t->options->policy), t->host, ip_text,
                                 ssrf::to_string(cls));
      }
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Hands the final response's head to Request::on_head, once. False when the callback threw.
bool report_head(Transfer& t) {
  if (t.head_reported || !t.request->on_head) return true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  // Interim 1xx heads, and the heads of redirects this client follows, are not final.
  if (status < 200 || (t.discard_redirect_body && is_followed_redirect(status))) return true;
  t.head_reported = true;
  try {
    t.request->on_head(static_cast<int>(status), t.headers);
  } catch (...) {
    t.callback_error = std::current_exception();
    return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return report_head(*t) ? n : 0;  // the end of a head
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (an interim 1xx or a proxy's CONNECT answer came before it).
    t->headers.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->discard_redirect_body) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (is_followed_redirect(status)) return n;
  }
  if (!report_head(*t)) return 0;  // aborts the transfer
  std::size_t take = n;
  if (const auto& limit = t->request->max_body_bytes) {
    const std::size_t room = *limit > t->delivered ? *limit - t->delivered : 0;
    if (n > room) {
      take = room;
      t->truncated = true;
    }
  }
  if (take > 0) {
    if (t->request->on_body) {
      try {
        t->request->on_body(std::string_view(data, take));
      } catch (...) {
        t->callback_error = std::current_exception();
        return 0;  // aborts the transfer
      }
    } else {
      t->body.append(data, take);
    }
    t->delivered += take;
  }
  return t->truncated ? 0 : n;  // past the limit: stop reading
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->stop.stop_requested() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Hop {
  Url url;
  std::string method;
  std::string body;
  std::vector<Header> headers;
};

// Runs the transfer on the caller's thread through a multi handle, so that a stop request
// can wake the wait at once (curl_multi_wakeup) instead of at the next progress tick.
CURLcode perform(CURL* easy, const std::stop_token& stop) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) throw HttpError("transport", "could not create an HTTP transfer");
  curl_multi_add_handle(multi.get(), easy);
  CURLcode result = CURLE_OK;
  {
    CURLM* m = multi.get();
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (stop.stop_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

// The URL as error texts show it: no user information and no query, which may carry
// credentials ("?key=..."), since these texts end up in logs and tool results.
std::string display_url(const Url& url) {
  std::string out = url.scheme + "://" + url.host;
  if (url.port) out += fmt::format(":{}", *url.port);
  return out + url.path_text();
}

// What one hop's transfer produced.
struct HopResult {
  long status = 0;
  std::vector<Header> headers;
  std::string body;
  bool truncated = false;
};

// Sends one hop (no redirect following) and maps curl's outcome to HttpError.
HopResult run_hop(const Hop& hop, const Request& request, const ClientOptions& opts,
                  Clock::time_point started) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpError("transport", "could not create an HTTP transfer");
  CURL* e = easy.get();
  const std::string shown = display_url(hop.url);

  Transfer t;
  t.options = &opts;
  t.request = &request;
  t.easy = e;
  t.host = hop.url.host;
  t.host_trusted =
      ssrf::is_trusted_host(hop.url.host, opts.trusted_hosts) ||
      ssrf::is_trusted_host(fmt::format("{}:{}", hop.url.host, hop.url.port_or_default().value_or(80)),
                            opts.trusted_hosts);
  t.discard_redirect_body = request.follow_redirects;

  // Through a proxy the socket goes to the proxy, so open_socket sees the proxy's address
  // (which the policy does not judge: it is configuration, not request input) and cannot
  // judge the target. What the proxy path guarantees: the target's host was judged by
  // HttpClient::send just before this hop, on our own DNS answer (or the configured
  // resolver), under the same policy and trusted hosts, so a name that resolves to a
  // refused address (private, loopback under Strict, metadata, ...) never reaches the
  // proxy. What it cannot guarantee: the proxy resolves the name again (so does curl for
  // socks4:// and socks5:// proxies, which are handed an address), so a DNS answer that
  // changes after our check, or a proxy with its own view of DNS (split horizon), can still
  // lead to an address we never saw; and "loopback", where the policy admits it, is then
  // the proxy's loopback.
  std::optional<std::string> proxy;
  if (!opts.no_proxy) proxy = opts.proxy ? opts.proxy : proxy_for_url(hop.url.scheme, hop.url.host);
  t.via_proxy = proxy.has_value();

  const std::string url_text = hop.url.href(/*with_fragment=*/false);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
  // An empty text turns off curl's own reading of the proxy variables: the proxy is
  // chosen above, so the connection check knows where the socket goes. Likewise curl must
  // not bypass a chosen proxy by its own reading of NO_PROXY.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // A proxy's CONNECT answer is not the response; keep it away from the header callback.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.timeout.count() > 0) {
    // One budget for the whole request, redirect hops included.
    const auto left = request.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (left.count() <= 0) throw HttpError("timeout", fmt::format("request to {} timed out", shown));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  if (hop.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (!hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body.data());
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  bool has_expect = false;
  for (const Header& h : hop.headers) {
    check_request_header(h);
    has_expect = has_expect || equals_ignore_case(h.name, "Expect");
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
  }
  // No 100-continue round trip before larger bodies.
  if (!has_expect) header_list.reset(curl_slist_append(header_list.release(), "Expect:"));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  const CURLcode rc = perform(e, request.stop);

  if (t.refusal) throw HttpError("blocked", *t.refusal);
  if (t.callback_error) {
    try {
      std::rethrow_exception(t.callback_error);
    } catch (...) {
      std::throw_with_nested(HttpError("callback", fmt::format("body callback failed for {}", shown)));
    }
  }
  if (request.stop.stop_requested() || rc == CURLE_ABORTED_BY_CALLBACK) {
    throw HttpError("cancelled", fmt::format("request to {} cancelled", shown));
  }
  const bool stopped_at_limit = rc == CURLE_WRITE_ERROR && t.truncated;
  if (rc != CURLE_OK && !stopped_at_limit) {
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw HttpError("timeout", fmt::format("request to {} timed out: {}", shown, detail));
    }
    throw HttpError("transport", fmt::format("request to {} failed: {}", shown, detail));
  }

  HopResult result;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &result.status);
  result.headers = std::move(t.headers);
  result.body = std::move(t.body);
  result.truncated = t.truncated;
  return result;
}

}  // namespace

bool is_credential_header(std::string_view name) {
  // The one list of credential headers; http_redirect uses it too. Lower case.
  static constexpr std::string_view kNames[] = {
      "authorization", "proxy-authorization", "cookie",         "api-key",
      "x-auth-token",  "x-access-token",      "x-amz-security-token",
  };
  static constexpr std::string_view kApiKeySuffix = "-api-key";
  const std::string lower = to_lower_ascii(name);
  if (std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames)) return true;
  return lower.ends_with(kApiKeySuffix);
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equals_ignore_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  ClientOptions options;
};

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init_once();
  impl_->options = std::move(options);
}

HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const { return impl_->options; }

Response HttpClient::send(const Request& request) const {
  for (const Header& h : request.headers) check_request_header(h);
  const ClientOptions& opts = impl_->options;
  const auto started = Clock::now();

  Hop hop;
  hop.method = request.method.empty() ? "GET" : request.method;
  hop.body = request.body;
  hop.headers = request.headers;
  std::optional<Url> origin;
  int redirects = 0;

  while (true) {
    const std::string target = origin ? hop.url.href() : request.url;
    // Every hop is judged before it is sent (clear messages, trusted hosts); its
    // connections are judged again by open_socket. Through a proxy this check, made on our
    // own resolution of the target's name, is the only judgement of the target, so it must
    // stay ahead of every hop, proxied or not (see run_hop).
    try {
      hop.url = ssrf::check_url(target, opts.policy, opts.trusted_hosts, opts.resolver);
    } catch (const ssrf::SsrfError& e) {
      if (!origin) throw HttpError("blocked", e.what());
      throw HttpError("blocked", fmt::format("redirect to {} refused: {}", display_url(hop.url), e.what()));
    }
    if (!origin) origin = hop.url;
    if (request.stop.stop_requested()) {
      throw HttpError("cancelled", fmt::format("request to {} cancelled", display_url(hop.url)));
    }

    HopResult result = run_hop(hop, request, opts, started);

    if (!request.follow_redirects || !is_followed_redirect(result.status)) {
      Response response;
      response.status = static_cast<int>(result.status);
      response.headers = std::move(result.headers);
      response.body = std::move(result.body);
      response.body_truncated = result.truncated;
      response.url = hop.url.href();
      response.redirect_count = redirects;
      return response;
    }

    if (redirects >= request.max_redirects) {
      throw HttpError("redirect", fmt::format("too many redirects (more than {})", request.max_redirects));
    }
    std::optional<std::string> location;
    for (const Header& h : result.headers) {
      if (equals_ignore_case(h.name, "Location")) {
        location = h.value;
        break;
      }
    }
    if (!location || location->empty()) {
      throw HttpError("redirect", fmt::format("redirect from {} without a Location header", display_url(hop.url)));
    }
    Url next;
    try {
      next = parse_url(*location, &hop.url);
    } catch (const UrlError& err) {
      throw HttpError("redirect", fmt::format("invalid redirect Location from {}: {}", display_url(hop.url), err.what()));
    }
    ++redirects;
    if (result.status == 303 || ((result.status == 301 || result.status == 302) && hop.method == "POST")) {
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
    }
    if (!same_origin(*origin, next)) {
      // Credentials and the body meant for the first server never travel to another one.
      // Once dropped they stay dropped, even if a later hop comes back to the origin.
      std::erase_if(hop.headers, [](const Header& h) { return is_credential_header(h.name); });
      hop.body.clear();
    }
    hop.url = std::move(next);
  }
}

}  // namespace ov::http
