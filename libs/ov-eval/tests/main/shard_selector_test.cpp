// Number texts typed by people and the "i/n" shard selector of `run`.
#include "ov/eval/shard_selector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/base/error.hpp"
#include "ov/eval/unsigned_decimal.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::eval {
namespace {

using ov::testing::error_chain_of;
using ::testing::ElementsAreArray;

TEST(UnsignedDecimal, AcceptsOnlyAnOptionalPlusAndDigitsWithinTheTarget) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::uint64_t value;    // when `message` is empty
    const char* message;
  };
  const Case cases[] = {
      {"0", UINT16_MAX, 0, ""},
      {"+123", UINT32_MAX, 123, ""},
      {"0065535", UINT16_MAX, 65535, ""},
      {"4294967295", UINT32_MAX, 4294967295u, ""},
      {"", UINT32_MAX, 0, "cannot parse integer from empty string"},
      {"+", UINT32_MAX, 0, "invalid digit found in string"},
      {"-5", UINT32_MAX, 0, "invalid digit found in string"},
      {"-0", UINT32_MAX, 0, "invalid digit found in string"},
      {"12a", UINT32_MAX, 0, "invalid digit found in string"},
      {" 1", UINT32_MAX, 0, "invalid digit found in string"},
      {"1 ", UINT32_MAX, 0, "invalid digit found in string"},
      {"++1", UINT32_MAX, 0, "invalid digit found in string"},
      {"65536", UINT16_MAX, 0, "number too large to fit in target type"},
      {"4294967296", UINT32_MAX, 0, "number too large to fit in target type"},
      {"99999999999999999999999", UINT32_MAX, 0, "number too large to fit in target type"},
      // Digits are taken left to right: the overflow comes before the bad character.
      {"70000x", UINT16_MAX, 0, "number too large to fit in target type"},
      {"7x0000", UINT16_MAX, 0, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (std::string_view(c.message).empty()) {
      EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.value);
    } else {
      EXPECT_THAT(error_chain_of([&] { parse_unsigned_decimal(c.text, c.max); }),
                  ElementsAreArray({std::string(c.message)}));
    }
  }
}

TEST(ShardSelector, ParsesIndexAndTotalOrSaysWhichPartIsWrong) {
  struct Case {
    const char* text;
    ShardSelector selector;                // when `chain` is empty
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"1/4", {1, 4}, {}},
      {"4/4", {4, 4}, {}},
      {"+2/+3", {2, 3}, {}},
      {"1/65535", {1, 65535}, {}},
      {"3", {}, {"shard must use i/n form"}},
      {"", {}, {"shard must use i/n form"}},
      {"1/2/3", {}, {"parsing shard total", "invalid digit found in string"}},
      {"/4", {}, {"parsing shard index", "cannot parse integer from empty string"}},
      {"1/", {}, {"parsing shard total", "cannot parse integer from empty string"}},
      {"a/4", {}, {"parsing shard index", "invalid digit found in string"}},
      {"1/70000", {}, {"parsing shard total", "number too large to fit in target type"}},
      {"70000/1", {}, {"parsing shard index", "number too large to fit in target type"}},
      {"-1/4", {}, {"parsing shard index", "invalid digit found in string"}},
      {"0/4", {}, {"shard must satisfy 1 <= i <= n"}},
      {"5/4", {}, {"shard must satisfy 1 <= i <= n"}},
      {"1/0", {}, {"shard must satisfy 1 <= i <= n"}},
      {"0/0", {}, {"shard must satisfy 1 <= i <= n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.chain.empty()) {
      EXPECT_EQ(parse_shard_selector(c.text), c.selector);
    } else {
      EXPECT_THAT(error_chain_of([&] { parse_shard_selector(c.text); }), ElementsAreArray(c.chain));
    }
  }
}

TEST(ShardSelector, TotalMustMatchThePlannedShards) {
  EXPECT_NO_THROW(check_shard_total({2, 3}, 3));
  EXPECT_THAT(error_chain_of([] { check_shard_total(parse_shard_selector("2/4"), 3); }),
              ElementsAreArray({std::string("shard total 4 does not match planned 3")}));
}

}  // namespace
}  // namespace ov::eval
