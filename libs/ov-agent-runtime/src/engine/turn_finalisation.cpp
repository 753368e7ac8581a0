#include "ov/agent_runtime/engine/turn_finalisation.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "ov/agent_runtime/engine/turn_follow_ups.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/core/runtime/stream_recovery.hpp"
#include "ov/core/session/request_plan_settlement.hpp"
#include "ov/core/session/session_db.hpp"

namespace ov::agent_runtime::engine {

namespace {

constexpr std::string_view kFinalCancelled = "chat cancelled by caller";

// A failed step of the finalisation: the turn's error, told to the completion callback.
TurnResult finalisation_failure(const SuccessfulTurn& turn, std::string message, std::uint8_t failure_class = 3) {
  if (turn.completion) turn.completion(TurnCompletion{.succeeded = false, .text = message});
  return TurnFailed{.message = std::move(message), .failure_class = failure_class};
}

TurnResult finalisation_cancelled(const SuccessfulTurn& turn) {
  if (turn.cancel) turn.cancel->store(true);
  return finalisation_failure(turn, std::string(kFinalCancelled), 2);
}

bool finalisation_cancel_set(const SuccessfulTurn& turn) { return turn.cancel && turn.cancel->load(); }

std::optional<std::uint64_t> finalisation_count(const std::optional<std::int64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*value, 0));
}

// The stored state of the turn's main plan, read on a pool reader.
std::string finalisation_plan_state(core::session::SessionDB& db, const SuccessfulTurn& turn, const std::string& run_id,
                                    std::uint32_t attempt_no) {
  auto reader = db.acquire_reader();
  return core::session::read_main_plan_state(reader.db(), turn.session_id, run_id, *turn.main_plan_id, attempt_no).state;
}

}  // namespace

std::string request_plan_state_display(std::string_view stored_state) {
  std::string out;
  bool upper = true;
  for (const char c : stored_state) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

core::session::TurnUsageRecord build_turn_usage_record(const SuccessfulTurn& turn,
                                                       const core::chat_engine::StreamUsage& usage) {
  core::session::TurnUsageRecord record;
  record.kind = "chat";
  record.operation = "chat";
  record.source = std::string(core::chat_source_name(turn.source));
  record.provider_id = turn.provider_id;
  record.provider_name = turn.provider_name;
  record.model_id = usage.model && !usage.model->empty() ? *usage.model : turn.model_id;
  record.agent_id = turn.agent_id;
  record.input_tokens = finalisation_count(usage.input_tokens);
  record.output_tokens = finalisation_count(usage.output_tokens);
  record.cache_creation_input_tokens = finalisation_count(usage.cache_creation_input_tokens);
  record.cache_read_input_tokens = finalisation_count(usage.cache_read_input_tokens);
  record.context_input_tokens = finalisation_count(usage.context_input_tokens ? usage.context_input_tokens
                                                                              : usage.input_tokens);
  record.fresh_input_tokens = finalisation_count(usage.fresh_input_tokens ? usage.fresh_input_tokens
                                                                          : usage.input_tokens);
  record.duration_ms = turn.duration_ms;
  record.ttft_ms = finalisation_count(usage.ttft_ms);
  record.success = true;
  nlohmann::json observations = nlohmann::json::array();
  for (const std::string& text : usage.token_accounting_observations) {
    observations.push_back(nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false));
  }
  const nlohmann::json metadata = {{"tokenAccounting",
                                    {{"inputCoverage", usage.input_coverage},
                                     {"observations", std::move(observations)},
                                     {"outputCoverage", usage.output_coverage}}}};
  record.metadata_json = metadata.dump();
  return record;
}

TurnResult finalise_successful_turn(const SuccessfulTurn& turn) {
  core::chat_engine::StreamCoordinator& coordinator = *turn.coordinator;
  const bool durable = coordinator.durable();
  const bool pre_final = !turn.skip_pre_final_barrier && turn.pre_final_barrier;

  if (pre_final) {
    try {
      coordinator.flush(kFlushFinalBarrier);
    } catch (const std::exception& e) {
      return finalisation_failure(turn, std::string("pre-final durability barrier failed: ") + e.what());
    }
  }
  if (durable) {
    try {
      coordinator.reconcile_spool_to_sqlite();
    } catch (const std::exception& e) {
      return finalisation_failure(turn, std::string("pre-final spool import failed: ") + e.what());
    }
  }
  if (pre_final && finalisation_cancel_set(turn)) return finalisation_cancelled(turn);

  if (turn.emit_live_event) {
    turn.emit_live_event(nlohmann::json{{"duration_ms", turn.duration_ms}, {"type", "usage"}}.dump());
  }

  std::uint64_t final_seq = 0;
  try {
    final_seq = coordinator.flush(kFlushFinalBarrier);
  } catch (const std::exception& e) {
    return finalisation_failure(turn, std::string("final durability barrier failed: ") + e.what());
  }
  if (durable) {
    try {
      coordinator.reconcile_spool_to_sqlite();
    } catch (const std::exception& e) {
      return finalisation_failure(turn, std::string("cannot import emergency stream spool: ") + e.what());
    }
  }

  const std::uint32_t attempt_no = coordinator.attempt_no();
  std::string final_text;
  if (durable) {
    try {
      final_text = ov::run_blocking("turn_finalisation.final_text",
                                    [&] { return attempt_reply_text(*turn.db, coordinator.run_id(), attempt_no); });
    } catch (const std::exception& e) {
      OV_LOG_WARN("chat", "stream_durability", "cannot assemble the final text from the journal: {}", e.what());
    }
  }
  if (final_text.empty()) final_text = turn.final_text;

  const core::chat_engine::StreamUsage usage = coordinator.latest_usage();
  core::session::NewMessage reply = core::build_assistant_text_message(final_text);
  if (turn.thinking && !turn.thinking->empty()) reply.thinking = turn.thinking;
  reply.model = usage.model && !usage.model->empty() ? *usage.model : turn.model_id;
  reply.tokens_in = usage.input_tokens;
  reply.tokens_out = usage.output_tokens;
  reply.tokens_in_last = usage.last_input_tokens;
  reply.tokens_cache_creation = usage.cache_creation_input_tokens;
  reply.tokens_cache_read = usage.cache_read_input_tokens;
  reply.ttft_ms = usage.ttft_ms;
  reply.source = std::string(core::chat_source_name(turn.source));
  reply.attachments_meta = turn.assistant_metadata_json;
  core::session::TurnUsageRecord usage_record = build_turn_usage_record(turn, usage);

  std::string context_json;
  try {
    if (!turn.context_json) throw ov::Error("no final context");
    context_json = turn.context_json();
  } catch (const std::exception& e) {
    return finalisation_failure(turn, std::string("serialize final context failed: ") + e.what());
  }

  // A reply is only committed when its main request provably started to answer: a request of
  // uncertain fate must never be reported as a completed turn.
  if (!turn.main_plan_id) {
    return finalisation_failure(turn, "successful Provider turn has no active main request plan");
  }
  if (durable) {
    std::string state;
    try {
      state = ov::run_blocking("turn_finalisation.plan_state",
                               [&] { return finalisation_plan_state(*turn.db, turn, coordinator.run_id(), attempt_no); });
    } catch (const std::exception&) {
      // The plan is not one of this attempt's main plans: there is no plan to prove.
      return finalisation_failure(turn, "successful Provider turn has no active main request plan");
    }
    if (state != "response_started") {
      return finalisation_failure(
          turn, "successful Provider turn requires response-start proof; found " + request_plan_state_display(state));
    }
  }

  if (turn.commit_guard && !turn.commit_guard()) return finalisation_cancelled(turn);

  core::session::AssistantTurnCommit commit;
  commit.session_id = turn.session_id;
  commit.context_json = std::move(context_json);
  if (durable) {
    commit.persistence_run_id = coordinator.run_id();
    commit.main_request.value = core::session::MainRequestPlanSettlement::Succeeded{attempt_no, *turn.main_plan_id};
  }
  commit.attempt_no = attempt_no;
  commit.turn_id = turn.turn_id;
  commit.expected_context_revision = coordinator.context_revision();
  commit.final_seq = static_cast<std::int64_t>(std::min<std::uint64_t>(final_seq, std::numeric_limits<std::int64_t>::max()));
  commit.final_assistant_message = std::move(reply);
  commit.usage = std::move(usage_record);

  core::session::AssistantCommitReceipt receipt;
  try {
    receipt = ov::run_blocking("turn_finalisation.commit",
                               [&] { return core::session::commit_assistant_turn(*turn.db, commit); });
  } catch (const std::exception& e) {
    if (finalisation_cancel_set(turn)) return finalisation_cancelled(turn);
    return finalisation_failure(turn, std::string("final assistant transaction failed: ") + e.what());
  }

  // From here on the reply is stored; later failures are reported but never undo it.
  if (!durable) {
    try {
      coordinator.mark_request_terminal(*turn.main_plan_id, core::session::RequestTerminalOutcome::Success);
    } catch (const std::exception& e) {
      coordinator.mark_committed(receipt.durable_seq);
      return finalisation_failure(turn, e.what());
    }
  }
  coordinator.mark_committed(receipt.durable_seq);
  if (turn.completion) turn.completion(TurnCompletion{.succeeded = true, .text = final_text});

  const std::uint64_t tokens = static_cast<std::uint64_t>(std::max<std::int64_t>(usage.input_tokens.value_or(0), 0)) +
                               static_cast<std::uint64_t>(std::max<std::int64_t>(usage.output_tokens.value_or(0), 0));
  start_turn_follow_ups(TurnFollowUps{.session_id = turn.session_id,
                                      .agent_id = turn.agent_id,
                                      .source = turn.source,
                                      .client_request_id = turn.client_request_id,
                                      .assistant_message_id = receipt.assistant_message_id,
                                      .final_text = final_text,
                                      .provider_id = turn.provider_id,
                                      .model_id = turn.model_id,
                                      .no_hooks = turn.no_hooks,
                                      .generate_title = turn.generate_title,
                                      .turn_tokens = std::min<std::uint64_t>(tokens, std::numeric_limits<std::uint32_t>::max()),
                                      .new_messages = turn.new_messages,
                                      .db = turn.db});

  return TurnSucceeded{.final_text = std::move(final_text),
                       .provider_id = turn.provider_id,
                       .model_id = turn.model_id,
                       .usage = usage,
                       .kind = TurnOutcomeKind::Completed};
}

}  // namespace ov::agent_runtime::engine
