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

#include "ov/core/agent/fingerprints.hpp"

namespace ov::core {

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

}  // namespace ov::core
