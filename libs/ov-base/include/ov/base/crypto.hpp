// ov/base/crypto.hpp: digests, HMAC, hex and base64, and random bytes.
//
// Byte strings travel as std::string / std::string_view (any bytes, not text); fixed-size
// digests as std::array. Hex is lower-case. Base64 uses the standard alphabet with padding.
//
//   ov::crypto::sha256_hex("abc")
//       == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
//
// Every function may be called from any thread; a Sha256 object belongs to one thread at
// a time. No OpenSSL header here: the implementation uses OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ov::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `data`, raw and as 64 lower-case hex digits.
Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// SHA-256 fed in pieces, for large inputs.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything fed so far. The hasher is spent afterwards: further calls to
  // update or finish are programming errors (abort).
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 of a file's content, read in blocks. Throws OsError when the file cannot be read
// (the caller adds the context naming the file).
std::string sha256_file_hex(const std::filesystem::path& path);

using Blake3Digest = std::array<std::uint8_t, 32>;

// BLAKE3 of `data` (the default 32-byte output), raw and as 64 lower-case hex digits.
Blake3Digest blake3(std::string_view data);
std::string blake3_hex(std::string_view data);

using Blake3Key = std::array<std::uint8_t, 32>;

// BLAKE3 fed in pieces: plain, keyed (a 32-byte key, for keyed digests whose inputs must not
// be guessable from the output) or in key-derivation mode (a fixed context string).
//
//   ov::crypto::Blake3 h = ov::crypto::Blake3::keyed(key);
//   h.update(tag);
//   h.update(part);
//   ov::crypto::Blake3Digest d = h.finish();
//
// Movable, not copyable; one thread at a time.
class Blake3 {
 public:
  Blake3();  // plain hashing
  static Blake3 keyed(const Blake3Key& key);
  static Blake3 derive_key(std::string_view context);
  ~Blake3();
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;

  void update(std::string_view data);
  void update(std::span<const std::uint8_t> data);
  // The 32-byte digest of everything fed so far. The hasher is spent afterwards: further
  // calls to update or finish are programming errors (abort), as is any use after a move.
  Blake3Digest finish();
  std::string finish_hex();

 private:
  struct Impl;
  explicit Blake3(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Keyed BLAKE3 of `data` under `key`.
Blake3Digest blake3_keyed(const Blake3Key& key, std::string_view data);

// SHA-1 and MD5 as lower-case hex (for formats that name them; not for security).
std::string sha1_hex(std::string_view data);
std::string md5_hex(std::string_view data);

// HMAC-SHA-256 of `data` under `key`.
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hex of bytes.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Standard base64 with '=' padding.
std::string base64_encode(std::string_view bytes);
// Decodes standard padded base64. Throws ov::Error naming the problem for anything else:
// a length that is not a multiple of four, a byte outside the alphabet, misplaced padding,
// or set bits after the last encoded byte (a text that no encoder writes).
std::string base64_decode(std::string_view text);

// `count` bytes from the system's cryptographic random source. A failing source aborts the
// process: nothing that needs secrets can continue without it.
std::string random_bytes(std::size_t count);

}  // namespace ov::crypto
