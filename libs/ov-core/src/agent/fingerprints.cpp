#include "ov/core/agent/fingerprints.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>

#include "ov/base/crypto.hpp"
#include "ov/core/session/prompt_cache_key.hpp"

namespace ov::core {
namespace {

// Bytes of the UTF-8 sequence that starts at `pos`, or 1 for a byte that starts no
// well-formed sequence (it then counts as a character of its own).
std::size_t fingerprint_char_len(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
  }
  if (len == 1 || pos + len > text.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[pos + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

}  // namespace

RoutingDigest prompt_cache_routing_digest(const RoutingKey& key, std::span<const std::string_view> parts) {
  ov::crypto::Blake3 hasher = ov::crypto::Blake3::keyed(key);
  hasher.update(kRoutingHashDomainTag);
  hasher.update(std::string_view("\0", 1));
  for (std::string_view part : parts) {
    const std::uint64_t length = part.size();
    std::array<std::uint8_t, 8> le{};
    for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(length >> (8 * i));
    hasher.update(std::span<const std::uint8_t>(le));
    hasher.update(part);
  }
  return hasher.finish();
}

RoutingDigest prompt_cache_routing_digest(std::span<const std::string_view> parts) {
  return prompt_cache_routing_digest(prompt_cache_routing_key_state().key, parts);
}

RoutingDigest prompt_cache_routing_digest(std::initializer_list<std::string_view> parts) {
  return prompt_cache_routing_digest(std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string audit_fingerprint_with_key(const RoutingKey& key, std::string_view label, std::string_view text) {
  const std::array<std::string_view, 3> parts = {kAuditFingerprintDomain, label, text};
  const RoutingDigest digest = prompt_cache_routing_digest(key, parts);
  return ov::crypto::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::string audit_fingerprint(std::string_view label, std::string_view text) {
  return audit_fingerprint_with_key(prompt_cache_routing_key_state().key, label, text);
}

std::string render_json_or_placeholder(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    return std::string(kUnserializablePlaceholder);
  }
}

std::string truncate_middle(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) return {};
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += fingerprint_char_len(text, pos)) ++count;
  if (count <= max_chars) return std::string(text);
  const std::size_t budget = max_chars - 1;  // one character is the ellipsis
  const std::size_t head = budget * 2 / 3;
  const std::size_t tail_start = count - (budget - head);  // index of the first kept tail character
  std::size_t head_end = 0;
  std::size_t tail_begin = text.size();
  std::size_t index = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += fingerprint_char_len(text, pos), ++index) {
    if (index == head) head_end = pos;
    if (index == tail_start) {
      tail_begin = pos;
      break;
    }
  }
  std::string out;
  out.reserve(head_end + 3 + (text.size() - tail_begin));
  out.append(text.substr(0, head_end));
  out.append("\xE2\x80\xA6");  // U+2026
  out.append(text.substr(tail_begin));
  return out;
}

}  // namespace ov::core
