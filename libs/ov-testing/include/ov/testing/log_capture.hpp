// The application logger at debug level over a logs.db in a test's temporary folder, and its
// rows read back. Test programs that use it link SQLiteCpp.
//
//   ov::testing::LogCapture logs(dir.path());
//   ... code that logs ...
//   for (const ov::testing::LogRow& row : logs.rows("agent::chat::done")) ...
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ov/base/log.hpp"

namespace ov::testing {

struct LogRow {
  std::string level, category, source, message, details;
};

// Installs the logger for the life of the object; the process has no logger afterwards.
class LogCapture {
 public:
  explicit LogCapture(const std::filesystem::path& dir) : file_(dir / "logs.db") {
    logging::detail::reset_app_logging_for_testing();
    logger_ = std::make_shared<logging::AppLogger>(logging::open_log_db(file_), dir / "logs");
    logging::LogConfig config;
    config.level = "debug";
    config.file_enabled = false;
    logger_->set_config(config);
    logger_->start();
    installed_ = logging::install_app_logger(logger_);
    EXPECT_TRUE(installed_);
  }
  ~LogCapture() { logging::detail::reset_app_logging_for_testing(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool installed() const { return installed_; }

  // Every row so far, flushed first; a non-empty `source` keeps only that source's rows.
  std::vector<LogRow> rows(const std::string& source = "") {
    EXPECT_TRUE(logger_->flush(std::chrono::seconds(5)));
    SQLite::Database db(file_.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT level, category, source, message, COALESCE(details, '') FROM logs ORDER BY id");
    std::vector<LogRow> out;
    while (q.executeStep()) {
      LogRow row{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                 q.getColumn(3).getString(), q.getColumn(4).getString()};
      if (source.empty() || row.source == source) out.push_back(std::move(row));
    }
    return out;
  }

 private:
  std::filesystem::path file_;
  std::shared_ptr<logging::AppLogger> logger_;
  bool installed_ = false;
};

}  // namespace ov::testing
