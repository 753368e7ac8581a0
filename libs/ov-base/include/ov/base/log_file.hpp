// ov/base/log_file.hpp: the daily log files, one text line per stored log entry, so that the
// log can be read with ordinary tools.
//
// Files live in the logs directory: "orvo-agent-YYYY-MM-DD.log" for the first file of a UTC
// day and "orvo-agent-YYYY-MM-DD.N.log" (N = 1, 2, ...) for its continuations once a file has
// reached the size limit. Lines look like
//   [2026-03-01T08:15:30.250+00:00] INFO [config] load_config — loaded 3 providers
//   [2026-03-01T08:15:30.250+00:00] WARN [provider] chat — request failed | {"status":500}
// (the em dash is U+2014; " | details" only when the entry has details; session and agent
// ids are not written).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ov/base/log.hpp"

namespace ov::logging {

// Prefix shared by every daily log file name (retention matches files by it).
inline constexpr std::string_view kLogFilePrefix = "orvo-agent-";

// "orvo-agent-<date>.log" for `part` 0, "orvo-agent-<date>.<part>.log" otherwise.
std::string daily_log_file_name(std::string_view date, unsigned part);

// The line of `entry`, ending in a line feed; the level in upper case.
std::string format_log_file_line(const LogEntry& entry);

// Appends entries to the daily file of their UTC date. Owned by the logging thread.
// Thread safety: one thread at a time.
class DailyLogWriter {
 public:
  DailyLogWriter(std::filesystem::path logs_dir, std::uint64_t size_limit_bytes);
  ~DailyLogWriter();  // closes the open file
  DailyLogWriter(const DailyLogWriter&) = delete;
  DailyLogWriter& operator=(const DailyLogWriter&) = delete;

  // The size at which the current file is continued in the next numbered one.
  void set_size_limit(std::uint64_t bytes);

  // Appends the entry's line. A new file is chosen on a change of date, when the current
  // file has reached the limit, or after a failed open: numbering starts again at the plain
  // file, and the first file that is missing or below the limit is used. A file can exceed
  // the limit by one line. Failures go to standard error ("Failed to open log file: ...");
  // the entry is then missing from the files.
  void write(const LogEntry& entry);

  // The file now open; empty when none is.
  const std::filesystem::path& current_file() const { return current_path_; }

 private:
  void open_for(std::string_view date);
  void close_file();

  std::filesystem::path logs_dir_;
  std::uint64_t size_limit_;
  int fd_ = -1;
  std::filesystem::path current_path_;
  std::string current_date_;
  std::uint64_t current_size_ = 0;
};

}  // namespace ov::logging
