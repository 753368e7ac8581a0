// `memoryProviders` of the configuration document.

#include "ov/core/config/memory_provider_config.hpp"

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {

namespace {

using config_json::ConfigReader;
using config_json::ordered;
using ov::json::Ordered;
using ov::json::Value;

constexpr std::string_view kMemoryProviderFields[] = {"id",         "kind",      "displayName", "enabled",
                                                      "syncPolicy", "endpointConfigured", "lastSyncAt", "lastError"};
constexpr std::string_view kMemoryProvidersFields[] = {"enabled", "providers"};

}  // namespace

std::string_view to_string(ExternalMemoryProviderKind value) { return ov::json::enum_name(value); }
std::string_view to_string(ExternalMemorySyncPolicy value) { return ov::json::enum_name(value); }

void to_json(Ordered& out, const ExternalMemoryProviderConfig& value) {
  out = Ordered::object();
  out["id"] = value.id;
  out["kind"] = std::string(to_string(value.kind));
  out["displayName"] = value.display_name;
  out["enabled"] = value.enabled;
  out["syncPolicy"] = std::string(to_string(value.sync_policy));
  out["endpointConfigured"] = value.endpoint_configured;
  ov::json::put_optional(out, "lastSyncAt", value.last_sync_at);
  ov::json::put_optional(out, "lastError", value.last_error);
}

void from_json(const Value& in, ExternalMemoryProviderConfig& value) {
  ExternalMemoryProviderConfig v;
  ConfigReader r(in, "ExternalMemoryProviderConfig", kMemoryProviderFields);
  r.required("id", v.id);
  r.required("kind", v.kind);
  r.required("displayName", v.display_name);
  r.optional("enabled", v.enabled, false);
  r.optional("syncPolicy", v.sync_policy, ExternalMemorySyncPolicy::Off);
  r.optional("endpointConfigured", v.endpoint_configured, false);
  r.optional("lastSyncAt", v.last_sync_at);
  r.optional("lastError", v.last_error);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const ExternalMemoryProvidersConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  Ordered providers = Ordered::array();
  for (const auto& provider : value.providers) providers.push_back(ordered(provider));
  out["providers"] = std::move(providers);
}

void from_json(const Value& in, ExternalMemoryProvidersConfig& value) {
  ExternalMemoryProvidersConfig v;
  ConfigReader r(in, "ExternalMemoryProvidersConfig", kMemoryProvidersFields);
  r.optional("enabled", v.enabled, false);
  r.optional("providers", v.providers, {});
  r.finish();
  value = std::move(v);
}

}  // namespace ov::core
