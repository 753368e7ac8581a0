#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "ov/base/channel.hpp"
#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/log_file.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/thread_name.hpp"
#include "ov/base/time.hpp"

namespace ov::logging {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::string_view kQueueFullWarning = "[LOG] Warning: log channel full, dropping entry\n";

// The filter's view of a LogConfig, kept in one atomic so that a log call does not touch the
// configuration lock: -1 when logging is off, else the rank of the configured level.
int filter_rank(const LogConfig& config) {
  return config.enabled ? log_level_rank(config.level) : -1;
}

std::atomic<AppLogger*> g_logger{nullptr};

struct LoggerCell {
  std::mutex m;
  std::shared_ptr<AppLogger> logger;  // guarded by m; set once, kept for the process
};

// Never destroyed: threads that outlive main() may still log, so the logger must not be torn
// down under them by static destruction. Entries still queued at exit are lost.
LoggerCell& logger_cell() {
  static LoggerCell* cell = new LoggerCell;
  return *cell;
}

}  // namespace

int log_level_rank(std::string_view level) {
  if (level == "error") return 0;
  if (level == "warn") return 1;
  if (level == "info") return 2;
  if (level == "debug") return 3;
  return 4;
}

bool log_entry_passes(const LogConfig& config, std::string_view level) {
  return config.enabled && log_level_rank(level) <= log_level_rank(config.level);
}

struct AppLogger::Impl {
  Impl(std::shared_ptr<LogDb> db_in, std::filesystem::path dir, LoggerOptions opts)
      : options(opts), db(std::move(db_in)), logs_dir(std::move(dir)), queue(opts.queue_capacity) {}

  void run(std::stop_token stop);
  void store(std::vector<LogEntry>& batch, DailyLogWriter& writer);

  // Constant after construction.
  const LoggerOptions options;
  const std::shared_ptr<LogDb> db;
  const std::filesystem::path logs_dir;

  Channel<LogEntry> queue;

  mutable std::shared_mutex config_m;
  LogConfig config;  // guarded by config_m
  std::atomic<int> rank{filter_rank(LogConfig{})};

  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> dropped{0};

  // Progress of the logging thread, for flush() and stats().
  mutable std::mutex progress_m;
  std::condition_variable progress_cv;
  std::uint64_t handled = 0;  // guarded by progress_m: entries taken and stored (or failed)
  LoggerStats stats;          // guarded by progress_m (entries_dropped comes from `dropped`)

  std::jthread thread;
};

void AppLogger::Impl::store(std::vector<LogEntry>& batch, DailyLogWriter& writer) {
  if (batch.empty()) return;
  bool stored = true;
  try {
    db->insert_batch(batch);
  } catch (const std::exception&) {
    // A failed batch is lost from the database only; the daily files still get it. There is
    // nowhere to report it: logging the failure would feed the same queue.
    stored = false;
  }
  LogConfig current;
  {
    std::shared_lock lock(config_m);
    current = config;
  }
  if (current.file_enabled) {
    writer.set_size_limit(static_cast<std::uint64_t>(current.file_max_size_mb) * kMiB);
    for (const LogEntry& entry : batch) writer.write(entry);
  }
  {
    std::lock_guard lock(progress_m);
    handled += batch.size();
    if (stored) {
      stats.batches_stored += 1;
      stats.entries_stored += batch.size();
      stats.largest_batch = std::max<std::uint64_t>(stats.largest_batch, batch.size());
    } else {
      stats.batches_failed += 1;
    }
  }
  progress_cv.notify_all();
  batch.clear();
}

void AppLogger::Impl::run(std::stop_token) {
  // The thread ends when the queue is closed and drained (the logger's destructor), not on
  // the stop token: queued entries are still stored on the way out.
  std::uint64_t limit = 10 * kMiB;
  {
    std::shared_lock lock(config_m);
    limit = static_cast<std::uint64_t>(config.file_max_size_mb) * kMiB;
  }
  DailyLogWriter writer(logs_dir, limit);
  std::vector<LogEntry> batch;
  batch.reserve(options.batch_limit);
  while (true) {
    std::optional<LogEntry> entry = queue.receive_for(options.idle_wait);
    if (!entry) {
      store(batch, writer);
      if (queue.closed() && queue.size() == 0) return;
      continue;
    }
    batch.push_back(std::move(*entry));
    while (batch.size() < options.batch_limit) {
      std::optional<LogEntry> more = queue.try_receive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    store(batch, writer);
  }
}

AppLogger::AppLogger(std::shared_ptr<LogDb> db, std::filesystem::path logs_dir,
                     LoggerOptions options)
    : impl_(std::make_unique<Impl>(std::move(db), std::move(logs_dir), options)) {
  OV_ASSERT(options.batch_limit > 0, "the logger's batch limit must be at least 1");
}

AppLogger::~AppLogger() {
  impl_->queue.close();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void AppLogger::start() {
  OV_ASSERT(!impl_->thread.joinable(), "AppLogger::start called twice");
  Impl* impl = impl_.get();
  impl_->thread = start_named_thread("ov-logging", [impl](std::stop_token stop) { impl->run(stop); });
}

bool AppLogger::would_log(std::string_view level) const {
  const int rank = impl_->rank.load(std::memory_order_relaxed);
  return rank >= 0 && log_level_rank(level) <= rank;
}

void AppLogger::log(std::string_view level, std::string_view category, std::string_view source,
                    std::string message, LogExtras extras) {
  if (!would_log(level)) return;
  LogEntry entry{
      .timestamp = format_log_timestamp(std::chrono::system_clock::now()),
      .level = std::string(level),
      .category = std::string(category),
      .source = std::string(source),
      .message = std::move(message),
      .details = std::move(extras.details),
      .session_id = std::move(extras.session_id),
      .agent_id = std::move(extras.agent_id),
  };
  if (impl_->queue.try_send(std::move(entry)) == SendStatus::Sent) {
    impl_->sent.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  impl_->dropped.fetch_add(1, std::memory_order_relaxed);
  // One write(2) of the whole line, so that lines of concurrent callers do not interleave.
  [[maybe_unused]] const ssize_t n =
      ::write(STDERR_FILENO, kQueueFullWarning.data(), kQueueFullWarning.size());
}

LogConfig AppLogger::config() const {
  std::shared_lock lock(impl_->config_m);
  return impl_->config;
}

void AppLogger::set_config(const LogConfig& config) {
  std::unique_lock lock(impl_->config_m);
  impl_->config = config;
  impl_->rank.store(filter_rank(config), std::memory_order_relaxed);
}

bool AppLogger::flush(std::chrono::milliseconds timeout) {
  const std::uint64_t target = impl_->sent.load();
  std::unique_lock lock(impl_->progress_m);
  return impl_->progress_cv.wait_for(lock, timeout, [&] { return impl_->handled >= target; });
}

LoggerStats AppLogger::stats() const {
  std::lock_guard lock(impl_->progress_m);
  LoggerStats out = impl_->stats;
  out.entries_dropped = impl_->dropped.load();
  return out;
}

bool install_app_logger(std::shared_ptr<AppLogger> logger) {
  LoggerCell& cell = logger_cell();
  std::lock_guard lock(cell.m);
  if (cell.logger || !logger) return false;
  cell.logger = std::move(logger);
  g_logger.store(cell.logger.get(), std::memory_order_release);
  return true;
}

AppLogger* app_logger() { return g_logger.load(std::memory_order_acquire); }

void detail::reset_app_logging_for_testing() {
  std::shared_ptr<AppLogger> released;
  {
    LoggerCell& cell = logger_cell();
    std::lock_guard lock(cell.m);
    g_logger.store(nullptr, std::memory_order_release);
    released = std::move(cell.logger);
  }
  // Destroyed outside the cell's lock: the destructor joins the logging thread.
  released.reset();
  reset_log_db_for_testing();
}

std::shared_ptr<AppLogger> start_app_logging() {
  const std::filesystem::path db_file =
      with_context("Cannot resolve log database path", [] { return log_db_path(); });
  std::shared_ptr<LogDb> db =
      with_context("Cannot open log database", [&] { return open_log_db(db_file); });
  set_log_db(db);
  LogConfig loaded;
  try {
    loaded = load_log_config(log_config_path());
  } catch (const Error&) {
    // No data root for the file: the defaults apply, as for a missing file.
  }
  const std::filesystem::path dir =
      with_context("Cannot resolve logs directory", [] { return logs_dir(); });
  auto logger = std::make_shared<AppLogger>(db, dir);
  logger->start();
  logger->set_config(loaded);
  install_app_logger(logger);
  return logger;
}

}  // namespace ov::logging
