// ov/core/config/memory_provider_config.hpp: `memoryProviders` of the configuration document
// (ExternalMemoryProvidersConfig): the external memory services that memories are
// synchronised with. Endpoints and credentials live with the external-memory subsystem;
// the configuration only says whether an endpoint is configured.
//
// Readers: object or positional array form, unknown keys skipped; a provider entry needs
// `id`, `kind` and `displayName` (checked in that order); enumerations take exactly their
// spellings. Nothing checks that ids are unique.
//
// Plain values; any thread may read a shared instance.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

// Which service a provider entry talks to.
enum class ExternalMemoryProviderKind { Mem0, Zep, Supermemory, Honcho, Hindsight, OpenViking, Custom };
inline constexpr std::pair<ExternalMemoryProviderKind, std::string_view> kExternalMemoryProviderKindNames[] = {
    {ExternalMemoryProviderKind::Mem0, "mem0"},
    {ExternalMemoryProviderKind::Zep, "zep"},
    {ExternalMemoryProviderKind::Supermemory, "supermemory"},
    {ExternalMemoryProviderKind::Honcho, "honcho"},
    {ExternalMemoryProviderKind::Hindsight, "hindsight"},
    {ExternalMemoryProviderKind::OpenViking, "open_viking"},
    {ExternalMemoryProviderKind::Custom, "custom"}};
constexpr std::span<const std::pair<ExternalMemoryProviderKind, std::string_view>> json_enum_names(
    ExternalMemoryProviderKind) {
  return kExternalMemoryProviderKindNames;
}
std::string_view to_string(ExternalMemoryProviderKind value);

// The direction of synchronisation.
enum class ExternalMemorySyncPolicy { Off, Manual, PullOnly, PushOnly, Bidirectional };
inline constexpr std::pair<ExternalMemorySyncPolicy, std::string_view> kExternalMemorySyncPolicyNames[] = {
    {ExternalMemorySyncPolicy::Off, "off"},
    {ExternalMemorySyncPolicy::Manual, "manual"},
    {ExternalMemorySyncPolicy::PullOnly, "pull_only"},
    {ExternalMemorySyncPolicy::PushOnly, "push_only"},
    {ExternalMemorySyncPolicy::Bidirectional, "bidirectional"}};
constexpr std::span<const std::pair<ExternalMemorySyncPolicy, std::string_view>> json_enum_names(
    ExternalMemorySyncPolicy) {
  return kExternalMemorySyncPolicyNames;
}
std::string_view to_string(ExternalMemorySyncPolicy value);

// One configured provider; element of `providers`.
struct ExternalMemoryProviderConfig {
  std::string id;                                                      // "id", required
  ExternalMemoryProviderKind kind = ExternalMemoryProviderKind::Custom;  // "kind", required
  std::string display_name;                                            // "displayName", required
  bool enabled = false;                                                // "enabled"
  ExternalMemorySyncPolicy sync_policy = ExternalMemorySyncPolicy::Off;  // "syncPolicy"
  bool endpoint_configured = false;                                    // "endpointConfigured": status
  std::optional<std::string> last_sync_at;  // "lastSyncAt": status text; no key when unset
  std::optional<std::string> last_error;    // "lastError": status text; no key when unset
  friend bool operator==(const ExternalMemoryProviderConfig&, const ExternalMemoryProviderConfig&) = default;
};

// `memoryProviders`.
struct ExternalMemoryProvidersConfig {
  bool enabled = false;                                 // "enabled": master switch
  std::vector<ExternalMemoryProviderConfig> providers;  // "providers": null refused
  friend bool operator==(const ExternalMemoryProvidersConfig&, const ExternalMemoryProvidersConfig&) = default;
};

void to_json(nlohmann::ordered_json& out, const ExternalMemoryProviderConfig& value);
void from_json(const nlohmann::json& in, ExternalMemoryProviderConfig& value);
void to_json(nlohmann::ordered_json& out, const ExternalMemoryProvidersConfig& value);
void from_json(const nlohmann::json& in, ExternalMemoryProvidersConfig& value);

}  // namespace ov::core
