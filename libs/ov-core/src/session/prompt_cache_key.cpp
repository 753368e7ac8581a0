#include "ov/core/session/prompt_cache_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "ov/base/atomic_file.hpp"
#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/base/lock_file.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/paths.hpp"

namespace ov::core {
namespace {

RoutingKey random_key() {
  const std::string bytes = ov::crypto::random_bytes(32);
  RoutingKey key{};
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

std::string_view key_bytes(const RoutingKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

}  // namespace

std::optional<RoutingKey> read_routing_key(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    throw_last_os_error();
  }
  // Read one byte more than a key so that a longer file is told apart from a key.
  std::array<std::uint8_t, 33> buffer{};
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int saved = errno;
      ::close(fd);
      throw OsError(saved);
    }
    if (n == 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (filled != 32) {
    throw Error("prompt-cache routing key has an invalid length");
  }
  RoutingKey key{};
  std::copy_n(buffer.begin(), key.size(), key.begin());
  return key;
}

RoutingKey load_or_create_routing_key(const std::filesystem::path& credentials_dir,
                                      std::chrono::milliseconds publication_wait) {
  with_context("create credentials directory " + credentials_dir.string(), [&] {
    std::error_code ec;
    std::filesystem::create_directories(credentials_dir, ec);
    if (ec) {
      throw OsError(ec.value());
    }
  });
  const std::filesystem::path key_path = credentials_dir / kRoutingKeyFileName;
  const std::filesystem::path lock_path = credentials_dir / kRoutingKeyLockFileName;

  const auto deadline = std::chrono::steady_clock::now() + publication_wait;
  std::chrono::milliseconds backoff(5);
  for (;;) {
    if (std::optional<RoutingKey> key = read_routing_key(key_path)) {
      return *key;
    }
    std::optional<LockFile> lock =
        with_context("lock prompt-cache routing key " + lock_path.string(), [&] { return try_lock_file(lock_path); });
    if (!lock) {
      const auto now = std::chrono::steady_clock::now();
      if (now < deadline) {
        // Another process is creating the key; pausing is the wait for its publication.
        const std::chrono::steady_clock::duration left = deadline - now;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(backoff, left));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
        continue;
      }
      if (std::optional<RoutingKey> key = read_routing_key(key_path)) {
        return *key;
      }
      throw Error("timed out waiting for prompt-cache routing key publication");
    }
    // Another process may have published between the first read and taking the lock.
    if (std::optional<RoutingKey> key = read_routing_key(key_path)) {
      return *key;
    }
    const RoutingKey fresh = random_key();
    const AtomicWriteOutcome written = write_secure_file(key_path, key_bytes(fresh));
    if (!written.published()) {
      std::optional<RoutingKey> reread;
      try {
        reread = read_routing_key(key_path);
      } catch (const std::exception& e) {
        throw Error("write prompt-cache routing key " + key_path.string() + " failed: " + written.error_text() +
                    "; reread failed: " + error_text(e));
      }
      if (reread) {
        return *reread;
      }
      with_context("write prompt-cache routing key " + key_path.string(), [&] { written.throw_unless_durable(); });
    }
    if (std::optional<RoutingKey> key = read_routing_key(key_path)) {
      return *key;
    }
    throw Error("prompt-cache routing key write was not readable");
  }
}

RoutingKey load_or_create_routing_key() { return load_or_create_routing_key(credentials_dir()); }

const PromptCacheRoutingKeyState& prompt_cache_routing_key_state() {
  static const PromptCacheRoutingKeyState state = [] {
    PromptCacheRoutingKeyState s;
    try {
      s.key = load_or_create_routing_key();
    } catch (const std::exception& e) {
      // Keep working on a key of this process only; start-up reports the failure.
      s.key = random_key();
      s.load_error = error_text(e);
    }
    return s;
  }();
  return state;
}

}  // namespace ov::core
