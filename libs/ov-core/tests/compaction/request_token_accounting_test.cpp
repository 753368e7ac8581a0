#include "ov/core/compaction/request_token_accounting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "ov/core/config/compact_config.hpp"

namespace ov::core::compaction {
namespace {

using nlohmann::json;

// A tokenizer that counts one token per byte, so totals are easy to set up exactly.
class ByteTokenizer : public ExactTokenCounter {
 public:
  std::optional<std::uint64_t> count(CounterProfile, std::string_view text) const override { return text.size(); }
};

// A system text whose exact count under ByteTokenizer is `tokens`; used with the text shape
// (no overhead) so the estimate is exactly that count.
RequestTokenInput text_request(std::uint64_t tokens, const json* messages = nullptr) {
  RequestTokenInput in;
  in.model = "gpt-4o";
  in.provider = ProviderKind::OpenAiChat;
  in.request_shape = RequestShape::Text;
  in.system_text = std::string(tokens, 's');
  in.messages = messages;
  return in;
}

TEST(RequestTokenAccountingTest, CounterProfileFollowsProviderAndModelFamily) {
  struct Case {
    ProviderKind provider;
    const char* model;
    CounterProfile profile;
  };
  const Case cases[] = {
      {ProviderKind::OpenAiChat, "openai/gpt-4o-mini", CounterProfile::O200kBase},
      {ProviderKind::OpenAiChat, " gpt-4o ", CounterProfile::O200kBase},
      {ProviderKind::OpenAiResponses, "o3-mini", CounterProfile::O200kBase},
      {ProviderKind::Codex, "gpt-5.1-codex", CounterProfile::O200kBase},
      {ProviderKind::OpenAiChat, "gpt-4-turbo", CounterProfile::Cl100kBase},
      {ProviderKind::OpenAiChat, "gpt-40", CounterProfile::None},
      {ProviderKind::Anthropic, "gpt-4o", CounterProfile::None},
      {ProviderKind::Unknown, "gpt-4o", CounterProfile::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.provider)) + " " + c.model);
    EXPECT_EQ(counter_profile_for(c.provider, c.model), c.profile);
  }
}

TEST(RequestTokenAccountingTest, OverheadDependsOnRequestShape) {
  const json messages = json::array({json{{"role", "user"}, {"content", "a"}}, json{{"role", "user"}}, json{}});
  const json tools = json::array({json{{"name", "a"}}, json{{"name", "b"}}});
  struct Case {
    RequestShape shape;
    std::uint64_t overhead;
  };
  const Case cases[] = {
      {RequestShape::OpenAiChat, 2 * 12 + 4 * 3 + 3},
      {RequestShape::AnthropicMessages, 2 * 12 + 4 * 3 + 8},
      {RequestShape::OpenAiResponses, 2 * 10 + 3 * 3 + 5},
      {RequestShape::CodexResponses, 2 * 10 + 3 * 3 + 5},
      {RequestShape::Text, 0},
      {RequestShape::Json, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.shape));
    RequestTokenInput in;
    in.provider = ProviderKind::Anthropic;
    in.request_shape = c.shape;
    in.messages = &messages;
    in.tools = &tools;
    EXPECT_EQ(account_request_tokens(in, CalibrationRegistry{}).components.overhead, c.overhead);
  }
}

TEST(RequestTokenAccountingTest, BoundsWidenWithMediaAndHeuristicCounting) {
  const ByteTokenizer bytes;
  CalibrationRegistry none;

  const auto exact = account_request_tokens(text_request(1000), none, &bytes);
  EXPECT_EQ(exact.estimate, 1000u);
  EXPECT_EQ(exact.lower, 950u);
  EXPECT_EQ(exact.upper, 1100u);
  EXPECT_EQ(exact.source, CountSource::LocalTokenizer);
  EXPECT_TRUE(exact.media.empty());

  // One image part: 2,000 charged as media, the bound widens to a fifth.
  const json with_image = json::array({json{{"type", "input_image"}, {"image_url", "data:image/png;base64,AA"}}});
  const auto media = account_request_tokens(text_request(0, &with_image), none, &bytes);
  EXPECT_EQ(media.components.media, 2000u);
  EXPECT_EQ(media.components.messages, 0u);
  EXPECT_EQ(media.estimate, 2000u);
  EXPECT_EQ(media.upper, 2400u);
  EXPECT_TRUE(media.media_present);
  EXPECT_EQ(media.media, std::vector<MediaEntry>{MediaEntry::Image});

  // No tokenizer: heuristic bounds and the unknown-content marker.
  RequestTokenInput heuristic = text_request(0);
  heuristic.system_text = std::string(4000, 'a');  // 1,000 heuristic tokens
  const auto h = account_request_tokens(heuristic, none, nullptr);
  EXPECT_EQ(h.estimate, 1000u);
  EXPECT_EQ(h.lower, 750u);
  EXPECT_EQ(h.upper, 1500u);
  EXPECT_EQ(h.source, CountSource::Heuristic);
  EXPECT_EQ(h.media, std::vector<MediaEntry>{MediaEntry::UnknownContent});
  EXPECT_FALSE(h.media_present);
}

TEST(RequestTokenAccountingTest, CalibrationScalesEstimateAndBounds) {
  const ByteTokenizer bytes;
  const RequestTokenInput in = text_request(1000);
  const auto plain = account_request_tokens(in, CalibrationRegistry{}, &bytes);

  CalibrationRegistry registry;
  const CalibrationKey key = calibration_key(in, plain);
  registry.set_ratio(key, 1.25);
  // 20 observations: the 5th percentile is the 1st (0.5), the 95th the 19th (1.5).
  registry.observe(key, 0.5);
  for (int i = 0; i < 17; ++i) {
    registry.observe(key, 1.0);
  }
  registry.observe(key, 1.5);
  registry.observe(key, 9.0);
  registry.observe(key, std::nan(""));  // ignored
  const auto calibrated = account_request_tokens(in, registry, &bytes);
  EXPECT_EQ(calibrated.estimate, 1250u);
  EXPECT_EQ(calibrated.lower, 475u);
  EXPECT_EQ(calibrated.upper, 1650u);
  EXPECT_EQ(calibrated.source, CountSource::CalibratedTokenizer);

  // An entry for another model leaves the count alone.
  RequestTokenInput other = in;
  other.model = "gpt-4.1";
  EXPECT_EQ(account_request_tokens(other, registry, &bytes).source, CountSource::LocalTokenizer);
}

TEST(RequestTokenAccountingTest, UpperBoundIsCappedAtThirtyTwoBits) {
  const json messages = json::array({json{{"role", "user"}, {"content", "hi"}}});
  const TokenProfile profile{"claude", ProviderKind::Anthropic, RequestShape::AnthropicMessages, nullptr};
  CalibrationRegistry none;
  const std::uint32_t small = request_upper_bound_tokens(profile, "", messages, 0, none);
  EXPECT_GT(small, 0u);
  EXPECT_EQ(request_upper_bound_tokens(profile, "", messages, 7, none), small + 7u);
  EXPECT_EQ(request_upper_bound_tokens(profile, "", messages, std::numeric_limits<std::uint64_t>::max(), none),
            std::numeric_limits<std::uint32_t>::max());
}

TEST(RequestTokenAccountingTest, RoutineDecisionComparesWithTheThreshold) {
  const json history = json::array({json{{"role", "user"}, {"content", "hello"}}});
  CalibrationRegistry none;
  struct Case {
    const char* name;
    bool enabled;
    double threshold;
    std::uint64_t window;
    const json* history;
    std::uint64_t tokens;
    RoutineOutcome outcome;
  };
  const json empty = json::array();
  const Case cases[] = {
      {"below threshold", true, 0.85, 1000, &history, 849, RoutineOutcome::CachePrefixPreserved},
      {"at threshold", true, 0.85, 1000, &history, 850, RoutineOutcome::SummarizationNeeded},
      {"threshold above one counts as one", true, 1.7, 1000, &history, 999, RoutineOutcome::CachePrefixPreserved},
      {"NaN counts as one", true, std::nan(""), 1000, &history, 1000, RoutineOutcome::SummarizationNeeded},
      {"negative counts as zero", true, -0.2, 1000, &history, 1, RoutineOutcome::SummarizationNeeded},
      {"disabled", false, 0.85, 1000, &history, 5000, RoutineOutcome::NoOp},
      {"zero window", true, 0.85, 0, &history, 5000, RoutineOutcome::NoOp},
      {"empty history", true, 0.85, 1000, &empty, 5000, RoutineOutcome::NoOp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompactConfig settings;
    settings.enabled = c.enabled;
    settings.summarization_threshold = c.threshold;
    const auto d = decide_routine_compaction(settings, c.window, *c.history, std::nullopt, c.tokens, none);
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(d.tokens_before, c.tokens);
    EXPECT_EQ(d.tokens_after, c.tokens);
    EXPECT_EQ(d.trigger.has_value(), c.outcome == RoutineOutcome::SummarizationNeeded);
  }

  // With a token profile the history's own upper bound decides.
  CompactConfig settings;
  const TokenProfile profile{"m", ProviderKind::Unknown, RequestShape::Json, nullptr};
  const auto counted = decide_routine_compaction(settings, 1000000, history, profile, 999999999, none);
  EXPECT_EQ(counted.outcome, RoutineOutcome::CachePrefixPreserved);
  EXPECT_LT(counted.tokens_before, 100u);
}

}  // namespace
}  // namespace ov::core::compaction
