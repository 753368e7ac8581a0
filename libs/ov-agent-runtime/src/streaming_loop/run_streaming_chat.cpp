#include "ov/agent_runtime/streaming_loop/run_streaming_chat.hpp"

#include <fmt/core.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/http_client.hpp"
#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/agent_runtime/streaming_loop/request_projection.hpp"
#include "ov/core/agent/agent_config.hpp"
#include "ov/core/agent/context_ops.hpp"
#include "ov/core/config/compact_config.hpp"
#include "ov/core/config/config_store.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using agent_loop::LoopState;
using agent_loop::RoundLedger;
using agent_loop::RoundView;

// The restricted messaging view always runs under this many rounds.
constexpr std::uint32_t kRestrictedViewRoundLimit = 6;
// The output reserve of a round until the round preparation fixes it per model.
constexpr std::uint32_t kDefaultOutputReserve = 16'384;

std::uint64_t loop_saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The agent's conversation with the user message of the turn at its end.
std::vector<nlohmann::json> loop_turn_history(core::AssistantAgent& agent, const nlohmann::json& user_content,
                                              bool message_in_history) {
  ov::json::Value committed = core::committed_context_snapshot(agent);
  if (!committed.is_array()) committed = ov::json::Value::array();
  if (!message_in_history) core::append_user_content(committed, user_content);
  return std::vector<nlohmann::json>(committed.begin(), committed.end());
}

// One turn's run of the loop: the ledger, the conversation the rounds build and the texts and
// usage the end of the loop reports.
class RoundLoop {
 public:
  explicit RoundLoop(const StreamingChatRequest& request)
      : request_(request), provider_(core::api_type_name(request.agent.api_type())) {}

  StreamingChatResult run();

 private:
  bool cancelled() const { return request_.cancel && request_.cancel->load(std::memory_order_acquire); }
  const http::HttpClient& client();

  // One round from its request to its close. Returns false when the loop ends after it.
  bool run_round(const RoundView& view);
  core::ProviderRequest build_round_request(const RoundView& view);
  // The round's response; nothing when the projection ended the round without a request (a
  // Tier 3 summary cancelled with the turn).
  std::optional<core::StreamRoundResult> project_and_dispatch(const RoundView& view, core::ProviderRequest params);
  void add_round_usage(const core::StreamRoundResult& response);
  std::vector<core::ExecutedToolCall> run_round_tools(const RoundView& view, const core::StreamRoundResult& response);

  StreamingChatResult finish();

  const StreamingChatRequest& request_;
  const std::string provider_;
  std::optional<http::HttpClient> own_client_;
  RoundLedger ledger_;
  std::vector<nlohmann::json> history_;          // the conversation context the turn persists
  std::vector<nlohmann::json> request_history_;  // what the round's requests are projected from
  std::optional<PendingToolGroup> pending_group_;  // the last round's results the model has not seen
  ProjectionLabels labels_;
  std::vector<nlohmann::json> tools_;  // the turn's tool list (provider-neutral function form)
  LoopTexts texts_;
  std::string thinking_;
  core::UsageRecord usage_;
  std::uint32_t usage_rounds_ = 0;
  bool reply_recorded_ = false;
};

const http::HttpClient& RoundLoop::client() {
  if (request_.client != nullptr) return *request_.client;
  if (!own_client_) {
    http::ClientOptions options;
    if (!request_.agent.provider_user_agent().empty()) options.user_agent = request_.agent.provider_user_agent();
    own_client_.emplace(std::move(options));
  }
  return *own_client_;
}

StreamingChatResult RoundLoop::run() {
  history_ = loop_turn_history(request_.agent, request_.user_content, request_.message_in_history);
  request_history_ = history_;
  // Turn preparation (the per-turn state, recall settings, prompt cache, environment scan and
  // the turn's tool list) runs here once the preparation phase is in.
  ledger_ = round_ledger_for(request_.agent);
  // Turn-start compaction with the Tier 3 recovery gate, then the vision bridge set-up, run
  // here once their phases are in.

  while (!cancelled()) {
    if (!ledger_.open_round()) break;  // throws outside Ready; false once the limit is used up
    if (!run_round(ledger_.view())) break;
  }
  return finish();
}

core::ProviderRequest RoundLoop::build_round_request(const RoundView& view) {
  // Round preparation (prompt sections, notices, reasoning effort, output reserve) and the
  // request projection into the model window take this place once their phases are in.
  core::ProviderRequest request;
  request.tools = tools_;
  request.round = view.round;
  request.tools_disabled = view.final_round == agent_loop::kFinalRound;
  return request;
}

void RoundLoop::add_round_usage(const core::StreamRoundResult& response) {
  const core::StreamUsage& u = response.usage;
  usage_.input_tokens = loop_saturating_add(usage_.input_tokens, u.input_tokens);
  usage_.output_tokens = loop_saturating_add(usage_.output_tokens, u.output_tokens);
  usage_.cache_creation_input_tokens = loop_saturating_add(usage_.cache_creation_input_tokens, u.cache_creation_input_tokens);
  usage_.cache_read_input_tokens = loop_saturating_add(usage_.cache_read_input_tokens, u.cache_read_input_tokens);
  usage_.last_input_tokens = u.input_tokens;
  usage_.last_cache_creation_input_tokens = u.cache_creation_input_tokens;
  usage_.last_cache_read_input_tokens = u.cache_read_input_tokens;
  const bool first = usage_rounds_++ == 0;
  usage_.input_coverage = first ? u.input_coverage : core::combine_usage_coverage(usage_.input_coverage, u.input_coverage);
  usage_.output_coverage =
      first ? u.output_coverage : core::combine_usage_coverage(usage_.output_coverage, u.output_coverage);
}

std::vector<core::ExecutedToolCall> RoundLoop::run_round_tools(const RoundView&, const core::StreamRoundResult&) {
  // Tool scheduling, the calls themselves and their settlement take this place once their
  // phases are in; until then a round that asks for tools fails rather than invent results.
  throw ov::Error("tool execution is not built into the round loop yet");
}

std::optional<core::StreamRoundResult> RoundLoop::project_and_dispatch(const RoundView& view, core::ProviderRequest params) {
  const core::ConfigSnapshot config = core::cached_config();
  RoundProjectionInput projection{.adapter = request_.adapter,
                                  .client = &client(),
                                  .cancel = *request_.cancel,
                                  .model = request_.model_id,
                                  .params = std::move(params),
                                  .window = request_.agent.context_window(),
                                  .output_reserve = kDefaultOutputReserve,
                                  .round = view.round,
                                  .pending = std::exchange(pending_group_, std::nullopt),
                                  .labels = labels_,
                                  .compaction = core::normalize_compact_config(config->compact),
                                  // Without a durability sink the checkpoint of a Tier 1 patch
                                  // is the committed context at the end of the turn.
                                  .checkpoint_context = [](const std::vector<nlohmann::json>&) {},
                                  .agent = &request_.agent};
  const ProjectedRound projected = project_round_request(projection, {history_, request_history_});
  labels_ = projected.labels;
  if (projected.round_ended) return std::nullopt;

  // The memory context manifest and the admitted, durable dispatch take this place once
  // their phases are in.
  return request_.adapter.stream_with_reprepare(client(), projected.request, *request_.cancel, request_.on_event);
}

bool RoundLoop::run_round(const RoundView& view) {
  // Phases 1 to 3: the round's request, fitted into the window, sent and streamed.
  const std::optional<core::StreamRoundResult> dispatched = project_and_dispatch(view, build_round_request(view));
  if (!dispatched) {
    ledger_.cancel_round();
    return false;
  }
  const core::StreamRoundResult& response = *dispatched;
  texts_.turn_text += response.text;
  thinking_ += response.thinking;
  texts_.latest_text = response.text;
  add_round_usage(response);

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

  // Phase 5: the tool calls and their settlement.
  const std::vector<core::ExecutedToolCall> executed = run_round_tools(view, response);

  // Phase 6: the round's close.
  request_.adapter.append_assistant_tool_round(history_, view.round, response, executed);
  request_.adapter.append_assistant_tool_round(request_history_, view.round, response, executed);
  agent_loop::expect_state(ledger_, view, LoopState::ToolsRunning);
  ledger_.state = LoopState::ToolsSettled;
  ledger_.advance_after_tools(view);
  return true;
}

StreamingChatResult RoundLoop::finish() {
  texts_.cancelled = cancelled();
  StreamingChatResult result;
  result.text = choose_reply_text(texts_, provider_);
  if (!reply_recorded_) {
    request_.adapter.append_assistant_text(history_, result.text);
  }
  core::replace_committed_context(request_.agent, ov::json::Value(history_));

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
  summary.usage = usage_;

  core::emit_to_callback(request_.on_event, core::usage_event(usage_, request_.model_id, std::nullopt));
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
    configured = core::load_agent_config(agent.agent_id()).capabilities.max_tool_rounds;
  } catch (const std::exception&) {
    configured = 0;  // an unreadable definition only lifts the limit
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
