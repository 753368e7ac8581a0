#include "ov/eval/json_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/os_error.hpp"

namespace ov::eval {
namespace {

void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_last_os_error();
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      throw OsError(saved);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) throw_last_os_error();
}

}  // namespace

void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
  // Serialize first: a value that cannot be written must not truncate an earlier file.
  const std::string text = ov::json::dump_pretty(value);
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    ov::with_context("creating directory " + parent.string(), [&] {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) throw OsError(ec.value());
    });
  }
  ov::with_context("writing JSON " + path.string(), [&] { write_whole_file(path, text); });
}

}  // namespace ov::eval
