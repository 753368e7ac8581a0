#include "ov/agent_runtime/engine/turn_engine.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/agent_runtime/chat_dispatch/chat_dispatch.hpp"
#include "ov/agent_runtime/engine/failed_turn.hpp"
#include "ov/agent_runtime/engine/initial_context.hpp"
#include "ov/agent_runtime/engine/turn_finalisation.hpp"
#include "ov/agent_runtime/engine/turn_envelope.hpp"
#include "ov/agent_runtime/engine/turn_result.hpp"
#include "ov/agent_runtime/engine/typed_mentions.hpp"
#include "ov/base/error.hpp"
#include "ov/base/ids.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/base/time.hpp"
#include "ov/core/agent/agent_events.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/context_ops.hpp"
#include "ov/core/agent/stream_gate.hpp"
#include "ov/core/chat_engine/stream_broadcast.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/core/chat_engine/stream_seq.hpp"
#include "ov/core/session/active_turns.hpp"
#include "ov/core/session/session_context.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_lookup.hpp"
#include "ov/core/session/stream_runs.hpp"
#include "ov/core/session/turns.hpp"

namespace ov::agent_runtime::engine {
namespace {

using core::chat_engine::AdmittedTurnParams;
using core::chat_engine::AgentTurnOutcome;
using core::chat_engine::ChatTurnError;
using core::chat_engine::ChatTurnErrorKind;
using core::chat_engine::StreamCoordinator;
using core::chat_engine::TurnRequest;

constexpr std::string_view kStopFenceText = "foreground request crossed a durable Stop fence";

// The turn's durability sink as the round loop sees it: every call goes to the coordinator;
// the plan whose response started last is remembered, as the finalisation's proof that the
// main request really answered.
class TurnPlanWatch final : public core::chat_engine::TurnDurabilitySink {
 public:
  explicit TurnPlanWatch(std::shared_ptr<StreamCoordinator> coordinator) : inner_(std::move(coordinator)) {}

  std::uint64_t record_stream_event(std::string_view event) override { return inner_->record_stream_event(event); }
  std::uint64_t flush(std::uint8_t reason) override { return inner_->flush(reason); }
  core::session::RequestPlanMirror prepare_request_plan(core::session::PreparedRequestPlan prepared) override {
    const std::string id = prepared.plan.request_plan_id;
    core::session::RequestPlanMirror mirror = inner_->prepare_request_plan(std::move(prepared));
    std::lock_guard lock(m_);
    latest_plan_ = id;
    return mirror;
  }
  void claim_request_dispatch(std::string_view id, const core::session::RequestDispatchClaim& claim) override {
    inner_->claim_request_dispatch(id, claim);
  }
  void mark_request_response_started(std::string_view id, const core::session::RequestResponseStart& start) override {
    inner_->mark_request_response_started(id, start);
  }
  void mark_request_send_unknown(std::string_view id, std::optional<std::string_view> reason) override {
    inner_->mark_request_send_unknown(id, reason);
  }
  void mark_request_terminal(std::string_view id, core::session::RequestTerminalOutcome outcome) override {
    inner_->mark_request_terminal(id, outcome);
  }
  void supersede_request_plan(std::string_view id) override { inner_->supersede_request_plan(id); }
  void supersede_attempt(const std::optional<std::string>& error) override { inner_->supersede_attempt(error); }
  std::uint32_t begin_attempt(const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id,
                              const std::optional<std::string>& provider_shape) override {
    const std::uint32_t attempt = inner_->begin_attempt(provider_id, model_id, provider_shape);
    std::lock_guard lock(m_);
    latest_plan_.reset();  // a plan belongs to its attempt
    return attempt;
  }
  const std::string& run_id() const override { return inner_->run_id(); }
  std::uint32_t attempt_no() const override { return inner_->attempt_no(); }
  std::int64_t context_revision() const override { return inner_->context_revision(); }
  bool saw_tool_activity() const override { return inner_->saw_tool_activity(); }
  bool saw_unreplayable_tool_activity() const override { return inner_->saw_unreplayable_tool_activity(); }
  core::chat_engine::StreamIdentity identity_snapshot() const override { return inner_->identity_snapshot(); }

  // The main request plan of the current attempt made last, if any.
  std::optional<std::string> latest_plan() const {
    std::lock_guard lock(m_);
    return latest_plan_;
  }

 private:
  std::shared_ptr<StreamCoordinator> inner_;
  mutable std::mutex m_;
  std::optional<std::string> latest_plan_;  // guarded by m_
};

struct TurnStartHookSlot {
  std::mutex m;
  TurnStartHook hook;   // guarded by m
  bool warned = false;  // guarded by m
};
TurnStartHookSlot& turn_start_hook_slot() {
  static TurnStartHookSlot slot;
  return slot;
}

// The completion callback of the turn from the installed turn-start hook, if any.
TurnCompletionCallback notify_turn_start(const TurnStartNotice& notice) {
  TurnStartHook hook;
  bool warn = false;
  {
    TurnStartHookSlot& slot = turn_start_hook_slot();
    std::lock_guard lock(slot.m);
    hook = slot.hook;
    if (!hook && !slot.warned) warn = slot.warned = true;
  }
  if (warn) {
    OV_LOG_WARN("chat", "turn_start", "channel turn-start hook is not wired; turns start without a notification");
  }
  if (!hook) return {};
  try {
    return hook(notice);
  } catch (const std::exception& e) {
    OV_LOG_WARN("chat", "turn_start", "turn-start notification failed for session {}: {}", notice.session_id, e.what());
    return {};
  }
}

// What every pass of the turn shares. Owned jointly by the turn and its passes: a dropped pass
// may outlive the turn's own call.
struct TurnRun {
  std::string session_id;
  std::string agent_id;
  std::optional<std::string> turn_id;
  core::ChatSource source = core::ChatSource::Desktop;
  std::shared_ptr<core::session::SessionDB> db;
  std::shared_ptr<StreamCoordinator> coordinator;
  std::shared_ptr<TurnPlanWatch> plans;  // the coordinator as the round loop uses it
  std::shared_ptr<std::atomic<bool>> cancel;
  std::string user_message;  // as submitted
  std::string message;       // as the model reads it: the turn-context envelope
  TypedMentionState mentions;  // its attachments are the turn's (frozen ones replaced)
  TypedMentionReceipt receipt;
  std::shared_ptr<std::atomic<bool>> initial_committed = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> base_context;  // the session's stored context when the turn began
  TurnEngineOptions options;
};

// Sends one event of the turn to its stream: the live coordinator journals and delivers it.
void turn_emit(const TurnRun& run, std::string_view event) {
  core::chat_engine::accept_stream_event(nullptr, run.session_id, run.source,
                                         run.turn_id ? std::optional<std::string_view>(*run.turn_id) : std::nullopt,
                                         event);
}

// The turn's cancellation: the running-turn entry's flag when the entry carries this turn.
std::shared_ptr<std::atomic<bool>> turn_cancellation(const TurnRequest& turn) {
  if (turn.turn_id) {
    if (const auto entry = core::session::active_turn_of(turn.session_id); entry && entry->turn_id == *turn.turn_id) {
      return entry->cancel_requested;
    }
  }
  return std::make_shared<std::atomic<bool>>(false);
}

// Opens the turn's durable stream: from the admitted registration, or a new run.
std::shared_ptr<StreamCoordinator> open_turn_stream(const TurnRequest& turn, const std::shared_ptr<std::atomic<bool>>& failed) {
  std::shared_ptr<core::chat_engine::TurnEventSink> sink;
  if (turn.event_sink) sink = core::chat_engine::make_turn_event_sink([send = turn.event_sink](std::string_view e) {
    send(std::string(e));
  });
  core::chat_engine::StreamCoordinatorParams p{.session_id = turn.session_id,
                                               .turn_id = turn.turn_id,
                                               .source = turn.source,
                                               .session_db = turn.db,
                                               .event_sink = std::move(sink),
                                               .persistence_failed = failed};
  if (turn.stream_registration) {
    const core::chat_engine::TurnStreamRegistration& reg = *turn.stream_registration;
    p.run_id = reg.run.run_id;
    p.stream_id = reg.stream_id;
    p.durable = reg.run.persistent;
    p.context_revision = reg.run.base_context_revision;
    return StreamCoordinator::from_admission(std::move(p));
  }
  // A turn admitted without a stream: a new run under a new stream registration.
  const core::chat_engine::BeginStreamResult stream = core::chat_engine::begin_stream(turn.session_id, turn.source);
  // A registration made here is released again when the run cannot be made.
  struct StreamRelease {
    const core::chat_engine::BeginStreamResult& stream;
    bool armed;
    ~StreamRelease() {
      if (armed) core::chat_engine::end_stream(stream.session_id, stream.stream_id);
    }
  } release{stream, stream.created};
  core::session::PersistenceRun run = ov::run_blocking("turn_engine::create_stream_run", [&] {
    auto writer = turn.db->lock_writer();
    SQLite::Transaction tx(writer.db(), SQLite::TransactionBehavior::IMMEDIATE);
    core::session::PersistenceRun created = core::session::create_stream_run(
        writer.db(),
        core::session::StreamRunRequest{.run_id = ov::new_uuid_v4(),
                                        .session_id = turn.session_id,
                                        .source = turn.source,
                                        .stream_id = stream.stream_id,
                                        .turn_id = turn.turn_id,
                                        .provider_shape = ""},
        std::nullopt);
    tx.commit();
    return created;
  });
  p.run_id = run.run_id;
  p.stream_id = stream.stream_id;
  p.durable = run.persistent;
  p.context_revision = run.base_context_revision;
  std::shared_ptr<StreamCoordinator> coordinator = StreamCoordinator::from_admission(std::move(p));
  release.armed = false;
  return coordinator;
}

// The pass runner of one chain entry.
AttemptPassRunner turn_pass_runner(const std::shared_ptr<TurnRun>& run, const ChainEntry& entry,
                                   std::optional<std::string> fallback_event) {
  return [run, entry, fallback_event = std::move(fallback_event)](const AttemptPass& pass) -> PassReply {
    // 3. A new durable attempt for every pass.
    const std::uint32_t attempt_no =
        run->plans->begin_attempt(entry.provider_id, entry.model_id, std::string(provider_shape_name(entry.provider.api_type)));
    // 4. The initial context of the attempt, with the typed-mention receipt.
    commit_initial_context(InitialContextCommit{.sink = run->plans.get(),
                                                .db = run->db,
                                                .session_id = run->session_id,
                                                .chat_turn_id = run->turn_id,
                                                .user_message = run->user_message,
                                                .receipt = &run->receipt,
                                                .agent_bindings = &run->mentions.selected_agents,
                                                .skill_allowed_tools = run->mentions.skill_allowed_tools,
                                                .attempt_no = attempt_no,
                                                .committed = run->initial_committed});
    // 5. A fallback entry announces itself after each of its initial-context commits.
    if (fallback_event) turn_emit(*run, *fallback_event);

    // 6. The agent of this entry and pass.
    std::shared_ptr<core::AssistantAgent> agent;
    try {
      agent = pass.profile ? core::AssistantAgent::try_new_from_provider_with_profile(entry.provider, entry.model_id, *pass.profile)
                           : core::AssistantAgent::try_new_from_provider(entry.provider, entry.model_id);
      agent->bind_session(run->db, run->agent_id, run->session_id);
      if (run->base_context) {
        nlohmann::json stored = nlohmann::json::parse(*run->base_context, nullptr, /*allow_exceptions=*/false);
        if (stored.is_array()) core::replace_committed_context(*agent, std::move(stored));
      }
    } catch (const std::exception& e) {
      throw ov::Error(fmt::format("Cannot build agent for {}::{}: {}", entry.provider_id, entry.model_id, e.what()));
    }

    // 7. The round loop. The first content event that passes the turn's stream takes the
    // pass's drop permission away.
    const std::shared_ptr<std::atomic<bool>> drop_permission = pass.drop_permission;
    const auto note_content = [drop_permission](std::string_view event) {
      if (core::is_streaming_content_event(event)) drop_permission->store(false);
    };
    core::StreamEventSink accept = core::chat_engine::bind_accept_stream_event(nullptr, run->source);
    core::AgentEventEmitter emitter{.session_id = run->session_id,
                                    .turn_id = run->turn_id,
                                    .gate = core::session_stream_gate(run->db),
                                    .output_pending = std::make_shared<std::atomic<bool>>(false),
                                    .accept = [accept, note_content](std::string_view sid,
                                                                     std::optional<std::string_view> turn,
                                                                     std::string_view event) {
                                      note_content(event);
                                      return accept(sid, turn, event);
                                    }};
    ChatDispatchRequest request{.agent = *agent, .message = run->message, .attachments = run->mentions.attachments};
    request.cancel = run->cancel;
    request.on_event = [run, note_content](std::string_view event) {
      note_content(event);
      turn_emit(*run, event);
    };
    request.client = run->options.client;
    request.sink = run->plans.get();
    request.emitter = &emitter;
    request.working_dir = run->options.working_dir;
    request.tools = run->options.tools;
    request.tool_registry = run->options.tool_registry;
    request.concurrent_safe_tools = run->options.concurrent_safe_tools;
    streaming_loop::StreamingChatResult result = dispatch_chat(request);
    return PassReply{.result = std::move(result), .agent = agent, .profile = pass.profile, .attempt_no = attempt_no};
  };
}

// The terminal state another owner wrote into the turn's row, when it did: a row that reads
// "completed" converges as failed, a missing reason as unknown. Nothing while the row is
// active or cannot be read.
std::optional<FailureRecord> terminal_state_of(const TurnRun& run) {
  if (!run.turn_id) return std::nullopt;
  std::optional<core::session::ChatTurn> row;
  try {
    row = ov::run_blocking("turn_engine::turn_row", [&] { return core::session::get_chat_turn(*run.db, *run.turn_id); });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!row || !core::session::is_terminal_status(row->status)) return std::nullopt;
  FailureRecord record;
  record.kind = FailureRecordKind::FailedWithoutReason;
  record.status = row->status == core::session::ChatTurnStatus::Completed ? core::session::ChatTurnStatus::Failed
                                                                          : row->status;
  record.interrupt_reason = row->interrupt_reason.value_or(core::session::TurnInterruptReason::Unknown);
  record.error = row->error.value_or("");
  return record;
}

// Announces the end of the turn's stream to clients (with the state the turn's row settled to,
// when it has one) and releases the stream registration.
void announce_turn_end(const TurnRun& run, const TurnResult& result) {
  const std::optional<std::string> stream_id = run.coordinator->identity_snapshot().stream_id;
  core::chat_engine::StreamEndRequest end{.session_id = run.session_id, .stream_id = stream_id, .turn_id = run.turn_id};
  std::optional<core::session::ChatTurn> row;
  if (run.turn_id) {
    try {
      row = ov::run_blocking("turn_engine::turn_row", [&] { return core::session::get_chat_turn(*run.db, *run.turn_id); });
    } catch (const std::exception&) {
      row.reset();
    }
  }
  if (row && core::session::is_terminal_status(row->status)) {
    end.status = row->status;
    end.interrupt_reason = row->interrupt_reason;
    end.error = row->error;
  } else if (const auto* ok = std::get_if<TurnSucceeded>(&result)) {
    end.status = ok->kind == TurnOutcomeKind::Interrupted ? core::session::ChatTurnStatus::Interrupted
                                                          : core::session::ChatTurnStatus::Completed;
    if (ok->kind == TurnOutcomeKind::Interrupted) end.interrupt_reason = core::session::TurnInterruptReason::UserStop;
  } else {
    const TurnFailed& failed = std::get<TurnFailed>(result);
    end.status = failed.failure_class == 2 ? core::session::ChatTurnStatus::Interrupted
                                           : core::session::ChatTurnStatus::Failed;
    end.error = failed.message;
  }
  try {
    core::chat_engine::finalize_chat_stream(run.db, end);
  } catch (const std::exception& e) {
    OV_LOG_WARN("chat", "stream_durability", "failed to announce the end of stream for session {}: {}", run.session_id,
                e.what());
  }
  if (stream_id) core::chat_engine::end_stream(run.session_id, *stream_id);
}

}  // namespace

TurnStartHook set_turn_start_hook(TurnStartHook hook) {
  TurnStartHookSlot& slot = turn_start_hook_slot();
  std::lock_guard lock(slot.m);
  return std::exchange(slot.hook, std::move(hook));
}

std::string_view provider_shape_name(core::ApiType type) {
  switch (type) {
    case core::ApiType::Anthropic:
      return "anthropic";
    case core::ApiType::OpenaiChat:
      return "openai_chat";
    case core::ApiType::OpenaiResponses:
      return "openai_responses";
    case core::ApiType::Codex:
      return "codex";
  }
  return "openai_chat";
}

AgentTurnOutcome execute_turn(AdmittedTurnParams params, const TurnEngineOptions& options) {
  TurnRequest& turn = params.turn;
  auto run = std::make_shared<TurnRun>();
  // 2. Typed mentions, first part: a binding that cannot be used is reported before the chain.
  try {
    run->mentions = resolve_typed_mentions(TypedMentionRequest{.session_id = turn.session_id,
                                                               .agent_id = turn.agent_id,
                                                               .turn_id = turn.turn_id,
                                                               .message = turn.message,
                                                               .typed_mentions = turn.typed_mentions,
                                                               .attachments = turn.typed_attachments,
                                                               .db = turn.db});
  } catch (const TypedMentionError& e) {
    throw core::chat_engine::rejected_turn(e.what());
  }
  // 3. A turn needs a model.
  if (turn.model_chain.empty()) throw core::chat_engine::rejected_turn(std::string(kNoModelConfigured));
  if (!turn.db) throw core::chat_engine::rejected_turn("turn has no session database");

  run->session_id = turn.session_id;
  run->agent_id = turn.agent_id.empty() ? std::string(core::AssistantAgent::kDefaultAgentId) : turn.agent_id;
  run->turn_id = turn.turn_id;
  run->source = turn.source;
  run->db = turn.db;
  run->cancel = turn_cancellation(turn);
  run->user_message = turn.message;
  run->options = options;

  // 6. The durable stream.
  try {
    run->coordinator = open_turn_stream(turn, std::make_shared<std::atomic<bool>>(false));
  } catch (const std::exception& e) {
    const std::string message = std::string(kStreamInitFailed) + e.what();
    const bool stopped = std::string_view(e.what()).find(kStopFenceText) != std::string_view::npos;
    const auto status = stopped ? core::session::ChatTurnStatus::Interrupted : core::session::ChatTurnStatus::Failed;
    const auto reason = stopped ? core::session::TurnInterruptReason::UserStop : core::session::TurnInterruptReason::Unknown;
    if (turn.turn_id) {
      try {
        ov::run_blocking("turn_engine::finish_turn",
                         [&] { core::session::finish_chat_turn_once(*turn.db, *turn.turn_id, status, reason, message, {}, {}); });
      } catch (const std::exception& failure) {
        OV_LOG_ERROR("chat", "stream_durability", "failed to converge turn {}: {}", *turn.turn_id, failure.what());
      }
    }
    throw ChatTurnError(stopped ? ChatTurnErrorKind::Stopped : ChatTurnErrorKind::Rejected, message);
  }
  run->plans = std::make_shared<TurnPlanWatch>(run->coordinator);

  // 8. The conversation the turn continues, and the session's working directory.
  run->base_context = ov::run_blocking("turn_engine::load_context", [&] {
    return core::session::load_session_context_json(*turn.db, turn.session_id);
  });
  if (!run->options.working_dir) {
    run->options.working_dir = ov::run_blocking("turn_engine::working_dir", [&] {
      return core::session::session_working_dir(std::optional<std::string_view>(turn.session_id));
    });
  }

  // 10. The stream id of the chat turn (an admitted stream wrote it already).
  if (turn.turn_id && !turn.stream_registration) {
    const std::optional<std::string> stream_id = run->coordinator->identity_snapshot().stream_id;
    try {
      ov::run_blocking("turn_engine::stream_id", [&] {
        auto writer = turn.db->lock_writer();
        SQLite::Statement st(writer.db(), "UPDATE chat_turns SET stream_id = ?1, updated_at = ?2 WHERE id = ?3");
        st.bind(1, stream_id.value_or(""));
        st.bind(2, ov::now_rfc3339_millis());
        st.bind(3, *turn.turn_id);
        st.exec();
      });
    } catch (const std::exception& e) {
      OV_LOG_WARN("chat", "stream_durability", "Failed to persist stream id for turn {}: {}", *turn.turn_id, e.what());
    }
  }

  // 12. Typed mentions, last part: the turn-context envelope becomes the model's user message.
  TurnContextEnvelope envelope;
  try {
    envelope = complete_turn_context(run->mentions, TurnContextFinish{.user_message = turn.message});
  } catch (const std::exception& e) {
    const TurnFailed failed{.message = e.what()};
    announce_turn_end(*run, failed);
    throw to_chat_turn_error(failed);
  }
  run->message = envelope.text;
  run->receipt = build_typed_mention_receipt(run->mentions, envelope);

  // 13. The turn-start notification; its completion callback hears the end of the turn.
  const std::string turn_key =
      turn.turn_id.value_or(run->coordinator->identity_snapshot().stream_id.value_or(run->coordinator->run_id()));
  const TurnCompletionCallback completion = notify_turn_start(TurnStartNotice{
      .turn_key = turn_key,
      .session_id = turn.session_id,
      .source = turn.source,
      .source_name = std::string(core::chat_source_name(turn.source)),
      .preview = turn.message});

  // 14. The model chain.
  const auto started = std::chrono::steady_clock::now();
  ModelChainInput chain{.chain = turn.model_chain,
                        .providers = turn.credential_lease.providers,
                        .session_id = turn.session_id,
                        .cancel = run->cancel,
                        .durability = run->coordinator.get(),
                        .make_pass_runner =
                            [run](const ChainEntry& entry, std::optional<std::string> fallback) {
                              return turn_pass_runner(run, entry, std::move(fallback));
                            },
                        .emit_event = [run](const nlohmann::json& event) { turn_emit(*run, event.dump()); },
                        .policy = options.policy,
                        .timing = options.timing};
  ModelChainResult chained = run_model_chain(chain);

  // 15. The end of the turn.
  TurnResult result;
  std::optional<FailureRecord> settled_elsewhere;
  if (std::holds_alternative<ChainReply>(chained)) settled_elsewhere = terminal_state_of(*run);
  // What a failed or converged end of the turn is settled with.
  const auto failed_turn = [&] {
    return FailedTurn{.session_id = run->session_id,
                      .turn_id = run->turn_id,
                      .source = run->source,
                      .db = run->db,
                      .coordinator = run->coordinator,
                      .cancel = run->cancel,
                      .user_message = run->message,
                      .main_plan_id = run->plans->latest_plan(),
                      .completion = completion};
  };
  if (settled_elsewhere) {
    // 16. Another owner finished the turn while the reply came in: converge to its state.
    FailedTurn converged = failed_turn();
    converged.settled_elsewhere = settled_elsewhere;
    result = finalise_failed_turn(converged);
  } else if (auto* reply = std::get_if<ChainReply>(&chained)) {
    const std::shared_ptr<core::AssistantAgent> agent = reply->reply.agent;
    SuccessfulTurn done{.session_id = run->session_id,
                        .agent_id = run->agent_id,
                        .source = run->source,
                        .turn_id = run->turn_id,
                        .db = run->db,
                        .coordinator = run->coordinator,
                        .provider_id = reply->entry.provider_id,
                        .provider_name = reply->entry.provider.name,
                        .model_id = reply->entry.model_id,
                        .cancel = run->cancel,
                        .final_text = reply->reply.result.text,
                        .thinking = reply->reply.result.thinking};
    if (turn.ui_chat_dispatch) done.client_request_id = turn.ui_chat_dispatch->client_request_id;
    done.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    done.context_json = [agent] { return core::committed_context_snapshot(*agent).dump(); };
    done.main_plan_id = run->plans->latest_plan();
    done.emit_live_event = [run](const std::string& event) { turn_emit(*run, event); };
    done.completion = completion;
    result = finalise_successful_turn(done);
  } else {
    FailedTurn failed = failed_turn();
    failed.failure = std::get<ChainFailure>(chained);
    result = finalise_failed_turn(failed);
  }
  announce_turn_end(*run, result);
  return to_agent_turn_outcome(std::move(result));
}

}  // namespace ov::agent_runtime::engine
