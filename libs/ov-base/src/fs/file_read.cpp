#include "ov/base/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "ov/base/os_error.hpp"

namespace ov {
namespace {

// Closes the descriptor on every way out.
class FileReadDescriptor {
 public:
  explicit FileReadDescriptor(int fd) : fd_(fd) {}
  ~FileReadDescriptor() { ::close(fd_); }
  FileReadDescriptor(const FileReadDescriptor&) = delete;
  FileReadDescriptor& operator=(const FileReadDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_last_os_error();
  const FileReadDescriptor file(fd);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_os_error();
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace ov
