#include <gtest/gtest.h>

extern "C" {
#include <blake3.h>
}

#include <cstdio>
#include <string>

namespace {
std::string blake3_hex(const std::string& input) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, input.data(), input.size());
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  std::string hex;
  char pair[3];
  for (unsigned char byte : out) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}
}  // namespace

TEST(Blake3, MatchesKnownVectors) {
  // Vectors produced by Debian's b3sum.
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}
