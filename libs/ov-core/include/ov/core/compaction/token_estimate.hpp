// ov/core/compaction/token_estimate.hpp: the token and usage estimates that the compaction
// tiers decide on, and the process-wide cache of exact token counts.
//
// Two ways of measuring a request:
//   - a provider-specific estimator (RequestTokenEstimator), when the caller has one for the
//     model; it counts the whole request and the usage ratio is its count / window;
//   - otherwise the "model-neutral" profile: the text heuristic estimate_tokens over the
//     system text and each message's compact JSON, and for ratio checks a cheaper character
//     proxy that needs no counting at all.
//
//   EstimateContext ctx{.system_text = prompt, .extra_tokens = 512, .window_tokens = 200000};
//   std::uint32_t tokens = estimate_request_tokens(ctx, messages);
//   UsageRatio u = usage_ratio(ctx, messages);  // u.ratio 0.42 means 42 % of the window
//
// Counts are unsigned and saturate instead of wrapping.
// Thread safety: the functions are pure; TokenCountCache locks itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

namespace ov::core::compaction {

// Name of the profile used when no model-specific counting is available.
inline constexpr std::string_view kModelNeutralProfile = "model-neutral";

// The shared text heuristic: 0 for "", else ceil(1.1 × (ceil(ascii / 3) + 2 × non_ascii))
// with at least 1, where ascii / non_ascii count characters (not bytes). Saturates.
//   estimate_tokens("abc") == 2; estimate_tokens("é") == 3
std::uint64_t estimate_tokens(std::string_view text);

// Counts a whole provider request for one model (system text, messages, extra tokens).
// Implemented by the provider layer; compaction only calls it.
// Thread safety: implementations must allow calls from any thread.
class RequestTokenEstimator {
 public:
  virtual ~RequestTokenEstimator() = default;
  virtual std::uint64_t estimate_request(std::string_view system_text, const nlohmann::json& messages,
                                         std::uint64_t extra_tokens) const = 0;
};

// What the estimates need besides the messages.
struct EstimateContext {
  const RequestTokenEstimator* estimator = nullptr;  // borrowed; nullptr: model-neutral
  std::string system_text;
  std::uint64_t extra_tokens = 0;    // tokens of the request beyond system text and messages
  std::uint64_t window_tokens = 0;   // the model's context window
};

// The model-neutral count of one message (its compact JSON under estimate_tokens), capped at
// 4294967295.
std::uint32_t estimate_message_tokens(const nlohmann::json& msg);

// The estimator's count of the request when the context has one; otherwise the model-neutral
// count of the system text and messages plus the extra tokens. Capped at 4294967295.
std::uint32_t estimate_request_tokens(const EstimateContext& context, const nlohmann::json& messages);

// Size of one message for the character proxy: "content" text length; for a content array
// the sum of its blocks (text-like blocks their text, thinking its text, 128 when those are
// missing; images 8000; anything else 128); other content 128; no content: "output" length
// or 128. Byte lengths.
std::uint64_t message_content_size(const nlohmann::json& msg);

struct UsageRatio {
  double ratio = 0.0;
  std::uint64_t window_tokens = 0;
};
// With an estimator: estimate / window. Without: (Σ message_content_size + system text
// length + 4 × extra tokens) / (4 × window). A window of 0 gives an infinite ratio (nothing
// fits), never a division by zero.
UsageRatio usage_ratio(const EstimateContext& context, const nlohmann::json& messages);

// Least-recently-used cache of exact token counts keyed by the text and the tokenizer that
// counted it, so that re-estimating an unchanged conversation does not tokenize it again.
// Thread safety: every method may be called from any thread (one mutex, held only for the
// lookup or the insert).
class TokenCountCache {
 public:
  struct Key {
    std::string text;
    std::uint8_t encoding_kind = 0;
    std::uint32_t tokenizer_id = 0;
    std::uint8_t flag = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };

  static constexpr std::size_t kDefaultCapacity = 4096;

  // `capacity` 0 is taken as 1.
  explicit TokenCountCache(std::size_t capacity = kDefaultCapacity);

  // The count stored for `key`, which becomes the most recently used entry.
  std::optional<std::uint64_t> get(const Key& key);
  // Stores (or refreshes) the count; evicts the least recently used entry when full.
  void put(const Key& key, std::uint64_t count);
  std::size_t size() const;

  // The process-wide cache shared by every user of the estimator.
  static TokenCountCache& shared();

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  using Entry = std::pair<Key, std::uint64_t>;

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::list<Entry> order_;                                                   // guarded by m_; front = newest
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> entries_;     // guarded by m_
};

}  // namespace ov::core::compaction
