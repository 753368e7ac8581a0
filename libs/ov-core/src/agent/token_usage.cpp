// Normalising and combining provider token usage.

#include "ov/core/agent/token_usage.hpp"

#include <limits>

namespace ov::core {
namespace {

constexpr std::uint64_t kUsageCountMax = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> usage_checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > kUsageCountMax - b) {
    return std::nullopt;
  }
  return a + b;
}

std::uint64_t usage_saturating_add(std::uint64_t a, std::uint64_t b) {
  return usage_checked_add(a, b).value_or(kUsageCountMax);
}

std::uint64_t usage_floor_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::string_view usage_coverage_name(UsageCoverage coverage) {
  switch (coverage) {
    case UsageCoverage::Complete:
      return "complete";
    case UsageCoverage::Partial:
      return "partial";
    case UsageCoverage::Missing:
      return "missing";
  }
  return "missing";
}

void normalize_anthropic_usage(ProviderUsageCounts& usage) {
  usage.context_input_tokens = usage_saturating_add(
      usage_saturating_add(usage.input_tokens, usage.cache_creation_input_tokens), usage.cache_read_input_tokens);
  usage.fresh_input_tokens = usage_floor_sub(usage.context_input_tokens, usage.cache_read_input_tokens);

  usage.exact_context_input_tokens.reset();
  usage.exact_fresh_input_tokens.reset();
  if (usage.input_coverage == UsageCoverage::Missing || !usage.cache_read_reported ||
      !usage.cache_creation_reported) {
    return;
  }
  const auto with_read = usage_checked_add(usage.input_tokens, usage.cache_read_input_tokens);
  const auto sum = with_read ? usage_checked_add(*with_read, usage.cache_creation_input_tokens) : std::nullopt;
  if (!sum) {
    return;
  }
  usage.exact_context_input_tokens = *sum;
  if (*sum >= usage.cache_read_input_tokens) {
    usage.exact_fresh_input_tokens = *sum - usage.cache_read_input_tokens;
  }
}

void normalize_openai_usage(ProviderUsageCounts& usage) {
  usage.context_input_tokens = usage.input_tokens;
  usage.fresh_input_tokens = usage_floor_sub(usage.input_tokens, usage.cache_read_input_tokens);

  usage.exact_context_input_tokens.reset();
  usage.exact_fresh_input_tokens.reset();
  if (usage.input_coverage == UsageCoverage::Missing) {
    return;
  }
  usage.exact_context_input_tokens = usage.input_tokens;
  if (usage.cache_read_reported && usage.input_tokens >= usage.cache_read_input_tokens) {
    usage.exact_fresh_input_tokens = usage.input_tokens - usage.cache_read_input_tokens;
  }
}

UsageCoverage combine_usage_coverage(UsageCoverage turn, UsageCoverage round) {
  if (turn == UsageCoverage::Complete && round == UsageCoverage::Complete) {
    return UsageCoverage::Complete;
  }
  if (turn == UsageCoverage::Missing && round == UsageCoverage::Missing) {
    return UsageCoverage::Missing;
  }
  return UsageCoverage::Partial;
}

std::optional<std::uint64_t> add_optional_counts(std::optional<std::uint64_t> turn,
                                                 std::optional<std::uint64_t> round) {
  if (!turn || !round) {
    return std::nullopt;
  }
  return usage_checked_add(*turn, *round);
}

}  // namespace ov::core
