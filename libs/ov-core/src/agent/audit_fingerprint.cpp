// Audit fingerprints of texts kept out of logs.

#include "ov/core/agent/audit_fingerprint.hpp"

#include <span>

#include "ov/base/crypto.hpp"
#include "ov/core/session/prompt_cache_key.hpp"

namespace ov::core {

std::string audit_fingerprint(std::string_view domain, std::string_view data) {
  const RoutingDigest digest = prompt_cache_routing_digest({std::string_view("audit-fingerprint:v1"), domain, data});
  return ov::crypto::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace ov::core
