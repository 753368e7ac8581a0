// The MCP client settings of the configuration document.

#include "ov/core/config/mcp_config.hpp"

#include <array>
#include <span>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {

namespace {

using config_json::ConfigReader;
using config_json::ordered;
using ov::json::Ordered;
using ov::json::Value;

// The tags in the variant's declaration order.
constexpr std::array<std::string_view, 4> kMcpTransportKinds = {"stdio", "streamableHttp", "sse", "webSocket"};
constexpr std::string_view kMcpTransportExpectation = "internally tagged enum McpTransportSpec";

constexpr std::string_view kMcpStdioFields[] = {"command", "args", "cwd"};
constexpr std::string_view kMcpUrlFields[] = {"url"};
constexpr std::string_view kMcpOAuthFields[] = {"clientId",      "clientSecret", "authorizationEndpoint",
                                                "tokenEndpoint", "scopes",       "extraParams"};
constexpr std::string_view kMcpServerFields[] = {
    "id",          "name",           "enabled",           "transport",           "env",
    "headers",     "oauth",          "allowedTools",      "deniedTools",         "connectTimeoutSecs",
    "callTimeoutSecs", "healthCheckIntervalSecs", "maxConcurrentCalls", "autoApprove", "trustLevel",
    "eager",       "deferredTools",  "projectPaths",      "description",         "icon",
    "createdAt",   "updatedAt",      "trustAcknowledgedAt"};
constexpr std::string_view kMcpGlobalFields[] = {"enabled",
                                                 "maxConcurrentCalls",
                                                 "backoffInitialSecs",
                                                 "backoffMaxSecs",
                                                 "consecutiveFailureCircuitBreaker",
                                                 "autoReconnectAfterCircuitSecs",
                                                 "deniedServers"};

// How the positional form names each variant, in declaration order.
constexpr std::array<std::string_view, 4> kMcpTransportVariants = {
    "struct variant McpTransportSpec::Stdio", "struct variant McpTransportSpec::StreamableHttp",
    "struct variant McpTransportSpec::Sse", "struct variant McpTransportSpec::WebSocket"};

// The variant's own keys, read from `in` (an object holding the tag among them, or the
// array of the values that follow the tag). Keys of other variants are ignored.
McpTransportSpec read_mcp_transport_variant(std::size_t kind, const Value& in) {
  const ov::json::Expecting expecting{kMcpTransportVariants[kind]};
  if (kind == 0) {
    McpStdioTransport stdio;
    ov::json::ObjectReader r(in, expecting, std::span<const std::string_view>(kMcpStdioFields));
    r.allow_unknown_fields();
    r.required("command", stdio.command);
    r.optional("args", stdio.args, {});
    r.optional("cwd", stdio.cwd);
    r.finish();
    return stdio;
  }
  std::string url;
  ov::json::ObjectReader r(in, expecting, std::span<const std::string_view>(kMcpUrlFields));
  r.allow_unknown_fields();
  r.required("url", url);
  r.finish();
  if (kind == 1) return McpStreamableHttpTransport{std::move(url)};
  if (kind == 2) return McpSseTransport{std::move(url)};
  return McpWebSocketTransport{std::move(url)};
}

std::size_t read_mcp_transport_kind(const Value& tag) {
  if (!tag.is_string()) ov::json::fail_invalid_type(tag, "variant identifier");
  const auto text = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kMcpTransportKinds.size(); ++i) {
    if (kMcpTransportKinds[i] == text) return i;
  }
  ov::json::fail_at(tag, ov::json::unknown_variant_message(text, kMcpTransportKinds));
}

void put_mcp_string_map(Ordered& out, std::string_view key, const std::map<std::string, std::string>& map) {
  Ordered entries = Ordered::object();
  for (const auto& [name, value] : map) entries[name] = value;
  out[std::string(key)] = std::move(entries);
}

}  // namespace

std::string_view to_string(McpTrustLevel value) { return ov::json::enum_name(value); }

std::string_view mcp_transport_kind(const McpTransportSpec& transport) {
  return kMcpTransportKinds[transport.index()];
}

void to_json(Ordered& out, const McpTransportSpec& value) {
  out = Ordered::object();
  out["kind"] = std::string(mcp_transport_kind(value));
  std::visit(
      [&out](const auto& transport) {
        if constexpr (std::is_same_v<std::decay_t<decltype(transport)>, McpStdioTransport>) {
          out["command"] = transport.command;
          out["args"] = transport.args;
          ov::json::put_optional(out, "cwd", transport.cwd);
        } else {
          out["url"] = transport.url;
        }
      },
      value);
}

void read_mcp_transport(const Value& in, McpTransportSpec& value) {
  if (in.is_object()) {
    const auto tag = in.find("kind");
    if (tag == in.end()) ov::json::fail_at(in, "missing field `kind`");
    value = read_mcp_transport_variant(read_mcp_transport_kind(*tag), in);
    return;
  }
  if (!in.is_array()) ov::json::fail_invalid_type(in, kMcpTransportExpectation);
  if (in.empty()) ov::json::fail_at(in, "missing field `kind`");
  const std::size_t kind = read_mcp_transport_kind(in.front());
  const Value rest(in.begin() + 1, in.end());
  value = read_mcp_transport_variant(kind, rest);
}

void to_json(Ordered& out, const McpOAuthConfig& value) {
  out = Ordered::object();
  ov::json::put_optional(out, "clientId", value.client_id);
  ov::json::put_optional(out, "clientSecret", value.client_secret);
  ov::json::put_optional(out, "authorizationEndpoint", value.authorization_endpoint);
  ov::json::put_optional(out, "tokenEndpoint", value.token_endpoint);
  out["scopes"] = value.scopes;
  put_mcp_string_map(out, "extraParams", value.extra_params);
}

void from_json(const Value& in, McpOAuthConfig& value) {
  McpOAuthConfig v;
  ConfigReader r(in, "McpOAuthConfig", kMcpOAuthFields);
  r.optional("clientId", v.client_id);
  r.optional("clientSecret", v.client_secret);
  r.optional("authorizationEndpoint", v.authorization_endpoint);
  r.optional("tokenEndpoint", v.token_endpoint);
  r.optional("scopes", v.scopes, {});
  r.optional("extraParams", v.extra_params, {});
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const McpServerConfig& value) {
  out = Ordered::object();
  out["id"] = value.id;
  out["name"] = value.name;
  out["enabled"] = value.enabled;
  out["transport"] = ordered(value.transport);
  put_mcp_string_map(out, "env", value.env);
  put_mcp_string_map(out, "headers", value.headers);
  if (value.oauth) out["oauth"] = ordered(*value.oauth);
  out["allowedTools"] = value.allowed_tools;
  out["deniedTools"] = value.denied_tools;
  out["connectTimeoutSecs"] = value.connect_timeout_secs;
  out["callTimeoutSecs"] = value.call_timeout_secs;
  out["healthCheckIntervalSecs"] = value.health_check_interval_secs;
  out["maxConcurrentCalls"] = value.max_concurrent_calls;
  out["autoApprove"] = value.auto_approve;
  out["trustLevel"] = std::string(to_string(value.trust_level));
  out["eager"] = value.eager;
  out["deferredTools"] = value.deferred_tools;
  out["projectPaths"] = value.project_paths;
  ov::json::put_optional(out, "description", value.description);
  ov::json::put_optional(out, "icon", value.icon);
  out["createdAt"] = value.created_at;
  out["updatedAt"] = value.updated_at;
  ov::json::put_optional(out, "trustAcknowledgedAt", value.trust_acknowledged_at);
}

void from_json(const Value& in, McpServerConfig& value) {
  const McpServerConfig d;
  McpServerConfig v;
  ConfigReader r(in, "McpServerConfig", kMcpServerFields);
  r.required("id", v.id);
  r.required("name", v.name);
  r.optional("enabled", v.enabled, d.enabled);
  r.required_with("transport", v.transport, read_mcp_transport);
  r.optional("env", v.env, {});
  r.optional("headers", v.headers, {});
  r.optional("oauth", v.oauth);
  r.optional("allowedTools", v.allowed_tools, {});
  r.optional("deniedTools", v.denied_tools, {});
  r.optional("connectTimeoutSecs", v.connect_timeout_secs, d.connect_timeout_secs);
  r.optional("callTimeoutSecs", v.call_timeout_secs, d.call_timeout_secs);
  r.optional("healthCheckIntervalSecs", v.health_check_interval_secs, d.health_check_interval_secs);
  r.optional("maxConcurrentCalls", v.max_concurrent_calls, d.max_concurrent_calls);
  r.optional("autoApprove", v.auto_approve, d.auto_approve);
  r.optional("trustLevel", v.trust_level, d.trust_level);
  r.optional("eager", v.eager, d.eager);
  r.optional("deferredTools", v.deferred_tools, d.deferred_tools);
  r.optional("projectPaths", v.project_paths, {});
  r.optional("description", v.description);
  r.optional("icon", v.icon);
  r.optional("createdAt", v.created_at, d.created_at);
  r.optional("updatedAt", v.updated_at, d.updated_at);
  r.optional("trustAcknowledgedAt", v.trust_acknowledged_at);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const McpGlobalSettings& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["maxConcurrentCalls"] = value.max_concurrent_calls;
  out["backoffInitialSecs"] = value.backoff_initial_secs;
  out["backoffMaxSecs"] = value.backoff_max_secs;
  out["consecutiveFailureCircuitBreaker"] = value.consecutive_failure_circuit_breaker;
  out["autoReconnectAfterCircuitSecs"] = value.auto_reconnect_after_circuit_secs;
  out["deniedServers"] = value.denied_servers;
}

void from_json(const Value& in, McpGlobalSettings& value) {
  const McpGlobalSettings d;
  McpGlobalSettings v;
  ConfigReader r(in, "McpGlobalSettings", kMcpGlobalFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("maxConcurrentCalls", v.max_concurrent_calls, d.max_concurrent_calls);
  r.optional("backoffInitialSecs", v.backoff_initial_secs, d.backoff_initial_secs);
  r.optional("backoffMaxSecs", v.backoff_max_secs, d.backoff_max_secs);
  r.optional("consecutiveFailureCircuitBreaker", v.consecutive_failure_circuit_breaker,
             d.consecutive_failure_circuit_breaker);
  r.optional("autoReconnectAfterCircuitSecs", v.auto_reconnect_after_circuit_secs,
             d.auto_reconnect_after_circuit_secs);
  r.optional("deniedServers", v.denied_servers, {});
  r.finish();
  value = std::move(v);
}

}  // namespace ov::core
