#include "ov/base/ssrf.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/json_reader.hpp"
#include "ov/base/text.hpp"

namespace ov::ssrf {
namespace {

// Compared in this order; each text is parsed when compared, as the table is data.
constexpr std::array<std::string_view, 4> kCloudMetadata = {
    "169.254.169.254", "169.254.170.2", "100.100.100.200", "fd00:ec2::254"};

bool metadata_table_holds(const IpAddress& a) {
  for (std::string_view entry : kCloudMetadata) {
    const auto parsed = IpAddress::parse(entry);
    if (parsed && parsed->family() == a.family() && *parsed == a) return true;
  }
  return false;
}

IpClass classify_v4(const IpAddress& a) {
  if (is_cloud_metadata_ip(a)) return IpClass::Metadata;
  const auto& b = a.bytes();
  if (b[0] == 0) return IpClass::Unspecified;
  if (b[0] == 127) return IpClass::Loopback;
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return IpClass::Broadcast;
  if (b[0] == 169 && b[1] == 254) return IpClass::LinkLocal;
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) {
    return IpClass::Private;
  }
  return IpClass::Public;
}

// The addresses of a host text: a bracketed IPv6 text is answered without a lookup.
std::vector<IpAddress> resolve(const std::string& host, std::uint16_t port,
                               const Resolver& resolver) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    if (auto ip = IpAddress::parse(std::string_view(host).substr(1, host.size() - 2))) {
      return {*ip};
    }
  }
  std::vector<IpAddress> found;
  try {
    found = resolver ? resolver(host, port) : system_resolve(host, port);
  } catch (const std::exception& e) {
    throw SsrfError(fmt::format("DNS resolution failed for {}: {}", host, e.what()));
  }
  if (found.empty()) throw SsrfError(fmt::format("DNS returned no records for {}", host));
  return found;
}

constexpr std::pair<SsrfPolicy, std::string_view> kPolicyNames[] = {
    {SsrfPolicy::Strict, "strict"},
    {SsrfPolicy::Default, "default"},
    {SsrfPolicy::AllowPrivate, "allowPrivate"},
};

}  // namespace

std::string_view to_string(SsrfPolicy policy) {
  switch (policy) {
    case SsrfPolicy::Strict: return "Strict";
    case SsrfPolicy::Default: return "Default";
    case SsrfPolicy::AllowPrivate: return "AllowPrivate";
  }
  return "Default";
}

std::span<const std::pair<SsrfPolicy, std::string_view>> json_enum_names(SsrfPolicy) {
  return kPolicyNames;
}

std::string_view config_name(SsrfPolicy policy) { return json::enum_name(policy); }

SsrfPolicy parse_policy(std::string_view name) { return json::parse_enum<SsrfPolicy>(name); }

std::string_view to_string(IpClass value) {
  switch (value) {
    case IpClass::Public: return "Public";
    case IpClass::Loopback: return "Loopback";
    case IpClass::Private: return "Private";
    case IpClass::LinkLocal: return "LinkLocal";
    case IpClass::Metadata: return "Metadata";
    case IpClass::Unspecified: return "Unspecified";
    case IpClass::Broadcast: return "Broadcast";
  }
  return "Public";
}

SsrfPolicy SsrfConfig::policy_for(SsrfFeature feature) const {
  std::optional<SsrfPolicy> own;
  switch (feature) {
    case SsrfFeature::Browser: own = browser_policy; break;
    case SsrfFeature::WebFetch: own = web_fetch_policy; break;
    case SsrfFeature::ImageGenerate: own = image_generate_policy; break;
    case SsrfFeature::UrlPreview: own = url_preview_policy; break;
  }
  return own.value_or(default_policy);
}

void to_json(nlohmann::ordered_json& out, const SsrfConfig& value) {
  out = nlohmann::ordered_json::object();
  out["defaultPolicy"] = config_name(value.default_policy);
  out["trustedHosts"] = value.trusted_hosts;
  const std::pair<const char*, const std::optional<SsrfPolicy>*> optional_fields[] = {
      {"browserPolicy", &value.browser_policy},
      {"webFetchPolicy", &value.web_fetch_policy},
      {"imageGeneratePolicy", &value.image_generate_policy},
      {"urlPreviewPolicy", &value.url_preview_policy},
  };
  for (const auto& [key, field] : optional_fields) {
    if (*field) {
      out[key] = config_name(**field);
    } else {
      out[key] = nullptr;
    }
  }
}

void from_json(const nlohmann::json& in, SsrfConfig& value) {
  static constexpr std::string_view kFields[] = {"defaultPolicy",  "trustedHosts",        "browserPolicy",
                                                 "webFetchPolicy", "imageGeneratePolicy", "urlPreviewPolicy"};
  SsrfConfig parsed;
  json::ObjectReader r(in, "SsrfConfig", kFields);
  r.allow_unknown_fields();
  r.optional("defaultPolicy", parsed.default_policy, SsrfPolicy::Default);
  r.optional("trustedHosts", parsed.trusted_hosts, {});
  r.optional("browserPolicy", parsed.browser_policy);
  r.optional("webFetchPolicy", parsed.web_fetch_policy);
  r.optional("imageGeneratePolicy", parsed.image_generate_policy);
  r.optional("urlPreviewPolicy", parsed.url_preview_policy);
  r.finish();
  value = std::move(parsed);
}

std::vector<IpAddress> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    throw Error(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc)));
  }
  std::vector<IpAddress> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(IpAddress::v4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(IpAddress::v6(b));
    }
  }
  freeaddrinfo(list);
  return out;
}

bool is_cloud_metadata_ip(const IpAddress& address) {
  if (metadata_table_holds(address)) return true;
  if (const auto v4 = address.mapped_ipv4()) return metadata_table_holds(*v4);
  return false;
}

IpClass classify_ip(const IpAddress& a) {
  if (a.is_v4()) return classify_v4(a);
  if (is_cloud_metadata_ip(a)) return IpClass::Metadata;
  if (const auto v4 = a.mapped_ipv4()) return classify_v4(*v4);
  const auto& b = a.bytes();
  const auto all_zero_before = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  if (all_zero_before(16)) return IpClass::Unspecified;
  if (all_zero_before(15) && b[15] == 1) return IpClass::Loopback;
  const unsigned first = static_cast<unsigned>(b[0] << 8 | b[1]);
  if ((first & 0xffc0) == 0xfe80) return IpClass::LinkLocal;
  if ((first & 0xfe00) == 0xfc00) return IpClass::Private;
  return IpClass::Public;
}

bool policy_allows(SsrfPolicy policy, IpClass value) {
  switch (value) {
    case IpClass::Public: return true;
    case IpClass::Loopback: return policy != SsrfPolicy::Strict;
    case IpClass::Private: return policy == SsrfPolicy::AllowPrivate;
    default: return false;
  }
}

bool is_trusted_host(std::string_view host, const std::vector<std::string>& trusted) {
  const std::string h = to_lower_ascii(host);
  for (const std::string& entry : trusted) {
    const std::string e = to_lower_ascii(trim_ascii_space(entry));
    if (e.empty()) continue;
    if (e == h) return true;
    if (e.size() > 2 && e.compare(0, 2, "*.") == 0) {
      const std::string_view r = std::string_view(e).substr(2);
      if (r == h) return true;
      if (h.size() > r.size() && h.compare(h.size() - r.size(), r.size(), r) == 0 &&
          h[h.size() - r.size() - 1] == '.') {
        return true;
      }
    }
  }
  return false;
}

Url check_url(std::string_view text, SsrfPolicy policy, const std::vector<std::string>& trusted,
              const Resolver& resolver) {
  Url url;
  try {
    url = parse_url(text);
  } catch (const UrlError& e) {
    throw SsrfError(fmt::format("Invalid URL: {}", e.what()));
  }
  if (url.scheme != "http" && url.scheme != "https") {
    throw SsrfError(fmt::format("Blocked URL scheme: {}", url.scheme));
  }
  if (url.host_kind == UrlHostKind::None || url.host_kind == UrlHostKind::Empty) {
    throw SsrfError("URL has no host");
  }
  check_host_port(url.host, url.port_or_default().value_or(80), policy, trusted, resolver);
  return url;
}

std::vector<SocketAddress> check_host_port(std::string_view host_view, std::uint16_t port,
                                           SsrfPolicy policy,
                                           const std::vector<std::string>& trusted,
                                           const Resolver& resolver) {
  const std::string host(host_view);
  const std::string hp = fmt::format("{}:{}", host, port);
  const bool host_trusted = is_trusted_host(host, trusted) || is_trusted_host(hp, trusted);

  if (const auto ip = IpAddress::parse(host)) {
    const IpClass cls = classify_ip(*ip);
    if (!host_trusted && !policy_allows(policy, cls)) {
      throw SsrfError(fmt::format("SSRF policy {} blocked {} ({})", to_string(policy),
                                  ip->to_string(), to_string(cls)));
    }
    return {SocketAddress{*ip, port}};
  }

  std::vector<SocketAddress> admitted;
  for (const IpAddress& ip : resolve(host, port, resolver)) {
    const IpClass cls = classify_ip(ip);
    if (!host_trusted && !policy_allows(policy, cls)) {
      throw SsrfError(fmt::format("SSRF policy {} blocked {} \u2192 {} ({})", to_string(policy),
                                  host, ip.to_string(), to_string(cls)));
    }
    const SocketAddress sa{ip, port};
    if (std::find(admitted.begin(), admitted.end(), sa) == admitted.end()) admitted.push_back(sa);
  }
  return admitted;
}

bool ssrf_host_blocked(std::string_view host, SsrfPolicy policy,
                       const std::vector<std::string>& trusted) {
  if (is_trusted_host(host, trusted)) return false;
  const std::string h = to_lower_ascii(host);
  const std::string_view suffix = ".localhost";
  if (h == "localhost" ||
      (h.size() >= suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0)) {
    return policy == SsrfPolicy::Strict;
  }
  const auto ip = IpAddress::parse(host);
  if (!ip) return false;
  return !policy_allows(policy, classify_ip(*ip));
}

}  // namespace ov::ssrf
