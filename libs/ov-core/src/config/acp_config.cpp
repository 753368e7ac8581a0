// `acpControl` of the configuration document.

#include "ov/core/config/acp_config.hpp"

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {

namespace {

using config_json::ConfigReader;
using config_json::ordered;
using ov::json::Ordered;
using ov::json::Value;

constexpr std::string_view kAcpFileFields[] = {"platform", "architecture", "file", "sha256"};
constexpr std::string_view kAcpDistributionFields[] = {"source", "package", "version", "platformFiles", "authMethod"};
constexpr std::string_view kAcpBackendFields[] = {"id",           "name",    "binary",       "acpArgs", "protocol",
                                                  "distribution", "enabled", "defaultModel", "env"};
constexpr std::string_view kAcpControlFields[] = {"enabled",          "backends",       "maxConcurrentSessions",
                                                  "defaultTimeoutSecs", "runtimeTtlSecs", "autoDiscover"};

AcpBackendConfig acp_builtin_backend(std::string id, std::string name, std::string binary,
                                     std::vector<std::string> args, AcpDistributionSource source,
                                     std::string package) {
  AcpBackendConfig backend;
  backend.id = std::move(id);
  backend.name = std::move(name);
  backend.binary = std::move(binary);
  backend.acp_args = std::move(args);
  backend.protocol = AcpProtocolVersion::V1;
  AcpDistributionDescriptor distribution;
  distribution.source = source;
  distribution.package = std::move(package);
  backend.distribution = std::move(distribution);
  return backend;
}

}  // namespace

std::string_view to_string(AcpProtocolVersion value) { return ov::json::enum_name(value); }
std::string_view to_string(AcpDistributionSource value) { return ov::json::enum_name(value); }
std::string_view to_string(AcpAuthMethod value) { return ov::json::enum_name(value); }

std::vector<AcpBackendConfig> default_acp_backends() {
  std::vector<AcpBackendConfig> backends;
  backends.reserve(3);
  backends.push_back(acp_builtin_backend("claude-code", "Claude Code (ACP adapter)", "claude-agent-acp", {},
                                         AcpDistributionSource::PackageAdapter,
                                         "@agentclientprotocol/claude-agent-acp"));
  backends.push_back(acp_builtin_backend("codex-cli", "Codex (ACP adapter)", "codex-acp", {},
                                         AcpDistributionSource::PackageAdapter, "@agentclientprotocol/codex-acp"));
  backends.push_back(
      acp_builtin_backend("gemini-cli", "Gemini CLI", "gemini", {"--acp"}, AcpDistributionSource::Native, "gemini-cli"));
  return backends;
}

void to_json(Ordered& out, const AcpDistributionFile& value) {
  out = Ordered::object();
  out["platform"] = value.platform;
  out["architecture"] = value.architecture;
  out["file"] = value.file;
  out["sha256"] = value.sha256;
}

void from_json(const Value& in, AcpDistributionFile& value) {
  AcpDistributionFile v;
  ConfigReader r(in, "AcpDistributionFile", kAcpFileFields);
  r.required("platform", v.platform);
  r.required("architecture", v.architecture);
  r.required("file", v.file);
  r.required("sha256", v.sha256);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const AcpDistributionDescriptor& value) {
  out = Ordered::object();
  out["source"] = std::string(to_string(value.source));
  out["package"] = value.package;
  ov::json::put_optional(out, "version", value.version);
  Ordered files = Ordered::array();
  for (const auto& file : value.platform_files) files.push_back(ordered(file));
  out["platformFiles"] = std::move(files);
  out["authMethod"] = std::string(to_string(value.auth_method));
}

void from_json(const Value& in, AcpDistributionDescriptor& value) {
  AcpDistributionDescriptor v;
  ConfigReader r(in, "AcpDistributionDescriptor", kAcpDistributionFields);
  r.required("source", v.source);
  r.required("package", v.package);
  r.optional("version", v.version);
  r.optional("platformFiles", v.platform_files, {});
  r.optional("authMethod", v.auth_method, AcpAuthMethod::InheritedEnvironment);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const AcpBackendConfig& value) {
  out = Ordered::object();
  out["id"] = value.id;
  out["name"] = value.name;
  out["binary"] = value.binary;
  out["acpArgs"] = value.acp_args;
  out["protocol"] = std::string(to_string(value.protocol));
  out["distribution"] = config_json::ordered_or_null(value.distribution);
  out["enabled"] = value.enabled;
  out["defaultModel"] = value.default_model ? Ordered(*value.default_model) : Ordered(nullptr);
  Ordered env = Ordered::object();
  for (const auto& [name, text] : value.env) env[name] = text;
  out["env"] = std::move(env);
}

void from_json(const Value& in, AcpBackendConfig& value) {
  AcpBackendConfig v;
  ConfigReader r(in, "AcpBackendConfig", kAcpBackendFields);
  r.required("id", v.id);
  r.required("name", v.name);
  r.required("binary", v.binary);
  r.optional("acpArgs", v.acp_args, {});
  r.optional("protocol", v.protocol, AcpProtocolVersion::Legacy02);
  r.optional("distribution", v.distribution);
  r.optional("enabled", v.enabled, true);
  r.optional("defaultModel", v.default_model);
  r.optional("env", v.env, {});
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const AcpControlConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  Ordered backends = Ordered::array();
  for (const auto& backend : value.backends) backends.push_back(ordered(backend));
  out["backends"] = std::move(backends);
  out["maxConcurrentSessions"] = value.max_concurrent_sessions;
  out["defaultTimeoutSecs"] = value.default_timeout_secs;
  out["runtimeTtlSecs"] = value.runtime_ttl_secs;
  out["autoDiscover"] = value.auto_discover;
}

void from_json(const Value& in, AcpControlConfig& value) {
  AcpControlConfig v;
  ConfigReader r(in, "AcpControlConfig", kAcpControlFields);
  r.optional("enabled", v.enabled, false);
  // A present list replaces the built-in backends whole; only a missing key brings them.
  r.optional("backends", v.backends, default_acp_backends());
  r.optional("maxConcurrentSessions", v.max_concurrent_sessions, 5);
  r.optional("defaultTimeoutSecs", v.default_timeout_secs, 0);
  r.optional("runtimeTtlSecs", v.runtime_ttl_secs, 1800);
  r.optional("autoDiscover", v.auto_discover, true);
  r.finish();
  value = std::move(v);
}

}  // namespace ov::core
