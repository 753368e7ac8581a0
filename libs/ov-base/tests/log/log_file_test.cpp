#include "ov/base/log_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ov/testing/temp_dir.hpp"

namespace ov::logging {
namespace {

namespace fs = std::filesystem;

LogEntry entry_at(std::string timestamp, std::string message) {
  return LogEntry{.timestamp = std::move(timestamp), .level = "info", .category = "test",
                  .source = "writer", .message = std::move(message)};
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void fill(const fs::path& file, std::size_t bytes) {
  std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
}

TEST(LogFileLineTest, FormatsEntriesWithAndWithoutDetails) {
  struct Case {
    LogEntry entry;
    std::string_view line;
  };
  const Case cases[] = {
      {{.timestamp = "2026-03-01T08:15:30.250+00:00", .level = "info", .category = "config",
        .source = "load", .message = "loaded", .session_id = "s1", .agent_id = "a1"},
       "[2026-03-01T08:15:30.250+00:00] INFO [config] load \u2014 loaded\n"},
      {{.timestamp = "2026-03-01T08:15:30+00:00", .level = "warn", .category = "provider",
        .source = "chat", .message = "failed", .details = R"({"status":500})"},
       "[2026-03-01T08:15:30+00:00] WARN [provider] chat \u2014 failed | {\"status\":500}\n"},
      {{.timestamp = "t", .level = "custom", .category = "c", .source = "", .message = "two\nlines",
        .details = ""},
       "[t] CUSTOM [c]  \u2014 two\nlines | \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(format_log_file_line(c.entry), c.line);
  }
}

class DailyLogWriterTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir_;
  fs::path logs_ = dir_.path() / "logs";
};

TEST_F(DailyLogWriterTest, OneFilePerUtcDate) {
  DailyLogWriter writer(logs_, 10 * 1024 * 1024);
  writer.write(entry_at("2026-03-01T23:59:59.999+00:00", "late"));
  writer.write(entry_at("2026-03-02T00:00:00+00:00", "early"));
  writer.write(entry_at("2026-03-02T00:00:01+00:00", "next"));
  EXPECT_EQ(read_text(logs_ / "orvo-agent-2026-03-01.log"),
            "[2026-03-01T23:59:59.999+00:00] INFO [test] writer \u2014 late\n");
  const std::string second = read_text(logs_ / "orvo-agent-2026-03-02.log");
  EXPECT_NE(second.find("early"), std::string::npos);
  EXPECT_NE(second.find("next"), std::string::npos);
  EXPECT_EQ(writer.current_file(), logs_ / "orvo-agent-2026-03-02.log");
}

TEST_F(DailyLogWriterTest, ContinuesInTheFirstFileBelowTheLimit) {
  constexpr std::uint64_t kLimit = 1024;
  struct Case {
    const char* name;
    std::vector<std::pair<unsigned, std::size_t>> existing;  // part, size
    unsigned expected_part;
  };
  const Case cases[] = {
      {"plain file at exactly the limit", {{0, kLimit}}, 1},
      {"plain below the limit is continued", {{0, kLimit - 1}}, 0},
      {"plain and .1 full, .2 below", {{0, kLimit}, {1, kLimit + 5}, {2, 10}}, 2},
      {"a gap is filled first", {{0, kLimit}, {2, 10}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    for (const auto& [part, size] : c.existing) {
      fill(logs_ / daily_log_file_name("2026-03-01", part), size);
    }
    DailyLogWriter writer(logs_, kLimit);
    writer.write(entry_at("2026-03-01T10:00:00+00:00", "appended"));
    const fs::path expected = logs_ / daily_log_file_name("2026-03-01", c.expected_part);
    EXPECT_EQ(writer.current_file(), expected);
    EXPECT_NE(read_text(expected).find("appended\n"), std::string::npos);
  }
}

TEST_F(DailyLogWriterTest, ZeroLimitStartsANewFileForEveryEntry) {
  DailyLogWriter writer(logs_, 0);
  for (int i = 0; i < 3; ++i) writer.write(entry_at("2026-03-01T10:00:00+00:00", "e"));
  for (unsigned part = 0; part < 3; ++part) {
    SCOPED_TRACE(part);
    EXPECT_EQ(fs::file_size(logs_ / daily_log_file_name("2026-03-01", part)),
              format_log_file_line(entry_at("2026-03-01T10:00:00+00:00", "e")).size());
  }
  EXPECT_FALSE(fs::exists(logs_ / daily_log_file_name("2026-03-01", 3)));
}

TEST_F(DailyLogWriterTest, ARemovedDirectoryIsCreatedAgainAtTheNextFileChange) {
  DailyLogWriter writer(logs_, 1024 * 1024);
  writer.write(entry_at("2026-03-01T10:00:00+00:00", "first"));
  fs::remove_all(logs_);
  writer.write(entry_at("2026-03-01T10:00:01+00:00", "to the open file"));
  EXPECT_FALSE(fs::exists(logs_)) << "the open file keeps the lines until a file change";
  writer.write(entry_at("2026-03-02T00:00:00+00:00", "new day"));
  EXPECT_EQ(read_text(logs_ / "orvo-agent-2026-03-02.log"),
            "[2026-03-02T00:00:00+00:00] INFO [test] writer \u2014 new day\n");
}

TEST_F(DailyLogWriterTest, AFailedOpenIsReportedAndRetried) {
  fill(logs_, 1);  // a file where the directory should be
  DailyLogWriter writer(logs_, 1024);
  ::testing::internal::CaptureStderr();
  writer.write(entry_at("2026-03-01T10:00:00+00:00", "lost"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("Failed to open log file: ", 0), 0u);
  EXPECT_TRUE(writer.current_file().empty());
  fs::remove(logs_);
  writer.write(entry_at("2026-03-01T10:00:01+00:00", "kept"));
  EXPECT_NE(read_text(logs_ / "orvo-agent-2026-03-01.log").find("kept"), std::string::npos);
}

}  // namespace
}  // namespace ov::logging
