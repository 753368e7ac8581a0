// ov/base/time.hpp: the clock readings and timestamp texts used in records and logs.
//
// Two RFC 3339 forms are written, both in UTC:
//   evaluation records  "2026-03-01T08:15:30.250Z"       exactly three fraction digits, "Z"
//   log entries         "2026-03-01T08:15:30.250+00:00"  the fraction in the fewest groups
//                       of three digits that are exact (none when zero), offset "+00:00"
// Evaluation texts are read back with `parse_eval_timestamp`, and durations between two of
// them are whole milliseconds (`wall_clock_duration_ms`).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace ov {

// An instant read from an RFC 3339 text, in UTC, with nanosecond precision and the full
// range of four-digit years (std::chrono's nanosecond clock covers only 1678 to 2262).
struct UtcTimestamp {
  std::chrono::sys_seconds seconds{};  // whole seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;             // 0 to 999,999,999
  auto operator<=>(const UtcTimestamp&) const = default;
};

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (fraction truncated to milliseconds).
std::string now_rfc3339_millis();
// Same form for a given instant.
std::string format_rfc3339_millis(std::chrono::system_clock::time_point time);

// Milliseconds since the Unix epoch; 0 when the system clock is before 1970.
std::uint64_t now_unix_millis();

// The timestamp of a log entry: UTC, offset "+00:00", the fraction in the fewest groups of
// three digits that represent it exactly and no fraction when it is zero.
//   2026-03-01T08:15:30.250+00:00   2026-03-01T08:15:30+00:00   ...30.000001+00:00
// The first ten characters are always the UTC date.
std::string format_log_timestamp(std::chrono::system_clock::time_point time);

// Parses an RFC 3339 timestamp with any offset ("Z", "z" or +hh:mm / -hh:mm; 'T', 't' or a
// space between date and time; any number of fraction digits, nanoseconds kept) and
// converts it to UTC. Throws ov::Error with the context "parsing <label>" around the reason.
UtcTimestamp parse_eval_timestamp(std::string_view text, std::string_view label);

// Whole milliseconds from `start` to `completion`, fractions dropped. Throws ov::Error
// "completedAt precedes startedAt" when completion is earlier than start, and
// "wall-clock duration overflow" when the count does not fit a signed 64-bit number.
std::uint64_t wall_clock_duration_ms(const UtcTimestamp& start, const UtcTimestamp& completion);

}  // namespace ov
