#include "ov/base/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/base/error.hpp"

namespace ov {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

system_clock::time_point at(sys_days day, nanoseconds since_midnight) {
  return time_point_cast<system_clock::duration>(sys_time<nanoseconds>(day) + since_midnight);
}

TEST(TimestampFormatTest, EvaluationAndLogForms) {
  constexpr sys_days kDay = 2026y / March / 1;
  const nanoseconds base = 8h + 15min + 30s;
  struct Case {
    nanoseconds fraction;
    std::string_view eval;
    std::string_view log;
  };
  const Case cases[] = {
      {0ns, "2026-03-01T08:15:30.000Z", "2026-03-01T08:15:30+00:00"},
      {250ms, "2026-03-01T08:15:30.250Z", "2026-03-01T08:15:30.250+00:00"},
      {1us, "2026-03-01T08:15:30.000Z", "2026-03-01T08:15:30.000001+00:00"},
      {999'999'999ns, "2026-03-01T08:15:30.999Z", "2026-03-01T08:15:30.999999999+00:00"},
      {120'500us, "2026-03-01T08:15:30.120Z", "2026-03-01T08:15:30.120500+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(format_rfc3339_millis(at(kDay, base + c.fraction)), c.eval);
    EXPECT_EQ(format_log_timestamp(at(kDay, base + c.fraction)), c.log);
  }
  EXPECT_EQ(format_log_timestamp(at(1969y / December / 31, 23h + 59min + 59s + 500ms)),
            "1969-12-31T23:59:59.500+00:00");
}

TEST(TimestampFormatTest, NowReadingsAgree) {
  const std::uint64_t before = now_unix_millis();
  const std::string text = now_rfc3339_millis();
  const std::uint64_t after = now_unix_millis();
  ASSERT_EQ(text.size(), 24u);
  EXPECT_EQ(text.back(), 'Z');
  const UtcTimestamp parsed = parse_eval_timestamp(text, "now");
  const auto ms = static_cast<std::uint64_t>(parsed.seconds.time_since_epoch().count()) * 1000 +
                  parsed.nanos / 1'000'000;
  EXPECT_LE(before / 1000 * 1000, ms);
  EXPECT_LE(ms, after);
}

TEST(ParseEvalTimestampTest, ConvertsAnyOffsetToUtc) {
  const UtcTimestamp utc = parse_eval_timestamp("2026-03-01T08:15:30.250Z", "x");
  for (const std::string_view text :
       {"2026-03-01T08:15:30.250Z", "2026-03-01t08:15:30.25z", "2026-03-01 08:15:30.250000000Z",
        "2026-03-01T10:15:30.250+02:00", "2026-02-28T23:45:30.250-08:30"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_eval_timestamp(text, "x"), utc);
  }
  EXPECT_EQ(utc.nanos, 250'000'000u);
  EXPECT_EQ(parse_eval_timestamp("2026-03-01T08:15:30.123456789123Z", "x").nanos, 123'456'789u)
      << "digits beyond nanoseconds are dropped";
}

TEST(ParseEvalTimestampTest, RefusesMalformedTextsWithTheLabel) {
  const std::string_view bad[] = {
      "",
      "2026-03-01",
      "2026-03-01T08:15:30",         // no offset
      "2026-03-01T08:15:30.Z",       // empty fraction
      "2026-02-30T08:15:30Z",        // no such day
      "2026-03-01T24:00:00Z",
      "2026-03-01T08:15:30+24:00",
      "2026-03-01T08:15:30Z trailing",
      "2026/03/01T08:15:30Z",
      "26-03-01T08:15:30Z",
  };
  for (const std::string_view text : bad) {
    SCOPED_TRACE(text);
    try {
      parse_eval_timestamp(text, "shard startedAt");
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      const std::vector<std::string> chain = error_chain(e);
      ASSERT_EQ(chain.size(), 2u);
      EXPECT_EQ(chain[0], "parsing shard startedAt");
      EXPECT_THAT(chain[1], HasSubstr("is not an RFC 3339 timestamp"));
    }
  }
}

TEST(WallClockDurationTest, WholeMillisecondsBetweenTimestamps) {
  const auto parse = [](std::string_view text) { return parse_eval_timestamp(text, "t"); };
  struct Case {
    std::string_view start;
    std::string_view end;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {"2026-03-01T08:15:30.250Z", "2026-03-01T08:15:30.250Z", 0},
      {"2026-03-01T08:15:30.250Z", "2026-03-01T08:15:31.249Z", 999},
      {"2026-03-01T08:15:30.9999999Z", "2026-03-01T08:15:31.0009Z", 0},  // 0.9009 ms
      {"2026-03-01T23:59:59.999Z", "2026-03-02T00:00:00.000Z", 1},
      {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999Z", 315537897599999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    EXPECT_EQ(wall_clock_duration_ms(parse(c.start), parse(c.end)), c.ms);
  }
  EXPECT_THAT([&] { wall_clock_duration_ms(parse(cases[1].end), parse(cases[1].start)); },
              ::testing::ThrowsMessage<Error>("completedAt precedes startedAt"));
  const UtcTimestamp far{sys_seconds{seconds{std::numeric_limits<std::int64_t>::max() / 100}}, 0};
  EXPECT_THAT([&] { wall_clock_duration_ms(UtcTimestamp{}, far); },
              ::testing::ThrowsMessage<Error>("wall-clock duration overflow"));
}

}  // namespace
}  // namespace ov
