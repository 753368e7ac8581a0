// Digests, HMAC and random bytes through OpenSSL's EVP interface; hex and base64 by hand
// because OpenSSL's base64 decoder accepts whitespace and unpadded text that we refuse.

#include "ov/base/crypto.hpp"

#include <blake3.h>

#include <fcntl.h>
#include <sys/random.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/os_error.hpp"

namespace ov::crypto {
namespace {

const auto* bytes_of(std::string_view data) { return reinterpret_cast<const unsigned char*>(data.data()); }

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

MdContext new_context(const EVP_MD* md) {
  MdContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) fatal("OpenSSL digest initialisation failed");
  return context;
}

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1) fatal("OpenSSL digest failed");
  return hex_encode(std::span<const std::uint8_t>(out, length));
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

struct Sha256::Impl {
  MdContext context = new_context(EVP_sha256());
  bool finished = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  OV_ASSERT(!impl_->finished, "Sha256::update after finish");
  if (EVP_DigestUpdate(impl_->context.get(), data.data(), data.size()) != 1) fatal("OpenSSL digest update failed");
}

Sha256Digest Sha256::finish() {
  OV_ASSERT(!impl_->finished, "Sha256::finish called twice");
  impl_->finished = true;
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(impl_->context.get(), out.data(), &length) != 1 || length != out.size()) {
    fatal("OpenSSL digest finalisation failed");
  }
  return out;
}

std::string Sha256::finish_hex() { return hex_encode(finish()); }

Sha256Digest sha256(std::string_view data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

Blake3Digest blake3(std::string_view data) {
  static_assert(BLAKE3_OUT_LEN == std::tuple_size_v<Blake3Digest>);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Blake3Digest digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

std::string blake3_hex(std::string_view data) { return hex_encode(blake3(data)); }

struct Blake3::Impl {
  blake3_hasher hasher;
  bool finished = false;
};

Blake3::Blake3() : impl_(std::make_unique<Impl>()) { blake3_hasher_init(&impl_->hasher); }

Blake3::Blake3(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Blake3 Blake3::keyed(const Blake3Key& key) {
  auto impl = std::make_unique<Impl>();
  blake3_hasher_init_keyed(&impl->hasher, key.data());
  return Blake3(std::move(impl));
}

Blake3 Blake3::derive_key(std::string_view context) {
  auto impl = std::make_unique<Impl>();
  blake3_hasher_init_derive_key_raw(&impl->hasher, context.data(), context.size());
  return Blake3(std::move(impl));
}

Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;

void Blake3::update(std::string_view data) {
  OV_ASSERT(impl_ != nullptr && !impl_->finished, "Blake3::update after finish or move");
  blake3_hasher_update(&impl_->hasher, data.data(), data.size());
}

void Blake3::update(std::span<const std::uint8_t> data) {
  update(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Blake3Digest Blake3::finish() {
  OV_ASSERT(impl_ != nullptr && !impl_->finished, "Blake3::finish called twice or after move");
  impl_->finished = true;
  Blake3Digest digest{};
  blake3_hasher_finalize(&impl_->hasher, digest.data(), digest.size());
  return digest;
}

std::string Blake3::finish_hex() { return hex_encode(finish()); }

Blake3Digest blake3_keyed(const Blake3Key& key, std::string_view data) {
  Blake3 hasher = Blake3::keyed(key);
  hasher.update(data);
  return hasher.finish();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_last_os_error();
  Sha256 hasher;
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      throw OsError(saved);
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hasher.finish_hex();
}

std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }

std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  unsigned int length = 0;
  // OpenSSL reads a null key pointer as "no key given" and fails; an empty key is valid.
  const char* key_bytes = key.empty() ? "" : key.data();
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), bytes_of(data), data.size(), out.data(), &length) ==
          nullptr ||
      length != out.size()) {
    fatal("OpenSSL HMAC failed");
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span<const std::uint8_t>(bytes_of(bytes), bytes.size()));
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = bytes_of(bytes);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(kBase64[(n >> 6) & 63]);
    out.push_back(kBase64[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = p[i] << 16;
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(kBase64[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw Error(fmt::format("invalid base64: length {} is not a multiple of 4", text.size()));
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data_end = text.size() - padding;
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int value = base64_value(c);
    if (value < 0) {
      throw Error(c == '=' ? fmt::format("invalid base64: padding at offset {}", i)
                           : fmt::format("invalid base64: byte {} at offset {}", static_cast<unsigned>(c), i));
    }
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>((group >> 16) & 0xFF));
      out.push_back(static_cast<char>((group >> 8) & 0xFF));
      out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
    }
  }
  if (padding == 1) {  // three symbols: 18 bits, two bytes, two unused bits
    if ((group & 0x3) != 0) throw Error(fmt::format("invalid base64: unused bits set at offset {}", data_end - 1));
    out.push_back(static_cast<char>((group >> 10) & 0xFF));
    out.push_back(static_cast<char>((group >> 2) & 0xFF));
  } else if (padding == 2) {  // two symbols: 12 bits, one byte, four unused bits
    if ((group & 0xF) != 0) throw Error(fmt::format("invalid base64: unused bits set at offset {}", data_end - 1));
    out.push_back(static_cast<char>((group >> 4) & 0xFF));
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  // The kernel's generator directly: it needs no set-up, where the first RAND_bytes of a
  // process seeds OpenSSL's generator (milliseconds that every short-lived process paid).
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::getrandom(out.data() + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("the system random source failed");
    }
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace ov::crypto
