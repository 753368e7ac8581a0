#include "ov/agent_runtime/streaming_loop/model_dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"
#include "ov/base/error.hpp"
#include "ov/base/ids.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/core/assistant/item_budget.hpp"
#include "ov/core/chat_engine/turn_durability.hpp"
#include "ov/core/evaluation/eval_faults.hpp"
#include "ov/core/session/request_plans.hpp"
#include "ov/core/session/session_db.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace session = core::session;

namespace detail_dispatch {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
}

// The request shape as request plans name it.
std::string plan_request_shape(core::compaction::RequestShape shape) {
  return std::string(core::compaction::to_string(shape));
}

// Reports the two dispatch stages of one exchange to the turn's durability sink.
class SinkDispatchClaim final : public core::DispatchClaim {
 public:
  SinkDispatchClaim(core::chat_engine::TurnDurabilitySink& sink, std::string plan_id, std::string endpoint_kind)
      : sink_(sink), plan_id_(std::move(plan_id)), endpoint_kind_(std::move(endpoint_kind)) {}

  void record(const core::DispatchRecord& record) override {
    if (record.stage == core::DispatchRecord::Stage::Claim) {
      sink_.claim_request_dispatch(plan_id_, session::RequestDispatchClaim{
                                                 .request_attempt_id = ov::new_uuid_v4(),
                                                 .prepared_body_fingerprint = record.identity.body_fingerprint,
                                                 .endpoint_kind = endpoint_kind_,
                                                 .content_type = record.identity.content_type,
                                                 .provider_idempotency_key = std::nullopt,
                                                 .prepared_body_bytes = record.identity.body_len});
      claimed = true;
      return;
    }
    sink_.mark_request_response_started(plan_id_,
                                        session::RequestResponseStart{.provider_request_id = record.provider_request_id,
                                                                      .response_provider_attempt = sink_.attempt_no(),
                                                                      .response_status = record.status});
    response_started = true;
  }

  bool claimed = false;
  bool response_started = false;

 private:
  core::chat_engine::TurnDurabilitySink& sink_;
  std::string plan_id_;
  std::string endpoint_kind_;
};

// Logs a durability failure after the claim and returns the error the round fails with.
ov::Error durable_dispatch_error(std::string_view context, const std::exception& error) {
  OV_LOG_ERROR("agent", "provider_dispatch_wal", "request WAL failed after dispatch claim while {}: {}", context,
               error.what());
  return ov::Error(fmt::format("request durability failed after dispatch claim while {}", context));
}

// The reasons a claimed request is given up as of unknown fate. Such a request is never sent
// again by this dispatch, and the error tells the model chain not to resend it either.
constexpr std::string_view kReturnedWithoutProof = "provider returned without response-start proof";
constexpr std::string_view kReprepareWithoutProof = "provider requested re-prepare without response-start proof";
constexpr std::string_view kEndedBeforeProof = "provider dispatch ended before response proof";
constexpr std::string_view kEndedBeforeDurable = "provider response ended before a complete round was durable";

// Records a claimed request without response proof as send-unknown and returns the error
// the round fails with: ProviderDispatchUnknown, or the write-ahead failure when the record
// cannot be written.
std::exception_ptr dispatch_unknown(core::chat_engine::TurnDurabilitySink& sink, const std::string& plan_id,
                                    std::string_view reason) {
  try {
    sink.mark_request_send_unknown(plan_id, std::nullopt);
  } catch (const std::exception& e) {
    return std::make_exception_ptr(durable_dispatch_error("recording send-unknown", e));
  }
  return std::make_exception_ptr(core::ProviderDispatchUnknown(std::string(reason)));
}

// Closes a response-started request the provider rejected; a failure to write it fails the
// round as a write-ahead failure of `activity`.
void close_rejected(core::chat_engine::TurnDurabilitySink& sink, const std::string& plan_id,
                    std::string_view activity) {
  try {
    sink.mark_request_terminal(plan_id, session::RequestTerminalOutcome::ProviderRejected);
  } catch (const std::exception& e) {
    throw durable_dispatch_error(activity, e);
  }
}

session::PreparedRequestPlan request_plan_for(const RoundDispatchInput& in, const core::PreparedRequestBody& body,
                                              const std::string& plan_id) {
  core::chat_engine::TurnDurabilitySink& sink = *in.sink;
  session::PreparedRequestPlan prepared;
  session::RequestPlanRecord& plan = prepared.plan;
  plan.request_plan_id = plan_id;
  plan.session_id = in.session_id.value_or("");
  plan.branch_id = plan.session_id;
  plan.run_id = sink.run_id();
  plan.attempt_no = sink.attempt_no();
  plan.request_role = std::string(session::to_string(session::RequestProjectionRole::MainContinuation));
  plan.expected_context_revision = sink.context_revision();
  if (in.session_db && in.session_id) {
    const session::SessionVersionSource version = ov::run_blocking("ov_agent_runtime::read_session_version", [&] {
      auto reader = in.session_db->acquire_reader();
      return session::read_session_version_source(reader.db(), *in.session_id);
    });
    plan.expected_context_revision = version.context_revision;
    plan.expected_canonical_generation = version.canonical_generation;
  }
  plan.cache_identity_hash = in.cache_identity_hash.empty() ? std::string("none") : in.cache_identity_hash;
  plan.provider_id = in.provider_id;
  plan.model_id = body.model_id;
  plan.request_shape = plan_request_shape(body.request_shape);
  plan.counter_profile = "none";
  plan.final_capacity_count_json = "{}";
  plan.prepared_body_fingerprint = body.body_fingerprint;
  plan.prepared_body_bytes = static_cast<std::int64_t>(body.body_len);
  plan.endpoint_kind = plan.request_shape;
  plan.content_type = body.content_type;
  prepared.body = std::string(body.bytes());
  prepared.tool_loop_counter = in.tool_loop_counter;
  return prepared;
}

}  // namespace detail_dispatch

void log_token_prediction(std::uint32_t round, const TokenPrediction& prediction) {
  OV_LOG_DEBUG("agent", "token_accounting",
               "round {} token prediction: source={}, estimated={}, upper={}, tokenizer={}, unknowns={}", round,
               count_source_variant_name(prediction.source), prediction.estimate, prediction.upper,
               tokenizer_display(prediction.tokenizer), prediction.unknown_parts);
}

core::StreamRoundResult dispatch_durable_provider_request(RoundDispatchInput& in, const core::ProviderRequest& request,
                                                          RoundDispatchFacts& facts) {
  constexpr int kMaxSends = 4;
  core::PreparedRequestBody body = in.adapter.prepare_request_body(request);
  for (int send = 1;; ++send) {
    if (in.sink == nullptr) {
      core::NoopDispatchClaim claim;
      try {
        return in.adapter.stream_request(in.client, body, in.cancel, in.on_event, claim);
      } catch (const core::ReprepareRequired& e) {
        if (send >= kMaxSends) throw ov::Error(std::string(core::kReprepareLimitMessage));
        body = in.adapter.reprepare_request_body(request, body, e.reason());
        continue;
      }
    }

    const std::string plan_id = ov::new_uuid_v4();
    session::PreparedRequestPlan prepared = detail_dispatch::request_plan_for(in, body, plan_id);
    const std::string endpoint_kind = prepared.plan.endpoint_kind;
    in.sink->prepare_request_plan(std::move(prepared));
    facts.request_plan_id = plan_id;
    detail_dispatch::SinkDispatchClaim claim(*in.sink, plan_id, endpoint_kind);
    core::StreamRoundResult result;
    try {
      result = in.adapter.stream_request(in.client, body, in.cancel, in.on_event, claim);
    } catch (const core::ReprepareRequired& e) {
      if (claim.claimed && !claim.response_started) {
        // The provider may have the request: it is never sent again.
        std::rethrow_exception(detail_dispatch::dispatch_unknown(*in.sink, plan_id, detail_dispatch::kReprepareWithoutProof));
      }
      if (claim.response_started) {
        detail_dispatch::close_rejected(*in.sink, plan_id, "closing a rejected prepared request");
      } else {
        in.sink->supersede_request_plan(plan_id);
      }
      if (send >= kMaxSends) throw ov::Error(std::string(core::kReprepareLimitMessage));
      body = in.adapter.reprepare_request_body(request, body, e.reason());
      continue;
    } catch (const std::exception& e) {
      if (!claim.claimed) {
        in.sink->supersede_request_plan(plan_id);
        throw;
      }
      if (!claim.response_started) {
        std::rethrow_exception(detail_dispatch::dispatch_unknown(*in.sink, plan_id, detail_dispatch::kEndedBeforeProof));
      }
      if (ov::find_in_chain<core::ProviderApiError>(e) != nullptr || ov::find_in_chain<VisionInputRejected>(e) != nullptr) {
        detail_dispatch::close_rejected(*in.sink, plan_id, "closing a rejected Provider response");
        throw;
      }
      // The provider got the request and its answer broke off: resending could run the
      // round twice. The plan is closed as incomplete.
      try {
        in.sink->mark_request_terminal(plan_id, session::RequestTerminalOutcome::ResponseIncomplete);
      } catch (const std::exception& settle) {
        throw detail_dispatch::durable_dispatch_error("closing an incomplete Provider response", settle);
      }
      throw core::ProviderDispatchUnknown(std::string(detail_dispatch::kEndedBeforeDurable));
    }

    if (!claim.claimed) {
      // Nothing left the process: the plan is provably unsent.
      in.sink->supersede_request_plan(plan_id);
      return result;
    }
    if (!claim.response_started) {
      std::rethrow_exception(detail_dispatch::dispatch_unknown(*in.sink, plan_id, detail_dispatch::kReturnedWithoutProof));
    }
    try {
      if (result.stop_reason == std::optional<std::string>("cancelled")) {
        in.sink->mark_request_terminal(plan_id, session::RequestTerminalOutcome::CancelledAfterResponse);
      }
      // A plan whose response started stays so: the round's close records its success when
      // another round follows, the turn's commit when the round's reply ends the turn.
    } catch (const std::exception& e) {
      throw detail_dispatch::durable_dispatch_error("settling the request plan", e);
    }
    return result;
  }
}

namespace detail_dispatch {

// The lease of the round when the agent works for an item: `begin` is retried every 100 ms
// while the budget answers with its retryable error, for up to 30 s.
std::optional<core::assistant::BudgetLease> begin_budget_lease(const core::assistant::AssistantItemBinding& binding,
                                                               const std::shared_ptr<core::assistant::ItemBudget>& budget) {
  const std::string operation_id = "model:" + binding.item_id + ":" + ov::new_uuid_v4();
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    try {
      return ov::run_blocking("ov_agent_runtime::assistant_budget_begin",
                              [&] { return budget->begin(binding, "model", operation_id, 90); });
    } catch (const core::assistant::ItemBudgetError& e) {
      if (!e.retryable() || std::chrono::steady_clock::now() - started >= std::chrono::seconds(30)) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The charge of a lease: the active seconds since its start (pause-clock time excluded),
// plus one.
std::uint64_t charged_seconds(const core::assistant::BudgetLease& lease, std::chrono::nanoseconds pause_now) {
  const auto wall = std::chrono::steady_clock::now() - lease.started;
  const auto paused = pause_now - lease.pause_clock_at_start;
  const auto active = wall > paused ? wall - paused : std::chrono::nanoseconds(0);
  const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(active).count());
  return seconds == std::numeric_limits<std::uint64_t>::max() ? seconds : seconds + 1;
}

// The dispatch bounded by `limit`: it runs on a helper thread; when the limit passes first
// the turn's cancellation flag is raised (which ends the exchange), the helper is joined and
// the round fails with the time-budget error.
core::StreamRoundResult dispatch_within(RoundDispatchInput& in, const core::ProviderRequest& request,
                                        RoundDispatchFacts& facts, std::chrono::seconds limit) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;  // guarded by m
  };
  State state;
  core::StreamRoundResult result;
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      result = dispatch_durable_provider_request(in, request, facts);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(state.m);
    state.done = true;
    state.cv.notify_all();
  });
  bool expired = false;
  {
    std::unique_lock lock(state.m);
    expired = !state.cv.wait_for(lock, limit, [&] { return state.done; });
  }
  if (expired) in.cancel.store(true);
  worker.join();
  if (expired) {
    facts.dispatch_in_progress = false;
    throw ov::Error(std::string(kExecutionBudgetExhausted));
  }
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace detail_dispatch

core::StreamRoundResult admit_and_dispatch_round(RoundDispatchInput& in, const core::ProviderRequest& request,
                                                 const TokenPrediction& prediction, RoundDispatchFacts& facts) {
  // The adapter completes the request with its system blocks and tool definitions when it
  // prepares the body; the latency of the round is measured from here.
  facts.round_start = std::chrono::steady_clock::now();
  log_token_prediction(in.round, prediction);
  auto record_failure = [&](const std::string& error) {
    if (in.record_failed_call) {
      in.record_failed_call(FailedModelCall{in.round, error, detail_dispatch::elapsed_ms(facts.round_start)});
    }
  };

  if (in.session_id) {
    if (std::optional<core::evaluation::EvalFault> fault = core::evaluation::lookup_eval_fault(*in.session_id, "model")) {
      core::evaluation::wait_out_fault_delay(*fault, in.cancel);
      const std::string error =
          fmt::format("controlled evaluation fault {} ({})", fault->identifier, fault->kind.value_or("unknown"));
      record_failure(error);
      throw ov::Error(error);
    }
  }

  std::optional<core::assistant::BudgetLease> lease;
  std::shared_ptr<core::assistant::ItemBudget> budget;
  if (in.assistant_item != nullptr) {
    budget = core::assistant::item_budget();
    if (budget) {
      lease = detail_dispatch::begin_budget_lease(*in.assistant_item, budget);
    } else {
      static std::once_flag warned;
      std::call_once(warned, [] {
        OV_LOG_WARN("agent", "assistant_budget", "personal-assistant item budget is not available; no lease needed");
      });
    }
  }

  facts.dispatch_in_progress = true;
  core::StreamRoundResult result;
  std::exception_ptr error;
  try {
    if (lease && lease->remaining_active_secs) {
      const std::uint64_t t = *lease->remaining_active_secs;
      // A limit too large for the clock means no deadline.
      constexpr std::uint64_t kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
      if (t >= kMaxLimit) {
        result = dispatch_durable_provider_request(in, request, facts);
      } else {
        result = detail_dispatch::dispatch_within(in, request, facts, std::chrono::seconds(t));
      }
    } else {
      result = dispatch_durable_provider_request(in, request, facts);
    }
  } catch (const std::exception& e) {
    record_failure(e.what());
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  facts.dispatch_in_progress = false;

  if (lease) {
    const std::uint64_t charge = detail_dispatch::charged_seconds(*lease, budget->pause_clock());
    ov::run_blocking("ov_agent_runtime::assistant_budget_finish", [&] { budget->finish(*lease, charge); });
  }
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace ov::agent_runtime::streaming_loop
