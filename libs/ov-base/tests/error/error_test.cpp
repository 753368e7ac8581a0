#include "ov/base/error.hpp"

#include <gtest/gtest.h>

namespace ov {
namespace {

std::exception_ptr chain_of(std::vector<std::string> lines) {
  // Build the nesting from the innermost line outwards.
  try {
    try {
      throw Error(lines.back());
    } catch (...) {
      std::exception_ptr current = std::current_exception();
      for (auto it = lines.rbegin() + 1; it != lines.rend(); ++it) {
        try {
          std::rethrow_exception(current);
        } catch (...) {
          try {
            rethrow_with_context(*it);
          } catch (...) {
            current = std::current_exception();
          }
        }
      }
      std::rethrow_exception(current);
    }
  } catch (...) {
    return std::current_exception();
  }
}

TEST(ErrorReport, FormatsChainsOfEveryLength) {
  struct Case {
    std::vector<std::string> chain;
    const char* report;
  };
  const Case cases[] = {
      {{"boom"}, "Error: boom\n"},
      {{"reading JSON a.json", "No such file"}, "Error: reading JSON a.json\n\nCaused by:\n    No such file\n"},
      {{"outer", "middle", "inner"}, "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
      {{"outer", "two\nlines", "x"}, "Error: outer\n\nCaused by:\n    0: two\n       lines\n    1: x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(format_error_report(chain_of(c.chain)), c.report);
  }
}

TEST(ErrorContext, WithContextNestsTheCauseAndReturnsValues) {
  EXPECT_EQ(with_context("unused", [] { return 7; }), 7);
  try {
    with_context("parsing plan", [] { throw Error("missing field `id`"); });
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_EQ(error_chain(e), (std::vector<std::string>{"parsing plan", "missing field `id`"}));
    EXPECT_EQ(error_text(e), "parsing plan: missing field `id`");
  }
}

TEST(ErrorContext, CodedErrorKeepsItsCode) {
  try {
    throw CodedError("command_too_large", "line over 4 MiB");
  } catch (const Error& e) {
    ASSERT_NE(dynamic_cast<const CodedError*>(&e), nullptr);
    EXPECT_EQ(dynamic_cast<const CodedError&>(e).code(), "command_too_large");
  }
}

TEST(ErrorFatal, AbortsWithTheMessage) {
  EXPECT_DEATH(fatal("Failed building the Runtime: x"), "Failed building the Runtime: x");
}

}  // namespace
}  // namespace ov
