#include "ov/base/proxy.hpp"

#include <cstdlib>
#include <mutex>

#include "ov/base/ip_address.hpp"
#include "ov/base/platform.hpp"
#include "ov/base/text.hpp"
#include "ov/base/text.hpp"

namespace ov {
namespace {

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > start) parts.push_back(s.substr(start, i - start));
  }
  return parts;
}

// Digits only with an optional leading '+', within [min, 65535].
std::optional<unsigned> parse_port(std::string_view s, unsigned min) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<unsigned long>(value * 10 + static_cast<unsigned long>(c - '0'), 100000);
  }
  if (value < min || value > 65535) return std::nullopt;
  return static_cast<unsigned>(value);
}

// The value of the first variable set to a non-blank text.
std::optional<std::string> first_set(const EnvLookup& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto value = env(name);
    if (value && !trim_ascii_space(*value).empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::string> proxy_from_gnome() {
  if (gsettings_get("org.gnome.system.proxy", "mode") != std::optional<std::string>("manual")) {
    return std::nullopt;
  }
  for (const char* schema : {"org.gnome.system.proxy.https", "org.gnome.system.proxy.http"}) {
    const auto host = gsettings_get(schema, "host");
    if (!host || host->empty()) continue;
    const auto port_text = run_command_stdout("gsettings", {"get", schema, "port"});
    if (!port_text) continue;
    const auto port = parse_port(trim_ascii_space(*port_text), 0);
    if (!port || *port == 0) continue;
    return "http://" + *host + ":" + std::to_string(*port);
  }
  return std::nullopt;
}

std::optional<std::string> proxy_from_kde() {
  for (const char* program : {"kreadconfig6", "kreadconfig5"}) {
    const auto read_key = [&](const char* key) {
      return run_command_stdout(program, {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key});
    };
    const auto type = read_key("ProxyType");
    if (type && trim_ascii_space(*type) != "1") continue;
    for (const char* key : {"httpsProxy", "httpProxy"}) {
      if (const auto value = read_key(key)) {
        if (auto url = normalize_proxy_value(*value)) return url;
      }
    }
  }
  return std::nullopt;
}

// "10.0.0.0/8" or "fd00::/8" against an IP host ("[v6]" brackets removed).
bool cidr_matches(std::string_view entry, std::string_view host) {
  const std::size_t slash = entry.find('/');
  const auto network = IpAddress::parse(entry.substr(0, slash));
  if (!network) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto address = IpAddress::parse(host);
  if (!address || address->family() != network->family()) return false;
  const unsigned max_bits = network->is_v4() ? 32 : 128;
  unsigned bits = 0;
  const std::string_view prefix = entry.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3) return false;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  if (bits > max_bits) return false;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned byte = i / 8;
    const unsigned mask = 0x80u >> (i % 8);
    if ((network->bytes()[byte] & mask) != (address->bytes()[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // A value that is not UTF-8 counts as unset, as the proxy variables are read as text.
  if (value == nullptr || !ov::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> normalize_proxy_value(std::string_view raw) {
  const std::string_view trimmed = trim_ascii_space(raw);
  if (trimmed.empty()) return std::nullopt;
  const auto parts = split_whitespace(trimmed);
  if (parts.size() == 2 && parse_port(parts[1], 1)) {
    std::string_view host = parts[0];
    while (!host.empty() && host.back() == '/') host.remove_suffix(1);
    const std::string joined = std::string(host) + ":" + std::string(parts[1]);
    if (host.find("://") != std::string_view::npos) return joined;
    return "http://" + joined;
  }
  if (trimmed.find("://") != std::string_view::npos) return std::string(trimmed);
  return "http://" + std::string(trimmed);
}

std::optional<std::string> gsettings_get(std::string_view schema, std::string_view key) {
  auto answer = run_command_stdout("gsettings", {"get", std::string(schema), std::string(key)});
  if (!answer) return std::nullopt;
  const std::string& a = *answer;
  if (a.size() > 1 && a.front() == '\'' && a.back() == '\'') {
    const std::string_view inner = std::string_view(a).substr(1, a.size() - 2);
    std::string unquoted;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '\'') {
        unquoted += '\'';
        ++i;
      } else {
        unquoted += inner[i];
      }
    }
    return std::string(trim_ascii_space(unquoted));
  }
  return answer;
}

std::optional<std::string> discover_system_proxy(const EnvLookup& env) {
  if (auto value = first_set(env, {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy",
                                   "http_proxy", "all_proxy"})) {
    return normalize_proxy_value(*value);
  }
  if (auto gnome = proxy_from_gnome()) return gnome;
  return proxy_from_kde();
}

std::optional<std::string> system_proxy() {
  static std::once_flag once;
  static std::optional<std::string> cached;  // written once under `once`, read-only after
  std::call_once(once, [] { cached = discover_system_proxy(process_env); });
  return cached;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host_view) {
  std::string host = to_lower_ascii(host_view);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    std::size_t end = i;
    while (end < no_proxy.size() && no_proxy[end] != ',' && !is_ascii_space(no_proxy[end])) ++end;
    std::string entry = to_lower_ascii(no_proxy.substr(i, end - i));
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (cidr_matches(entry, host)) return true;
      continue;
    }
    // "[v6]:port" and "name:port": the port is ignored; a bare IPv6 text has several ':'.
    if (entry.front() == '[') {
      const std::size_t close = entry.find(']');
      if (close != std::string::npos) entry.resize(close + 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entry.resize(entry.find(':'));
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.front() == '[' && host == "[" + entry + "]") return true;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> proxy_for_url(std::string_view scheme, std::string_view host,
                                         const EnvLookup& env,
                                         const std::function<std::optional<std::string>()>& desktop_proxy) {
  const bool env_names_proxy = first_set(env, {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY",
                                               "https_proxy", "http_proxy", "all_proxy"})
                                   .has_value();
  std::optional<std::string> chosen;
  if (env_names_proxy) {
    std::optional<std::string> raw;
    if (scheme == "https") {
      raw = first_set(env, {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
    } else {
      raw = first_set(env, {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
    }
    if (raw) chosen = normalize_proxy_value(*raw);
  } else if (desktop_proxy) {
    chosen = desktop_proxy();
  }
  if (!chosen) return std::nullopt;
  if (const auto no_proxy = first_set(env, {"NO_PROXY", "no_proxy"})) {
    if (no_proxy_matches(*no_proxy, host)) return std::nullopt;
  }
  return chosen;
}

}  // namespace ov
