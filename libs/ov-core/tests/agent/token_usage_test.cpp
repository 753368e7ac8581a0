#include "ov/core/agent/token_usage.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ov::core {
namespace {

constexpr std::uint64_t kTokenUsageMax = std::numeric_limits<std::uint64_t>::max();

struct TokenUsageNormalizeCase {
  const char* name;
  bool anthropic;
  ProviderUsageCounts in;
  std::uint64_t context;
  std::uint64_t fresh;
  std::optional<std::uint64_t> exact_context;
  std::optional<std::uint64_t> exact_fresh;
};

ProviderUsageCounts token_usage_counts(std::uint64_t input, std::uint64_t creation, std::uint64_t read,
                                       bool read_reported, bool creation_reported,
                                       UsageCoverage input_coverage = UsageCoverage::Complete) {
  ProviderUsageCounts u;
  u.input_tokens = input;
  u.cache_creation_input_tokens = creation;
  u.cache_read_input_tokens = read;
  u.cache_read_reported = read_reported;
  u.cache_creation_reported = creation_reported;
  u.input_coverage = input_coverage;
  return u;
}

TEST(TokenUsageTest, NormalisesBothConventionsToContextAndFreshInput) {
  const TokenUsageNormalizeCase cases[] = {
      {"anthropic with both cache counts", true, token_usage_counts(100, 20, 300, true, true), 420, 120, 420, 120},
      {"anthropic without the creation count", true, token_usage_counts(100, 0, 300, true, false), 400, 100,
       std::nullopt, std::nullopt},
      {"anthropic without the read count", true, token_usage_counts(100, 20, 0, false, true), 120, 120, std::nullopt,
       std::nullopt},
      {"anthropic with input missing", true, token_usage_counts(100, 20, 300, true, true, UsageCoverage::Missing), 420,
       120, std::nullopt, std::nullopt},
      {"anthropic sum saturates", true, token_usage_counts(kTokenUsageMax - 10, 5, 300, true, true), kTokenUsageMax,
       kTokenUsageMax - 300, std::nullopt, std::nullopt},
      {"openai prompt with cached part", false, token_usage_counts(500, 0, 450, true, false), 500, 50, 500, 50},
      {"openai more cached than prompt", false, token_usage_counts(500, 0, 600, true, false), 500, 0, 500,
       std::nullopt},
      {"openai cache read not reported", false, token_usage_counts(500, 0, 0, false, false), 500, 500, 500,
       std::nullopt},
      {"openai input missing", false, token_usage_counts(500, 0, 450, true, false, UsageCoverage::Missing), 500, 50,
       std::nullopt, std::nullopt},
      {"openai partial input still exact", false, token_usage_counts(7, 0, 0, true, false, UsageCoverage::Partial), 7,
       7, 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderUsageCounts u = c.in;
    // Stale derived figures from an earlier fill must not survive.
    u.exact_context_input_tokens = 1;
    u.exact_fresh_input_tokens = 1;
    if (c.anthropic) {
      normalize_anthropic_usage(u);
    } else {
      normalize_openai_usage(u);
    }
    EXPECT_EQ(u.context_input_tokens, c.context);
    EXPECT_EQ(u.fresh_input_tokens, c.fresh);
    EXPECT_EQ(u.exact_context_input_tokens, c.exact_context);
    EXPECT_EQ(u.exact_fresh_input_tokens, c.exact_fresh);
    EXPECT_EQ(u.input_tokens, c.in.input_tokens) << "reported figures stay as reported";
  }
}

TEST(TokenUsageTest, CombinesCoverageAcrossRounds) {
  using C = UsageCoverage;
  struct Case {
    C turn, round, expected;
  };
  const Case cases[] = {
      {C::Complete, C::Complete, C::Complete}, {C::Missing, C::Missing, C::Missing},
      {C::Complete, C::Missing, C::Partial},   {C::Missing, C::Complete, C::Partial},
      {C::Partial, C::Complete, C::Partial},   {C::Partial, C::Missing, C::Partial},
      {C::Complete, C::Partial, C::Partial},   {C::Missing, C::Partial, C::Partial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(usage_coverage_name(c.turn)) + "+" + std::string(usage_coverage_name(c.round)));
    EXPECT_EQ(combine_usage_coverage(c.turn, c.round), c.expected);
  }
  EXPECT_EQ(usage_coverage_name(static_cast<UsageCoverage>(9)), "missing");
}

TEST(TokenUsageTest, OptionalCountsAddOnlyWhenBothAreKnown) {
  EXPECT_EQ(add_optional_counts(3, 4), 7u);
  EXPECT_EQ(add_optional_counts(0, std::nullopt), std::nullopt);
  EXPECT_EQ(add_optional_counts(std::nullopt, 0), std::nullopt);
  EXPECT_EQ(add_optional_counts(kTokenUsageMax, 0), kTokenUsageMax);
  EXPECT_EQ(add_optional_counts(kTokenUsageMax, 1), std::nullopt) << "an overflowing total is unknown, not wrapped";
}

}  // namespace
}  // namespace ov::core
