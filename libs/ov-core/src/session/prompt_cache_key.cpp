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
#include "ov/core/agent/model_rules.hpp"

#include <nlohmann/json.hpp>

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

// ---- the routing key a provider request carries

namespace ov::core {
namespace {

std::string routing_hex(const RoutingDigest& digest, std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digits);
  for (std::size_t i = 0; i < digest.size() && out.size() < digits; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    if (out.size() < digits) out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::string_view routing_trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string routing_tool_catalog(const PromptCacheRoutingInput& in) {
  try {
    std::string out = "[";
    bool first = true;
    for (const std::vector<nlohmann::json>* list : {in.tools, in.deferred_tools}) {
      if (list == nullptr) continue;
      for (const nlohmann::json& tool : *list) {
        if (!first) out.push_back(',');
        first = false;
        out += tool.dump();
      }
    }
    out.push_back(']');
    return out;
  } catch (const std::exception&) {
    return std::string(kToolCatalogSerializationError);
  }
}

}  // namespace

std::string prompt_cache_routing_key(const RoutingKey& key, const PromptCacheRoutingInput& in) {
  const std::string catalog = routing_tool_catalog(in);
  std::string instance;
  if (in.provider_id) {
    instance = std::string(*in.provider_id);
    instance.push_back('\0');
    instance += routing_trim_slashes(in.base_url);
  } else {
    instance = std::string(kProviderInstanceUnavailable);
  }
  const std::string_view main_parts[] = {in.request_shape, in.model_id, "v3", instance,
                                         in.account, in.system_prompt, catalog};
  const RoutingDigest main = prompt_cache_routing_digest(key, main_parts);

  std::string_view scope = in.agent_id;
  if (in.incognito) scope = in.session_id ? *in.session_id : std::string_view("incognito");
  const std::string_view scope_parts[] = {scope};
  const RoutingDigest scope_digest = prompt_cache_routing_digest(key, scope_parts);

  return "ov:v3:" + std::string(in.request_shape) + ":" + routing_hex(scope_digest, 12) + ":" + routing_hex(main, 24);
}

std::string prompt_cache_routing_key(const PromptCacheRoutingInput& input) {
  return prompt_cache_routing_key(prompt_cache_routing_key_state().key, input);
}

std::string_view request_shape_name(ApiType shape) {
  switch (shape) {
    case ApiType::Anthropic: return "Anthropic";
    case ApiType::OpenaiChat: return "OpenAIChat";
    case ApiType::OpenaiResponses: return "OpenAIResponses";
    case ApiType::Codex: return "Codex";
  }
  return "OpenAIChat";
}

std::string prompt_cache_account_kind(const ProviderBinding& b) {
  std::string kind;
  std::string identity;
  switch (b.api_type) {
    case ApiType::Anthropic:
      if (b.anthropic_workspace_id) {
        kind = "anthropic-workspace";
        identity = *b.anthropic_workspace_id + '\0' + b.api_key;
      } else {
        kind = "anthropic-key";
        identity = b.api_key;
      }
      break;
    case ApiType::OpenaiChat:
      kind = "openai-chat-key";
      identity = b.api_key;
      break;
    case ApiType::OpenaiResponses:
      kind = "openai-responses-key";
      identity = b.api_key;
      break;
    case ApiType::Codex:
      kind = b.account_id.empty() ? "codex-oauth" : "codex-account";
      identity = b.account_id.empty() ? b.access_token : b.account_id;
      break;
  }
  return kind + ":" + std::string(routing_trim_slashes(b.base_url)) + ":" +
         audit_fingerprint("prompt-cache-account", identity).substr(0, 16);
}

}  // namespace ov::core
