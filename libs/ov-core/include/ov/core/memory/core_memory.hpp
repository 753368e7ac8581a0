// ov/core/memory/core_memory.hpp: reading a scope's Core Memory index, and the process-wide
// memory backend handle that others ask for counts.
//
// Core Memory is a small human-editable Markdown index per scope:
//   global   {data}/memory/MEMORY.md, legacy mirror {data}/memory.md
//   agent    {data}/agents/{id}/memory/MEMORY.md, legacy mirror {data}/agents/{id}/memory.md
//   project  {data}/projects/{id}/memory/MEMORY.md, no mirror (the id must be a UUID)
//
//   ov::core::CoreMemoryRead global = ov::core::read_core_memory({.type = "global"});
//   if (global.content) prompt += *global.content;
//
// Reading only reads: the canonical file when it exists, else the legacy mirror when it
// exists, else nothing. Keeping the two files in step is the business of the Core Memory
// writer, which takes the same repository lock.
//
// Thread safety: any thread. Reads and writes of Core Memory in this process are serialised
// by one repository lock; a reader waits for it at most kCoreMemoryLockTimeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ov/core/memory/memory_runtimes.hpp"

namespace ov::core {

inline constexpr std::chrono::seconds kCoreMemoryLockTimeout{10};

// The Core Memory repository lock. Writers of Core Memory files hold it for their whole
// operation; Lock order: taken before any lock of the memory store.
std::timed_mutex& core_memory_repository_lock();

// The canonical index file of a scope and its legacy mirror (none for projects). Throws the
// id errors: ov::validate_agent_id's for an agent, "invalid project id" for a project id that
// is not a UUID, "unknown memory scope type: <type>" for any other type.
struct CoreMemoryPaths {
  std::filesystem::path canonical;
  std::optional<std::filesystem::path> legacy;
};
CoreMemoryPaths core_memory_paths(const MemoryScope& scope);

struct CoreMemoryRead {
  std::optional<std::string> content;  // absent when the scope has no Core Memory file
};

// Reads a scope's Core Memory under the repository lock. Throws ov::Error "timed out waiting
// for the Core Memory repository lock", "Core MEMORY.md must be UTF-8", an I/O error naming
// the file, or the id errors of core_memory_paths.
CoreMemoryRead read_core_memory(const MemoryScope& scope);

// The memory store as far as its neighbours count memories. Created during start-up by the
// memory library; absent before.
class MemoryBackend {
 public:
  virtual ~MemoryBackend() = default;
  // Stored memories in one scope. Blocking; may throw.
  virtual std::uint64_t count(const MemoryScope& scope) = 0;
};

// Installs the backend (nullptr removes it); returns the previous one.
std::shared_ptr<MemoryBackend> set_memory_backend(std::shared_ptr<MemoryBackend> backend);
// The installed backend, or nullptr before start-up installed one.
std::shared_ptr<MemoryBackend> memory_backend();
// The installed backend; throws ov::Error "Memory backend not initialized" when none is.
std::shared_ptr<MemoryBackend> require_memory_backend();

namespace detail {
// Test support: the repository lock time-out of readers while the object lives.
class ScopedCoreMemoryLockTimeoutForTesting {
 public:
  explicit ScopedCoreMemoryLockTimeoutForTesting(std::chrono::milliseconds timeout);
  ~ScopedCoreMemoryLockTimeoutForTesting();
  ScopedCoreMemoryLockTimeoutForTesting(const ScopedCoreMemoryLockTimeoutForTesting&) = delete;
  ScopedCoreMemoryLockTimeoutForTesting& operator=(const ScopedCoreMemoryLockTimeoutForTesting&) = delete;

 private:
  std::chrono::milliseconds previous_;
};
}  // namespace detail

}  // namespace ov::core
