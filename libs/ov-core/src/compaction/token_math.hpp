// Private to the compaction module: saturating arithmetic on token and byte counts, and the
// helpers over chat messages that several compaction steps share. A count that would pass 2^64 - 1 stays there instead
// of wrapping around to a small number that would let an oversized request through.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/core/compaction/request_token_accounting.hpp"
#include "ov/core/compaction/token_estimate.hpp"

namespace ov::core::compaction {

inline constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kMaxCount32 = std::numeric_limits<std::uint32_t>::max();

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMaxCount - b ? kMaxCount : a + b; }

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return (a != 0 && b > kMaxCount / a) ? kMaxCount : a * b;
}

// a - b, or 0 when b is larger.
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// ⌈a / b⌉; `b` is never 0 at the callers.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// True when any entry is an image, a document or audio (unknown content is not media).
inline bool has_real_media(const std::vector<MediaEntry>& media) {
  return std::any_of(media.begin(), media.end(), [](MediaEntry e) { return e != MediaEntry::UnknownContent; });
}

// The member `key` of `obj`, or nullptr when `obj` is not an object or has no such member.
inline const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The estimated tokens of every message, capped at 2^32 - 1.
inline std::uint32_t history_tokens(const nlohmann::json& messages) {
  std::uint64_t total = 0;
  for (const nlohmann::json& msg : messages) total = sat_add(total, estimate_message_tokens(msg));
  return static_cast<std::uint32_t>(std::min(total, kMaxCount32));
}

}  // namespace ov::core::compaction
