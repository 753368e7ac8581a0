// Pre-request token accounting, its calibration and the routine compaction decision.

#include "ov/core/compaction/request_token_accounting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "ov/core/agent/model_rules.hpp"
#include "ov/core/config/compact_config.hpp"
#include "ov/core/config/provider_config.hpp"
#include "compaction/token_math.hpp"

namespace ov::core::compaction {
namespace {

using nlohmann::json;

// ⌈value × factor⌉ clamped to 0 .. 2^64 − 1.
std::uint64_t scale_ceil(std::uint64_t value, double factor) {
  const long double product = std::ceil(static_cast<long double>(value) * static_cast<long double>(factor));
  if (!(product > 0)) {
    return 0;
  }
  if (product >= static_cast<long double>(kMaxCount)) {
    return kMaxCount;
  }
  return static_cast<std::uint64_t>(product);
}

std::uint64_t media_charge(MediaEntry entry) {
  switch (entry) {
    case MediaEntry::Image:
      return kImagePartTokens;
    case MediaEntry::Document:
      return kDocumentPartTokens;
    case MediaEntry::Audio:
      return kAudioPartTokens;
    case MediaEntry::UnknownContent:
      return 0;
  }
  return 0;
}

MediaEntry media_entry_of(UnsupportedContentKind kind) {
  switch (kind) {
    case UnsupportedContentKind::Image:
      return MediaEntry::Image;
    case UnsupportedContentKind::Document:
      return MediaEntry::Document;
    case UnsupportedContentKind::Audio:
      return MediaEntry::Audio;
  }
  return MediaEntry::UnknownContent;
}

// Counts texts and values with the tokenizer when it can, else with the heuristic, and
// remembers whether any count fell back.
class Counter {
 public:
  Counter(CounterProfile profile, const ExactTokenCounter* exact) : profile_(profile), exact_(exact) {}

  std::uint64_t text(std::string_view value) {
    if (value.empty()) {
      return 0;
    }
    if (auto counted = exact_count(value)) {
      return *counted;
    }
    fallback_ = true;
    return estimate_text_tokens(value);
  }

  // A value with media is estimated (its media charged at fixed rates); others are counted
  // exactly from their compact JSON.
  std::uint64_t value(const json& item) {
    if (has_multimodal_content(item)) {
      std::vector<UnsupportedContentKind> kinds;
      const std::uint64_t tokens = estimate_json_tokens(item, kinds);
      for (const auto kind : kinds) {
        media_.push_back(media_entry_of(kind));
      }
      if (!tokenizer_usable()) {
        fallback_ = true;
      }
      return tokens;
    }
    // Serialising a large value costs as much as estimating it: only for a tokenizer.
    if (tokenizer_usable()) {
      if (auto counted = exact_count(item.dump(-1, ' ', false, json::error_handler_t::replace))) {
        return *counted;
      }
    }
    fallback_ = true;
    std::vector<UnsupportedContentKind> none;
    return estimate_json_tokens(item, none);
  }

  bool fallback() const { return fallback_ || !tokenizer_usable(); }
  std::vector<MediaEntry>& media() { return media_; }

 private:
  bool tokenizer_usable() const { return profile_ != CounterProfile::None && exact_ != nullptr; }

  std::optional<std::uint64_t> exact_count(std::string_view text) {
    if (!tokenizer_usable()) {
      return std::nullopt;
    }
    // Caching belongs to the tokenizer's owner: only it knows which counts it may share.
    return exact_->count(profile_, text);
  }

  CounterProfile profile_;
  const ExactTokenCounter* exact_;
  bool fallback_ = false;
  std::vector<MediaEntry> media_;
};

const json& array_or_empty(const json* value) {
  static const json empty = json::array();
  return (value != nullptr && value->is_array()) ? *value : empty;
}

double nearest_rank(const std::vector<double>& sorted, double q) {
  const auto n = static_cast<double>(sorted.size());
  const auto rank = std::max(static_cast<std::size_t>(std::ceil(n * q)), std::size_t{1});
  return sorted[std::min(rank - 1, sorted.size() - 1)];
}

}  // namespace

std::string_view to_string(CounterProfile value) {
  switch (value) {
    case CounterProfile::O200kBase:
      return "o200k_base";
    case CounterProfile::Cl100kBase:
      return "cl100k_base";
    case CounterProfile::None:
      return "none";
  }
  return "none";
}

std::string_view to_string(ProviderKind value) {
  switch (value) {
    case ProviderKind::Anthropic:
      return "anthropic";
    case ProviderKind::OpenAiChat:
      return "open_ai_chat";
    case ProviderKind::OpenAiResponses:
      return "open_ai_responses";
    case ProviderKind::Codex:
      return "codex";
    case ProviderKind::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view to_string(RequestShape value) {
  switch (value) {
    case RequestShape::AnthropicMessages:
      return "anthropic_messages";
    case RequestShape::OpenAiChat:
      return "open_ai_chat";
    case RequestShape::OpenAiResponses:
      return "open_ai_responses";
    case RequestShape::CodexResponses:
      return "codex_responses";
    case RequestShape::Text:
      return "text";
    case RequestShape::Json:
      return "json";
  }
  return "json";
}

std::string_view to_string(CountSource value) {
  switch (value) {
    case CountSource::ProviderPreflight:
      return "provider_preflight";
    case CountSource::LocalTokenizer:
      return "local_tokenizer";
    case CountSource::CalibratedTokenizer:
      return "calibrated_tokenizer";
    case CountSource::CalibratedHeuristic:
      return "calibrated_heuristic";
    case CountSource::Heuristic:
      return "heuristic";
  }
  return "heuristic";
}

std::string_view to_string(RoutineOutcome value) {
  switch (value) {
    case RoutineOutcome::NoOp:
      return "no_op";
    case RoutineOutcome::CachePrefixPreserved:
      return "cache_prefix_preserved";
    case RoutineOutcome::SummarizationNeeded:
      return "summarization_needed";
  }
  return "no_op";
}

CounterProfile counter_profile_for(ProviderKind provider, std::string_view model) {
  // The model family tables live with the model rules; only the OpenAI-style providers have
  // a tokenizer at all.
  std::optional<ApiType> api;
  switch (provider) {
    case ProviderKind::OpenAiChat:
      api = ApiType::OpenaiChat;
      break;
    case ProviderKind::OpenAiResponses:
      api = ApiType::OpenaiResponses;
      break;
    case ProviderKind::Codex:
      api = ApiType::Codex;
      break;
    case ProviderKind::Anthropic:
    case ProviderKind::Unknown:
      break;
  }
  if (!api) {
    return CounterProfile::None;
  }
  const auto encoding = token_encoding_for_model(*api, model);
  if (!encoding) {
    return CounterProfile::None;
  }
  return *encoding == TokenEncoding::O200kBase ? CounterProfile::O200kBase : CounterProfile::Cl100kBase;
}

std::uint64_t message_overhead(RequestShape shape, std::uint64_t n) {
  switch (shape) {
    case RequestShape::AnthropicMessages:
      return sat_add(sat_mul(n, 4), 8);
    case RequestShape::OpenAiChat:
      return sat_add(sat_mul(n, 4), 3);
    case RequestShape::OpenAiResponses:
    case RequestShape::CodexResponses:
      return sat_add(sat_mul(n, 3), 5);
    case RequestShape::Text:
      return 0;
    case RequestShape::Json:
      return 1;
  }
  return 0;
}

std::uint64_t item_overhead(RequestShape shape, std::uint64_t n) {
  switch (shape) {
    case RequestShape::AnthropicMessages:
    case RequestShape::OpenAiChat:
      return sat_mul(n, 12);
    case RequestShape::OpenAiResponses:
    case RequestShape::CodexResponses:
      return sat_mul(n, 10);
    case RequestShape::Text:
    case RequestShape::Json:
      return 0;
  }
  return 0;
}

CalibrationKey calibration_key(const RequestTokenInput& input, const TokenAccountingObservation& observation) {
  return CalibrationKey{input.model,        input.provider,
                        input.request_shape, observation.profile,
                        observation.tokenizer_registry_version, has_real_media(observation.media)};
}

std::optional<CalibrationEntry> CalibrationRegistry::find(const CalibrationKey& key) const {
  std::shared_lock lock(m_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void CalibrationRegistry::set_ratio(const CalibrationKey& key, double ratio) {
  if (!std::isfinite(ratio) || ratio <= 0) {
    return;
  }
  std::lock_guard lock(m_);
  entries_[key].ratio = ratio;
}

void CalibrationRegistry::observe(const CalibrationKey& key, double ratio) {
  if (!std::isfinite(ratio) || ratio <= 0) {
    return;
  }
  std::lock_guard lock(m_);
  auto& ring = entries_[key].observed;
  ring.push_back(ratio);
  while (ring.size() > kRingSize) {
    ring.pop_front();
  }
}

void CalibrationRegistry::update(const CalibrationKey& key, const std::function<void(CalibrationEntry&)>& change) {
  std::lock_guard lock(m_);
  change(entries_[key]);
}

CalibrationRegistry& CalibrationRegistry::shared() {
  static CalibrationRegistry registry;
  return registry;
}

TokenAccountingObservation account_request_tokens(const RequestTokenInput& input,
                                                  const CalibrationRegistry& calibration,
                                                  const ExactTokenCounter* exact) {
  TokenAccountingObservation o;
  o.profile = counter_profile_for(input.provider, input.model);
  o.provider = input.provider;
  o.request_shape = input.request_shape;
  Counter counter(o.profile, exact);

  const json& messages = array_or_empty(input.messages);
  const json& tools = array_or_empty(input.tools);
  const json& extra = array_or_empty(input.extra_items);

  TokenComponents& c = o.components;
  c.system = counter.text(input.system_text);
  c.instructions = counter.text(input.instruction_text);
  std::uint64_t message_total = 0;
  for (const auto& m : messages) {
    message_total = sat_add(message_total, counter.value(m));
  }
  for (const auto& t : tools) {
    c.tools = sat_add(c.tools, counter.value(t));
  }
  for (const auto& e : extra) {
    c.extra = sat_add(c.extra, counter.value(e));
  }
  for (const auto entry : counter.media()) {
    c.media = sat_add(c.media, media_charge(entry));
  }
  c.messages = message_total > c.media ? message_total - c.media : 0;
  c.overhead = sat_add(item_overhead(input.request_shape, sat_add(tools.size(), extra.size())),
                       message_overhead(input.request_shape, messages.size()));

  std::uint64_t e = 0;
  for (const std::uint64_t part : {c.system, c.instructions, c.messages, c.tools, c.extra, c.media, c.overhead}) {
    e = sat_add(e, part);
  }
  o.media = std::move(counter.media());
  o.media_present = has_real_media(o.media);
  o.estimate = e;
  if (!counter.fallback()) {
    o.lower = std::min(e, sat_mul(e, 95) == kMaxCount ? e / 100 * 95 : sat_mul(e, 95) / 100);
    o.upper = sat_add(e, ceil_div(e, o.media_present ? 5 : 10));
    o.source = CountSource::LocalTokenizer;
  } else {
    o.media.push_back(MediaEntry::UnknownContent);
    o.lower = std::min(e, sat_mul(e, 75) == kMaxCount ? e / 100 * 75 : sat_mul(e, 75) / 100);
    o.upper = sat_add(e, ceil_div(e, 2));
    o.source = CountSource::Heuristic;
  }

  const auto entry = calibration.find(calibration_key(input, o));
  if (entry) {
    double r = entry->ratio;
    double low_factor = 1.0;
    double high_factor = 1.0;
    if (!entry->observed.empty()) {
      std::vector<double> sorted(entry->observed.begin(), entry->observed.end());
      std::sort(sorted.begin(), sorted.end());
      low_factor = std::min(nearest_rank(sorted, 0.05), r);
      high_factor = std::max(nearest_rank(sorted, 0.95), r);
    } else {
      r = 1.0;
    }
    const std::uint64_t estimate = scale_ceil(e, r);
    o.lower = std::min(estimate, scale_ceil(o.lower, low_factor));
    o.upper = std::max(estimate, scale_ceil(o.upper, high_factor));
    o.estimate = estimate;
    o.source = o.source == CountSource::LocalTokenizer ? CountSource::CalibratedTokenizer
                                                       : CountSource::CalibratedHeuristic;
  }
  return o;
}

std::uint32_t request_upper_bound_tokens(const TokenProfile& profile, std::string_view system_text,
                                         const json& messages, std::uint64_t extra_tokens,
                                         const CalibrationRegistry& calibration, const ExactTokenCounter* exact) {
  RequestTokenInput input;
  input.model = profile.model;
  input.provider = profile.provider;
  input.request_shape = profile.request_shape;
  input.system_text = std::string(system_text);
  input.messages = &messages;
  input.tools = profile.tools;
  const auto o = account_request_tokens(input, calibration, exact);
  return static_cast<std::uint32_t>(std::min(sat_add(o.upper, extra_tokens), kMaxCount32));
}

RoutineCompactionDecision decide_routine_compaction(const CompactConfig& settings, std::uint64_t window,
                                                    const json& history, const std::optional<TokenProfile>& profile,
                                                    std::uint64_t fallback_tokens,
                                                    const CalibrationRegistry& calibration) {
  RoutineCompactionDecision d;
  const bool empty = !history.is_array() || history.empty();
  const std::uint64_t tokens =
      profile && !empty ? request_upper_bound_tokens(*profile, "", history, 0, calibration) : fallback_tokens;
  d.tokens_before = tokens;
  d.tokens_after = tokens;
  if (!settings.enabled || window == 0 || empty) {
    d.outcome = RoutineOutcome::NoOp;
    return d;
  }
  double t = settings.summarization_threshold;
  if (!std::isfinite(t)) {
    t = 1.0;
  }
  t = std::clamp(t, 0.0, 1.0);
  d.threshold = std::min(window, scale_ceil(window, t));
  if (tokens < std::max<std::uint64_t>(d.threshold, 1)) {
    d.outcome = RoutineOutcome::CachePrefixPreserved;
    return d;
  }
  d.outcome = RoutineOutcome::SummarizationNeeded;
  d.trigger = "routine";
  return d;
}

}  // namespace ov::core::compaction
