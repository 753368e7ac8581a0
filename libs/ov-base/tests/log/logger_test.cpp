#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/log_file.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct Row {
  std::string level, category, source, message;
  std::optional<std::string> details, session_id, agent_id;
  bool operator==(const Row&) const = default;
};

std::optional<std::string> nullable(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

std::vector<Row> read_rows(const fs::path& db_file) {
  SQLite::Database db(db_file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db,
                      "SELECT level, category, source, message, details, session_id, agent_id "
                      "FROM logs ORDER BY id");
  std::vector<Row> rows;
  while (q.executeStep()) {
    rows.push_back(Row{q.getColumn(0).getString(), q.getColumn(1).getString(),
                       q.getColumn(2).getString(), q.getColumn(3).getString(),
                       nullable(q.getColumn(4)), nullable(q.getColumn(5)),
                       nullable(q.getColumn(6))});
  }
  return rows;
}

std::size_t count_log_files(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class AppLoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<AppLogger> make_logger(LoggerOptions options = {}) {
    return std::make_shared<AppLogger>(open_log_db(db_file_), logs_, options);
  }

  ov::testing::TempDataDir dir_;
  fs::path db_file_ = dir_.path() / "logs.db";
  fs::path logs_ = dir_.path() / "logs";
};

TEST_F(AppLoggerTest, OpenCreatesTheSchemaAndReopenKeepsRows) {
  {
    auto db = open_log_db(db_file_);
    db->insert_batch(std::vector<LogEntry>{{.timestamp = "t", .level = "info", .category = "c"}});
  }
  auto db = open_log_db(db_file_);
  EXPECT_TRUE(fs::exists(dir_.path() / "logs.db-wal"));
  db->with_connection([](SQLite::Database& c) {
    EXPECT_EQ(c.execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(c.execAndGet("SELECT count(*) FROM logs").getInt(), 1);
    EXPECT_EQ(c.execAndGet("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
                           "WHERE type = 'index' AND tbl_name = 'logs' AND name LIKE 'idx_%' "
                           "ORDER BY name)")
                  .getString(),
              "idx_logs_category,idx_logs_level,idx_logs_session_id,idx_logs_timestamp");
  });
}

TEST_F(AppLoggerTest, ABurstIsStoredInBatchesOfAtMostOneHundred) {
  auto logger = make_logger();
  // Queued before the thread starts, so the batching does not depend on thread timing.
  for (int i = 0; i < 250; ++i) logger->log("info", "burst", "test", fmt::format("entry {}", i));
  logger->start();
  ASSERT_TRUE(logger->flush(5s));
  const LoggerStats stats = logger->stats();
  EXPECT_EQ(stats.batches_stored, 3u);
  EXPECT_EQ(stats.largest_batch, 100u);
  EXPECT_EQ(stats.entries_stored, 250u);
  const std::vector<Row> rows = read_rows(db_file_);
  ASSERT_EQ(rows.size(), 250u);
  EXPECT_EQ(rows.front().message, "entry 0");
  EXPECT_EQ(rows.back().message, "entry 249");
}

TEST_F(AppLoggerTest, StoresRowsAndDailyLines) {
  auto logger = make_logger();
  logger->start();
  logger->log("info", "config", "load", "plain");
  logger->log("warn", "provider", "chat", "with extras",
              {.details = "{\"status\":500}", .session_id = "s-1", .agent_id = "ov-main"});
  logger->log("error", "", "", "");
  logger->log("debug", "config", "load", "filtered by the default level");
  ASSERT_TRUE(logger->flush(5s));

  const std::vector<Row> expected = {
      {"info", "config", "load", "plain", std::nullopt, std::nullopt, std::nullopt},
      {"warn", "provider", "chat", "with extras", "{\"status\":500}", "s-1", "ov-main"},
      {"error", "", "", "", std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(read_rows(db_file_), expected);

  ASSERT_EQ(count_log_files(logs_), 1u);
  std::ifstream file(fs::directory_iterator(logs_)->path());
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(file, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("+00:00] INFO [config] load \u2014 plain"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("WARN [provider] chat \u2014 with extras | {\"status\":500}"));
}

TEST_F(AppLoggerTest, ConfigurationFiltersAndSwitchesFilesOff) {
  auto logger = make_logger();
  logger->start();
  struct Case {
    LogConfig config;
    const char* level;
    bool stored;
  };
  const Case cases[] = {
      {{.level = "warn"}, "info", false},
      {{.level = "warn"}, "error", true},
      {{.level = "debug"}, "debug", true},
      {{.level = "anything"}, "trace", true},
      {{.enabled = false, .level = "debug"}, "error", false},
  };
  std::size_t expected_rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config.level) + " / " + c.level);
    LogConfig config = c.config;
    config.file_enabled = false;
    logger->set_config(config);
    EXPECT_EQ(logger->would_log(c.level), c.stored);
    logger->log(c.level, "filter", "test", "m");
    ASSERT_TRUE(logger->flush(5s));
    expected_rows += c.stored ? 1 : 0;
    EXPECT_EQ(read_rows(db_file_).size(), expected_rows);
  }
  EXPECT_EQ(count_log_files(logs_), 0u) << "fileEnabled false writes rows only";
}

TEST_F(AppLoggerTest, AFullQueueDropsWithAWarningAndReturns) {
  auto logger = make_logger();  // not started: nothing drains the queue
  for (int i = 0; i < 10'000; ++i) logger->log("info", "fill", "test", "queued");
  ::testing::internal::CaptureStderr();
  logger->log("info", "fill", "test", "dropped");
  logger->log("info", "fill", "test", "dropped");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[LOG] Warning: log channel full, dropping entry\n"
            "[LOG] Warning: log channel full, dropping entry\n");
  EXPECT_EQ(logger->stats().entries_dropped, 2u);

  logger->start();
  ASSERT_TRUE(logger->flush(10s));
  EXPECT_EQ(logger->stats().entries_stored, 10'000u) << "what was queued is still stored";
}

TEST_F(AppLoggerTest, AFailedBatchIsLostFromTheDatabaseOnly) {
  auto db = open_log_db(db_file_);
  auto logger = std::make_shared<AppLogger>(db, logs_);
  logger->start();
  db->with_connection([](SQLite::Database& c) { c.exec("DROP TABLE logs"); });
  logger->log("error", "db", "test", "still in the file");
  ASSERT_TRUE(logger->flush(5s));
  EXPECT_EQ(logger->stats().batches_failed, 1u);
  EXPECT_EQ(logger->stats().entries_stored, 0u);
  ASSERT_EQ(count_log_files(logs_), 1u);
  std::ifstream file(fs::directory_iterator(logs_)->path());
  std::string line;
  std::getline(file, line);
  EXPECT_THAT(line, HasSubstr("still in the file"));
}

// The process-wide cells are set once, so one test walks through the whole start-up. It
// empties them when it ends (not when it starts, so that a logger another test left
// installed still shows), while its data directory still exists.
class AppLoggingStartupTest : public ::testing::Test {
 protected:
  void TearDown() override { detail::reset_app_logging_for_testing(); }

  ov::testing::TempDataDir dir_;
};

TEST_F(AppLoggingStartupTest, CallsBeforeStartUpAreNotRecorded) {
  ASSERT_EQ(app_logger(), nullptr) << "another test installed the process-wide logger";
  EXPECT_THAT([] { log_db(); }, ::testing::ThrowsMessage<Error>("Log DB not initialized"));

  OV_LOG_INFO("early", "test", "before start-up {}", 1);
  ::testing::internal::CaptureStderr();
  OV_LOG_ERROR("early", "test", "also before start-up");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing is printed either";

  std::ofstream(dir_.path() / "log_config.json")
      << R"({"enabled":true,"level":"debug","maxAgeDays":3,"maxSizeMb":1})";
  std::shared_ptr<AppLogger> logger = start_app_logging();
  ASSERT_EQ(app_logger(), logger.get());
  EXPECT_EQ(logger->config().level, "debug");
  EXPECT_EQ(log_db()->file(), dir_.path() / "logs.db");

  OV_LOG_DEBUG("late", "test", "after start-up {}", 1);
  OV_LOG_WARN(LogExtras{.details = "d", .agent_id = "ov-main"}, "late", "test", "with {}",
              "extras");
  ASSERT_TRUE(logger->flush(5s));
  const std::vector<Row> expected = {
      {"debug", "late", "test", "after start-up 1", std::nullopt, std::nullopt, std::nullopt},
      {"warn", "late", "test", "with extras", "d", std::nullopt, "ov-main"},
  };
  EXPECT_EQ(read_rows(dir_.path() / "logs.db"), expected);
  EXPECT_EQ(count_log_files(dir_.path() / "logs"), 1u);
}

}  // namespace
}  // namespace ov::logging
