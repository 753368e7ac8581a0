// ov/core/compaction/request_token_accounting.hpp: the token count of a provider request
// before it is sent, with honest lower and upper bounds, their calibration by past
// observations, and the routine decision whether a conversation must be summarised.
//
//   RequestTokenInput in{.model = "gpt-4o", .provider = ProviderKind::OpenAiChat,
//                        .request_shape = RequestShape::OpenAiChat, .messages = &messages};
//   TokenAccountingObservation o = account_request_tokens(in, CalibrationRegistry::shared());
//   if (o.upper > limit) { ... }
//
// Without an exact tokenizer (ExactTokenCounter) every count is the conservative heuristic of
// conservative_estimate.hpp and the bounds widen accordingly. All sums saturate.
// Thread safety: the functions are pure apart from the registry, which locks itself.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/compaction/conservative_estimate.hpp"

namespace ov::core {
struct CompactConfig;
}

namespace ov::core::compaction {

// The tokenizer family that counts a model's requests; None means heuristic counting.
enum class CounterProfile : std::uint8_t { O200kBase = 0, Cl100kBase = 1, None = 2 };
enum class ProviderKind : std::uint8_t { Anthropic = 0, OpenAiChat = 1, OpenAiResponses = 2, Codex = 3, Unknown = 4 };
enum class RequestShape : std::uint8_t {
  AnthropicMessages = 0,
  OpenAiChat = 1,
  OpenAiResponses = 2,
  CodexResponses = 3,
  Text = 4,
  Json = 5,
};
enum class CountSource : std::uint8_t {
  ProviderPreflight = 0,
  LocalTokenizer = 1,
  CalibratedTokenizer = 2,
  CalibratedHeuristic = 3,
  Heuristic = 4,
};
// A media part met while counting, or the marker that heuristic counting adds once.
enum class MediaEntry : std::uint8_t { Image = 0, Document = 1, Audio = 2, UnknownContent = 3 };

std::string_view to_string(CounterProfile value);  // "o200k_base", "cl100k_base", "none"
std::string_view to_string(ProviderKind value);    // "anthropic", "open_ai_chat", ...
std::string_view to_string(RequestShape value);    // "anthropic_messages", ..., "json"
std::string_view to_string(CountSource value);     // "provider_preflight", ..., "heuristic"

// Version of the tokenizer set; a certificate made under another version is not trusted.
inline constexpr std::uint32_t kTokenizerRegistryVersion = 1;

// The counter profile of a model: only OpenAI-style providers have one, chosen by the model
// family of the trimmed id after its last "/".
CounterProfile counter_profile_for(ProviderKind provider, std::string_view model);

// Exact counting with a tokenizer. Implemented by the provider layer; nullopt when the text
// cannot be counted (the count then falls back to the heuristic).
// Thread safety: implementations must allow calls from any thread.
class ExactTokenCounter {
 public:
  virtual ~ExactTokenCounter() = default;
  virtual std::optional<std::uint64_t> count(CounterProfile profile, std::string_view text) const = 0;
};

// One request to count. The JSON arrays are borrowed; nullptr stands for an empty array.
struct RequestTokenInput {
  std::string model;
  ProviderKind provider = ProviderKind::Unknown;
  RequestShape request_shape = RequestShape::Json;
  std::string system_text;
  std::string instruction_text;
  const nlohmann::json* messages = nullptr;     // array of messages
  const nlohmann::json* tools = nullptr;        // array of tool definitions
  const nlohmann::json* extra_items = nullptr;  // array of further request items
};

struct TokenComponents {
  std::uint64_t system = 0;
  std::uint64_t instructions = 0;
  std::uint64_t messages = 0;  // without the media charges
  std::uint64_t tools = 0;
  std::uint64_t extra = 0;
  std::uint64_t media = 0;
  std::uint64_t overhead = 0;  // per-item framing plus the message overhead
  friend bool operator==(const TokenComponents&, const TokenComponents&) = default;
};

// The pre-request accounting of one request.
struct TokenAccountingObservation {
  std::uint64_t estimate = 0;
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
  CountSource source = CountSource::Heuristic;
  CounterProfile profile = CounterProfile::None;
  std::uint32_t tokenizer_registry_version = kTokenizerRegistryVersion;
  ProviderKind provider = ProviderKind::Unknown;
  RequestShape request_shape = RequestShape::Json;
  TokenComponents components;
  bool media_present = false;
  std::vector<MediaEntry> media;  // media parts in counting order, then the heuristic marker
};

// Framing tokens of n messages in a request shape: anthropic 4n + 8, chat 4n + 3, responses
// 3n + 5, text 0, json 1.
std::uint64_t message_overhead(RequestShape shape, std::uint64_t message_count);
// Framing of n tools and extra items: 12 each for anthropic and chat, 10 for responses, else 0.
std::uint64_t item_overhead(RequestShape shape, std::uint64_t item_count);

// Calibration of one (model, provider, shape, profile, version, media) combination.
struct CalibrationKey {
  std::string model;
  ProviderKind provider = ProviderKind::Unknown;
  RequestShape request_shape = RequestShape::Json;
  CounterProfile profile = CounterProfile::None;
  std::uint32_t tokenizer_registry_version = kTokenizerRegistryVersion;
  bool media = false;
  friend auto operator<=>(const CalibrationKey&, const CalibrationKey&) = default;
};
CalibrationKey calibration_key(const RequestTokenInput& input, const TokenAccountingObservation& observation);

struct CalibrationEntry {
  double ratio = 1.0;            // actual ÷ estimated tokens currently applied
  std::deque<double> observed;   // ring of recent observed ratios, oldest first
};

// Ratios of actual to estimated tokens, recorded after responses.
// Thread safety: every method may be called from any thread; a reader-writer lock, held only
// for the lookup (shared) or the update (exclusive).
class CalibrationRegistry {
 public:
  static constexpr std::size_t kRingSize = 64;

  std::optional<CalibrationEntry> find(const CalibrationKey& key) const;
  // Sets the entry's current ratio (creating the entry).
  void set_ratio(const CalibrationKey& key, double ratio);
  // Appends an observed ratio to the entry's ring (creating the entry with ratio 1), dropping
  // the oldest beyond kRingSize. Ratios that are not finite and positive are ignored.
  void observe(const CalibrationKey& key, double ratio);
  // Runs `change` on the key's entry (created with ratio 1 and no observations when missing)
  // under the exclusive lock, so that a read-modify-write of one entry is atomic. `change`
  // must not call back into the registry.
  void update(const CalibrationKey& key, const std::function<void(CalibrationEntry&)>& change);

  static CalibrationRegistry& shared();

 private:
  mutable std::shared_mutex m_;
  std::map<CalibrationKey, CalibrationEntry> entries_;  // guarded by m_
};

// Counts the request (see the file comment). `exact` may be nullptr: heuristic counting.
TokenAccountingObservation account_request_tokens(const RequestTokenInput& input,
                                                  const CalibrationRegistry& calibration,
                                                  const ExactTokenCounter* exact = nullptr);

// The model profile of request_upper_bound_tokens.
struct TokenProfile {
  std::string model;
  ProviderKind provider = ProviderKind::Unknown;
  RequestShape request_shape = RequestShape::Json;
  const nlohmann::json* tools = nullptr;  // borrowed; nullptr: none
};

// Upper bound of system text + messages (+ tools of the profile) plus `extra_tokens`,
// capped at 4294967295.
std::uint32_t request_upper_bound_tokens(const TokenProfile& profile, std::string_view system_text,
                                         const nlohmann::json& messages, std::uint64_t extra_tokens,
                                         const CalibrationRegistry& calibration,
                                         const ExactTokenCounter* exact = nullptr);

enum class RoutineOutcome { NoOp, CachePrefixPreserved, SummarizationNeeded };
std::string_view to_string(RoutineOutcome value);  // "no_op", "cache_prefix_preserved", "summarization_needed"

struct RoutineCompactionDecision {
  RoutineOutcome outcome = RoutineOutcome::NoOp;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
  std::uint64_t threshold = 0;
  std::optional<std::string> trigger;  // "routine" when a summary is needed
};

// Whether the history needs a routine summary: tokens are the upper bound under `profile`
// (or `fallback_tokens` without one) compared with ⌈window × summarizationThreshold⌉.
RoutineCompactionDecision decide_routine_compaction(const CompactConfig& settings, std::uint64_t window,
                                                    const nlohmann::json& history,
                                                    const std::optional<TokenProfile>& profile,
                                                    std::uint64_t fallback_tokens,
                                                    const CalibrationRegistry& calibration);

}  // namespace ov::core::compaction
