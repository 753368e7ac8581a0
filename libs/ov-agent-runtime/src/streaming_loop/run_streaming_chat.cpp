#include "ov/agent_runtime/streaming_loop/run_streaming_chat.hpp"

#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/streaming_loop/context_maintenance.hpp"
#include "ov/agent_runtime/streaming_loop/memory_manifest.hpp"
#include "ov/agent_runtime/streaming_loop/model_dispatch.hpp"
#include "ov/agent_runtime/streaming_loop/request_projection.hpp"
#include "ov/agent_runtime/streaming_loop/round_preparation.hpp"
#include "ov/agent_runtime/streaming_loop/tool_round_close.hpp"
#include "ov/agent_runtime/streaming_loop/tool_scheduling.hpp"
#include "ov/agent_runtime/streaming_loop/result_admission.hpp"
#include "ov/agent_runtime/streaming_loop/tool_settlement.hpp"
#include "ov/agent_runtime/streaming_loop/turn_preparation.hpp"
#include "ov/agent_runtime/streaming_loop/turn_start_compaction.hpp"
#include "ov/agent_runtime/streaming_loop/usage_accounting.hpp"
#include "ov/agent_runtime/streaming_loop/vision_bridge.hpp"
#include "ov/base/error.hpp"
#include "ov/base/http_client.hpp"
#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/core/agent/agent_loader.hpp"
#include "ov/core/agent/dispatch_guard.hpp"
#include "ov/core/agent/context_ops.hpp"
#include "ov/core/config/compact_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/runtime/registries.hpp"
#include "ov/core/tools/tool_exec_context.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using agent_loop::LoopState;
using agent_loop::RoundLedger;
using agent_loop::RoundView;

// The restricted messaging view always runs under this many rounds.
constexpr std::uint32_t kRestrictedViewRoundLimit = 6;

// The agent's committed conversation, with the turn's user message at its end unless it is
// there already.
std::vector<nlohmann::json> loop_committed_history(core::AssistantAgent& agent) {
  ov::json::Value committed = core::committed_context_snapshot(agent);
  if (!committed.is_array()) return {};
  return std::vector<nlohmann::json>(committed.begin(), committed.end());
}

std::vector<nlohmann::json> loop_with_user_message(std::vector<nlohmann::json> history,
                                                   const nlohmann::json& user_content, bool message_in_history) {
  if (message_in_history) return history;
  ov::json::Value list(std::move(history));
  core::append_user_content(list, user_content);
  return std::vector<nlohmann::json>(list.begin(), list.end());
}

// The calibration record of a projected request, as the usage accounting reads it.
core::compaction::TokenAccountingObservation loop_observation_of(const TokenPrediction& p) {
  core::compaction::TokenAccountingObservation o;
  o.estimate = p.estimate;
  o.lower = p.lower;
  o.upper = p.upper;
  o.source = p.source;
  o.profile = p.tokenizer;
  o.tokenizer_registry_version = p.tokenizer_registry_version;
  o.provider = p.provider;
  o.request_shape = p.request_shape;
  o.components = p.components;
  o.media_present = p.has_media;
  return o;
}

// The settled results as the next round's Tier 1 admission takes them. Each result's
// renderings run from the minimal one (C0) up; a rendering as long as the whole source is its
// exact form. A result kept inline (no result store) is known by its call id.
std::vector<ExpectedToolResult> loop_expected_results(const SettledToolRound& settled) {
  std::vector<ExpectedToolResult> out;
  for (std::size_t i = 0; i < settled.expected.size(); ++i) {
    const ExpectedToolCall& call = settled.expected[i];
    ExpectedToolResult result;
    result.result_key = call.result_key.empty() ? "inline:" + call.call_id : call.result_key;
    result.call_id = call.call_id;
    result.tool_name = i < settled.messages.size() ? settled.messages[i].name : std::string();
    result.call_ordinal = call.ordinal;
    result.source_bytes = call.source_bytes;
    result.kind = call.family;
    for (std::size_t k = 0; k < call.candidates.size(); ++k) {
      const std::string& text = call.candidates[k];
      result.candidates.push_back({.stable_id = text.size() == call.source_bytes ? "full_exact" : fmt::format("c{}", k),
                                   .tier = static_cast<std::uint8_t>(std::min<std::size_t>(k, 255)),
                                   .text = text,
                                   .source_bytes = call.source_bytes});
    }
    out.push_back(std::move(result));
  }
  return out;
}

// One turn's run of the loop: the ledger, the conversation the rounds build and the texts and
// usage the end of the loop reports.
class RoundLoop {
 public:
  explicit RoundLoop(const StreamingChatRequest& request);

  StreamingChatResult run();

 private:
  bool cancelled() const { return request_.cancel && request_.cancel->load(std::memory_order_acquire); }
  const http::HttpClient& client();
  // Persists the conversation context. The turn's context checkpoint through its durability
  // sink comes with the turn engine; until then the context is committed to the agent at the
  // end of the turn.
  void checkpoint_context() {}

  // The preparation of the turn; false when the turn was cancelled during it.
  bool prepare();
  // One round from its request to its close. Returns false when the loop ends after it.
  bool run_round(const RoundView& view);
  core::ProviderRequest round_params(const RoundView& view, const RoundPreparation& prepared) const;
  // The round's response; nothing when the projection ended the round without a request (a
  // Tier 3 summary cancelled with the turn).
  std::optional<core::StreamRoundResult> project_and_dispatch(const RoundView& view, const RoundPreparation& prepared);
  // Runs the round's tools and closes the round; false when the loop ends after it.
  bool run_tools_and_close(const RoundView& view, const core::StreamRoundResult& response);
  void maintain_context(const RoundView& view, const SettledToolRound& settled, bool hook_stopped);
  // After a Tier 3 summary replaced part of the agent's conversation: the turn goes on from it.
  void reload_history_after_summary();

  StreamingChatResult finish();

  const StreamingChatRequest& request_;
  core::AssistantAgent& agent_;
  const std::string provider_;
  std::optional<http::HttpClient> own_client_;
  core::AgentEventEmitter own_emitter_;
  const core::AgentEventEmitter& emitter_;
  const core::ToolRegistry& registry_;
  std::vector<std::string> concurrent_safe_;
  core::CancellationWatch watch_;  // the cancellation flag as a stop token, for the phases that take one

  RoundLedger ledger_;
  TurnPreparation turn_;
  TurnRoundState round_state_;
  // The turn-start compaction; its Tier 3 claim, when this turn holds one, is held until the
  // turn ends and exhausted then, whatever the way out.
  TurnStartCompaction turn_start_;
  MidLoopTier3Throttle throttle_;
  std::vector<nlohmann::json> history_;          // the conversation context the turn persists
  std::vector<nlohmann::json> request_history_;  // what the round's requests are projected from
  std::optional<PendingToolGroup> pending_group_;  // the last round's results the model has not seen
  ProjectionLabels labels_;
  bool summary_applied_ = false;
  std::string system_prompt_;  // the latest round's
  // The round in flight: its projection and its durable dispatch.
  std::optional<ProjectedRound> projected_;
  RoundDispatchFacts dispatch_facts_;

  LoopTexts texts_;
  std::string thinking_;
  TurnUsageTotals usage_;
  bool reply_recorded_ = false;
};

RoundLoop::RoundLoop(const StreamingChatRequest& request)
    : request_(request),
      agent_(request.agent),
      provider_(core::api_type_name(request.agent.api_type())),
      own_emitter_{.session_id = request.agent.session_id().value_or(""),
                   .accept = [on_event = request.on_event](std::string_view, std::optional<std::string_view>,
                                                           std::string_view event) {
                     if (on_event) on_event(event);
                     return true;
                   }},
      emitter_(request.emitter != nullptr ? *request.emitter : own_emitter_),
      registry_(request.tool_registry != nullptr ? *request.tool_registry : core::tool_registry()),
      concurrent_safe_(request.concurrent_safe_tools ? *request.concurrent_safe_tools
                                                     : builtin_concurrent_safe_tools()),
      watch_(*request.cancel) {}

const http::HttpClient& RoundLoop::client() {
  if (request_.client != nullptr) return *request_.client;
  if (!own_client_) {
    http::ClientOptions options;
    if (!agent_.provider_user_agent().empty()) options.user_agent = agent_.provider_user_agent();
    own_client_.emplace(std::move(options));
  }
  return *own_client_;
}

bool RoundLoop::prepare() {
  const std::vector<nlohmann::json> committed = loop_committed_history(agent_);
  round_state_.history_length_at_start = committed.size();
  history_ = loop_with_user_message(committed, request_.user_content, request_.message_in_history);
  request_history_ =
      prepare_request_history(request_.adapter, committed, request_.user_content, request_.message_in_history);
  // The agent's conversation holds the turn's message from now on: the compactions of the
  // turn summarise the agent's conversation, so it must be the one the rounds extend.
  core::replace_committed_context(agent_, ov::json::Value(history_));

  turn_ = prepare_turn(agent_, {.message = request_.message,
                                .cancel = request_.cancel.get(),
                                .working_dir = request_.working_dir});
  if (turn_.cancelled) return false;
  system_prompt_ = turn_.turn_system_prompt;
  ledger_ = round_ledger_for(agent_);

  // The turn-start compaction behind the session's Tier 3 recovery gate. A claim this turn
  // made stays with the turn until it ends, so that no way out leaves it in progress.
  const std::vector<nlohmann::json> provider_tools =
      request_.adapter.tool_definitions(request_.tools, {}, 0, /*tools_disabled=*/false);
  turn_start_ = turn_start_compaction(
      agent_, {.user_message_in_history = request_.message_in_history,
               .compaction = {.system_prompt = system_prompt_, .tools = &provider_tools, .cancel = watch_.token()},
               .events = &emitter_});
  const TurnStartLabels labels = settle_turn_start_outcome(agent_, turn_start_, [this] { checkpoint_context(); });
  labels_ = ProjectionLabels{.mode = labels.projection_mode, .trigger = labels.trigger};
  summary_applied_ = labels.summary_applied;
  throttle_ = MidLoopTier3Throttle::for_turn(labels.summary_applied);
  if (labels.summary_applied) reload_history_after_summary();

  const core::ConfigSnapshot config = core::cached_config();
  round_state_.vision_bridge = set_up_vision_bridge({.adapter = request_.adapter.api_type(),
                                                     .main_provider = agent_.provider_config().get(),
                                                     .model_id = request_.model_id,
                                                     .config = config.get(),
                                                     .session_id = agent_.session_id(),
                                                     .incognito = agent_.is_incognito()});
  return true;
}

StreamingChatResult RoundLoop::run() {
  if (!prepare()) return finish();
  while (!cancelled()) {
    if (!ledger_.open_round()) break;  // throws outside Ready; false once the limit is used up
    if (!run_round(ledger_.view())) break;
  }
  return finish();
}

core::ProviderRequest RoundLoop::round_params(const RoundView& view, const RoundPreparation& prepared) const {
  core::ProviderRequest params;
  prepared.prompt.apply_to(params);
  params.tools = request_.tools;
  params.reasoning_effort = prepared.effort.effective;
  params.thinking_disabled = prepared.effort.thinking_off;
  params.max_tokens = prepared.output_reserve;
  params.round = view.round;
  // The last allowed round goes out without tools.
  params.tools_disabled = view.final_round == agent_loop::kFinalRound;
  return params;
}

std::optional<core::StreamRoundResult> RoundLoop::project_and_dispatch(const RoundView& view,
                                                                       const RoundPreparation& prepared) {
  const core::ConfigSnapshot config = core::cached_config();
  RoundProjectionInput projection{.adapter = request_.adapter,
                                  .client = &client(),
                                  .cancel = *request_.cancel,
                                  .model = request_.model_id,
                                  .params = round_params(view, prepared),
                                  .window = agent_.context_window(),
                                  .output_reserve = prepared.output_reserve,
                                  .round = view.round,
                                  .provider_counting_allowed =
                                      agent_.tool_scope() != core::ToolScope::PrivateResearchView,
                                  .pending = std::exchange(pending_group_, std::nullopt),
                                  .labels = labels_,
                                  .compaction = core::normalize_compact_config(config->compact),
                                  .checkpoint_context = [this](const std::vector<nlohmann::json>&) {
                                    checkpoint_context();
                                  },
                                  .agent = &agent_};
  projected_ = project_round_request(projection, {history_, request_history_});
  labels_ = projected_->labels;
  summary_applied_ = summary_applied_ || projected_->summary_applied;
  system_prompt_ = projected_->request.system_prompt;
  if (projected_->round_ended) return std::nullopt;

  MemoryManifestInputs manifest;
  manifest.session_id = agent_.session_id();
  manifest.request_shape = agent_.api_type();
  manifest.model = request_.model_id;
  manifest.round = view.round;
  manifest.config = memory_manifest_config(*config);
  manifest.stable_prompt = projected_->request.system_prompt;
  manifest.recall_intent = turn_.recall.recall_intent ? "recall" : "general";
  log_memory_context_manifest(manifest);

  const core::ProviderConfig* provider = agent_.provider_config().get();
  RoundDispatchInput dispatch{.adapter = request_.adapter,
                              .client = client(),
                              .cancel = *request_.cancel,
                              .on_event = request_.on_event,
                              .sink = request_.sink,
                              .session_id = agent_.session_id(),
                              .provider_id = provider != nullptr ? provider->id : std::string(),
                              .model = request_.model_id,
                              .round = view.round,
                              .tool_loop_counter = view.round,
                              .record_failed_call = [this](const FailedModelCall& failed) {
                                const core::ProviderConfig* p = agent_.provider_config().get();
                                record_chat_model_usage(agent_, {.round = failed.round,
                                                                 .model_id = request_.model_id,
                                                                 .provider_id = p != nullptr ? p->id : "",
                                                                 .provider_name = p != nullptr ? p->name : "",
                                                                 .error = failed.error,
                                                                 .latency_ms = static_cast<std::int64_t>(
                                                                     failed.latency_ms)});
                              }};
  dispatch_facts_ = RoundDispatchFacts{};
  return admit_and_dispatch_round(dispatch, projected_->request, projected_->prediction, dispatch_facts_);
}

bool RoundLoop::run_round(const RoundView& view) {
  // Phase 1: the round's preparation (steering, prompt and notices, effort, output reserve).
  const std::uint32_t final_round_limit =
      view.final_round == agent_loop::kFinalRound && ledger_.configured_limit != 0 ? ledger_.configured_limit : 0;
  RoundPreparationInputs inputs;
  inputs.round = view.round;
  inputs.final_round_limit = final_round_limit;
  inputs.turn = &turn_;
  inputs.cancel = request_.cancel.get();
  inputs.effort.turn_requested = request_.reasoning_effort;
  inputs.effort.from_setting = agent_.reasoning_effort_from_setting();
  inputs.working_dir = request_.working_dir;
  inputs.checkpoint = [this](const std::vector<nlohmann::json>&) { checkpoint_context(); };
  inputs.emit_event = [this](const std::string& event) {
    if (request_.on_event) request_.on_event(event);
  };
  inputs.images_rejected = request_.adapter.vision_auto_disabled();
  RoundPreparation prepared = prepare_round(agent_, inputs, round_state_, history_, request_history_);
  // Images the bridge described stay described for the rest of the turn.
  if (prepared.vision != VisionBridgeAnswer::NothingToDo) request_history_ = prepared.provider_history;

  // Phases 2 and 3: the request fitted into the window, admitted, sent and streamed.
  std::optional<core::StreamRoundResult> dispatched = project_and_dispatch(view, prepared);
  if (!dispatched) {
    ledger_.cancel_round();
    return false;
  }
  core::StreamRoundResult& response = *dispatched;
  texts_.turn_text += response.text;
  thinking_ += response.thinking;
  texts_.latest_text = response.text;
  const core::ProviderConfig* provider = agent_.provider_config().get();
  const core::compaction::TokenAccountingObservation prediction = loop_observation_of(projected_->prediction);
  account_round_usage(agent_,
                      {.round = view.round,
                       .model_id = request_.model_id,
                       .provider_id = provider != nullptr ? provider->id : "",
                       .provider_name = provider != nullptr ? provider->name : "",
                       .request_shape = projected_->prediction.request_shape,
                       .prediction = &prediction,
                       .reserved_output_tokens = prepared.output_reserve,
                       .projection_mode = labels_.mode,
                       .old_history_projected = projected_->old_history_edited,
                       .reclaimed_tokens_upper = projected_->reclaimed_tokens,
                       .projection_action_count = projected_->projection_action_count,
                       .summary_applied = summary_applied_,
                       .trigger = labels_.trigger,
                       .round_started = dispatch_facts_.round_start},
                      response, usage_);

  // Phase 4: the response's end.
  if (cancelled()) {
    ledger_.cancel_round();
    return false;
  }
  if (request_.adapter.is_final_round(response)) {
    agent_loop::complete_response(ledger_, view, /*has_tool_calls=*/false);
    texts_.answer_text = response.text;
    return false;
  }
  agent_loop::complete_response(ledger_, view, /*has_tool_calls=*/true);
  agent_loop::expect_state(ledger_, view, LoopState::ToolsRequested);
  ledger_.state = LoopState::ToolsRunning;

  // Phases 5 and 6: the tool calls, their settlement and the round's close.
  return run_tools_and_close(view, response);
}

bool RoundLoop::run_tools_and_close(const RoundView& view, const core::StreamRoundResult& response) {
  core::tools::ToolExecContext round_context;
  round_context.session_id = agent_.session_id();
  round_context.agent_id = agent_.agent_id();
  round_context.context_tokens = tool_context_figure(projected_->prediction.upper);

  ToolSettlementInputs settlement_inputs{.emitter = emitter_,
                                         .round = view.round,
                                         .session_id = agent_.session_id(),
                                         .restricted_view =
                                             agent_.tool_scope() == core::ToolScope::RestrictedMessagingView};
  // A durable turn stores every result as an occurrence of its run before the model sees it.
  if (request_.sink != nullptr) {
    settlement_inputs.admit = tool_result_admitter({.session_db = agent_.session_db(),
                                                    .session_id = agent_.session_id(),
                                                    .turn_id = emitter_.turn_id,
                                                    .incognito = agent_.is_incognito(),
                                                    .sink = request_.sink});
  }
  ToolRoundSettlement settlement(std::move(settlement_inputs));
  run_tool_calls({.calls = response.tool_calls,
                  .registry = registry_,
                  .concurrent_safe = concurrent_safe_,
                  .round_context = round_context,
                  .cancel = *request_.cancel,
                  .emitter = emitter_,
                  .on_event = request_.on_event,
                  .sink = request_.sink,
                  .round = view.round},
                 [&](ScheduledToolOutcome outcome) { settlement.settle(std::move(outcome)); });
  SettledToolRound settled = settlement.finish(response.tool_calls.size(), cancelled());

  ToolRoundCloseInputs close{.ledger = ledger_,
                             .view = view,
                             .response = response,
                             .settled = settled,
                             .adapter = request_.adapter,
                             .request_history = request_history_,
                             .conversation = &history_,
                             .cancel = *request_.cancel,
                             .sink = request_.sink,
                             .request_plan_id = dispatch_facts_.request_plan_id,
                             .session_id = agent_.session_id(),
                             .restricted_view = agent_.tool_scope() == core::ToolScope::RestrictedMessagingView,
                             // A round that changed the tool set earns the turn one extra round.
                             .rebuild_tool_set = [this](const SettledToolRound&) { ledger_.extend_limit_once(); },
                             .maintain_context = [&](bool hook_stopped) {
                               maintain_context(view, settled, hook_stopped);
                             }};
  const ToolRoundCloseResult closed = close_tool_round(close);
  switch (closed.end) {
    case ToolRoundEnd::NextRound:
      return true;
    case ToolRoundEnd::ExecutionClosed:
      return false;
    case ToolRoundEnd::HookStop:
      texts_.stopped_by_hook = true;
      if (closed.stop_reason && !closed.stop_reason->empty()) {
        OV_LOG_INFO("hooks", "post_tool_batch", "PostToolBatch hook stopped the agentic loop: {}", *closed.stop_reason);
      } else {
        OV_LOG_INFO("hooks", "post_tool_batch", "PostToolBatch hook stopped the agentic loop");
      }
      return false;
  }
  return false;
}

void RoundLoop::reload_history_after_summary() {
  history_ = loop_committed_history(agent_);
  request_history_ = prepare_request_history(request_.adapter, history_, request_.user_content,
                                             /*message_in_history=*/true);
}

void RoundLoop::maintain_context(const RoundView& view, const SettledToolRound& settled, bool hook_stopped) {
  // A compaction between rounds summarises the agent's conversation: it gets the round first.
  core::replace_committed_context(agent_, ov::json::Value(history_));
  std::optional<PendingToolGroup> group;
  const nlohmann::json context(history_);
  if (!hook_stopped && !settled.expected.empty()) {
    group = capture_current_tool_group(context, loop_expected_results(settled));
  }
  const std::vector<nlohmann::json> next_tools =
      request_.adapter.tool_definitions(request_.tools, {}, 0, /*tools_disabled=*/false);
  const MaintenanceResult maintained =
      maintain_context_between_rounds(agent_,
                                      {.round = view.round,
                                       .context = &context,
                                       .system_prompt = system_prompt_,
                                       .next_tools = &next_tools,
                                       .context_window = agent_.context_window(),
                                       .cancel = watch_.token(),
                                       .checkpoint_turn_context = [this] { checkpoint_context(); }},
                                      group.has_value(), throttle_);
  if (maintained.next_projection_mode) labels_.mode = *maintained.next_projection_mode;
  if (maintained.next_trigger) labels_.trigger = maintained.next_trigger;
  if (maintained.outcome && maintained.outcome->summary_applied) {
    summary_applied_ = true;
    reload_history_after_summary();
  }
  pending_group_ = std::move(group);
}

StreamingChatResult RoundLoop::finish() {
  texts_.cancelled = cancelled();
  StreamingChatResult result;
  result.text = choose_reply_text(texts_, provider_);
  if (!reply_recorded_) {
    request_.adapter.append_assistant_text(history_, result.text);
  }
  core::replace_committed_context(agent_, ov::json::Value(history_));

  RoundLoopSummary& summary = result.summary;
  summary.provider = provider_;
  summary.model = request_.model_id;
  summary.text_length = texts_.turn_text.size();
  summary.total_rounds = ledger_.rounds_started;
  summary.cancelled = texts_.cancelled;
  summary.hit_round_limit =
      !summary.cancelled && ledger_.configured_limit != 0 && ledger_.rounds_started >= ledger_.round_limit;
  summary.rounds_exhausted = summary.hit_round_limit && !ledger_.answered;
  summary.history_length = history_.size();
  summary.usage = usage_.usage;

  core::emit_to_callback(request_.on_event, core::usage_event(usage_.usage, request_.model_id, std::nullopt));
  OV_LOG_INFO(ov::logging::LogExtras{.details = summary_details(summary).dump()}, "agent", "agent::chat::done", "{}",
              summary_message(summary));

  if (!thinking_.empty()) result.thinking = thinking_;
  return result;
}

}  // namespace

agent_loop::RoundLedger round_ledger_for(const core::AssistantAgent& agent) {
  if (agent.tool_scope() == core::ToolScope::RestrictedMessagingView) {
    RoundLedger ledger = RoundLedger::with_limit(kRestrictedViewRoundLimit);
    return ledger;
  }
  std::uint32_t configured = 0;
  try {
    configured = core::load_agent(agent.agent_id()).config.capabilities.max_tool_rounds;
  } catch (const std::exception& e) {
    // An unreadable definition only lifts the limit. A definition file that exists but cannot
    // be used is worth a line in the log; an agent without a directory is the common case.
    bool file_exists = false;
    try {
      std::error_code ec;
      file_exists = std::filesystem::exists(core::agent_config_path(agent.agent_id()), ec);
    } catch (const std::exception&) {
      file_exists = false;  // an id that names no file
    }
    if (file_exists) {
      OV_LOG_WARN("agent", "agent::chat", "agent definition of {} unreadable, round limit lifted: {}",
                  agent.agent_id(), ov::error_text(e));
    }
    configured = 0;
  }
  return RoundLedger::with_limit(configured);
}

std::string no_content_message(std::string_view provider) {
  return fmt::format("No content received from {} API", provider);
}

std::string choose_reply_text(LoopTexts& texts, std::string_view provider) {
  if (texts.turn_text.empty() && !texts.cancelled) {
    if (!texts.stopped_by_hook) throw ov::Error(no_content_message(provider));
    texts.turn_text = std::string(kStoppedByHookText);
    texts.answer_text = std::string(kStoppedByHookText);
  }
  if (!texts.answer_text.empty()) return texts.answer_text;
  if (texts.cancelled && !texts.latest_text.empty()) return texts.latest_text;
  return texts.turn_text;
}

std::string summary_message(const RoundLoopSummary& s) {
  return fmt::format("{} chat complete: {}chars, {} rounds, usage in={}/out={}", s.provider, s.text_length,
                     s.total_rounds, s.usage.input_tokens, s.usage.output_tokens);
}

nlohmann::json summary_details(const RoundLoopSummary& s) {
  return nlohmann::json{{"cancelled", s.cancelled},
                        {"history_length", s.history_length},
                        {"hit_round_limit", s.hit_round_limit},
                        {"model", s.model},
                        {"provider", s.provider},
                        {"rounds_exhausted", s.rounds_exhausted},
                        {"text_length", s.text_length},
                        {"total_rounds", s.total_rounds},
                        {"usage",
                         {{"cache_creation", s.usage.cache_creation_input_tokens},
                          {"cache_read", s.usage.cache_read_input_tokens},
                          {"input_tokens", s.usage.input_tokens},
                          {"last_cache_creation", s.usage.last_cache_creation_input_tokens},
                          {"last_cache_read", s.usage.last_cache_read_input_tokens},
                          {"output_tokens", s.usage.output_tokens}}}};
}

StreamingChatResult run_streaming_chat(const StreamingChatRequest& request) {
  RoundLoop loop(request);
  return loop.run();
}

}  // namespace ov::agent_runtime::streaming_loop
