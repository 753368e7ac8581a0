// ov/core/session/prompt_cache_key.hpp: the secret routing key behind prompt-cache keys.
//
// Providers route requests that share a cache key to one cache. Keys are derived from session
// and account identities, which must not leave the machine readable, and must stay stable
// across restarts. So each data directory keeps one random 32-byte key (credentials/
// "prompt-cache-routing-v1.key", owner-only, raw bytes) and every derived key is a keyed
// BLAKE3 digest under it:
//
//   ov::core::RoutingDigest d = ov::core::prompt_cache_routing_digest({session_id});
//
// The key is a secret: it is never logged, and no error text contains it.
//
// Thread safety: every function may be called from any thread. Several processes on one data
// directory agree on the key through the lock file "prompt-cache-routing-v1.lock".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/agent/fingerprints.hpp"

namespace ov::core {

enum class ApiType;
struct ProviderBinding;

// File names in the credentials directory.
inline constexpr std::string_view kRoutingKeyFileName = "prompt-cache-routing-v1.key";
inline constexpr std::string_view kRoutingKeyLockFileName = "prompt-cache-routing-v1.lock";

// The process-wide key. When the stored key could not be loaded or created, `key` is a
// random key of this process only and `load_error` holds the failure with its causes joined
// by ": " (for start-up to report).
struct PromptCacheRoutingKeyState {
  RoutingKey key{};
  std::optional<std::string> load_error;
};

// The state of this process, created on the first call from the data directory's
// credentials directory and never replaced. Never throws.
const PromptCacheRoutingKeyState& prompt_cache_routing_key_state();

// Reads a stored key. nullopt when `path` does not exist; throws ov::Error "prompt-cache
// routing key has an invalid length" for a file that is not exactly 32 bytes, and
// ov::OsError for any other read failure.
std::optional<RoutingKey> read_routing_key(const std::filesystem::path& path);

// Returns the key stored in `credentials_dir`, creating it (under the lock file, through an
// owner-only atomic write) when it is missing. While another process holds the lock, waits up
// to `publication_wait` for it to publish the key, re-reading between growing pauses (5 ms
// doubling to 50 ms). Throws ov::Error on failure: a damaged key file is reported, never
// replaced. Blocks the calling thread.
RoutingKey load_or_create_routing_key(const std::filesystem::path& credentials_dir,
                                      std::chrono::milliseconds publication_wait = std::chrono::seconds(2));
// The same for the current data directory's credentials directory.
RoutingKey load_or_create_routing_key();

// The digest and the audit fingerprint derived from this key: agent/fingerprints.hpp.

// ---- the routing key a provider request carries
//
// Requests with the same stable prefix (request shape, model, provider endpoint, account,
// system prompt and tool catalogue) get the same key, so that they reach the same provider
// cache; different installations (routing keys), agents and incognito sessions never share
// one. The key is "ov:v3:" + shape + ":" + 12 digits of the scope digest + ":" + 24 digits
// of the main digest:
//
//   std::string key = prompt_cache_routing_key({.request_shape = "OpenAIChat", .model_id = "m",
//                                               .provider_id = "p", .base_url = url, ...});
//   // "ov:v3:OpenAIChat:0123456789ab:0123456789abcdef01234567"

inline constexpr std::string_view kToolCatalogSerializationError = "tool-catalog-serialization-error";
inline constexpr std::string_view kProviderInstanceUnavailable = "provider-instance-unavailable";

struct PromptCacheRoutingInput {
  std::string_view request_shape;  // request_shape_name
  std::string_view model_id;
  // The provider endpoint the agent is bound to: its id and base URL (trailing "/" ignored);
  // none: "provider-instance-unavailable".
  std::optional<std::string_view> provider_id;
  std::string_view base_url;
  std::string_view account;  // prompt_cache_account_kind of the binding
  std::string_view system_prompt;
  // The two tool lists of the request (either may be null); the catalogue is their elements
  // in order as one compact JSON array, or "tool-catalog-serialization-error" when an element
  // cannot be written (a string that is not UTF-8).
  const std::vector<nlohmann::json>* tools = nullptr;
  const std::vector<nlohmann::json>* deferred_tools = nullptr;
  // The scope: the session id for an incognito agent ("incognito" without a session), else
  // the agent id.
  bool incognito = false;
  std::optional<std::string_view> session_id;
  std::string_view agent_id;
};

// The key under the process-wide routing key, and under an explicit one. Never throws.
std::string prompt_cache_routing_key(const PromptCacheRoutingInput& input);
std::string prompt_cache_routing_key(const RoutingKey& key, const PromptCacheRoutingInput& input);

// "Anthropic", "OpenAIChat", "OpenAIResponses" or "Codex".
std::string_view request_shape_name(ApiType shape);

// The account text of a binding: its kind ("anthropic-key", "anthropic-workspace",
// "openai-chat-key", "openai-responses-key", "codex-account"; "codex-oauth" for a Codex
// binding without an account id), the base URL without trailing "/", and 16 digits of the
// account identity's keyed fingerprint (key, workspace and key, or account id), joined by
// ":". Equal for the same account, different across accounts; holds no secret.
std::string prompt_cache_account_kind(const ProviderBinding& binding);

}  // namespace ov::core
