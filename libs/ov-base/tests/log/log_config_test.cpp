#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::logging {
namespace {

TEST(LogLevelTest, FilterFollowsRanks) {
  struct Case {
    bool enabled;
    const char* configured;
    const char* level;
    bool passes;
  };
  const Case cases[] = {
      {true, "info", "error", true},   {true, "info", "warn", true},
      {true, "info", "info", true},    {true, "info", "debug", false},
      {true, "warn", "info", false},   {true, "warn", "error", true},
      {true, "debug", "debug", true},  {true, "debug", "trace", false},
      {true, "error", "warn", false},  {true, "verbose", "debug", true},
      {true, "verbose", "trace", true},  // an unknown configured level lets everything pass
      {true, "info", "Info", false},     // exact, lower-case names only
      {false, "debug", "error", false},  // switched off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " / " + c.level);
    LogConfig config;
    config.enabled = c.enabled;
    config.level = c.configured;
    EXPECT_EQ(log_entry_passes(config, c.level), c.passes);
  }
}

TEST(LogConfigTest, ReadsObjectAndArrayForms) {
  LogConfig debug_only;
  debug_only.level = "debug";
  LogConfig custom{.enabled = false, .level = "warn", .max_age_days = 7, .max_size_mb = 50,
                   .file_enabled = false, .file_max_size_mb = 4294967295u};
  LogConfig quiet{.enabled = false, .level = "warn", .max_age_days = 7, .max_size_mb = 50};
  struct Case {
    const char* name;
    const char* text;
    LogConfig expected;
  };
  const Case cases[] = {
      {"required keys only", R"({"enabled":true,"level":"debug","maxAgeDays":30,"maxSizeMb":100})",
       debug_only},
      {"all keys, other keys ignored",
       R"({"enabled":false,"level":"warn","maxAgeDays":7,"maxSizeMb":50,"fileEnabled":false,
           "fileMaxSizeMb":4294967295,"comment":"mine"})",
       custom},
      {"spaced object", R"( {"enabled": false, "level": "warn", "maxAgeDays": 7, "maxSizeMb": 50} )",
       quiet},
      {"array form", R"([false, "warn", 7, 50])", quiet},
      {"full array form", R"([false, "warn", 7, 50, false, 4294967295])", custom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_log_config(c.text), c.expected);
  }
}

TEST(LogConfigTest, AnUnusableFileGivesTheWholeDefault) {
  ov::testing::TempDataDir dir;
  const std::filesystem::path file = dir.path() / "log_config.json";
  const LogConfig defaults;
  EXPECT_EQ(defaults, (LogConfig{.enabled = true, .level = "info", .max_age_days = 30,
                                 .max_size_mb = 100, .file_enabled = true,
                                 .file_max_size_mb = 10}));
  EXPECT_EQ(load_log_config(file), defaults) << "missing file";

  const char* bad[] = {
      R"({"enabled":false,"level":"debug","maxAgeDays":-1,"maxSizeMb":5})",
      R"({"enabled":false,"level":"debug","maxAgeDays":7})",
      R"({"enabled":false,"level":"debug","level":"warn","maxAgeDays":7,"maxSizeMb":5})",
      R"({"enabled":false,"level":"debug","maxAgeDays":7,"maxSizeMb":5,})",
      R"({"enabled":false,"level":"debug","maxAgeDays":7,"maxSizeMb":5} x)",
      R"({"enabled":false,"level":"debug","maxAgeDays":4294967296,"maxSizeMb":5})",
      R"({"enabled":false,"level":"debug","maxAgeDays":7.5,"maxSizeMb":5})",
      R"({"enabled":"no","level":"debug","maxAgeDays":7,"maxSizeMb":5})",
      R"({"enabled":false,"level":"debug","maxAgeDays":7,"maxSizeMb":5,"fileEnabled":null})",
      R"([false, "debug"])",
      R"([false, "debug", 7, 5, true, 10, "extra"])",
      R"("enabled")",
      "",
      "{\"enabled\":false,\"level\":\"\xFF\",\"maxAgeDays\":7,\"maxSizeMb\":5}",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_log_config(text), Error);
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(load_log_config(file), defaults);
  }
}

}  // namespace
}  // namespace ov::logging
