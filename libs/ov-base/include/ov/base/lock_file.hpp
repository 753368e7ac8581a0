// ov/base/lock_file.hpp: cross-process lock files (flock), held as long as a handle is open.
//
//   if (std::optional<ov::LockFile> lock = ov::try_lock_file(dir / "runtime.lock")) {
//     lock->rewrite(fmt::format("{}\n", ::getpid()));   // this process owns the state
//   } else {
//     // another open file description holds it; retry on your own schedule
//   }
//
// The lock belongs to the open file description, so a second `try_lock_file` on the same
// path in the same process also reports the lock as held.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>

namespace ov {

// An open descriptor of a lock file on which an exclusive flock is held; destroying (or
// moving from and destroying) the handle releases the lock.
// Thread safety: one handle is used by one thread at a time.
class LockFile {
 public:
  explicit LockFile(int fd) noexcept : fd_(fd) {}
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  int fd() const noexcept { return fd_; }
  // Empties the lock file and writes `content` from its start (for owner records such as
  // a process id). Throws ov::OsError.
  void rewrite(std::string_view content);
  // Closes the descriptor now, releasing the lock.
  void release() noexcept;

 private:
  int fd_;
};

// Opens (creating when missing, mode 0600, never truncating) `path`, creating missing parent
// directories, and tries an exclusive non-blocking flock. Returns the handle when taken and
// nullopt, at once, when another open file description holds the lock. Throws ov::OsError
// for every other failure. Never waits.
std::optional<LockFile> try_lock_file(const std::filesystem::path& path);

// Takes the lock on `path`, trying again every `retry_interval` while another holder has
// it. Throws ov::Error(`timeout_message`) once `timeout` has passed without the lock, and
// what try_lock_file throws. Blocks the calling thread.
LockFile lock_file_waiting(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds retry_interval, const std::string& timeout_message);

}  // namespace ov
