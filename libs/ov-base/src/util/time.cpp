#include "ov/base/time.hpp"

#include <fmt/format.h>

#include <limits>

#include "ov/base/error.hpp"
#include "ov/base/text.hpp"

namespace ov {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

void put2(char*& out, unsigned value) {
  *out++ = static_cast<char>('0' + value / 10);
  *out++ = static_cast<char>('0' + value % 10);
}

// Writes "YYYY-MM-DDTHH:MM:SS" for the whole second of `time`; returns the sub-second
// nanoseconds. Hand-written (not fmt's chrono support) because log calls stamp every entry.
unsigned write_date_time(char*& out, system_clock::time_point time) {
  const auto ns = std::chrono::time_point_cast<nanoseconds>(time);
  const auto day = floor<days>(ns);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{floor<seconds>(ns - day)};
  const int year = static_cast<int>(ymd.year());
  const unsigned y = static_cast<unsigned>(year < 0 ? 0 : year > 9999 ? 9999 : year);
  *out++ = static_cast<char>('0' + y / 1000);
  *out++ = static_cast<char>('0' + y / 100 % 10);
  put2(out, y % 100);
  *out++ = '-';
  put2(out, static_cast<unsigned>(ymd.month()));
  *out++ = '-';
  put2(out, static_cast<unsigned>(ymd.day()));
  *out++ = 'T';
  put2(out, static_cast<unsigned>(hms.hours().count()));
  *out++ = ':';
  put2(out, static_cast<unsigned>(hms.minutes().count()));
  *out++ = ':';
  put2(out, static_cast<unsigned>(hms.seconds().count()));
  return static_cast<unsigned>((ns - floor<seconds>(ns)).count());
}

void write_fraction(char*& out, unsigned value, int digits) {
  *out++ = '.';
  char buf[9];
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  for (int i = 0; i < digits; ++i) *out++ = buf[i];
}

// --- RFC 3339 reading -------------------------------------------------------------------

class TimestampReader {
 public:
  explicit TimestampReader(std::string_view text) : text_(text) {}

  UtcTimestamp read() {
    const int year = digits(4);
    expect('-');
    const int month = digits(2);
    expect('-');
    const int day = digits(2);
    const char sep = next();
    if (sep != 'T' && sep != 't' && sep != ' ') fail("input contains invalid characters");
    const int hour = digits(2);
    expect(':');
    const int minute = digits(2);
    expect(':');
    const int second = digits(2);

    std::uint32_t nanos = 0;
    if (peek() == '.') {
      ++pos_;
      int count = 0;
      while (pos_ < text_.size() && is_digit(text_[pos_])) {
        if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
        ++count;
        ++pos_;
      }
      if (count == 0) fail(pos_ < text_.size() ? "input contains invalid characters"
                                               : "premature end of input");
      for (int i = count; i < 9; ++i) nanos *= 10;
    }

    int offset_seconds = 0;
    const char zone = next();
    if (zone == 'Z' || zone == 'z') {
      offset_seconds = 0;
    } else if (zone == '+' || zone == '-') {
      const int oh = digits(2);
      expect(':');
      const int om = digits(2);
      if (oh > 23 || om > 59) fail("input is out of range");
      offset_seconds = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
    } else {
      fail("input contains invalid characters");
    }
    if (pos_ != text_.size()) fail("trailing input");

    const std::chrono::year_month_day ymd{std::chrono::year{year},
                                          std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    // A leap second (:60) is accepted, as RFC 3339 allows, and read as the next second.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) fail("input is out of range");
    const auto local = std::chrono::sys_days{ymd} + std::chrono::hours{hour} +
                       std::chrono::minutes{minute} + seconds{second};
    return UtcTimestamp{local - seconds{offset_seconds}, nanos};
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  [[noreturn]] void fail(std::string_view reason) const {
    throw Error(fmt::format("`{}` is not an RFC 3339 timestamp: {}",
                            truncate_at_char_boundary(text_, 64), reason));
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  char next() {
    if (pos_ >= text_.size()) fail("premature end of input");
    return text_[pos_++];
  }

  void expect(char c) {
    if (next() != c) fail("input contains invalid characters");
  }

  int digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = next();
      if (!is_digit(c)) fail("input contains invalid characters");
      value = value * 10 + (c - '0');
    }
    return value;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string format_rfc3339_millis(system_clock::time_point time) {
  char buf[32];
  char* out = buf;
  const unsigned nanos = write_date_time(out, time);
  write_fraction(out, nanos / 1'000'000 * 1'000'000, 3);
  *out++ = 'Z';
  return std::string(buf, out);
}

std::string now_rfc3339_millis() { return format_rfc3339_millis(system_clock::now()); }

std::uint64_t now_unix_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string format_log_timestamp(system_clock::time_point time) {
  char buf[40];
  char* out = buf;
  const unsigned nanos = write_date_time(out, time);
  if (nanos != 0) {
    const int digits = nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
    write_fraction(out, nanos, digits);
  }
  for (const char c : std::string_view("+00:00")) *out++ = c;
  return std::string(buf, out);
}

UtcTimestamp parse_eval_timestamp(std::string_view text, std::string_view label) {
  return with_context(fmt::format("parsing {}", label),
                      [&] { return TimestampReader(text).read(); });
}

std::uint64_t wall_clock_duration_ms(const UtcTimestamp& start, const UtcTimestamp& completion) {
  if (completion < start) throw Error("completedAt precedes startedAt");
  // 128-bit arithmetic: the seconds of two arbitrary instants may differ by more than a
  // 64-bit nanosecond (or even second) count can hold.
  const __int128 nanos =
      (static_cast<__int128>(completion.seconds.time_since_epoch().count()) -
       static_cast<__int128>(start.seconds.time_since_epoch().count())) *
          1'000'000'000 +
      (static_cast<__int128>(completion.nanos) - static_cast<__int128>(start.nanos));
  const __int128 millis = nanos / 1'000'000;
  if (millis > std::numeric_limits<std::int64_t>::max()) {
    throw Error("wall-clock duration overflow");
  }
  return static_cast<std::uint64_t>(millis);
}

}  // namespace ov
