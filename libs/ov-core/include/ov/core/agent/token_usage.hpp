// ov/core/agent/token_usage.hpp: token usage figures of provider responses, normalised to one
// meaning for every provider, and the rules that add a round's figures into a turn's totals.
//
// The Anthropic shape counts cache reads and cache writes apart from its input count; the
// OpenAI shapes (Chat Completions, Responses, Codex) include cached tokens in their prompt
// count. After normalisation both give the context input (everything the model read) and the
// fresh input (what the cache did not serve):
//
//   ProviderUsageCounts u{.input_tokens = 100, .cache_creation_input_tokens = 20,
//                         .cache_read_input_tokens = 300,
//                         .cache_read_reported = true, .cache_creation_reported = true};
//   normalize_anthropic_usage(u);  // context 420, fresh 120, both exact
//
// Sums saturate at 2^64 - 1 instead of wrapping; the exact figures are absent whenever a part
// was not reported or a sum overflowed, so a consumer never mistakes a guess for a count.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core {

// How completely a provider reported a count; stored as one byte.
enum class UsageCoverage : std::uint8_t { Complete = 0, Partial = 1, Missing = 2 };

// "complete", "partial", "missing" (a byte outside the enum gives "missing").
std::string_view usage_coverage_name(UsageCoverage coverage);

// The usage figures of one provider response.
struct ProviderUsageCounts {
  std::uint64_t input_tokens = 0;   // the provider's input or prompt count
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;  // 0 when not reported
  std::uint64_t cache_read_input_tokens = 0;      // 0 when not reported
  bool cache_read_reported = false;
  bool cache_creation_reported = false;
  // Derived by the normalisers below.
  std::uint64_t context_input_tokens = 0;  // saturating
  std::uint64_t fresh_input_tokens = 0;    // saturating
  std::optional<std::uint64_t> exact_context_input_tokens;
  std::optional<std::uint64_t> exact_fresh_input_tokens;
  UsageCoverage input_coverage = UsageCoverage::Missing;
  UsageCoverage output_coverage = UsageCoverage::Missing;
  friend bool operator==(const ProviderUsageCounts&, const ProviderUsageCounts&) = default;
};

// Fills the derived fields for the Anthropic convention: context = input + cache creation +
// cache read (saturating); fresh = context - cache read (0 below zero). The exact context is
// present only when input coverage is not missing, both cache counts were reported and the sum
// does not overflow; the exact fresh input only with the exact context.
void normalize_anthropic_usage(ProviderUsageCounts& usage);

// Fills the derived fields for the OpenAI convention: context = input; fresh = input - cache
// read (0 below zero). The exact context is present unless input coverage is missing; the
// exact fresh input also needs a reported cache read not above the input.
void normalize_openai_usage(ProviderUsageCounts& usage);

// The coverage of a turn after one more round: complete with complete stays complete, missing
// with missing stays missing, a partial turn stays partial, every other pair is partial.
UsageCoverage combine_usage_coverage(UsageCoverage turn, UsageCoverage round);

// A turn total plus a round figure: present only when both are present and the sum does not
// overflow (an absent figure makes the total unknown, even next to a present 0).
std::optional<std::uint64_t> add_optional_counts(std::optional<std::uint64_t> turn,
                                                 std::optional<std::uint64_t> round);

// The usage of a turn as the round loop hands it to the usage event: totals over the turn's
// rounds and the figures of the latest round, in this order.
struct UsageRecord {
  // Token-accounting observations of the round, each one object as compact JSON text.
  std::vector<std::string> token_accounting_observations;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t context_input_tokens = 0;
  std::uint64_t fresh_input_tokens = 0;
  std::uint64_t last_input_tokens = 0;
  std::uint64_t last_context_input_tokens = 0;
  std::uint64_t last_fresh_input_tokens = 0;
  std::uint64_t last_cache_creation_input_tokens = 0;
  std::uint64_t last_cache_read_input_tokens = 0;
  UsageCoverage input_coverage = UsageCoverage::Missing;
  UsageCoverage output_coverage = UsageCoverage::Missing;
  friend bool operator==(const UsageRecord&, const UsageRecord&) = default;
};

}  // namespace ov::core
