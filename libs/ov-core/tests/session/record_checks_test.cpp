#include "ov/core/session/record_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ov/testing/error_of.hpp"

namespace ov::core::session {
namespace {

using ov::testing::error_of;

TEST(RecordChecks, RefusalsNameTheFieldAndAcceptTheLimits) {
  const std::string hex32(32, 'a');
  struct Case {
    const char* name;
    std::function<void()> check;
    const char* error;  // "" when the value passes
  };
  const Case cases[] = {
      {"blank text", [] { check_bounded_text("session_id", "   ", 512); }, "session_id cannot be empty"},
      {"text at its cap", [] { check_bounded_text("session_id", std::string(512, 'x'), 512); }, ""},
      {"text over its cap", [] { check_bounded_text("session_id", std::string(513, 'x'), 512); },
       "session_id exceeds 512 bytes"},
      {"identifier of 512 bytes", [] { check_identifier("owner_id", std::string(512, 'x')); }, ""},
      {"multi-byte identifier", [] { check_identifier("owner_id", "caf\xc3\xa9"); }, ""},
      {"empty identifier", [] { check_identifier("owner_id", ""); },
       "owner_id must contain 1..=512 non-NUL UTF-8 bytes"},
      {"identifier of 513 bytes", [] { check_identifier("owner_id", std::string(513, 'x')); },
       "owner_id must contain 1..=512 non-NUL UTF-8 bytes"},
      {"identifier with NUL", [] { check_identifier("run_id", std::string("a\0b", 3)); },
       "run_id must contain 1..=512 non-NUL UTF-8 bytes"},
      {"identifier not UTF-8", [] { check_identifier("run_id", "a\xff"); },
       "run_id must contain 1..=512 non-NUL UTF-8 bytes"},
      {"identifier with a cut character", [] { check_identifier("run_id", "a\xc3"); },
       "run_id must contain 1..=512 non-NUL UTF-8 bytes"},
      {"fingerprint of 32 mixed-case digits", [] { check_keyed_fingerprint("source_guard", "0123456789abcdefABCDEF0123456789"); },
       ""},
      {"fingerprint of 128 digits", [] { check_keyed_fingerprint("source_guard", std::string(128, 'f')); }, ""},
      {"fingerprint of 31 digits", [] { check_keyed_fingerprint("source_guard", std::string(31, 'a')); },
       "source_guard must be a 32-128 character hexadecimal keyed fingerprint"},
      {"fingerprint of 33 digits", [] { check_keyed_fingerprint("source_guard", std::string(33, 'a')); },
       "source_guard must be a 32-128 character hexadecimal keyed fingerprint"},
      {"fingerprint of 130 digits", [] { check_keyed_fingerprint("source_guard", std::string(130, 'a')); },
       "source_guard must be a 32-128 character hexadecimal keyed fingerprint"},
      {"fingerprint with a g", [&] { check_keyed_fingerprint("source_guard", hex32.substr(1) + "g"); },
       "source_guard must be a 32-128 character hexadecimal keyed fingerprint"},
      {"largest integer", [] { EXPECT_EQ(to_sqlite_integer("seq", 9223372036854775807ULL), 9223372036854775807LL); },
       ""},
      {"integer one above", [] { to_sqlite_integer("seq", 9223372036854775808ULL); }, "seq exceeds SQLite integer range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.check), c.error);
  }
}

}  // namespace
}  // namespace ov::core::session
