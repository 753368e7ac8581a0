// session/uuid_text.hpp (private): reading UUID texts, shared by the stream spool and the
// start-up recovery of stream runs.
//
// Accepted forms: the hyphenated form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" and the simple
// form of 32 hexadecimal digits, in either case. Nothing else (no braces, no prefix).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::core::session::detail {

inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of a UUID text, or nothing when `text` is not one of the accepted forms.
inline std::optional<std::array<std::uint8_t, 16>> parse_uuid_text(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_slot != (text[i] == '-')) return std::nullopt;
      if (!hyphen_slot) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_digit_value(digits[2 * i]);
    const int low = hex_digit_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

inline bool is_uuid_text(std::string_view text) { return parse_uuid_text(text).has_value(); }

// 32 lower-case hexadecimal digits.
inline std::string uuid_simple_text(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// The lower-case hyphenated form.
inline std::string uuid_hyphenated_text(const std::array<std::uint8_t, 16>& bytes) {
  const std::string simple = uuid_simple_text(bytes);
  return simple.substr(0, 8) + "-" + simple.substr(8, 4) + "-" + simple.substr(12, 4) + "-" +
         simple.substr(16, 4) + "-" + simple.substr(20);
}

}  // namespace ov::core::session::detail
