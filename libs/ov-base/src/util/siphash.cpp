#include "ov/base/siphash.hpp"

#include <bit>

namespace ov {
namespace {

inline void siphash_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

inline std::uint64_t siphash_load_le64(const unsigned char* p) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
  return word;
}

}  // namespace

template <int C, int D>
BasicSipHasher<C, D>::BasicSipHasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void BasicSipHasher<C, D>::write(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += n;
  auto compress = [this](std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) siphash_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  };
  // Complete a pending partial word first.
  while (tail_len_ != 0 && n != 0) {
    tail_ |= static_cast<std::uint64_t>(*p) << (8 * tail_len_);
    ++p;
    --n;
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  while (n >= 8) {
    compress(siphash_load_le64(p));
    p += 8;
    n -= 8;
  }
  for (std::size_t i = 0; i < n; ++i) tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  tail_len_ += n;
}

template <int C, int D>
void BasicSipHasher<C, D>::write_u8(std::uint8_t value) {
  const char byte = static_cast<char>(value);
  write(std::string_view(&byte, 1));
}

template <int C, int D>
void BasicSipHasher<C, D>::write_u64(std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  write(std::string_view(bytes, 8));
}

template <int C, int D>
void BasicSipHasher<C, D>::write_str(std::string_view text) {
  write(text);
  write_u8(0xFF);
}

template <int C, int D>
std::uint64_t BasicSipHasher<C, D>::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t last = ((length_ & 0xFF) << 56) | tail_;
  v3 ^= last;
  for (int i = 0; i < C; ++i) siphash_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < D; ++i) siphash_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

template class BasicSipHasher<1, 3>;
template class BasicSipHasher<2, 4>;

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHasher13 hasher(k0, k1);
  hasher.write(bytes);
  return hasher.finish();
}

std::uint64_t siphash24(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHasher24 hasher(k0, k1);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace ov
