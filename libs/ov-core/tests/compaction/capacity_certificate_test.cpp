#include "ov/core/compaction/capacity_certificate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "compaction/conversation_builders.hpp"

namespace ov::core::compaction {
namespace {

using test::user;
using nlohmann::json;
using Kind = CapacityProofError::Kind;

struct OverflowFixture {
  json tools = json::array({json{{"type", "function"}, {"name", "read"}}});
  json full = json::array({user("old"), json{{"role", "assistant"}, {"content", std::string(120000, 'x')}},
                           user("current")});
  json current_only = json::array({user("current")});
  CalibrationRegistry registry;

  RequestTokenInput input(const json& messages) const {
    RequestTokenInput in;
    in.model = "gpt-4o-mini";
    in.provider = ProviderKind::OpenAiChat;
    in.request_shape = RequestShape::OpenAiChat;
    in.system_text = "stable instructions";
    in.instruction_text = "dynamic data";
    in.messages = &messages;
    in.tools = &tools;
    return in;
  }
  // Halfway between the bound of the current-user-only request and that of the full one.
  std::uint64_t limit() const {
    const auto big = account_request_tokens(input(full), registry).upper;
    const auto small = account_request_tokens(input(current_only), registry).upper;
    return small + (big - small) / 2;
  }
};

TEST(CapacityCertificateTest, ProvesOverflowAndVerifiesAFittingCandidate) {
  OverflowFixture f;
  const auto observation = account_request_tokens(f.input(f.full), f.registry);
  const std::uint64_t limit = f.limit();
  ASSERT_GT(observation.upper, limit);
  const auto proof = build_capacity_proof(f.input(f.full), observation, limit);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->original_local_upper_bound, observation.upper);
  EXPECT_EQ(proof->original_raw_tokens, raw_token_total(observation));
  EXPECT_GE(proof->fixed_non_history_upper_bound + proof->original_history_upper_bound, observation.upper);
  EXPECT_EQ(proof->original_history_fingerprint, history_fingerprint(f.full));

  const auto fit = verify_capacity_proof(*proof, f.registry, f.full, f.current_only);
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(fit)) << std::get<CapacityProofError>(fit).message();
  EXPECT_LE(std::get<std::uint64_t>(fit), limit);
}

TEST(CapacityCertificateTest, VerificationFailsClosed) {
  OverflowFixture f;
  const auto proof = *build_capacity_proof(f.input(f.full), account_request_tokens(f.input(f.full), f.registry),
                                           f.limit());
  const json image_candidate = json::array({json{
      {"role", "user"},
      {"content", json::array({json{{"type", "input_image"}, {"image_url", "data:image/png;base64,AAAA"}}})}}});
  const json too_big = json::array({user(std::string(120000, 'y'))});

  PreflightCapacityProof no_overflow = proof;
  no_overflow.max_input_tokens = proof.original_local_upper_bound;
  PreflightCapacityProof split_too_small = proof;
  split_too_small.fixed_non_history_upper_bound = 0;
  PreflightCapacityProof zero_raw = proof;
  zero_raw.original_raw_tokens = 0;
  PreflightCapacityProof other_tokenizer = proof;
  other_tokenizer.tokenizer_registry_version = 2;

  struct Case {
    const char* name;
    const PreflightCapacityProof* proof;
    json original;
    const json* candidate;
    Kind kind;
  };
  const Case cases[] = {
      {"other original history", &proof, json::array({user("different")}), &f.current_only,
       Kind::OriginalHistoryMismatch},
      {"media in the candidate", &proof, f.full, &image_candidate, Kind::UnsupportedUnknownContent},
      {"no overflow to recover from", &no_overflow, f.full, &f.current_only, Kind::InvalidCertificate},
      {"split below the upper bound", &split_too_small, f.full, &f.current_only, Kind::InvalidCertificate},
      {"zero raw tokens", &zero_raw, f.full, &f.current_only, Kind::InvalidCertificate},
      {"tokenizer registry changed", &other_tokenizer, f.full, &f.current_only, Kind::TokenizerDrift},
      {"candidate still too large", &proof, f.full, &too_big, Kind::DoesNotFit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify_capacity_proof(*c.proof, f.registry, c.original, *c.candidate);
    ASSERT_TRUE(std::holds_alternative<CapacityProofError>(result));
    EXPECT_EQ(std::get<CapacityProofError>(result).kind, c.kind);
  }
  const auto does_not_fit = std::get<CapacityProofError>(verify_capacity_proof(proof, f.registry, f.full, too_big));
  EXPECT_EQ(does_not_fit.max_input_tokens, proof.max_input_tokens);
  EXPECT_EQ(does_not_fit.message(), "compacted request upper bound " +
                                        std::to_string(does_not_fit.projected_input_upper) +
                                        " still exceeds max input " + std::to_string(proof.max_input_tokens));
}

TEST(CapacityCertificateTest, MediaNeverYieldsACertificate) {
  OverflowFixture f;
  const json with_image = json::array({json{
      {"role", "user"},
      {"content", json::array({json{{"type", "input_image"}, {"image_url", "data:image/png;base64,AAAA"}}})}}});
  const auto in = f.input(with_image);
  EXPECT_FALSE(build_capacity_proof(in, account_request_tokens(in, f.registry), 1).has_value());
}

TEST(CapacityCertificateTest, ArithmeticAndFingerprintHelpers) {
  EXPECT_EQ(mul_div_ceil(7, 3, 2), 11u);
  EXPECT_EQ(mul_div_ceil(6, 3, 2), 9u);
  EXPECT_FALSE(mul_div_ceil(7, 3, 0).has_value());
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(mul_div_ceil(max, max, 2), max);           // quotient beyond 64 bits saturates
  EXPECT_EQ(mul_div_ceil(max, 4, 8), max / 2 + 1);     // the product alone overflowing is fine

  const json history = json::array({user("hi")});
  const std::string fp = history_fingerprint(history);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(fp, history_fingerprint(json::array({user("ho")})));
  EXPECT_EQ(history_json_size(history), history.dump().size());
  try {
    history_fingerprint(json::array({user("bad \xFF byte")}));
    FAIL() << "invalid UTF-8 was fingerprinted";
  } catch (const ov::Error& e) {
    EXPECT_EQ(std::string(e.what()), "serialize history for capacity proof");
  }
}

}  // namespace
}  // namespace ov::core::compaction
