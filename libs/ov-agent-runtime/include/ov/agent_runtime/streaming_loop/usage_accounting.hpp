// ov/agent_runtime/streaming_loop/usage_accounting.hpp: what the round loop records after a
// round's provider response arrived and before it looks at the response's tool calls: the
// model-usage row of the call, action-style tool calls folded back into their tool, the
// token calibration sample, the round's token accounting observation and the turn's usage
// totals.
//
//   TurnUsageTotals totals;                          // one per turn
//   ... per successful round:
//   account_round_usage(*agent, {.round = r, .model_id = ..., .prediction = &p, ...}, result, totals);
//   // totals.usage.input_tokens, .last_cache_read_input_tokens, ... feed the usage event
//   // and the "agent::chat::done" summary log
//
// Never fails the round: a usage row that cannot be written is logged by the usage ledger.
// Thread safety: a TurnUsageTotals belongs to its turn's loop thread; the calibration table
// and the usage ledger lock themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/agent/context_compaction.hpp"
#include "ov/core/agent/streaming_adapter.hpp"
#include "ov/core/agent/token_usage.hpp"
#include "ov/core/compaction/request_token_accounting.hpp"

namespace ov::core {
class AssistantAgent;
}  // namespace ov::core

namespace ov::agent_runtime::streaming_loop {

// The usage of a turn so far, grown by every successful round.
struct TurnUsageTotals {
  // Totals, the last round's figures, the merged coverage and the turn's observations (each
  // one JSON object text), as the usage event reports them.
  ov::core::UsageRecord usage;
  // Responses counted (saturating at 4294967295).
  std::uint32_t responses = 0;
  // The optional counters of the responses: the first response's values, then the sum while
  // every response reported one and the sum did not overflow, else absent.
  std::optional<std::uint64_t> exact_context_input_tokens;
  std::optional<std::uint64_t> exact_fresh_input_tokens;
};

// Adds one response's usage to `totals`: ctx = the context input tokens, or the input tokens
// when those are 0; fresh = the fresh input tokens, or max(ctx − cache read, 0) when those
// are 0; sums saturate; last_* take this response's figures; coverage merges.
void add_response_usage(TurnUsageTotals& totals, const ov::core::ProviderUsageCounts& usage);

// What the round knows besides the response.
struct RoundAccountingInputs {
  std::uint32_t round = 0;
  std::string model_id;
  std::string provider_id;    // the configured provider's id ("" when the agent has none)
  std::string provider_name;  // its display name
  ov::core::compaction::RequestShape request_shape = ov::core::compaction::RequestShape::OpenAiChat;
  // The round's token prediction, made by the request projection; borrowed; none: zeros.
  const ov::core::compaction::TokenAccountingObservation* prediction = nullptr;
  std::uint32_t reserved_output_tokens = 0;  // the round's output reserve R
  ov::core::RequestProjectionMode projection_mode = ov::core::RequestProjectionMode::KeepPrefix;
  bool old_history_projected = false;        // capacity recovery edited this round's request
  std::uint64_t reclaimed_tokens_upper = 0;  // tokens that edit saved
  std::string cache_identity_hash;           // the round's prompt-cache routing key
  std::uint64_t projection_action_count = 0; // request-only projection actions of the round
  bool summary_applied = false;              // a Tier 3 summary changed the prefix this turn
  std::optional<ov::core::Tier3Trigger> trigger;
  std::chrono::steady_clock::time_point round_started = std::chrono::steady_clock::now();
  // The calibration table of the token accounting service; null: the process-wide table.
  ov::core::compaction::CalibrationRegistry* calibration = nullptr;
  // Observations the dispatch already made for this response (JSON object texts).
  std::vector<std::string> dispatch_observations;
};

// The provider family of a request shape: "anthropic", "open_ai_chat", "open_ai_responses",
// "codex"; "unknown" for the text and JSON shapes.
std::string_view provider_family_name(ov::core::compaction::RequestShape shape);

// The round's TokenAccountingObservation as one JSON object, fields in their record order
// (operationKey ... summaryReason; keys without a value left out). Its raw estimate, like
// the calibration sample's, is the uncalibrated component total (raw_token_total).
nlohmann::ordered_json round_observation(const RoundAccountingInputs& inputs,
                                         const ov::core::ProviderUsageCounts& usage);

// Rewrites each call named {tool}__{action} (split_action_tool_call) to the tool, setting
// "action" in arguments that parse as a JSON object; other arguments stay as they are.
void fold_action_tool_calls(std::vector<ov::core::StreamToolCall>& calls);

// One model call of a chat round for the usage ledger (kind "chat", operation
// "agent.chat_round", source "streaming_loop", metadata {"round": r}), written to the
// agent's database (else the process's); skipped for incognito sessions. `response` is none
// for a failed call, whose `error` is recorded (and, in an evaluated session, reported
// through record_failed_round_model_call). Never throws.
struct ChatModelCall {
  std::uint32_t round = 0;
  std::string model_id;
  std::string provider_id;
  std::string provider_name;
  const ov::core::StreamRoundResult* response = nullptr;  // borrowed; null: failed call
  std::optional<std::string> error;
  std::int64_t latency_ms = 0;
};
void record_chat_model_usage(ov::core::AssistantAgent& agent, const ChatModelCall& call);

// A failed round of a session under evaluation as the evaluation's model call: kind "chat",
// request key "eval:<session>:round:<r>", operation "chat_round", the provider and model,
// the latency, the partial usage when the response had one, and the error only as
// "provider_error bytes=<n> fingerprint=<audit_fingerprint("model-usage-error", error)>".
// Nothing outside evaluation or without a session. Never throws.
void record_failed_round_model_call(const ov::core::AssistantAgent& agent, const ChatModelCall& call);

// The whole accounting of one successful round, in order: the usage row, action-style tool
// calls folded in `response`, the calibration sample (not incognito, input coverage
// complete, reported context input and raw estimate above 0), the round's observation after
// `inputs.dispatch_observations`, the totals, then the observations appended to the turn's.
void account_round_usage(ov::core::AssistantAgent& agent, const RoundAccountingInputs& inputs,
                         ov::core::StreamRoundResult& response, TurnUsageTotals& totals);

}  // namespace ov::agent_runtime::streaming_loop
