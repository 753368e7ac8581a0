// Bounded, confined reading of attachment files and their text.

#include "ov/core/agent/attachment_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/text.hpp"

namespace ov::core {
namespace {

// Closes the descriptor when the read ends, also by an exception.
class AttachmentFd {
 public:
  explicit AttachmentFd(int fd) : fd_(fd) {}
  ~AttachmentFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  AttachmentFd(const AttachmentFd&) = delete;
  AttachmentFd& operator=(const AttachmentFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// `candidate` at or below `root`, component by component (so /a/bc is not inside /a/b).
bool attachment_path_within(const std::filesystem::path& root, const std::filesystem::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) {
      continue;  // the empty last component of a root written with a trailing '/'
    }
    if (c == candidate.end() || *r != *c) {
      return false;
    }
  }
  return true;
}

// The real location of `path` when it lies below one of the scope's roots.
std::optional<std::filesystem::path> attachment_real_path(const std::filesystem::path& path,
                                                          const AttachmentReadScope& scope) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) {
    throw ov::OsError(ec.value());
  }
  for (const auto& root : scope.roots) {
    std::error_code root_ec;
    const auto real_root = std::filesystem::canonical(root, root_ec);
    if (!root_ec && attachment_path_within(real_root, real)) {
      return real;
    }
  }
  return std::nullopt;
}

std::filesystem::path attachment_confined_path(const std::filesystem::path& path, const AttachmentReadScope& scope) {
  if (!path.is_absolute()) {
    throw ov::Error("attachment path is not absolute");
  }
  auto real = attachment_real_path(path, scope);
  if (!real) {
    throw ov::Error("attachment is outside the session's attachment folder and workspace roots");
  }
  return std::move(*real);
}

bool attachment_name_is_text(std::string_view file_name) {
  static constexpr std::string_view kTextExtensions[] = {
      "txt",     "md",     "markdown", "html",     "htm",        "css",      "scss",    "jsx",       "tsx",
      "js",      "mjs",    "cjs",      "ts",       "json",       "jsonl",    "xml",     "yaml",      "yml",
      "toml",    "ini",    "cfg",      "conf",     "sh",         "bash",     "zsh",     "fish",      "ps1",
      "bat",     "cmd",    "py",       "rb",       "go",         "rs",       "c",       "h",         "cc",
      "java",    "scala",  "cpp",      "hpp",      "kt",         "swift",    "lua",     "php",       "sql",
      "graphql", "proto",  "cmake",    "csv",      "tsv",        "log",      "env",     "gitignore", "dockerignore",
      "vue",     "svelte", "astro",    "makefile", "dockerfile", "rakefile", "gemfile", "procfile",  "vagrantfile",
      "r",       "pl",     "cs",       "tex",      "rst",        "diff",     "patch",
  };
  const std::string lower = ov::to_lower_ascii(file_name);
  const auto slash = lower.find_last_of('/');
  const std::string base = slash == std::string::npos ? lower : lower.substr(slash + 1);
  const auto dot = base.find_last_of('.');
  const std::string_view ext =
      dot == std::string::npos ? std::string_view(base) : std::string_view(base).substr(dot + 1);
  return !ext.empty() &&
         std::find(std::begin(kTextExtensions), std::end(kTextExtensions), ext) != std::end(kTextExtensions);
}

}  // namespace

AttachmentReadScope attachment_read_scope(std::string_view session_id,
                                          std::vector<std::filesystem::path> workspace_roots) {
  AttachmentReadScope scope;
  if (!session_id.empty()) {
    try {
      ov::validate_path_component(session_id, "session id");
      scope.roots.push_back(ov::attachments_dir_for(session_id));
    } catch (const std::exception&) {
      // No data directory (or no usable session id): the folder's files count as unreadable.
    }
  }
  for (auto& root : workspace_roots) {
    scope.roots.push_back(std::move(root));
  }
  return scope;
}

std::string read_attachment_file(const std::filesystem::path& path, const AttachmentReadScope& scope) {
  const auto real = attachment_confined_path(path, scope);
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer; it is refused below.
  AttachmentFd fd(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    throw ov::OsError(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw ov::OsError(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    throw ov::Error("attachment is not a regular file");
  }
  const auto too_large = [&] {
    return ov::Error(fmt::format("attachment is larger than {} bytes", scope.max_file_bytes));
  };
  if (static_cast<std::uint64_t>(st.st_size) > scope.max_file_bytes) {
    throw too_large();
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw ov::OsError(errno);
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
    if (bytes.size() > scope.max_file_bytes) {
      throw too_large();  // the file grew while it was read
    }
  }
  return bytes;
}

std::optional<std::uint64_t> attachment_file_size(const std::filesystem::path& path, const AttachmentReadScope& scope) {
  try {
    const auto real = attachment_confined_path(path, scope);
    std::error_code ec;
    const auto status = std::filesystem::status(real, ec);
    if (ec || !std::filesystem::is_regular_file(status)) {
      return std::nullopt;
    }
    const auto size = std::filesystem::file_size(real, ec);
    if (ec) {
      return std::nullopt;
    }
    return size;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_text_like_attachment(std::string_view mime_type, std::string_view file_name) {
  static constexpr std::string_view kTextMimeTypes[] = {
      "application/json",       "application/xml",  "application/javascript", "application/x-javascript",
      "application/typescript", "application/yaml", "application/x-yaml",     "application/toml",
      "application/x-sh",       "application/sql",
  };
  if (mime_type.starts_with("text/") ||
      std::find(std::begin(kTextMimeTypes), std::end(kTextMimeTypes), mime_type) != std::end(kTextMimeTypes)) {
    return true;
  }
  return attachment_name_is_text(file_name);
}

AttachmentExtraction extract_attachment_text(const std::filesystem::path& path, std::string_view file_name,
                                             std::string_view mime_type, const AttachmentReadScope& scope) {
  AttachmentExtraction out;
  std::string bytes = read_attachment_file(path, scope);
  if (is_text_like_attachment(mime_type, file_name) && ov::is_valid_utf8(bytes)) {
    out.text = std::move(bytes);
  }
  return out;
}

}  // namespace ov::core
