// ov/core/config/mcp_config.hpp: the MCP client settings of the configuration document:
// `mcpServers` (list of McpServerConfig, each with its McpTransportSpec and optional
// McpOAuthConfig) and `mcpGlobal` (McpGlobalSettings).
//
// The transport is one object tagged by its key `kind` ("stdio", "streamableHttp", "sse",
// "webSocket"), the variant's keys beside the tag:
//
//   {"kind": "stdio", "command": "mcp-files", "args": ["--root", "."]}
//   {"url": "https://example.test/mcp", "kind": "streamableHttp"}   // `kind` anywhere
//
// Readers: object or positional array form, unknown keys skipped; a server needs `id`,
// `name` and `transport`. Writers: keys in declaration order; `oauth`, `description`,
// `icon`, `trustAcknowledgedAt`, the OAuth texts and a stdio `cwd` are left out when unset;
// maps are written sorted by key. Whether a server is usable (valid name, non-empty
// command, trust) is the MCP client's question, not the reader's.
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
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

// A child process spoken to over its standard input and output.
struct McpStdioTransport {
  std::string command;              // "command", required
  std::vector<std::string> args;    // "args": always written
  std::optional<std::string> cwd;   // "cwd": no key when unset
  friend bool operator==(const McpStdioTransport&, const McpStdioTransport&) = default;
};

// A network endpoint; the three network kinds differ only in their tag.
struct McpStreamableHttpTransport {
  std::string url;  // "url", required
  friend bool operator==(const McpStreamableHttpTransport&, const McpStreamableHttpTransport&) = default;
};
struct McpSseTransport {
  std::string url;  // "url", required
  friend bool operator==(const McpSseTransport&, const McpSseTransport&) = default;
};
struct McpWebSocketTransport {
  std::string url;  // "url", required
  friend bool operator==(const McpWebSocketTransport&, const McpWebSocketTransport&) = default;
};

// How a server is reached; the alternatives in declaration order.
using McpTransportSpec = std::variant<McpStdioTransport, McpStreamableHttpTransport, McpSseTransport, McpWebSocketTransport>;

// The tag of `transport`: "stdio", "streamableHttp", "sse" or "webSocket".
std::string_view mcp_transport_kind(const McpTransportSpec& transport);

// `oauth` of a server.
struct McpOAuthConfig {
  std::optional<std::string> client_id;               // "clientId"
  std::optional<std::string> client_secret;           // "clientSecret": a credential, never logged
  std::optional<std::string> authorization_endpoint;  // "authorizationEndpoint"
  std::optional<std::string> token_endpoint;          // "tokenEndpoint"
  std::vector<std::string> scopes;                    // "scopes": always written
  std::map<std::string, std::string> extra_params;    // "extraParams": always written
  friend bool operator==(const McpOAuthConfig&, const McpOAuthConfig&) = default;
};

enum class McpTrustLevel { Untrusted, Trusted };
inline constexpr std::pair<McpTrustLevel, std::string_view> kMcpTrustLevelNames[] = {
    {McpTrustLevel::Untrusted, "untrusted"}, {McpTrustLevel::Trusted, "trusted"}};
constexpr std::span<const std::pair<McpTrustLevel, std::string_view>> json_enum_names(McpTrustLevel) {
  return kMcpTrustLevelNames;
}
std::string_view to_string(McpTrustLevel value);

// One element of `mcpServers`.
struct McpServerConfig {
  std::string id;                              // "id", required
  std::string name;                            // "name", required
  bool enabled = true;                         // "enabled"
  McpTransportSpec transport;                  // "transport", required
  std::map<std::string, std::string> env;      // "env": of a child-process server; may hold credentials
  std::map<std::string, std::string> headers;  // "headers": of a network server; may hold credentials
  std::optional<McpOAuthConfig> oauth;         // "oauth": no key when unset
  std::vector<std::string> allowed_tools;      // "allowedTools"
  std::vector<std::string> denied_tools;       // "deniedTools"
  std::uint64_t connect_timeout_secs = 30;     // "connectTimeoutSecs"
  std::uint64_t call_timeout_secs = 0;         // "callTimeoutSecs"
  std::uint64_t health_check_interval_secs = 60;  // "healthCheckIntervalSecs"
  std::uint32_t max_concurrent_calls = 4;      // "maxConcurrentCalls": per server
  bool auto_approve = false;                   // "autoApprove"
  McpTrustLevel trust_level = McpTrustLevel::Untrusted;  // "trustLevel"
  bool eager = false;                          // "eager"
  bool deferred_tools = false;                 // "deferredTools": the server's tools are deferred
  std::vector<std::string> project_paths;      // "projectPaths"
  std::optional<std::string> description;      // "description": no key when unset
  std::optional<std::string> icon;             // "icon": no key when unset
  std::int64_t created_at = 0;                 // "createdAt"
  std::int64_t updated_at = 0;                 // "updatedAt"
  std::optional<std::string> trust_acknowledged_at;  // "trustAcknowledgedAt": no key when unset
  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

// `mcpGlobal`.
struct McpGlobalSettings {
  bool enabled = true;                                   // "enabled": false turns MCP off
  std::uint32_t max_concurrent_calls = 8;                // "maxConcurrentCalls"
  std::uint64_t backoff_initial_secs = 5;                // "backoffInitialSecs"
  std::uint64_t backoff_max_secs = 300;                  // "backoffMaxSecs"
  std::uint32_t consecutive_failure_circuit_breaker = 10;  // "consecutiveFailureCircuitBreaker"
  std::uint64_t auto_reconnect_after_circuit_secs = 1800;  // "autoReconnectAfterCircuitSecs"
  std::vector<std::string> denied_servers;               // "deniedServers"
  friend bool operator==(const McpGlobalSettings&, const McpGlobalSettings&) = default;
};

// `kind` first, then the variant's keys. Reading: a node that is neither object nor array
// fails "invalid type: <found>, expected internally tagged enum McpTransportSpec"; no
// `kind`: "missing field `kind`"; an unknown kind: "unknown variant `rest`, expected one of
// `stdio`, `streamableHttp`, `sse`, `webSocket`". The array form is [kind, keys...].
void to_json(nlohmann::ordered_json& out, const McpTransportSpec& value);
void read_mcp_transport(const nlohmann::json& in, McpTransportSpec& value);
void to_json(nlohmann::ordered_json& out, const McpOAuthConfig& value);
void from_json(const nlohmann::json& in, McpOAuthConfig& value);
void to_json(nlohmann::ordered_json& out, const McpServerConfig& value);
void from_json(const nlohmann::json& in, McpServerConfig& value);
void to_json(nlohmann::ordered_json& out, const McpGlobalSettings& value);
void from_json(const nlohmann::json& in, McpGlobalSettings& value);

}  // namespace ov::core
