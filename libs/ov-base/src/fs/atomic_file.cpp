#include "ov/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include "ov/base/error.hpp"
#include "ov/base/os_error.hpp"

namespace ov {
namespace detail {
namespace {
thread_local ScopedFileFaultForTesting* g_fault = nullptr;
thread_local const std::function<int(FileStep)>* g_fault_hook = nullptr;
}  // namespace

ScopedFileFaultForTesting::ScopedFileFaultForTesting(std::function<int(FileStep)> hook)
    : hook_(std::move(hook)), previous_(g_fault) {
  g_fault = this;
  g_fault_hook = &hook_;
}

ScopedFileFaultForTesting::~ScopedFileFaultForTesting() {
  g_fault = previous_;
  g_fault_hook = previous_ != nullptr ? &previous_->hook_ : nullptr;
}

}  // namespace detail

namespace {

using detail::FileStep;

// The injected errno for `step`, or 0 when the real system call should run.
int injected(FileStep step) {
  return detail::g_fault_hook != nullptr ? (*detail::g_fault_hook)(step) : 0;
}

// Each wrapper returns 0 on success and the errno on failure.
int write_all(int fd, std::string_view data) {
  if (int e = injected(FileStep::Write)) return e;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync_fd(int fd) {
  if (int e = injected(FileStep::Fsync)) return e;
  return ::fsync(fd) == 0 ? 0 : errno;
}

int set_mode(int fd, unsigned mode) {
  if (int e = injected(FileStep::Chmod)) return e;
  return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int e = injected(FileStep::Rename)) return e;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int link_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int e = injected(FileStep::Link)) return e;
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int sync_directory(const std::filesystem::path& dir) {
  if (int e = injected(FileStep::SyncDirectory)) return e;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

int create_parent_directories(const std::filesystem::path& target) {
  const std::filesystem::path parent = target.parent_path();
  if (parent.empty()) return 0;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  return ec ? ec.value() : 0;
}

std::int64_t unix_nanos_now() {
  // system_clock on Linux counts nanoseconds in 64 bits, so the count always fits.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::filesystem::path temp_path_now(const std::filesystem::path& target) {
  return atomic_temp_path(target, static_cast<std::int64_t>(::getpid()), unix_nanos_now());
}

// Creates `temp` exclusively with `mode`, writes, flushes and sets the exact mode, then
// closes. Returns 0 or the first errno; `created` tells whether the file exists afterwards.
int write_temp_file(const std::filesystem::path& temp, std::string_view data, unsigned mode, bool& created) {
  created = false;
  // O_EXCL also refuses a symbolic link planted under the temporary name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  created = true;
  int error = write_all(fd, data);
  if (error == 0) error = sync_fd(fd);
  // The mode is set on the descriptor rather than by path: same result, but no window in
  // which the name could be swapped for a link to some other file.
  if (error == 0) error = set_mode(fd, mode);
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

std::string AtomicWriteOutcome::error_text() const {
  return kind_ == Kind::Durable ? std::string() : os_error_text(errno_value_);
}

void AtomicWriteOutcome::throw_unless_durable() const {
  if (kind_ != Kind::Durable) throw OsError(errno_value_);
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::int64_t pid,
                                       std::int64_t unix_nanos) {
  const std::string name = target.filename().string();
  const std::string suffix = "tmp." + std::to_string(pid) + "." + std::to_string(unix_nanos);
  const std::size_t dot = name.rfind('.');
  std::string temp_name;
  if (dot == std::string::npos || dot == 0) {
    temp_name = name + "." + suffix;
  } else {
    temp_name = name.substr(0, dot + 1) + suffix;
  }
  return target.parent_path() / temp_name;
}

AtomicWriteOutcome atomic_write_with_mode(const std::filesystem::path& target, std::string_view data,
                                          unsigned mode) {
  const std::filesystem::path temp = temp_path_now(target);
  if (int e = create_parent_directories(target)) return AtomicWriteOutcome::failed(e);

  bool created = false;
  int error = write_temp_file(temp, data, mode, created);
  if (!created) return AtomicWriteOutcome::failed(error);  // nothing of ours to remove
  if (error == 0) error = rename_path(temp, target);
  if (error != 0) {
    ::unlink(temp.c_str());  // best effort: the failure reported is the first one
    return AtomicWriteOutcome::failed(error);
  }

  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    if (int e = sync_directory(parent)) return AtomicWriteOutcome::published_unsynced(e);
  }
  return AtomicWriteOutcome::durable();
}

AtomicWriteOutcome write_secure_file(const std::filesystem::path& target, std::string_view data) {
  return atomic_write_with_mode(target, data, 0600);
}

void write_secure_file_or_throw(const std::filesystem::path& target, std::string_view data) {
  write_secure_file(target, data).throw_unless_durable();
}

void atomic_write_preserving_mode(const std::filesystem::path& target, std::string_view data) {
  unsigned mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 0777;
  atomic_write_with_mode(target, data, mode).throw_unless_durable();
}

void publish_new_file(const std::filesystem::path& target, std::string_view data) {
  if (int e = create_parent_directories(target)) throw OsError(e);
  const std::filesystem::path temp = temp_path_now(target);
  bool created = false;
  if (int e = write_temp_file(temp, data, 0644, created)) {
    if (created) ::unlink(temp.c_str());
    throw OsError(e);
  }
  // link, not rename: it fails with EEXIST instead of replacing an existing target.
  const int error = link_path(temp, target);
  ::unlink(temp.c_str());
  if (error != 0) throw OsError(error);
}

void replace_executable(const std::filesystem::path& target, const std::filesystem::path& source) {
  if (::chmod(source.c_str(), 0755) != 0) throw_last_os_error();
  const int error = rename_path(source, target);
  if (error == 0) return;
  if (error != EXDEV) throw OsError(error);

  const std::filesystem::path parent = target.parent_path();
  if (parent.empty()) throw CodedError("invalid_input", "target binary path has no parent directory");
  const std::filesystem::path swap = parent / (".orvo-agent.swap." + std::to_string(::getpid()));
  ::unlink(swap.c_str());  // a leftover of an earlier failed attempt; absence is fine

  std::error_code ec;
  std::filesystem::copy_file(source, swap, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) throw OsError(ec.value());
  {
    const int fd = ::open(swap.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_last_os_error();
    const int sync_error = sync_fd(fd);
    ::close(fd);
    if (sync_error != 0) throw OsError(sync_error);
  }
  if (::chmod(swap.c_str(), 0755) != 0) throw_last_os_error();
  if (int e = rename_path(swap, target)) {
    ::unlink(swap.c_str());
    throw OsError(e);
  }
  ::unlink(source.c_str());
}

}  // namespace ov
