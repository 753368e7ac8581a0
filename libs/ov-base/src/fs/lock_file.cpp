#include "ov/base/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "ov/base/error.hpp"
#include "ov/base/os_error.hpp"

namespace ov {

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void LockFile::rewrite(std::string_view content) {
  if (::ftruncate(fd_, 0) != 0) throw_last_os_error();
  off_t offset = 0;
  while (!content.empty()) {
    const ssize_t n = ::pwrite(fd_, content.data(), content.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_os_error();
    }
    content.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
}

std::optional<LockFile> try_lock_file(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw OsError(ec.value());
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw_last_os_error();
  LockFile handle(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return std::nullopt;  // held by another open file description
    throw OsError(error);
  }
  return handle;
}

LockFile lock_file_waiting(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds retry_interval, const std::string& timeout_message) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (std::optional<LockFile> lock = try_lock_file(path)) return std::move(*lock);
    if (std::chrono::steady_clock::now() - start >= timeout) throw Error(timeout_message);
    std::this_thread::sleep_for(retry_interval);
  }
}

}  // namespace ov
