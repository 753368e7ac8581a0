#include "ov/agent_runtime/engine/turn_engine.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/agent_runtime/chat_dispatch/chat_dispatch.hpp"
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
#include "ov/core/session/assistant_commit.hpp"
#include "ov/core/session/session_context.hpp"
#include "ov/core/session/session_db.hpp"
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
// The barrier codes the turn passes to its durability sink.
constexpr std::uint8_t kFlushFinal = 8;

// What every pass of the turn shares. Owned jointly by the turn and its passes: a dropped pass
// may outlive the turn's own call.
struct TurnRun {
  std::string session_id;
  std::string agent_id;
  std::optional<std::string> turn_id;
  core::ChatSource source = core::ChatSource::Desktop;
  std::shared_ptr<core::session::SessionDB> db;
  std::shared_ptr<StreamCoordinator> coordinator;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::string message;
  std::vector<core::session::Attachment> attachments;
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
  return StreamCoordinator::from_admission(std::move(p));
}

// The pass runner of one chain entry.
AttemptPassRunner turn_pass_runner(const std::shared_ptr<TurnRun>& run, const ChainEntry& entry,
                                   std::optional<std::string> fallback_event) {
  return [run, entry, fallback_event = std::move(fallback_event)](const AttemptPass& pass) -> PassReply {
    // 3. A new durable attempt for every pass.
    const std::uint32_t attempt_no =
        run->coordinator->begin_attempt(entry.provider_id, entry.model_id, std::string(provider_shape_name(entry.provider.api_type)));
    // 5. A fallback entry announces itself after each of its attempts began.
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
    ChatDispatchRequest request{.agent = *agent, .message = run->message, .attachments = run->attachments};
    request.cancel = run->cancel;
    request.on_event = [run, note_content](std::string_view event) {
      note_content(event);
      turn_emit(*run, event);
    };
    request.client = run->options.client;
    request.sink = run->coordinator.get();
    request.emitter = &emitter;
    request.working_dir = run->options.working_dir;
    request.tools = run->options.tools;
    request.tool_registry = run->options.tool_registry;
    request.concurrent_safe_tools = run->options.concurrent_safe_tools;
    streaming_loop::StreamingChatResult result = dispatch_chat(request);
    return PassReply{.result = std::move(result), .agent = agent, .profile = pass.profile, .attempt_no = attempt_no};
  };
}

// The chain's failure as the turn's error.
ChatTurnError chain_failure_error(const ChainFailure& failure) {
  switch (failure.kind) {
    case ChainFailure::Kind::Cancelled:
      return ChatTurnError(ChatTurnErrorKind::Stopped, failure.error);
    case ChainFailure::Kind::OverflowStop:
      return ChatTurnError(ChatTurnErrorKind::Provider, failure.error);
    case ChainFailure::Kind::NoAuthProfile:
      return ChatTurnError(ChatTurnErrorKind::Provider, failure.error);
    case ChainFailure::Kind::Failed:
      break;
  }
  if (failure.reason && reason_stops_chain(*failure.reason) && *failure.reason != FailoverReason::EvaluationBudget) {
    return ChatTurnError(ChatTurnErrorKind::Blocked, failure.error, {}, static_cast<std::uint8_t>(*failure.reason));
  }
  return ChatTurnError(ChatTurnErrorKind::Provider, failure.error);
}

// Commits a reply as the completed turn.
AgentTurnOutcome commit_completed_turn(const TurnRun& run, const ChainReply& reply) {
  StreamCoordinator& coordinator = *run.coordinator;
  const std::uint64_t durable = coordinator.flush(kFlushFinal);
  coordinator.reconcile_spool_to_sqlite();
  const streaming_loop::StreamingChatResult& result = reply.reply.result;
  const core::UsageRecord& usage = result.summary.usage;

  core::session::AssistantTurnCommit commit;
  commit.session_id = run.session_id;
  commit.context_json = core::committed_context_snapshot(*reply.reply.agent).dump();
  if (coordinator.durable()) commit.persistence_run_id = coordinator.run_id();
  commit.attempt_no = reply.reply.attempt_no;
  commit.turn_id = run.turn_id;
  commit.expected_context_revision = coordinator.context_revision();
  commit.final_seq = static_cast<std::int64_t>(durable);
  commit.final_assistant_message = core::session::NewMessage{.role = core::session::MessageRole::Assistant,
                                                             .content = result.text,
                                                             .model = reply.entry.model_id};
  core::session::TurnUsageRecord row;
  row.kind = "chat";
  row.operation = "chat";
  row.source = std::string(core::chat_source_name(run.source));
  row.provider_id = reply.entry.provider_id;
  row.provider_name = reply.entry.provider.name;
  row.model_id = reply.entry.model_id;
  row.agent_id = run.agent_id;
  row.input_tokens = usage.input_tokens;
  row.output_tokens = usage.output_tokens;
  row.cache_creation_input_tokens = usage.cache_creation_input_tokens;
  row.cache_read_input_tokens = usage.cache_read_input_tokens;
  row.context_input_tokens = usage.context_input_tokens;
  row.fresh_input_tokens = usage.fresh_input_tokens;
  nlohmann::json observations = nlohmann::json::array();
  for (const std::string& o : usage.token_accounting_observations) {
    nlohmann::json parsed = nlohmann::json::parse(o, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) observations.push_back(std::move(parsed));
  }
  row.metadata_json = nlohmann::json{{"tokenAccounting", std::move(observations)}}.dump();
  commit.usage = std::move(row);

  const core::session::AssistantCommitReceipt receipt =
      ov::run_blocking("turn_engine::commit", [&] { return core::session::commit_assistant_turn(*run.db, commit); });
  coordinator.mark_committed(receipt.durable_seq);
  const std::optional<std::string> stream_id = coordinator.identity_snapshot().stream_id;
  core::chat_engine::finalize_chat_stream(run.db, core::chat_engine::StreamEndRequest{
                                                      .session_id = run.session_id,
                                                      .stream_id = stream_id,
                                                      .turn_id = run.turn_id,
                                                      .status = core::session::ChatTurnStatus::Completed});
  if (stream_id) core::chat_engine::end_stream(run.session_id, *stream_id);
  return AgentTurnOutcome{.response = result.text,
                          .model_used = reply.entry.provider_id + "::" + reply.entry.model_id};
}

}  // namespace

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
  // 3. A turn needs a model.
  if (turn.model_chain.empty()) throw core::chat_engine::rejected_turn(std::string(kNoModelConfigured));
  if (!turn.db) throw core::chat_engine::rejected_turn("turn has no session database");

  auto run = std::make_shared<TurnRun>();
  run->session_id = turn.session_id;
  run->agent_id = turn.agent_id.empty() ? std::string(core::AssistantAgent::kDefaultAgentId) : turn.agent_id;
  run->turn_id = turn.turn_id;
  run->source = turn.source;
  run->db = turn.db;
  run->cancel = turn_cancellation(turn);
  run->message = turn.message;
  run->attachments = turn.typed_attachments;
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

  // 8. The conversation the turn continues.
  run->base_context = ov::run_blocking("turn_engine::load_context", [&] {
    return core::session::load_session_context_json(*turn.db, turn.session_id);
  });

  // 10. The stream id of the chat turn.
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

  // 14. The model chain.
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
  ModelChainResult result = run_model_chain(chain);

  // 15. The end of the turn.
  if (auto* reply = std::get_if<ChainReply>(&result)) return commit_completed_turn(*run, *reply);
  throw chain_failure_error(std::get<ChainFailure>(result));
}

}  // namespace ov::agent_runtime::engine
