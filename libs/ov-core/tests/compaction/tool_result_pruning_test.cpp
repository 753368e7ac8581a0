#include "ov/core/compaction/tool_result_pruning.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "ov/core/compaction/conversation_shapes.hpp"
#include "ov/core/compaction/image_marker_check.hpp"
#include "ov/core/compaction/tool_output_truncation.hpp"
#include "ov/core/config/compact_config.hpp"
#include "compaction/conversation_builders.hpp"

namespace ov::core::compaction {
namespace {

using test::user;
using test::call;
using test::result;
using test::FixedEstimator;
using nlohmann::json;

// Counts a request as a quarter of its content bytes, like the character proxy, so that the
// ratios of a test are easy to work out by hand.
class QuarterBytesEstimator : public RequestTokenEstimator {
 public:
  std::uint64_t estimate_request(std::string_view system_text, const json& messages,
                                 std::uint64_t extra) const override {
    std::uint64_t bytes = system_text.size();
    for (const json& m : messages) {
      bytes += message_content_size(m);
    }
    return bytes / 4 + extra;
  }
};

std::string text_of(const json& messages, std::size_t index) {
  return tool_results_of(messages[index]).at(0).text.value();
}

// user; read r1; web_fetch (protected tool) r2; user "now"; read r3 (protected tail); answer.
json conversation(std::size_t r1, std::size_t r2, std::size_t r3) {
  return json::array({user("task"), call("r1", "read"), result("r1", std::string(r1, 'a')),
                      call("r2", "web_fetch"), result("r2", std::string(r2, 'b')), user("now"),
                      call("r3", "read"), result("r3", std::string(r3, 'c')),
                      json{{"role", "assistant"}, {"content", "ok"}}});
}

CompactConfig settings_for_tests() {
  CompactConfig s;
  s.preserve_recent_rounds = 2;  // boundary 5: the second user message opens the tail
  s.max_tool_result_context_share = 0.6;
  s.min_prunable_tool_chars = 1000;
  return s;
}

TEST(ToolResultPruningTest, NoOpAndBelowThreshold) {
  const QuarterBytesEstimator estimator;
  const EstimateContext ctx{.estimator = &estimator};
  CompactConfig disabled;
  disabled.enabled = false;
  json messages = conversation(10, 10, 10);
  json empty = json::array();
  EXPECT_EQ(prune_tool_results(empty, ctx, 1000, CompactConfig{}).reason, PruneReason::NoOp);
  EXPECT_EQ(prune_tool_results(messages, ctx, 0, CompactConfig{}).reason, PruneReason::NoOp);
  EXPECT_EQ(prune_tool_results(messages, ctx, 1000, disabled).reason, PruneReason::NoOp);

  // 25 of 100 tokens: below the threshold min(softTrimRatio, 0.3) for 0.5, not for 0.2.
  const FixedEstimator fixed(25);
  const EstimateContext fixed_ctx{.estimator = &fixed};
  struct Case {
    double soft_trim_ratio;
    PruneReason reason;
  };
  for (const Case& c : {Case{0.5, PruneReason::BelowThreshold}, Case{0.2, PruneReason::NoActionNeeded}}) {
    SCOPED_TRACE(c.soft_trim_ratio);
    CompactConfig s;
    s.soft_trim_ratio = c.soft_trim_ratio;
    json copy = conversation(10, 10, 10);
    const PruneOutcome out = prune_tool_results(copy, fixed_ctx, 100, s);
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_EQ(out.tokens_before, 25U);
    EXPECT_FALSE(out.report.has_value());
    EXPECT_EQ(copy, conversation(10, 10, 10));
  }
}

TEST(ToolResultPruningTest, SoftTrimsAndHardClearsOnlyUnprotectedOldResults) {
  const QuarterBytesEstimator estimator;
  const EstimateContext ctx{.estimator = &estimator};
  struct Case {
    const char* name;
    std::size_t protected_tool_chars;
    bool hard_clear_enabled;
    PruneReason reason;
    std::uint64_t soft;
    std::uint64_t hard;
  };
  const Case cases[] = {
      // 25,000-token window: after trimming r1 the request is near 0.64 → tier 2 without hard clear.
      {"soft trim is enough", 30000, true, PruneReason::ContextPruned, 1, 0},
      // Still above the hard-clear ratio after the soft trim: r1 is cleared as well.
      {"hard clear follows", 40000, true, PruneReason::ContextPruned, 1, 1},
      // Above the summarisation threshold whatever is pruned.
      {"summary needed", 60000, true, PruneReason::SummarizationNeeded, 1, 1},
      {"summary needed without hard clear", 60000, false, PruneReason::SummarizationNeeded, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactConfig s = settings_for_tests();
    s.hard_clear_enabled = c.hard_clear_enabled;
    json messages = conversation(30000, c.protected_tool_chars, 30000);
    const PruneOutcome out = prune_tool_results(messages, ctx, 25000, s);
    EXPECT_EQ(out.reason, c.reason);
    ASSERT_TRUE(out.report.has_value());
    EXPECT_EQ(out.report->trigger, "sync");
    EXPECT_EQ(out.report->protected_start_index, 5U);
    EXPECT_EQ(out.report->tool_results_soft_trimmed, c.soft);
    EXPECT_EQ(out.report->tool_results_hard_cleared, c.hard);
    EXPECT_EQ(out.report->tool_results_truncated, 0U);
    EXPECT_EQ(out.changed_total, c.soft + c.hard);
    EXPECT_LT(out.tokens_after, out.tokens_before);
    EXPECT_EQ(text_of(messages, 4), std::string(c.protected_tool_chars, 'b')) << "protect policy";
    EXPECT_EQ(text_of(messages, 7), std::string(30000, 'c')) << "protected tail";
    if (c.hard > 0) {
      EXPECT_EQ(text_of(messages, 2), s.hard_clear_placeholder);
    } else {
      EXPECT_LE(text_of(messages, 2).size(), 4200U);
      EXPECT_TRUE(text_of(messages, 2).starts_with("aaaa"));
    }
  }
}

TEST(ToolResultPruningTest, CapsEveryResultIncludingTheProtectedTail) {
  const QuarterBytesEstimator estimator;
  const EstimateContext ctx{.estimator = &estimator};
  CompactConfig s = settings_for_tests();
  s.max_tool_result_context_share = 0.1;  // cap = 4 × 4000 = 16000 bytes at a 40,000 window
  json messages = conversation(1000, 20000, 40000);
  const PruneOutcome out = prune_tool_results(messages, ctx, 40000, s);
  EXPECT_EQ(out.reason, PruneReason::ToolResultsTruncated);
  ASSERT_TRUE(out.report.has_value());
  EXPECT_EQ(out.report->tier, 1);
  EXPECT_EQ(out.report->tool_results_truncated, 2U);
  EXPECT_LE(text_of(messages, 4).size(), 16000U) << "a protected tool is still capped";
  EXPECT_LE(text_of(messages, 7).size(), 16000U) << "the protected tail is still capped";
  EXPECT_EQ(text_of(messages, 2), std::string(1000, 'a'));
}

TEST(ToolResultPruningTest, CapHonoursWindowShareAndAbsoluteLimit) {
  // A 200,000 window: share 0.3 caps at 240,000 bytes; share 0.9 acts as 0.6 and the
  // 400,000-byte limit applies.
  const FixedEstimator fixed(100000);
  const EstimateContext ctx{.estimator = &fixed};
  struct Case {
    double share;
    std::size_t kept;
  };
  for (const Case& c : {Case{0.3, 240000}, Case{0.9, 400000}}) {
    SCOPED_TRACE(c.share);
    CompactConfig s;
    s.max_tool_result_context_share = c.share;
    json messages = json::array({user("q"), call("x", "read"), result("x", std::string(c.kept, 'z')),
                                 call("y", "read"), result("y", std::string(c.kept + 1, 'z'))});
    prune_tool_results(messages, ctx, 200000, s);
    EXPECT_EQ(text_of(messages, 2).size(), c.kept);
    EXPECT_LE(text_of(messages, 4).size(), c.kept);
    EXPECT_TRUE(text_of(messages, 4).ends_with(kContentTruncatedNotice));
  }
}

class VerdictImages : public ImageMarkerInspector {
 public:
  explicit VerdictImages(bool usable) : usable_(usable) {}
  bool contains_image_markers(std::string_view) const override { return usable_; }
  std::optional<std::string> store_image_marker_compactly(std::string_view, std::size_t) const override {
    return std::nullopt;
  }

 private:
  bool usable_;
};

TEST(ToolResultPruningTest, OversizedImageMarkersAreKeptWhenUsableAndOmittedWhenNot) {
  const FixedEstimator fixed(9000);
  const EstimateContext ctx{.estimator = &fixed};
  CompactConfig s;
  s.max_tool_result_context_share = 0.1;  // cap 4000 bytes at a 10,000 window
  const std::string marker = "__IMAGE_BASE64__image/png__" + std::string(6000, 'A') + "__";
  struct Case {
    const char* name;
    std::optional<bool> usable;  // nullopt: no inspector
    std::string expected;
  };
  const Case cases[] = {
      {"usable", true, marker},
      {"broken", false, std::string(kInvalidImageOmittedText)},
      {"no inspector keeps it", std::nullopt, marker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<VerdictImages> images;
    if (c.usable) {
      images.emplace(*c.usable);
    }
    json messages = json::array({user("q"), call("i", "image"), result("i", marker)});
    prune_tool_results(messages, ctx, 10000, s, images ? &*images : nullptr);
    EXPECT_EQ(text_of(messages, 2), c.expected);
  }
}

TEST(ToolResultPruningTest, EphemeralResultsClearFromFortyTwoBytesBeforeTheBoundary) {
  CompactConfig s;  // "grep" is an eager tool by default
  json messages = json::array({user("q"), call("g1", "grep"), result("g1", std::string(41, 'x')), call("g2", "grep"),
                               result("g2", std::string(42, 'x')), call("r", "read"), result("r", std::string(99, 'x')),
                               call("g3", "grep"), result("g3", std::string(99, 'x'))});
  EXPECT_EQ(clear_ephemeral_tool_results(messages, s, 7), 1U);
  EXPECT_EQ(text_of(messages, 2), std::string(41, 'x'));
  EXPECT_EQ(text_of(messages, 4), kEphemeralClearedText);
  EXPECT_EQ(text_of(messages, 6), std::string(99, 'x')) << "not an eager tool";
  EXPECT_EQ(text_of(messages, 8), std::string(99, 'x')) << "at or after the boundary";

  CompactConfig no_eager;
  no_eager.tool_policies = {{"grep", "protect"}};
  json copy = messages;
  EXPECT_EQ(clear_ephemeral_tool_results(copy, no_eager, 9), 0U);
  EXPECT_EQ(copy, messages);
}

TEST(ToolResultPruningTest, ScoreFavoursOldAndLargeResults) {
  EXPECT_DOUBLE_EQ(pruning_score(0, 10, 100000), 1.0);
  EXPECT_DOUBLE_EQ(pruning_score(5, 10, 0), 0.3);
  EXPECT_DOUBLE_EQ(pruning_score(0, 0, 500000), 1.0) << "an empty list counts as one message; size caps at 1";
  EXPECT_GT(pruning_score(1, 10, 10), pruning_score(2, 10, 10));
}

}  // namespace
}  // namespace ov::core::compaction

namespace ov::core::compaction {
namespace {

TEST(ToolResultPruningTest, SanitisedSettingsKeepTheTiersInOrder) {
  CompactConfig s;
  s.soft_trim_ratio = 0.6;
  s.hard_clear_ratio = 0.5;
  s.summarization_threshold = std::nan("");
  s.preserve_recent_rounds = 0;
  const CompactConfig clean = sanitize_compact_settings(s);
  EXPECT_DOUBLE_EQ(clean.hard_clear_ratio, 0.61);
  EXPECT_DOUBLE_EQ(clean.summarization_threshold, 0.85);
  EXPECT_EQ(clean.preserve_recent_rounds, 1U);
}

}  // namespace
}  // namespace ov::core::compaction
