#include "ov/core/session/record_checks.hpp"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/text.hpp"

namespace ov::core::session {
namespace {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool record_check_is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned min_second = 0x80;
    unsigned max_second = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) min_second = 0xA0;
      if (lead == 0xED) max_second = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) min_second = 0x90;
      if (lead == 0xF4) max_second = 0x8F;
    } else {
      return false;
    }
    if (extra >= text.size() - i) return false;  // truncated sequence
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      const unsigned lo = k == 1 ? min_second : 0x80;
      const unsigned hi = k == 1 ? max_second : 0xBF;
      if (c < lo || c > hi) return false;
    }
    i += extra + 1;
  }
  return true;
}

bool record_check_is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void check_bounded_text(std::string_view field, std::string_view value, std::size_t cap) {
  if (ov::is_ascii_blank(value)) throw ov::Error(fmt::format("{} cannot be empty", field));
  if (value.size() > cap) throw ov::Error(fmt::format("{} exceeds {} bytes", field, cap));
}

void check_identifier(std::string_view field, std::string_view value) {
  if (value.empty() || value.size() > kMaxIdentifierBytes || value.find('\0') != std::string_view::npos ||
      !record_check_is_utf8(value)) {
    throw ov::Error(fmt::format("{} must contain 1..={} non-NUL UTF-8 bytes", field, kMaxIdentifierBytes));
  }
}

void check_keyed_fingerprint(std::string_view field, std::string_view value) {
  bool ok = value.size() >= 32 && value.size() <= 128 && value.size() % 2 == 0;
  for (std::size_t i = 0; ok && i < value.size(); ++i) ok = record_check_is_hex(value[i]);
  if (!ok) throw ov::Error(fmt::format("{} must be a 32-128 character hexadecimal keyed fingerprint", field));
}

std::int64_t to_sqlite_integer(std::string_view field, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw ov::Error(fmt::format("{} exceeds SQLite integer range", field));
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace ov::core::session
