// ov/base/siphash.hpp: SipHash, the keyed 64-bit hash, for ids and cache keys that must match
// other programs bit for bit.
//
// SipHash-1-3 with both keys zero is what the runtime uses for its 64-bit cache keys and query
// hashes; SipHash-2-4 is the variant of the original paper. Both keep the reference
// algorithm exactly: the key as two little-endian 64-bit words, the message in 8-byte
// little-endian words, the last word carrying the message length (mod 256) in its top byte.
//
//   std::uint64_t key = ov::siphash13("hello");            // zero keys
//   ov::SipHasher13 h;                                     // the same, fed in pieces
//   h.write_str("hello");                                  // bytes, then one 0xFF byte
//   h.write_u64(5);                                        // 8 bytes, little-endian
//   std::uint64_t combined = h.finish();
//
// A hasher fed in pieces gives the same value as one call over the concatenated bytes.
// SipHash is not a cryptographic digest; with zero keys it offers no protection against
// chosen collisions and must not be used where an attacker gains from one.
//
// Thread safety: the functions are pure; a hasher object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ov {

// SipHash-c-d fed in pieces. `finish` does not consume the state: more bytes may follow and
// `finish` may be called again.
template <int CompressionRounds, int FinalizationRounds>
class BasicSipHasher {
 public:
  explicit BasicSipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::string_view bytes);
  void write_u8(std::uint8_t value);
  // The 8 bytes of `value`, least significant first.
  void write_u64(std::uint64_t value);
  // The bytes of `text` followed by one 0xFF byte, so that ("ab","c") and ("a","bc") differ.
  void write_str(std::string_view text);

  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // bytes not yet forming a whole word, little-endian
  std::size_t tail_len_ = 0;    // 0..7
  std::uint64_t length_ = 0;    // bytes written so far
};

using SipHasher13 = BasicSipHasher<1, 3>;
using SipHasher24 = BasicSipHasher<2, 4>;

extern template class BasicSipHasher<1, 3>;
extern template class BasicSipHasher<2, 4>;

// SipHash-1-3 of `bytes` (keys zero unless given).
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
// SipHash-2-4 of `bytes`.
std::uint64_t siphash24(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace ov
