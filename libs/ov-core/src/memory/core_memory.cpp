#include "ov/core/memory/core_memory.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <system_error>

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/file_read.hpp"
#include "ov/base/json.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/text.hpp"

namespace ov::core {
namespace {

namespace fs = std::filesystem;

bool core_memory_is_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A UUID as 32 hex digits, hyphenated 8-4-4-4-12, braced, or as a URN.
bool core_memory_is_uuid(std::string_view id) {
  if (id.size() == 32) return core_memory_is_hex(id);
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') id = id.substr(1, 36);
  if (id.size() == 45 && id.substr(0, 9) == "urn:uuid:") id = id.substr(9);
  if (id.size() != 36) return false;
  for (const std::size_t dash : {8U, 13U, 18U, 23U}) {
    if (id[dash] != '-') return false;
  }
  return core_memory_is_hex(id.substr(0, 8)) && core_memory_is_hex(id.substr(9, 4)) &&
         core_memory_is_hex(id.substr(14, 4)) && core_memory_is_hex(id.substr(19, 4)) &&
         core_memory_is_hex(id.substr(24, 12));
}

// The whole file, or nullopt when it does not exist. Other failures are thrown naming it.
std::optional<std::string> core_memory_read_file(const fs::path& path) {
  try {
    return ov::read_whole_file(path);
  } catch (const ov::OsError& e) {
    if (e.errno_value() == ENOENT || e.errno_value() == ENOTDIR) return std::nullopt;
    throw ov::Error(fmt::format("Cannot read {}: {}", ov::json::display_path(path), ov::os_error_text(e.errno_value())));
  }
}

std::atomic<std::chrono::milliseconds::rep>& core_memory_lock_timeout_ms() {
  static std::atomic<std::chrono::milliseconds::rep> timeout{
      std::chrono::duration_cast<std::chrono::milliseconds>(kCoreMemoryLockTimeout).count()};
  return timeout;
}

struct MemoryBackendSlot {
  std::mutex m;
  std::shared_ptr<MemoryBackend> backend;  // guarded by m
};
MemoryBackendSlot& memory_backend_slot() {
  static MemoryBackendSlot slot;
  return slot;
}

}  // namespace

std::timed_mutex& core_memory_repository_lock() {
  static std::timed_mutex lock;
  return lock;
}

CoreMemoryPaths core_memory_paths(const MemoryScope& scope) {
  fs::path base;
  bool mirrored = true;
  if (scope.type == "global") {
    base = ov::data_root_dir();
  } else if (scope.type == "agent") {
    base = ov::agent_dir(scope.id.value_or(""));
  } else if (scope.type == "project") {
    if (!scope.id || !core_memory_is_uuid(*scope.id)) throw ov::Error("invalid project id");
    base = ov::project_dir(*scope.id);
    mirrored = false;
  } else {
    throw ov::Error(fmt::format("unknown memory scope type: {}", scope.type));
  }
  CoreMemoryPaths paths{base / "memory" / "MEMORY.md", std::nullopt};
  if (mirrored) paths.legacy = base / "memory.md";
  return paths;
}

CoreMemoryRead read_core_memory(const MemoryScope& scope) {
  const CoreMemoryPaths paths = core_memory_paths(scope);
  std::unique_lock lock(core_memory_repository_lock(), std::defer_lock);
  if (!lock.try_lock_for(std::chrono::milliseconds(core_memory_lock_timeout_ms().load()))) {
    throw ov::Error("timed out waiting for the Core Memory repository lock");
  }
  std::optional<std::string> text = core_memory_read_file(paths.canonical);
  if (!text && paths.legacy) text = core_memory_read_file(*paths.legacy);
  if (text && !ov::is_valid_utf8(*text)) throw ov::Error("Core MEMORY.md must be UTF-8");
  return CoreMemoryRead{std::move(text)};
}

std::shared_ptr<MemoryBackend> set_memory_backend(std::shared_ptr<MemoryBackend> backend) {
  const std::lock_guard lock(memory_backend_slot().m);
  std::swap(memory_backend_slot().backend, backend);
  return backend;
}

std::shared_ptr<MemoryBackend> memory_backend() {
  const std::lock_guard lock(memory_backend_slot().m);
  return memory_backend_slot().backend;
}

std::shared_ptr<MemoryBackend> require_memory_backend() {
  std::shared_ptr<MemoryBackend> backend = memory_backend();
  if (!backend) throw ov::Error("Memory backend not initialized");
  return backend;
}

namespace detail {
ScopedCoreMemoryLockTimeoutForTesting::ScopedCoreMemoryLockTimeoutForTesting(std::chrono::milliseconds timeout)
    : previous_(core_memory_lock_timeout_ms().exchange(timeout.count())) {}
ScopedCoreMemoryLockTimeoutForTesting::~ScopedCoreMemoryLockTimeoutForTesting() {
  core_memory_lock_timeout_ms().store(previous_.count());
}
}  // namespace detail

}  // namespace ov::core
