// Test support of the round loop's tests: the application logger at debug level over a
// logs.db in a temporary folder, and its rows read back.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ov/base/log.hpp"

namespace ov::agent_runtime::streaming_loop::testing {

struct LoopLogRow {
  std::string level, category, source, message, details;
};

class LoopLogCapture {
 public:
  explicit LoopLogCapture(const std::filesystem::path& dir) : file_(dir / "logs.db") {
    logging::detail::reset_app_logging_for_testing();
    logger_ = std::make_shared<logging::AppLogger>(logging::open_log_db(file_), dir / "logs");
    logging::LogConfig config;
    config.level = "debug";
    config.file_enabled = false;
    logger_->set_config(config);
    logger_->start();
    EXPECT_TRUE(logging::install_app_logger(logger_));
  }
  ~LoopLogCapture() { logging::detail::reset_app_logging_for_testing(); }
  LoopLogCapture(const LoopLogCapture&) = delete;
  LoopLogCapture& operator=(const LoopLogCapture&) = delete;

  // Every row so far; `source` non-empty keeps only that source's rows.
  std::vector<LoopLogRow> rows(const std::string& source = "") {
    EXPECT_TRUE(logger_->flush(std::chrono::seconds(5)));
    SQLite::Database db(file_.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT level, category, source, message, COALESCE(details, '') FROM logs ORDER BY id");
    std::vector<LoopLogRow> out;
    while (q.executeStep()) {
      LoopLogRow row{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                     q.getColumn(3).getString(), q.getColumn(4).getString()};
      if (source.empty() || row.source == source) out.push_back(std::move(row));
    }
    return out;
  }

 private:
  std::filesystem::path file_;
  std::shared_ptr<logging::AppLogger> logger_;
};

}  // namespace ov::agent_runtime::streaming_loop::testing
