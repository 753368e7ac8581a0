#include "ov/agent_runtime/streaming_loop/usage_accounting.hpp"

#include <fmt/core.h>

#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/fingerprints.hpp"
#include "ov/core/agent/model_usage_record.hpp"
#include "ov/core/config/provider_config.hpp"
#include "ov/core/evaluation/model_call_evaluation.hpp"
#include "ov/core/compaction/capacity_certificate.hpp"
#include "ov/core/token_accounting/calibration.hpp"
#include "ov/core/tools/action_tools.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

using ov::core::ProviderUsageCounts;
using ov::core::UsageCoverage;
using ov::core::compaction::CounterProfile;
using ov::core::compaction::RequestShape;
using ov::core::compaction::TokenAccountingObservation;

constexpr std::uint64_t kUsageMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t usage_sat_add(std::uint64_t a, std::uint64_t b) { return a > kUsageMax - b ? kUsageMax : a + b; }

// ctx and fresh of one response (see add_response_usage).
std::uint64_t usage_context_input(const ProviderUsageCounts& usage) {
  return usage.context_input_tokens != 0 ? usage.context_input_tokens : usage.input_tokens;
}
std::uint64_t usage_fresh_input(const ProviderUsageCounts& usage) {
  if (usage.fresh_input_tokens != 0) return usage.fresh_input_tokens;
  const std::uint64_t ctx = usage_context_input(usage);
  return ctx > usage.cache_read_input_tokens ? ctx - usage.cache_read_input_tokens : 0;
}

nlohmann::ordered_json usage_tokenizer_id(CounterProfile profile) {
  switch (profile) {
    case CounterProfile::O200kBase:
    case CounterProfile::Cl100kBase:
      return std::string(ov::core::compaction::to_string(profile));
    case CounterProfile::None:
      break;
  }
  return nullptr;
}

}  // namespace

void add_response_usage(TurnUsageTotals& totals, const ProviderUsageCounts& usage) {
  ov::core::UsageRecord& u = totals.usage;
  const std::uint64_t ctx = usage_context_input(usage);
  const std::uint64_t fresh = usage_fresh_input(usage);
  const bool first = totals.responses == 0;
  u.input_tokens = usage_sat_add(u.input_tokens, usage.input_tokens);
  u.output_tokens = usage_sat_add(u.output_tokens, usage.output_tokens);
  u.cache_creation_input_tokens = usage_sat_add(u.cache_creation_input_tokens, usage.cache_creation_input_tokens);
  u.cache_read_input_tokens = usage_sat_add(u.cache_read_input_tokens, usage.cache_read_input_tokens);
  u.context_input_tokens = usage_sat_add(u.context_input_tokens, ctx);
  u.fresh_input_tokens = usage_sat_add(u.fresh_input_tokens, fresh);
  u.last_input_tokens = ctx;
  u.last_context_input_tokens = ctx;
  u.last_fresh_input_tokens = fresh;
  u.last_cache_creation_input_tokens = usage.cache_creation_input_tokens;
  u.last_cache_read_input_tokens = usage.cache_read_input_tokens;
  if (first) {
    u.input_coverage = usage.input_coverage;
    u.output_coverage = usage.output_coverage;
    totals.exact_context_input_tokens = usage.exact_context_input_tokens;
    totals.exact_fresh_input_tokens = usage.exact_fresh_input_tokens;
  } else {
    u.input_coverage = ov::core::combine_usage_coverage(u.input_coverage, usage.input_coverage);
    u.output_coverage = ov::core::combine_usage_coverage(u.output_coverage, usage.output_coverage);
    totals.exact_context_input_tokens =
        ov::core::add_optional_counts(totals.exact_context_input_tokens, usage.exact_context_input_tokens);
    totals.exact_fresh_input_tokens =
        ov::core::add_optional_counts(totals.exact_fresh_input_tokens, usage.exact_fresh_input_tokens);
  }
  if (totals.responses != std::numeric_limits<std::uint32_t>::max()) ++totals.responses;
}

std::string_view provider_family_name(RequestShape shape) {
  switch (shape) {
    case RequestShape::AnthropicMessages: return "anthropic";
    case RequestShape::OpenAiChat: return "open_ai_chat";
    case RequestShape::OpenAiResponses: return "open_ai_responses";
    case RequestShape::CodexResponses: return "codex";
    case RequestShape::Text:
    case RequestShape::Json:
      break;
  }
  return "unknown";
}

nlohmann::ordered_json round_observation(const RoundAccountingInputs& in, const ProviderUsageCounts& usage) {
  static const TokenAccountingObservation kNoPrediction{};
  const TokenAccountingObservation& p = in.prediction != nullptr ? *in.prediction : kNoPrediction;
  const bool input_known = usage.input_coverage != UsageCoverage::Missing;
  nlohmann::ordered_json o;
  o["operationKey"] = fmt::format("chat_round:{}", in.round);
  o["provider"] = provider_family_name(in.request_shape);
  o["model"] = in.model_id;
  o["requestShape"] = ov::core::compaction::to_string(in.request_shape);
  o["tokenizerId"] = usage_tokenizer_id(p.profile);
  o["tokenizerRegistryVersion"] = p.tokenizer_registry_version;
  o["source"] = ov::core::compaction::to_string(p.source);
  o["rawEstimated"] = ov::core::compaction::raw_token_total(p);
  o["lowerBound"] = p.lower;
  o["estimated"] = p.estimate;
  o["upperBound"] = p.upper;
  o["actualInputTokens"] = input_known ? nlohmann::ordered_json(usage.context_input_tokens) : nullptr;
  o["inputCoverage"] = ov::core::usage_coverage_name(usage.input_coverage);
  o["outputCoverage"] = ov::core::usage_coverage_name(usage.output_coverage);
  o["reservedOutputTokens"] = in.reserved_output_tokens;
  o["hasMedia"] = p.media_present;
  o["cacheCompactionDecision"] = in.old_history_projected ? std::string_view("capacity_recovery")
                                                           : ov::core::to_string(in.projection_mode);
  o["cacheIdentityHash"] = in.cache_identity_hash;
  o["projectionActionCount"] = in.projection_action_count;
  o["reclaimedTokensUpper"] = in.reclaimed_tokens_upper;
  if (input_known) {
    o["cacheReadInputTokens"] = usage.cache_read_input_tokens;
    o["cacheCreationInputTokens"] = usage.cache_creation_input_tokens;
  }
  o["prefixRewriteCount"] = (in.old_history_projected || in.summary_applied) ? 1 : 0;
  if (in.trigger) o["summaryReason"] = ov::core::to_string(*in.trigger);
  return o;
}

void fold_action_tool_calls(std::vector<ov::core::StreamToolCall>& calls) {
  for (ov::core::StreamToolCall& call : calls) {
    const std::optional<ov::core::ActionToolCall> split = ov::core::split_action_tool_call(call.name);
    if (!split) continue;
    call.name = split->tool;
    nlohmann::json arguments = nlohmann::json::parse(call.arguments, nullptr, /*allow_exceptions=*/false);
    if (!arguments.is_object()) continue;
    arguments["action"] = split->action;
    call.arguments = arguments.dump();
  }
}

void record_chat_model_usage(ov::core::AssistantAgent& agent, const ChatModelCall& call) {
  try {
    ov::core::ModelUsageRow row;
    row.kind = "chat";
    row.operation = "agent.chat_round";
    row.source = "streaming_loop";
    if (!call.provider_id.empty()) row.provider_id = call.provider_id;
    if (!call.provider_name.empty()) row.provider_name = call.provider_name;
    row.model_id = call.model_id;
    row.session_id = agent.session_id();
    if (row.session_id && row.session_id->empty()) row.session_id.reset();
    row.agent_id = agent.agent_id();
    row.duration_ms = call.latency_ms;
    if (call.response != nullptr) {
      const ProviderUsageCounts& u = call.response->usage;
      row.tokens.input_tokens = u.input_tokens;
      row.tokens.output_tokens = u.output_tokens;
      if (u.cache_creation_reported) row.tokens.cache_creation_input_tokens = u.cache_creation_input_tokens;
      if (u.cache_read_reported) row.tokens.cache_read_input_tokens = u.cache_read_input_tokens;
      row.success = true;
    } else {
      row.success = false;
      row.error = call.error.value_or("model call failed");
      record_failed_round_model_call(agent, call);
    }
    row.metadata = nlohmann::json{{"round", call.round}}.dump();
    // Nothing is kept for an incognito session; the ledger checks the stored flag too.
    if (agent.is_incognito()) return;
    if (std::shared_ptr<ov::core::session::SessionDB> db = agent.session_db()) {
      ov::core::record_model_usage_event(*db, row);
    } else {
      ov::core::record_model_usage_event(row);
    }
  } catch (...) {
    // Usage accounting never fails a round; the ledger logs its own write failures.
  }
}

void record_failed_round_model_call(const ov::core::AssistantAgent& agent, const ChatModelCall& call) {
  try {
    const std::optional<std::string> session_id = agent.session_id();
    if (!session_id || session_id->empty()) return;
    ov::core::evaluation::EvalModelCallRecord record;
    record.kind = "chat";
    record.request_key = fmt::format("eval:{}:round:{}", *session_id, call.round);
    record.operation = "chat_round";
    if (const ov::core::ProviderConfig* provider = agent.provider_config().get()) record.provider_id = provider->id;
    record.provider_name = call.provider_name;
    record.model_id = call.model_id;
    record.session_id = *session_id;
    record.agent_id = agent.agent_id();
    record.latency_ms = call.latency_ms > 0 ? static_cast<std::uint64_t>(call.latency_ms) : 0;
    if (call.response != nullptr) {
      const ProviderUsageCounts& u = call.response->usage;
      if (u.input_coverage != UsageCoverage::Missing) record.input_tokens = u.input_tokens;
      if (u.output_coverage != UsageCoverage::Missing) record.output_tokens = u.output_tokens;
    }
    const std::string error = call.error.value_or("model call failed");
    // The error's text may quote the conversation: only its size and keyed fingerprint go.
    record.error_detail = fmt::format("provider_error bytes={} fingerprint={}", error.size(),
                                      ov::core::audit_fingerprint("model-usage-error", error));
    ov::core::evaluation::record_eval_model_call(record);
  } catch (...) {
    // Recording never fails the round.
  }
}

void account_round_usage(ov::core::AssistantAgent& agent, const RoundAccountingInputs& in,
                         ov::core::StreamRoundResult& response, TurnUsageTotals& totals) {
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              in.round_started);
  record_chat_model_usage(agent, {.round = in.round,
                                  .model_id = in.model_id,
                                  .provider_id = in.provider_id,
                                  .provider_name = in.provider_name,
                                  .response = &response,
                                  .error = std::nullopt,
                                  .latency_ms = latency.count()});

  fold_action_tool_calls(response.tool_calls);

  const ProviderUsageCounts& usage = response.usage;
  if (in.prediction != nullptr && !agent.is_incognito() && usage.input_coverage == UsageCoverage::Complete &&
      usage.context_input_tokens != 0) {
    const std::uint64_t raw = ov::core::compaction::raw_token_total(*in.prediction);
    if (raw != 0) {
      // The key is the one the estimator looks its calibration up by.
      const TokenAccountingObservation& p = *in.prediction;
      ov::core::compaction::CalibrationKey key{in.model_id, p.provider, p.request_shape,
                                               p.profile,   p.tokenizer_registry_version, p.media_present};
      ov::core::compaction::CalibrationRegistry& table =
          in.calibration != nullptr ? *in.calibration : ov::core::compaction::CalibrationRegistry::shared();
      ov::core::token_accounting::record_calibration_sample(table, std::move(key), raw, usage.context_input_tokens);
    }
  }

  std::vector<std::string> observations = in.dispatch_observations;
  observations.push_back(round_observation(in, usage).dump());

  add_response_usage(totals, usage);
  for (std::string& o : observations) totals.usage.token_accounting_observations.push_back(std::move(o));
}

}  // namespace ov::agent_runtime::streaming_loop
