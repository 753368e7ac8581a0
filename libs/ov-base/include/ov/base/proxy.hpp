// ov/base/proxy.hpp: the outbound proxy: discovery of the desktop's proxy setting and the
// choice of proxy for one request.
//
// Discovery looks at the environment (HTTPS_PROXY, HTTP_PROXY, ALL_PROXY and their lower
// case forms), then GNOME ("gsettings"), then KDE ("kreadconfig6", "kreadconfig5"); it runs
// once per process (`system_proxy`). HTTP clients use the environment's per-scheme
// variables and NO_PROXY when the environment names a proxy, and the discovered desktop
// proxy otherwise (`proxy_for_url`).
//
// Thread safety: every function may be called from any thread; `system_proxy` runs the
// discovery at most once and concurrent first callers wait for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// Reads one environment variable; nullopt when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_env(std::string_view name);

// A raw proxy setting as a URL: "host 3128" -> "http://host:3128", "http://h/ 3128" ->
// "http://h:3128", "h:3128" -> "http://h:3128", "socks5://h:1" unchanged; blank -> nullopt.
std::optional<std::string> normalize_proxy_value(std::string_view raw);

// Runs "gsettings get <schema> <key>" and unquotes a '...' answer.
std::optional<std::string> gsettings_get(std::string_view schema, std::string_view key);

// Environment, then GNOME, then KDE; nullopt when nothing is configured. May start up to
// eleven desktop tool processes; a missing tool is simply skipped.
std::optional<std::string> discover_system_proxy(const EnvLookup& env = process_env);

// The discovery's result, computed on the first call and kept for the process's life.
std::optional<std::string> system_proxy();

// The proxy one request should use, or nullopt for a direct connection.
// When any of the six proxy variables is set (non-blank): an https URL takes HTTPS_PROXY /
// https_proxy, an http URL HTTP_PROXY / http_proxy, either falling back to ALL_PROXY /
// all_proxy; NO_PROXY / no_proxy (comma or space separated; "*" for all; an entry matches
// the host itself and every name below it, a leading '.' ignored; IP texts and
// "[v6]" compare as text, "10.0.0.0/8" style entries by prefix; a ":port" suffix is
// ignored) bypasses the proxy.
// Otherwise `desktop_proxy()` is used, bypassed the same way by NO_PROXY.
// `host` is the URL's host text (bracketed for IPv6).
std::optional<std::string> proxy_for_url(
    std::string_view scheme, std::string_view host, const EnvLookup& env = process_env,
    const std::function<std::optional<std::string>()>& desktop_proxy = system_proxy);

// True when a NO_PROXY value exempts `host`.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace ov
