// ov/base/log.hpp: structured logging: the log entry, levels, the logging switches
// (log_config.json), the log database (logs.db) and the process-wide application logger.
//
// Any thread logs through the entry points below. A call checks that the logger is running,
// filters by level, stamps and queues one LogEntry and returns: it never waits for storage
// and never fails. One logging thread drains the queue (10,000 entries) in batches of up to
// 100, stores each batch in one transaction of the `logs` table and appends the same entries
// to the daily log files (log_file.hpp). Calls made before the core start-up has installed
// the logger are not recorded at all.
//
//   OV_LOG_INFO("config", "load_config", "loaded {} providers", count);
//   OV_LOG_WARN(ov::logging::LogExtras{.details = body, .session_id = sid}, "provider", "chat",
//               "request failed with status {}", status);
//
// The logger does not alter what it is given: texts from outside (error texts, response
// bodies, URLs) go through ov::redact_sensitive (redact.hpp) before they are logged.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::logging {

// One log record, created by a log call and owned by the queue until it is stored.
struct LogEntry {
  // UTC, RFC 3339 with "+00:00" (format_log_timestamp in time.hpp); its first ten
  // characters are the UTC date, which chooses the daily file.
  std::string timestamp;
  std::string level;     // as the caller gave it: "error", "warn", "info", "debug"
  std::string category;  // a stable area word: config, system, logging, provider, tool, ...
  std::string source;    // the operation that logged
  std::string message;
  std::optional<std::string> details;  // stored as NULL when absent
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  bool operator==(const LogEntry&) const = default;
};

// The optional parts of a log call.
struct LogExtras {
  std::optional<std::string> details;
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
};

// "error" 0, "warn" 1, "info" 2, "debug" 3, any other text 4 (matched exactly: lower case,
// no trimming). A lower rank is more severe.
int log_level_rank(std::string_view level);

// The logging switches, kept in "log_config.json" in the data directory.
struct LogConfig {
  bool enabled = true;               // "enabled": when false nothing is logged
  std::string level = "info";        // "level": the most verbose level logged
  std::uint32_t max_age_days = 30;   // "maxAgeDays": age limit of rows and daily files
  std::uint32_t max_size_mb = 100;   // "maxSizeMb": size limit of logs.db in MiB, 0 = none
  bool file_enabled = true;          // "fileEnabled": also append to the daily files
  std::uint32_t file_max_size_mb = 10;  // "fileMaxSizeMb": daily file continued beyond this
  bool operator==(const LogConfig&) const = default;
};

// Whether an entry of `level` is logged under `config`: logging enabled and the level's
// rank not above the configured level's rank (so an unknown configured level passes all).
bool log_entry_passes(const LogConfig& config, std::string_view level);

// Reads a LogConfig from JSON text: an object with the required keys "enabled", "level",
// "maxAgeDays", "maxSizeMb" and the optional "fileEnabled" (true) and "fileMaxSizeMb" (10),
// other keys ignored; or an array of the same values in that order, the last two optional.
// Throws ov::Error for invalid JSON, trailing text, a duplicate or missing key, or a value
// of the wrong type or out of the unsigned 32-bit range.
LogConfig parse_log_config(std::string_view text);

// The file's LogConfig, or the default LogConfig as a whole when the file is missing,
// unreadable or not a valid LogConfig. Never fails and reports nothing.
LogConfig load_log_config(const std::filesystem::path& file);

// The log database: its file and one SQLite connection behind a mutex, shared by the logging
// thread, retention and read-only queries of other subsystems; each holds the mutex only for
// its own statement or transaction. Thread safety: every method from any thread.
class LogDb {
 public:
  ~LogDb();
  LogDb(const LogDb&) = delete;
  LogDb& operator=(const LogDb&) = delete;

  const std::filesystem::path& file() const;

  // Stores `entries` in one transaction (a cached prepared insert); all or nothing. Throws
  // the SQLite error.
  void insert_batch(std::span<const LogEntry> entries);

  // Runs `fn` with the connection while holding the connection mutex. Include
  // <SQLiteCpp/SQLiteCpp.h> to use it.
  void with_connection(const std::function<void(SQLite::Database&)>& fn);

 private:
  friend std::shared_ptr<LogDb> open_log_db(const std::filesystem::path& file);
  struct Impl;
  explicit LogDb(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens (creating the file and its directory when missing) the log database read-write with
// "PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;", a busy timeout of 5,000 ms and
// the `logs` table with its four indexes (created only when missing, so existing rows stay).
// Throws ov::Error with the SQLite error.
std::shared_ptr<LogDb> open_log_db(const std::filesystem::path& file);

// The process-wide log database cell, set once by the start-up. `log_db` throws ov::Error
// "Log DB not initialized" while it is empty. `set_log_db` returns false (and changes
// nothing) when the cell is already set.
bool set_log_db(std::shared_ptr<LogDb> db);
std::shared_ptr<LogDb> log_db();

// What the logging thread has done so far; for health checks and tests.
struct LoggerStats {
  std::uint64_t batches_stored = 0;  // committed transactions
  std::uint64_t entries_stored = 0;  // rows committed
  std::uint64_t largest_batch = 0;   // most rows in one transaction
  std::uint64_t batches_failed = 0;  // transactions that failed (their rows are lost)
  std::uint64_t entries_dropped = 0; // log calls that found the queue full or closed
};

struct LoggerOptions {
  std::size_t queue_capacity = 10'000;
  std::size_t batch_limit = 100;
  // How long the logging thread waits for an entry before it looks again.
  std::chrono::milliseconds idle_wait{200};
};

// The application logger: the sending side of the bounded queue, the shared LogConfig and
// the logging thread. Thread safety: every method from any thread.
class AppLogger {
 public:
  // Creates the queue and the shared LogConfig (the defaults); the logging thread starts
  // with `start()`. Entries logged before that wait in the queue.
  AppLogger(std::shared_ptr<LogDb> db, std::filesystem::path logs_dir, LoggerOptions options = {});
  // Closes the queue; the logging thread stores what is queued, then ends and is joined.
  ~AppLogger();
  AppLogger(const AppLogger&) = delete;
  AppLogger& operator=(const AppLogger&) = delete;

  // Starts the logging thread ("ov-logging"). Calling it twice is a programming error.
  void start();

  // Filters by the shared LogConfig, stamps the entry with the current UTC time and queues it
  // without waiting. A full (or closed) queue drops the entry and writes
  // "[LOG] Warning: log channel full, dropping entry" to standard error.
  void log(std::string_view level, std::string_view category, std::string_view source,
           std::string message, LogExtras extras = {});

  // Whether an entry of `level` would pass the filter now (checked before formatting).
  bool would_log(std::string_view level) const;

  LogConfig config() const;
  // Replaces the shared LogConfig; log calls use it at once, the logging thread from its
  // next batch.
  void set_config(const LogConfig& config);

  // Waits until every entry queued before this call has been handled by the logging thread
  // (stored, or its batch failed). False when `timeout` passes first.
  bool flush(std::chrono::milliseconds timeout);

  LoggerStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide logger cell, set once by the core start-up; later installs are refused
// (false). `app_logger` is nullptr until then.
bool install_app_logger(std::shared_ptr<AppLogger> logger);
AppLogger* app_logger();

// The logging part of the core start-up, in order: resolves {data}/logs.db ("Cannot resolve
// log database path"), opens it ("Cannot open log database") and fills the LogDb cell, loads
// {data}/log_config.json, resolves {data}/logs ("Cannot resolve logs directory"), creates the
// logger, starts its thread, stores the loaded LogConfig and installs the logger. Throws
// ov::Error with those contexts; the caller treats a failure as fatal for start-up.
std::shared_ptr<AppLogger> start_app_logging();

namespace detail {
// Test support only; production code never calls these, so there the cells stay set once.
// `reset_log_db_for_testing` empties the LogDb cell; `reset_app_logging_for_testing` empties
// it and the logger cell, so that a test can walk through start_app_logging() again (for
// example under --gtest_repeat). The uninstalled logger is destroyed here unless the caller
// still owns it. Call them only while no other thread logs or uses app_logger()'s pointer.
void reset_log_db_for_testing();
void reset_app_logging_for_testing();

template <class... Args>
void emit(std::string_view level, LogExtras&& extras, std::string_view category,
          std::string_view source, fmt::format_string<Args...> format, Args&&... args) {
  AppLogger* logger = app_logger();
  // Neither the filter nor the formatting runs while no logger is installed.
  if (logger == nullptr || !logger->would_log(level)) return;
  logger->log(level, category, source, fmt::format(format, std::forward<Args>(args)...),
              std::move(extras));
}
}  // namespace detail

// The entry points: (category, source, format, args...), optionally preceded by LogExtras.
template <class... Args>
void error(std::string_view category, std::string_view source, fmt::format_string<Args...> format,
           Args&&... args) {
  detail::emit("error", {}, category, source, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(LogExtras extras, std::string_view category, std::string_view source,
           fmt::format_string<Args...> format, Args&&... args) {
  detail::emit("error", std::move(extras), category, source, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view category, std::string_view source, fmt::format_string<Args...> format,
          Args&&... args) {
  detail::emit("warn", {}, category, source, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(LogExtras extras, std::string_view category, std::string_view source,
          fmt::format_string<Args...> format, Args&&... args) {
  detail::emit("warn", std::move(extras), category, source, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view category, std::string_view source, fmt::format_string<Args...> format,
          Args&&... args) {
  detail::emit("info", {}, category, source, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(LogExtras extras, std::string_view category, std::string_view source,
          fmt::format_string<Args...> format, Args&&... args) {
  detail::emit("info", std::move(extras), category, source, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view category, std::string_view source, fmt::format_string<Args...> format,
           Args&&... args) {
  detail::emit("debug", {}, category, source, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(LogExtras extras, std::string_view category, std::string_view source,
           fmt::format_string<Args...> format, Args&&... args) {
  detail::emit("debug", std::move(extras), category, source, format, std::forward<Args>(args)...);
}

}  // namespace ov::logging

#define OV_LOG_ERROR(...) ::ov::logging::error(__VA_ARGS__)
#define OV_LOG_WARN(...) ::ov::logging::warn(__VA_ARGS__)
#define OV_LOG_INFO(...) ::ov::logging::info(__VA_ARGS__)
#define OV_LOG_DEBUG(...) ::ov::logging::debug(__VA_ARGS__)
