// `proxy` of the configuration document.

#include "ov/core/config/proxy_config.hpp"

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {

namespace {
constexpr std::string_view kProxyFields[] = {"mode", "url"};
}  // namespace

std::string_view to_string(ProxyMode value) { return ov::json::enum_name(value); }

void to_json(ov::json::Ordered& out, const ProxyConfig& value) {
  out = ov::json::Ordered::object();
  out["mode"] = std::string(to_string(value.mode));
  out["url"] = value.url ? ov::json::Ordered(*value.url) : ov::json::Ordered(nullptr);
}

void from_json(const ov::json::Value& in, ProxyConfig& value) {
  ProxyConfig v;
  config_json::ConfigReader r(in, "ProxyConfig", kProxyFields);
  r.optional("mode", v.mode, ProxyMode::System);
  r.optional("url", v.url);
  r.finish();
  value = std::move(v);
}

}  // namespace ov::core
