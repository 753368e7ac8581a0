#include "ov/base/ids.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "ov/base/crypto.hpp"

namespace ov {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  const std::string random = crypto::random_bytes(bytes.size());
  std::copy(random.begin(), random.end(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string new_short_id() { return new_uuid_v4().substr(0, 8); }

}  // namespace ov
