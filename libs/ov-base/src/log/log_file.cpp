#include "ov/base/log_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace ov::logging {
namespace fs = std::filesystem;

namespace {

// Size of an existing file; nullopt when it does not exist. A size that cannot be read
// counts as 0.
std::optional<std::uint64_t> existing_size(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_size);
  if (errno == ENOENT) return std::nullopt;
  return 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string daily_log_file_name(std::string_view date, unsigned part) {
  if (part == 0) return fmt::format("{}{}.log", kLogFilePrefix, date);
  return fmt::format("{}{}.{}.log", kLogFilePrefix, date, part);
}

std::string format_log_file_line(const LogEntry& entry) {
  std::string level = entry.level;
  for (char& c : level) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (entry.details) {
    return fmt::format("[{}] {} [{}] {} \u2014 {} | {}\n", entry.timestamp, level, entry.category,
                       entry.source, entry.message, *entry.details);
  }
  return fmt::format("[{}] {} [{}] {} \u2014 {}\n", entry.timestamp, level, entry.category,
                     entry.source, entry.message);
}

DailyLogWriter::DailyLogWriter(fs::path logs_dir, std::uint64_t size_limit_bytes)
    : logs_dir_(std::move(logs_dir)), size_limit_(size_limit_bytes) {}

DailyLogWriter::~DailyLogWriter() { close_file(); }

void DailyLogWriter::set_size_limit(std::uint64_t bytes) { size_limit_ = bytes; }

void DailyLogWriter::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  current_path_.clear();
}

void DailyLogWriter::open_for(std::string_view date) {
  close_file();
  std::error_code ec;
  fs::create_directories(logs_dir_, ec);
  if (ec) {
    fmt::print(stderr, "Failed to open log file: {}\n", ec.message());
    return;
  }
  current_date_ = std::string(date);

  fs::path chosen;
  std::uint64_t size = 0;
  for (unsigned part = 0;; ++part) {
    const fs::path candidate = logs_dir_ / daily_log_file_name(date, part);
    const std::optional<std::uint64_t> found = existing_size(candidate);
    // The plain file and every continuation: a missing file starts empty, an existing one
    // is continued while it is below the limit.
    if (!found || *found < size_limit_) {
      chosen = candidate;
      size = found.value_or(0);
      break;
    }
  }

  const int fd = ::open(chosen.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    fmt::print(stderr, "Failed to open log file: {}\n", std::strerror(errno));
    return;
  }
  fd_ = fd;
  current_path_ = chosen;
  current_size_ = size;
}

void DailyLogWriter::write(const LogEntry& entry) {
  const std::string_view date = std::string_view(entry.timestamp).substr(0, 10);
  if (fd_ < 0 || date != current_date_ || current_size_ >= size_limit_) open_for(date);
  if (fd_ < 0) return;
  const std::string line = format_log_file_line(entry);
  // A failed write loses the line; the file stays open for the next one.
  if (write_all(fd_, line)) current_size_ += line.size();
}

}  // namespace ov::logging
