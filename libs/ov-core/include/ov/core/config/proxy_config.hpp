// ov/core/config/proxy_config.hpp: `proxy` of the configuration document (ProxyConfig): the
// proxy of all outgoing HTTP traffic: the platform's own setting, none, or one given URL.
//
// Reader: object or positional array form, unknown keys skipped; `mode` takes exactly
// "system", "none" or "custom". A custom mode without `url` reads fine: what it means is
// the HTTP layer's question. Writer: both keys, `url` null when unset.
//
// Plain values; any thread may read a shared instance.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

enum class ProxyMode {
  System,  // "system": what the platform's proxy discovery finds
  None,    // "none": direct connections
  Custom,  // "custom": the proxy at `url`
};
inline constexpr std::pair<ProxyMode, std::string_view> kProxyModeNames[] = {
    {ProxyMode::System, "system"}, {ProxyMode::None, "none"}, {ProxyMode::Custom, "custom"}};
constexpr std::span<const std::pair<ProxyMode, std::string_view>> json_enum_names(ProxyMode) { return kProxyModeNames; }
std::string_view to_string(ProxyMode value);

struct ProxyConfig {
  ProxyMode mode = ProxyMode::System;  // "mode"
  std::optional<std::string> url;      // "url": null when unset
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

void to_json(nlohmann::ordered_json& out, const ProxyConfig& value);
void from_json(const nlohmann::json& in, ProxyConfig& value);

}  // namespace ov::core
