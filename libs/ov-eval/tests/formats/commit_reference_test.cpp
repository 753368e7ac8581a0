#include "ov/eval/commit_reference.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/base/error.hpp"

namespace ov::eval {
namespace {

TEST(CommitReference, AcceptsOnlyExactFullLengthHexDigests) {
  const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
  const std::string hex64 = hex40 + "89abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::string reference;
    bool accepted;
  };
  const Case cases[] = {
      {"40 lower-case", hex40, true},
      {"64 lower-case", hex64, true},
      {"40 upper-case", "0123456789ABCDEF0123456789ABCDEF01234567", true},
      {"surrounding white space", " \t" + hex40 + "\n", true},
      {"39", hex40.substr(0, 39), false},
      {"41", hex40 + "8", false},
      {"63", hex64.substr(0, 63), false},
      {"65", hex64 + "0", false},
      {"40 with a g", hex40.substr(0, 39) + "g", false},
      {"inner space", hex40.substr(0, 20) + " " + hex40.substr(21), false},
      {"branch name", "main", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_exact_commit_reference(c.reference), c.accepted);
    if (c.accepted) {
      EXPECT_NO_THROW(check_commit_reference(c.reference));
    } else {
      EXPECT_THAT([&] { check_commit_reference(c.reference); },
                  ::testing::ThrowsMessage<ov::Error>(
                      "eval ref must be an exact 40- or 64-character commit SHA"));
    }
  }
}

TEST(RunnerDigest, HashesThePrefixedReferenceAsGiven) {
  // printf %s "orvo-agent-eval:v1:<ref>" | sha256sum
  EXPECT_EQ(runner_digest("0123456789abcdef0123456789abcdef01234567"),
            "f5538b2dc1823d0cfd956404c8bf27da3ccfd4963a3bdf8e97dbbb3ece9f4cff");
  // The reference is recorded unchanged, so another spelling is another digest.
  EXPECT_NE(runner_digest("0123456789ABCDEF0123456789ABCDEF01234567"),
            runner_digest("0123456789abcdef0123456789abcdef01234567"));
}

}  // namespace
}  // namespace ov::eval
