#include "ov/core/compaction/token_estimate.hpp"
#include "compaction/conversation_builders.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ov::core::compaction {
namespace {

using test::FixedEstimator;
using nlohmann::json;

TEST(TokenEstimateTest, TextHeuristicCountsAsciiAndOtherCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"one letter is at least one", "a", 2},  // ceil(1.1 × 1) = 2
      {"three ascii", "abc", 2},
      {"four ascii", "abcd", 3},                 // ceil(1.1 × 2)
      {"one two-byte character", "\xC3\xA9", 3},  // ceil(1.1 × 2)
      {"one four-byte character", "\xF0\x9F\x98\x80", 3},
      {"thirty ascii", std::string(30, 'x'), 11},  // 1.1 × 10
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_tokens(c.text), c.tokens);
  }
}

TEST(TokenEstimateTest, ContentSizeOfTheCharacterProxy) {
  struct Case {
    const char* name;
    const char* message;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"string content", R"({"content":"hello"})", 5},
      {"no content and no output", R"({"role":"assistant"})", 128},
      {"no content, output text", R"({"type":"function_call_output","output":"abc"})", 3},
      {"non-string output", R"({"output":5})", 128},
      {"other content type", R"({"content":{"a":1}})", 128},
      {"blocks", R"({"content":[{"type":"text","text":"abcd"},{"type":"image"},{"type":"thinking","thinking":"xy"},
                    {"type":"tool_result","content":"123"},{"type":"output_text"},{"type":"tool_use"},{}]})",
       4 + 8000 + 2 + 3 + 128 + 128 + 128},
      {"image kinds", R"({"content":[{"type":"image_url"},{"type":"input_image"}]})", 16000},
      {"utf-8 bytes", R"({"content":"é"})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_content_size(json::parse(c.message)), c.size);
  }
}

TEST(TokenEstimateTest, RequestEstimateAndRatioWithAndWithoutProviderEstimator) {
  const json messages = json::parse(R"([{"role":"user","content":"abcdefgh"},{"role":"assistant"}])");

  EstimateContext neutral{.system_text = "sys", .extra_tokens = 10, .window_tokens = 100};
  const std::uint32_t expected =
      static_cast<std::uint32_t>(estimate_tokens("sys") + estimate_message_tokens(messages[0]) +
                                 estimate_message_tokens(messages[1]) + 10);
  EXPECT_EQ(estimate_request_tokens(neutral, messages), expected);
  // (8 + 128 + 3 + 4 × 10) / (4 × 100)
  EXPECT_DOUBLE_EQ(usage_ratio(neutral, messages).ratio, 179.0 / 400.0);
  EXPECT_EQ(usage_ratio(neutral, messages).window_tokens, 100U);

  const FixedEstimator provider(50);
  EstimateContext with_provider = neutral;
  with_provider.estimator = &provider;
  EXPECT_EQ(estimate_request_tokens(with_provider, messages), 50U);
  EXPECT_DOUBLE_EQ(usage_ratio(with_provider, messages).ratio, 0.5);

  const FixedEstimator huge(std::numeric_limits<std::uint64_t>::max());
  with_provider.estimator = &huge;
  EXPECT_EQ(estimate_request_tokens(with_provider, messages), 4294967295U) << "saturates at 32 bits";

  EstimateContext no_window = neutral;
  no_window.window_tokens = 0;
  EXPECT_TRUE(std::isinf(usage_ratio(no_window, messages).ratio)) << "a zero window never divides by zero";
}

TEST(TokenEstimateTest, MessageEstimateToleratesInvalidUtf8) {
  const json msg = json::object({{"content", std::string("bad \xFF byte")}});
  EXPECT_GT(estimate_message_tokens(msg), 0U);
}

TEST(TokenCountCacheTest, EvictsTheLeastRecentlyUsedEntry) {
  TokenCountCache cache(2);
  const TokenCountCache::Key a{.text = "a", .encoding_kind = 1, .tokenizer_id = 7, .flag = 0};
  const TokenCountCache::Key b{.text = "b", .encoding_kind = 1, .tokenizer_id = 7, .flag = 0};
  const TokenCountCache::Key c{.text = "c", .encoding_kind = 1, .tokenizer_id = 7, .flag = 0};
  TokenCountCache::Key a_other_tokenizer = a;
  a_other_tokenizer.tokenizer_id = 8;

  cache.put(a, 1);
  cache.put(b, 2);
  EXPECT_EQ(cache.get(a), 1U);  // a is now the most recent
  cache.put(c, 3);              // evicts b
  EXPECT_EQ(cache.get(b), std::nullopt);
  EXPECT_EQ(cache.get(a), 1U);
  EXPECT_EQ(cache.get(c), 3U);
  EXPECT_EQ(cache.get(a_other_tokenizer), std::nullopt) << "the tokenizer is part of the key";
  cache.put(a, 10);
  EXPECT_EQ(cache.get(a), 10U);
  EXPECT_EQ(cache.size(), 2U);
}

TEST(TokenCountCacheTest, SharedCacheIsSafeAcrossThreads) {
  TokenCountCache& cache = TokenCountCache::shared();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 500; ++i) {
        const TokenCountCache::Key key{.text = "text-" + std::to_string(i % 50), .tokenizer_id = 99};
        cache.put(key, static_cast<std::uint64_t>(i % 50));
        if (std::optional<std::uint64_t> got = cache.get(key)) {
          EXPECT_EQ(*got, static_cast<std::uint64_t>(i % 50)) << "thread " << t;
        }
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
}

}  // namespace
}  // namespace ov::core::compaction
