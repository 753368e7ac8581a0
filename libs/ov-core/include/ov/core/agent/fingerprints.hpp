// ov/core/agent/fingerprints.hpp: keyed fingerprints of texts, and the two small renderers
// that logs and request records use beside them.
//
// Logs and request records must tell that a text is the same as before without writing the
// text. Every such fingerprint is one keyed digest: BLAKE3 in keyed mode under the process's
// prompt-cache routing key (see session/prompt_cache_key.hpp), over the tag
// "orvo-agent:prompt-cache-routing:v1" and a zero byte, then each part as its byte length
// (unsigned 64-bit little-endian) followed by its bytes. The length prefixes keep
// ("ab", "c") and ("a", "bc") apart.
//
//   std::string fp = ov::core::audit_fingerprint("agent-chat-message", text);
//   log_details["message_fingerprint"] = fp.substr(0, 16);
//   std::string shown = ov::core::truncate_middle(title, 120);
//
// Equal inputs give equal fingerprints as long as the key stays the same: across runs when
// the data directory keeps the key, else within the process.
//
// Thread safety: pure functions of their inputs and the key; any thread. The key is loaded
// once, on first use, safely under concurrent first calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

using RoutingKey = std::array<std::uint8_t, 32>;
using RoutingDigest = std::array<std::uint8_t, 32>;

// The tag that starts every routing digest, without its terminating zero byte.
inline constexpr std::string_view kRoutingHashDomainTag = "orvo-agent:prompt-cache-routing:v1";
// The first part of every audit fingerprint.
inline constexpr std::string_view kAuditFingerprintDomain = "audit-fingerprint:v1";

// The keyed routing digest of `parts` under `key`.
RoutingDigest prompt_cache_routing_digest(const RoutingKey& key, std::span<const std::string_view> parts);
// The same under the process-wide key.
RoutingDigest prompt_cache_routing_digest(std::span<const std::string_view> parts);
RoutingDigest prompt_cache_routing_digest(std::initializer_list<std::string_view> parts);
// Other names for the process-wide form.
inline RoutingDigest prompt_cache_routing_hash(std::span<const std::string_view> parts) {
  return prompt_cache_routing_digest(parts);
}
inline RoutingDigest prompt_cache_routing_hash(std::initializer_list<std::string_view> parts) {
  return prompt_cache_routing_digest(parts);
}

// The routing digest of the parts "audit-fingerprint:v1", `label`, `text`, as 64 lower-case
// hexadecimal digits. `label` names the kind of text ("agent-chat-message",
// "memory-context-diagnostic", ...). Never throws. Logs keep only a prefix (16 characters).
std::string audit_fingerprint(std::string_view label, std::string_view text);
// The same under an explicit key (tests, tools that hold the key themselves).
std::string audit_fingerprint_with_key(const RoutingKey& key, std::string_view label, std::string_view text);

// The placeholder for a value that cannot be written as JSON.
inline constexpr std::string_view kUnserializablePlaceholder = "<unserializable>";

// The compact JSON text of `value` (no blanks or line breaks, object keys in ascending byte
// order, numbers in their shortest form), or "<unserializable>" when it cannot be written
// (a string that is not valid UTF-8). Never throws.
std::string render_json_or_placeholder(const nlohmann::json& value);

// `text` cut in the middle to at most `max_chars` characters (Unicode scalar values): when it
// has more, the first floor(2(max_chars-1)/3) characters, "…" (U+2026) and the last
// characters up to exactly `max_chars`. A text that fits is returned unchanged; a budget of
// 0 gives the empty text. A byte that does not start a well-formed UTF-8 sequence counts as
// one character and is kept as it is; a cut never splits a sequence.
std::string truncate_middle(std::string_view text, std::size_t max_chars);

}  // namespace ov::core
