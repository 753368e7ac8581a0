// ov/agent_runtime/streaming_loop/model_dispatch.hpp: admission, execution budget and durable
// dispatch of one round's model call.
//
// In order: the token prediction of the projected request is logged; the evaluation context
// may inject a controlled fault (a delay, then an error) for the session's model calls; an
// agent that works for a personal-assistant item reserves its budget (a lease of 90 s of
// active time, retried while the budget answers with its retryable error, for up to 30 s);
// then the request is sent through the durable dispatch: its plan is recorded in the turn's
// durability sink, the dispatch is claimed there right before the body leaves, the response
// start is recorded when headers arrive, and the plan ends terminal (success), send-unknown
// (sent, no response proof) or superseded (provably unsent). With a lease that carries the
// remaining active time T, the dispatch is bounded by T: when T passes first the request is
// abandoned, the turn's cancellation flag is raised and the round fails with "Assistant
// model execution time budget exhausted". A lease is settled after the dispatch with the
// active seconds the call used, plus one.
//
//   RoundDispatchInput in{.adapter = adapter, .client = client, .cancel = cancel, ...};
//   core::StreamRoundResult r = admit_and_dispatch_round(in, projected.request, projected.prediction);
//
// Errors are exceptions: the controlled fault ("controlled evaluation fault {id} ({kind})"),
// the budget's errors, the dispatch's errors (the adapter's typed ones, durability failures
// as "request durability failed after dispatch claim while {context}"), the time-budget
// error. A refused request changes nothing stored but its own plan row.
// Thread safety: runs on the turn's thread; the dispatch itself may run on a helper thread
// when bounded by a time budget.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ov/agent_runtime/streaming_loop/request_projection.hpp"
#include "ov/core/agent/streaming_adapter.hpp"

namespace ov::core::chat_engine {
class TurnDurabilitySink;
}  // namespace ov::core::chat_engine

namespace ov::core::assistant {
struct AssistantItemBinding;
}  // namespace ov::core::assistant

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::agent_runtime::streaming_loop {

inline constexpr std::string_view kExecutionBudgetExhausted = "Assistant model execution time budget exhausted";

// The round's failed model call, for usage accounting (the round's accounting records it).
struct FailedModelCall {
  std::uint32_t round = 0;
  std::string error;
  std::uint64_t latency_ms = 0;
};

// What the phase reads. References are borrowed for the call.
struct RoundDispatchInput {
  core::StreamingAdapter& adapter;
  const http::HttpClient& client;
  std::atomic<bool>& cancel;  // raised when the execution budget runs out
  const core::AgentEventCallback& on_event;
  // The turn's durability sink; nullptr: the request is sent without a durable plan.
  core::chat_engine::TurnDurabilitySink* sink = nullptr;
  // The session's database, for the context version a plan is built from (with a sink).
  std::shared_ptr<core::session::SessionDB> session_db;
  std::optional<std::string> session_id;
  std::string provider_id;
  std::string model;
  std::string cache_identity_hash;  // the prompt-cache routing key of the round
  std::uint32_t round = 0;
  std::uint32_t tool_loop_counter = 0;  // 0 for the turn's first request
  // Set when the agent works for a personal-assistant item.
  const core::assistant::AssistantItemBinding* assistant_item = nullptr;
  // Called with the round's failed model call (controlled fault, dispatch error); may be empty.
  std::function<void(const FailedModelCall&)> record_failed_call;
};

// What the phase produces besides the result.
struct RoundDispatchFacts {
  std::chrono::steady_clock::time_point round_start;  // latency is measured from here
  std::optional<std::string> request_plan_id;         // the last plan recorded
  bool dispatch_in_progress = false;                  // false once the dispatch ended
};

// Writes the debug entry "round {r} token prediction: source={Variant}, estimated={e},
// upper={u}, tokenizer={None|Some(Id)}, unknowns={n}" (category "agent", source
// "token_accounting").
void log_token_prediction(std::uint32_t round, const TokenPrediction& prediction);

// Sends one prepared request through the durable dispatch: records its plan in `sink`,
// claims it as the body leaves, and settles the plan by the outcome. A request that was
// claimed but never proved a response start may have reached the provider: it is recorded
// as send-unknown and the call fails with core::ProviderDispatchUnknown ("provider returned
// without response-start proof", "provider requested re-prepare without response-start
// proof", "provider dispatch ended before response proof"), whatever the adapter said, and it
// is never sent again. A response that started and then broke off (not a provider error) is
// closed as incomplete and fails the same way ("provider response ended before a complete
// round was durable"). A body that the adapter must prepare again is re-planned (the old plan
// superseded, or closed as rejected after a response start), at most four sends in all. A
// sink that cannot record an outcome after the claim fails the call with "request durability
// failed after dispatch claim while <activity>". Without a sink the request is sent with no
// plan.
core::StreamRoundResult dispatch_durable_provider_request(RoundDispatchInput& input, const core::ProviderRequest& request,
                                                          RoundDispatchFacts& facts);

// The whole phase (see the file comment).
core::StreamRoundResult admit_and_dispatch_round(RoundDispatchInput& input, const core::ProviderRequest& request,
                                                 const TokenPrediction& prediction, RoundDispatchFacts& facts);

}  // namespace ov::agent_runtime::streaming_loop
