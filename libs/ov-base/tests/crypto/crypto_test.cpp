#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <span>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/base/os_error.hpp"

namespace ov::crypto {
namespace {

TEST(CryptoDigest, MatchesPublishedVectors) {
  struct Case {
    const char* name;
    std::string (*digest)(std::string_view);
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"sha256 empty", sha256_hex, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 abc", sha256_hex, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256 two blocks", sha256_hex, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"sha256 million a", sha256_hex, std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"sha1 empty", sha1_hex, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha1 abc", sha1_hex, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"md5 empty", md5_hex, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5 abc", md5_hex, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"blake3 empty", blake3_hex, "", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"blake3 abc", blake3_hex, "abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.digest(c.input), c.hex);
  }
  EXPECT_EQ(hex_encode(sha256("abc")), sha256_hex("abc"));
}

TEST(CryptoDigest, IncrementalHashingEqualsOneShot) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 hasher;
  for (char c : text) hasher.update(std::string_view(&c, 1));
  EXPECT_EQ(hasher.finish_hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// The BLAKE3 test-vector input: byte i is i mod 251.
std::string blake3_vector_input(std::size_t length) {
  std::string input(length, '\0');
  for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<char>(i % 251);
  return input;
}

TEST(CryptoBlake3, KeyedAndDerivedModesMatchPublishedVectorsFedInAnyPieces) {
  const std::string key_text = "whats the Elvish word for friend";
  Blake3Key key{};
  std::copy(key_text.begin(), key_text.end(), key.begin());
  const std::string context = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  struct Case {
    std::size_t length;
    const char* keyed;
    const char* derived;
  };
  // Lengths around the 1024-byte chunk size, where the tree gains a parent node.
  const Case cases[] = {
      {0, "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
       "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
      {1, "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
       "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
      {1023, "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e",
       "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
      {1024, "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
       "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
      {1025, "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
       "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
      {3073, "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a",
       "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string input = blake3_vector_input(c.length);
    EXPECT_EQ(hex_encode(blake3_keyed(key, input)), c.keyed);
    // Uneven pieces that cross chunk and block boundaries must not change the digest.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{1000}}) {
      Blake3 keyed = Blake3::keyed(key);
      Blake3 derived = Blake3::derive_key(context);
      for (std::size_t at = 0; at < input.size(); at += piece) {
        const std::string_view part = std::string_view(input).substr(at, piece);
        keyed.update(part);
        derived.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
      }
      EXPECT_EQ(keyed.finish_hex(), c.keyed) << "pieces of " << piece;
      EXPECT_EQ(derived.finish_hex(), c.derived) << "pieces of " << piece;
    }
  }
  // The plain mode of the hasher is the one-shot digest.
  Blake3 plain;
  plain.update("a");
  plain.update("bc");
  EXPECT_EQ(plain.finish_hex(), blake3_hex("abc"));
  // A moved hasher carries its state.
  Blake3 first = Blake3::keyed(key);
  first.update("abc");
  Blake3 second = std::move(first);
  EXPECT_EQ(second.finish(), blake3_keyed(key, "abc"));
}

TEST(CryptoDigest, HashesFilesInBlocks) {
  const auto path = std::filesystem::temp_directory_path() / ("ov-crypto-" + std::to_string(::getpid()));
  // Larger than the read buffer and not a multiple of it.
  std::string content;
  for (int i = 0; i < 50000; ++i) content += std::to_string(i) + '\n';
  std::ofstream(path, std::ios::binary) << content;
  EXPECT_EQ(sha256_file_hex(path), sha256_hex(content));
  std::filesystem::remove(path);
  try {
    sha256_file_hex(path);
    ADD_FAILURE() << "hashed a missing file";
  } catch (const OsError& e) {
    EXPECT_EQ(e.errno_value(), ENOENT);
  }
}

TEST(CryptoHmac, MatchesRfc4231Vectors) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* hex;
  };
  const Case cases[] = {
      {"case 1", std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"key longer than a block", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"empty key", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.hex);
  }
}

TEST(CryptoBase64, RoundTripsRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
}

TEST(CryptoBase64, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"Zg", "invalid base64: length 2 is not a multiple of 4"},
      {"Zm9v\n", "invalid base64: length 5 is not a multiple of 4"},
      {"Zm9-", "invalid base64: byte 45 at offset 3"},
      {"Zm 9", "invalid base64: byte 32 at offset 2"},
      {"Z=9v", "invalid base64: padding at offset 1"},
      {"====", "invalid base64: padding at offset 0"},
      {"Zh==", "invalid base64: unused bits set at offset 1"},
      {"Zm9=", "invalid base64: unused bits set at offset 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT([&] { base64_decode(c.text); }, ::testing::ThrowsMessage<Error>(c.message));
  }
}

TEST(CryptoRandom, GivesFreshBytesOfTheRequestedLength) {
  EXPECT_EQ(random_bytes(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string bytes = random_bytes(32);
    ASSERT_EQ(bytes.size(), 32u);
    seen.insert(bytes);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace ov::crypto
