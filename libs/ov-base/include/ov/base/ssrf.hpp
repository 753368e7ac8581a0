// ov/base/ssrf.hpp: the outbound address policy, the guard against server-side request
// forgery that every outbound HTTP or HTTPS request passes before it is sent.
//
// The verdict rests on the IP addresses a host is or resolves to, each judged under one
// of three policies; a list of trusted hosts bypasses the judgement. Cloud-metadata,
// link-local, unspecified and broadcast addresses are refused under every policy, and an
// IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
//
//   ov::Url url = ov::ssrf::check_url("http://127.0.0.1:8080/x", ov::ssrf::SsrfPolicy::Default, {});
//   // under Strict: throws SsrfError "SSRF policy Strict blocked 127.0.0.1 (Loopback)"
//
// The module keeps no state and logs nothing. A check made before connecting cannot stop a
// second DNS answer from pointing elsewhere; ov::http::HttpClient therefore judges again
// the address it actually connects to.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/base/error.hpp"
#include "ov/base/ip_address.hpp"
#include "ov/base/url.hpp"

namespace ov::ssrf {

// Which address classes a policy admits.
enum class SsrfPolicy {
  Strict,        // public only
  Default,       // public and loopback
  AllowPrivate,  // public, loopback and private
};
// "Strict", "Default", "AllowPrivate": the text used in messages.
std::string_view to_string(SsrfPolicy policy);
// "strict", "default", "allowPrivate": the name in the configuration.
std::string_view config_name(SsrfPolicy policy);
// Reads a configuration name; throws ov::Error "unknown variant `x`, expected one of ...".
SsrfPolicy parse_policy(std::string_view name);
// The configuration names, for the shared JSON reader (ov/base/json_reader.hpp).
std::span<const std::pair<SsrfPolicy, std::string_view>> json_enum_names(SsrfPolicy);

enum class IpClass { Public, Loopback, Private, LinkLocal, Metadata, Unspecified, Broadcast };
// "Public", "Loopback", ... as shown in messages.
std::string_view to_string(IpClass value);

// The features that may carry a policy of their own.
enum class SsrfFeature { Browser, WebFetch, ImageGenerate, UrlPreview };

// The `ssrf` member of the application configuration (settings category "security.ssrf").
struct SsrfConfig {
  SsrfPolicy default_policy = SsrfPolicy::Default;       // "defaultPolicy"
  std::vector<std::string> trusted_hosts;                // "trustedHosts"
  std::optional<SsrfPolicy> browser_policy;              // "browserPolicy"
  std::optional<SsrfPolicy> web_fetch_policy;            // "webFetchPolicy"
  std::optional<SsrfPolicy> image_generate_policy;       // "imageGeneratePolicy"
  std::optional<SsrfPolicy> url_preview_policy;          // "urlPreviewPolicy"

  // The feature's own policy when set, else the default policy.
  SsrfPolicy policy_for(SsrfFeature feature) const;
  friend bool operator==(const SsrfConfig&, const SsrfConfig&) = default;
};
// Fields in the order above; an unset policy override is written null.
void to_json(nlohmann::ordered_json& out, const SsrfConfig& value);
// Missing fields take their defaults; a policy name outside the three is refused; unknown
// keys are ignored, as in the rest of the configuration. The positional array form (values
// in field order) is read too.
void from_json(const nlohmann::json& in, SsrfConfig& value);

// A refusal or a failure to judge; what() is the message in the system's wording
// ("Blocked URL scheme: ftp", "SSRF policy Strict blocked 127.0.0.1 (Loopback)", ...).
class SsrfError : public Error {
 public:
  using Error::Error;
};

// Answers a host lookup: the addresses of `host` in the resolver's order, duplicates
// included. Throws ov::Error with the resolver's own text on failure. Tests substitute
// one; the default asks the system resolver (getaddrinfo).
using Resolver = std::function<std::vector<IpAddress>(const std::string& host, std::uint16_t port)>;
std::vector<IpAddress> system_resolve(const std::string& host, std::uint16_t port);

bool is_cloud_metadata_ip(const IpAddress& address);
IpClass classify_ip(const IpAddress& address);
bool policy_allows(SsrfPolicy policy, IpClass value);
// Case- and surrounding-space-insensitive; "*.d" trusts d and every name below it.
bool is_trusted_host(std::string_view host, const std::vector<std::string>& trusted);

// The gate for an outbound URL: only http and https, the host's every address judged.
// Returns the URL as parsed. Throws SsrfError: "Invalid URL: {reason}", "Blocked URL
// scheme: {}", "URL has no host", or any message of check_host_port.
Url check_url(std::string_view url, SsrfPolicy policy, const std::vector<std::string>& trusted,
              const Resolver& resolver = {});

// For callers that open the connection themselves: the admitted socket addresses, in the
// resolver's order without duplicates. `host` is an IP text, a bracketed IPv6 text or a
// name. Throws SsrfError: "SSRF policy {} blocked {} ({})", "SSRF policy {} blocked {} → {}
// ({})", "DNS resolution failed for {}: {}", "DNS returned no records for {}".
std::vector<SocketAddress> check_host_port(std::string_view host, std::uint16_t port,
                                           SsrfPolicy policy,
                                           const std::vector<std::string>& trusted,
                                           const Resolver& resolver = {});

// Without name resolution, for a callback that must answer at once: "localhost" and names
// under ".localhost" are blocked only under Strict, IP literals by their class, other
// names never.
bool ssrf_host_blocked(std::string_view host, SsrfPolicy policy,
                       const std::vector<std::string>& trusted);

}  // namespace ov::ssrf
