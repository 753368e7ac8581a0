// The configuration records that rank, thin and summarise recalled memories.

#include "ov/core/config/memory_retrieval_config.hpp"

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {

namespace {

using config_json::ConfigReader;
using config_json::ordered;
using ov::json::Ordered;
using ov::json::Value;
using ov::json::widen_float;

constexpr std::string_view kRetrievalDedupFields[] = {"thresholdHigh", "thresholdMerge"};
constexpr std::string_view kRetrievalHybridFields[] = {"vectorWeight", "textWeight", "rrfK"};
constexpr std::string_view kRetrievalDecayFields[] = {"enabled", "halfLifeDays"};
constexpr std::string_view kRetrievalMmrFields[] = {"enabled", "lambda"};
constexpr std::string_view kRetrievalSummaryFields[] = {"enabled",   "minHits",        "contextCharBudget", "timeoutSecs",
                                                     "maxTokens", "includeHistory", "modelOverride"};

}  // namespace

void to_json(Ordered& out, const DedupConfig& value) {
  out = Ordered::object();
  out["thresholdHigh"] = widen_float(value.threshold_high);
  out["thresholdMerge"] = widen_float(value.threshold_merge);
}

void from_json(const Value& in, DedupConfig& value) {
  const DedupConfig d;
  DedupConfig v;
  ConfigReader r(in, "DedupConfig", kRetrievalDedupFields);
  r.optional("thresholdHigh", v.threshold_high, d.threshold_high);
  r.optional("thresholdMerge", v.threshold_merge, d.threshold_merge);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const HybridSearchConfig& value) {
  out = Ordered::object();
  out["vectorWeight"] = widen_float(value.vector_weight);
  out["textWeight"] = widen_float(value.text_weight);
  out["rrfK"] = value.rrf_k;
}

void from_json(const Value& in, HybridSearchConfig& value) {
  const HybridSearchConfig d;
  HybridSearchConfig v;
  ConfigReader r(in, "HybridSearchConfig", kRetrievalHybridFields);
  r.optional("vectorWeight", v.vector_weight, d.vector_weight);
  r.optional("textWeight", v.text_weight, d.text_weight);
  r.optional("rrfK", v.rrf_k, d.rrf_k);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const TemporalDecayConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["halfLifeDays"] = value.half_life_days;
}

void from_json(const Value& in, TemporalDecayConfig& value) {
  const TemporalDecayConfig d;
  TemporalDecayConfig v;
  ConfigReader r(in, "TemporalDecayConfig", kRetrievalDecayFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("halfLifeDays", v.half_life_days, d.half_life_days);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const MmrConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["lambda"] = widen_float(value.lambda);
}

void from_json(const Value& in, MmrConfig& value) {
  const MmrConfig d;
  MmrConfig v;
  ConfigReader r(in, "MmrConfig", kRetrievalMmrFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("lambda", v.lambda, d.lambda);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const RecallSummaryConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["minHits"] = value.min_hits;
  out["contextCharBudget"] = value.context_char_budget;
  out["timeoutSecs"] = value.timeout_secs;
  out["maxTokens"] = value.max_tokens;
  out["includeHistory"] = value.include_history;
  if (value.model_override) out["modelOverride"] = ordered(*value.model_override);
}

void from_json(const Value& in, RecallSummaryConfig& value) {
  const RecallSummaryConfig d;
  RecallSummaryConfig v;
  ConfigReader r(in, "RecallSummaryConfig", kRetrievalSummaryFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.usize("minHits", v.min_hits, d.min_hits);
  r.usize("contextCharBudget", v.context_char_budget, d.context_char_budget);
  r.optional("timeoutSecs", v.timeout_secs, d.timeout_secs);
  r.optional("maxTokens", v.max_tokens, d.max_tokens);
  r.optional("includeHistory", v.include_history, d.include_history);
  r.optional("modelOverride", v.model_override);
  r.finish();
  value = std::move(v);
}

}  // namespace ov::core
