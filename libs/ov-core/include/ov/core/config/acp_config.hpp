// ov/core/config/acp_config.hpp: `acpControl` of the configuration document
// (AcpControlConfig): the external coding agents driven over the Agent Client Protocol,
// each started as a child process, with the limits of the control plane.
//
// A document without `backends` gets the three built-in backends, built fresh; a present
// list, an empty one included, replaces them whole, so a removed built-in stays removed.
//
// Readers: object or positional array form, unknown keys skipped; a backend needs `id`,
// `name` and `binary`, a distribution `source` and `package`, a platform file all four keys;
// enumerations take exactly their spellings. Writers put every key in declaration order;
// only a distribution's unset `version` is left out (`distribution` and `defaultModel` are
// written as null). Maps are written sorted by key.
//
// Plain values; any thread may read a shared instance.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

enum class AcpProtocolVersion { V1, Legacy02 };
inline constexpr std::pair<AcpProtocolVersion, std::string_view> kAcpProtocolVersionNames[] = {
    {AcpProtocolVersion::V1, "v1"}, {AcpProtocolVersion::Legacy02, "legacy02"}};
constexpr std::span<const std::pair<AcpProtocolVersion, std::string_view>> json_enum_names(AcpProtocolVersion) {
  return kAcpProtocolVersionNames;
}
std::string_view to_string(AcpProtocolVersion value);

enum class AcpDistributionSource { Native, PackageAdapter, Custom };
inline constexpr std::pair<AcpDistributionSource, std::string_view> kAcpDistributionSourceNames[] = {
    {AcpDistributionSource::Native, "native"},
    {AcpDistributionSource::PackageAdapter, "package_adapter"},
    {AcpDistributionSource::Custom, "custom"}};
constexpr std::span<const std::pair<AcpDistributionSource, std::string_view>> json_enum_names(AcpDistributionSource) {
  return kAcpDistributionSourceNames;
}
std::string_view to_string(AcpDistributionSource value);

enum class AcpAuthMethod { InheritedEnvironment, Terminal, None };
inline constexpr std::pair<AcpAuthMethod, std::string_view> kAcpAuthMethodNames[] = {
    {AcpAuthMethod::InheritedEnvironment, "inherited_environment"},
    {AcpAuthMethod::Terminal, "terminal"},
    {AcpAuthMethod::None, "none"}};
constexpr std::span<const std::pair<AcpAuthMethod, std::string_view>> json_enum_names(AcpAuthMethod) {
  return kAcpAuthMethodNames;
}
std::string_view to_string(AcpAuthMethod value);

// A file to fetch for one operating system and processor.
struct AcpDistributionFile {
  std::string platform;      // "platform", required
  std::string architecture;  // "architecture", required
  std::string file;          // "file", required
  std::string sha256;        // "sha256", required
  friend bool operator==(const AcpDistributionFile&, const AcpDistributionFile&) = default;
};

// How a backend's executable is obtained.
struct AcpDistributionDescriptor {
  AcpDistributionSource source = AcpDistributionSource::Native;  // "source", required
  std::string package;                                           // "package", required
  std::optional<std::string> version;                            // "version": no key when unset
  std::vector<AcpDistributionFile> platform_files;               // "platformFiles"
  AcpAuthMethod auth_method = AcpAuthMethod::InheritedEnvironment;  // "authMethod"
  friend bool operator==(const AcpDistributionDescriptor&, const AcpDistributionDescriptor&) = default;
};

// One element of `backends`.
struct AcpBackendConfig {
  std::string id;                      // "id", required
  std::string name;                    // "name", required
  std::string binary;                  // "binary", required: the executable started
  std::vector<std::string> acp_args;   // "acpArgs"
  AcpProtocolVersion protocol = AcpProtocolVersion::Legacy02;  // "protocol": "legacy02" when absent
  std::optional<AcpDistributionDescriptor> distribution;       // "distribution": null when unset
  bool enabled = true;                                         // "enabled"
  std::optional<std::string> default_model;                    // "defaultModel": null when unset
  std::map<std::string, std::string> env;  // "env": of the child process; may hold credentials
  friend bool operator==(const AcpBackendConfig&, const AcpBackendConfig&) = default;
};

// The built-in backends, in order: "claude-code", "codex-cli", "gemini-cli".
std::vector<AcpBackendConfig> default_acp_backends();

// `acpControl`.
struct AcpControlConfig {
  bool enabled = false;                                           // "enabled"
  std::vector<AcpBackendConfig> backends = default_acp_backends();  // "backends"
  std::uint32_t max_concurrent_sessions = 5;                      // "maxConcurrentSessions"
  std::uint64_t default_timeout_secs = 0;                         // "defaultTimeoutSecs"
  std::uint64_t runtime_ttl_secs = 1800;                          // "runtimeTtlSecs"
  bool auto_discover = true;                                      // "autoDiscover"
  friend bool operator==(const AcpControlConfig&, const AcpControlConfig&) = default;
};

void to_json(nlohmann::ordered_json& out, const AcpDistributionFile& value);
void from_json(const nlohmann::json& in, AcpDistributionFile& value);
void to_json(nlohmann::ordered_json& out, const AcpDistributionDescriptor& value);
void from_json(const nlohmann::json& in, AcpDistributionDescriptor& value);
void to_json(nlohmann::ordered_json& out, const AcpBackendConfig& value);
void from_json(const nlohmann::json& in, AcpBackendConfig& value);
void to_json(nlohmann::ordered_json& out, const AcpControlConfig& value);
void from_json(const nlohmann::json& in, AcpControlConfig& value);

}  // namespace ov::core
