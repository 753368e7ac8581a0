#include "ov/agent_runtime/streaming_loop/request_projection.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/streaming_loop/capacity_recovery.hpp"
#include "ov/base/log.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/side_query.hpp"
#include "ov/core/compaction/conservative_estimate.hpp"
#include "ov/core/compaction/group_admission.hpp"
#include "ov/core/compaction/projection_manifest.hpp"

namespace ov::agent_runtime::streaming_loop {

using json = nlohmann::json;
namespace cp = core::compaction;

namespace detail_projection {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The system part of a request as one text: the stable prompt, the extra system blocks and the
// rendered round context, joined by blank lines.
std::string request_system_text(const core::ProviderRequest& request) {
  std::string text = request.system_prompt;
  auto append = [&text](const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += "\n\n";
    text += part;
  };
  for (const std::string& block : core::extra_system_blocks(request)) append(block);
  if (std::optional<std::string> context = core::render_round_context(request)) append(*context);
  return text;
}

std::vector<json> stripped(const std::vector<json>& history) {
  return cp::strip_internal_context_keys(json(history)).get<std::vector<json>>();
}

// Waits at most `limit` for the adapter's count; the count is asked with a cancellation flag
// of its own that is raised when the limit passes, and the call is always joined.
struct ProviderCountOutcome {
  std::optional<std::uint64_t> count;
  bool timed_out = false;
  std::optional<std::string> error;
};

ProviderCountOutcome provider_count_within(core::StreamingAdapter& adapter, const http::HttpClient& client,
                                           const core::ProviderRequest& request, const std::atomic<bool>& turn_cancel,
                                           std::chrono::milliseconds limit) {
  struct State {
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false;  // guarded by m
    std::optional<std::uint64_t> count;
    std::optional<std::string> error;
    std::atomic<bool> cancel{false};
  };
  auto state = std::make_shared<State>();
  state->cancel.store(turn_cancel.load());
  std::thread counter([&adapter, &client, &request, state] {
    std::optional<std::uint64_t> count;
    std::optional<std::string> error;
    try {
      count = adapter.count_tokens(client, request, state->cancel);
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard lock(state->m);
    state->count = count;
    state->error = std::move(error);
    state->done = true;
    state->done_cv.notify_all();
  });
  ProviderCountOutcome outcome;
  {
    std::unique_lock lock(state->m);
    if (!state->done_cv.wait_for(lock, limit, [&] { return state->done; })) {
      outcome.timed_out = true;
      state->cancel.store(true);
    }
  }
  counter.join();
  if (!outcome.timed_out) {
    outcome.count = state->count;
    outcome.error = state->error;
  }
  return outcome;
}

// The request with `history` and the round's parameters.
core::ProviderRequest with_history(const core::ProviderRequest& params, std::vector<json> history) {
  core::ProviderRequest request = params;
  request.history = std::move(history);
  return request;
}

}  // namespace detail_projection

using detail_projection::sat_add;
using detail_projection::sat_sub;

// ---- labels

// ---- capacity

InvalidContextWindow::InvalidContextWindow()
    : ov::CodedError("invalid_context_window", "invalid zero context window") {}

RoundCapacity plan_round_capacity(std::uint32_t window, std::uint32_t output_reserve) {
  if (window == 0) throw InvalidContextWindow();
  RoundCapacity c;
  c.window = window;
  c.output_reserve = output_reserve;
  c.input_budget = std::max<std::uint64_t>(sat_sub(c.window, c.output_reserve), 1);
  // 512 is a floor before the two caps, so that small windows keep a tenth at most.
  c.safety_headroom = std::min({std::max<std::uint64_t>(c.window / 100, 512), c.window / 10, std::uint64_t{2000}});
  c.capacity = std::max<std::uint64_t>(sat_sub(sat_sub(c.window, c.output_reserve), c.safety_headroom), 1);
  return c;
}

// ---- prediction

std::string_view count_source_variant_name(cp::CountSource source) {
  switch (source) {
    case cp::CountSource::ProviderPreflight: return "ProviderPreflight";
    case cp::CountSource::LocalTokenizer: return "LocalTokenizer";
    case cp::CountSource::CalibratedTokenizer: return "CalibratedTokenizer";
    case cp::CountSource::CalibratedHeuristic: return "CalibratedHeuristic";
    case cp::CountSource::Heuristic: return "Heuristic";
  }
  return "Heuristic";
}

std::string tokenizer_display(cp::CounterProfile tokenizer) {
  switch (tokenizer) {
    case cp::CounterProfile::O200kBase: return "Some(O200kBase)";
    case cp::CounterProfile::Cl100kBase: return "Some(Cl100kBase)";
    case cp::CounterProfile::None: return "None";
  }
  return "None";
}

cp::RequestShape request_shape_of(core::ApiType api_type) {
  switch (api_type) {
    case core::ApiType::Anthropic: return cp::RequestShape::AnthropicMessages;
    case core::ApiType::OpenaiChat: return cp::RequestShape::OpenAiChat;
    case core::ApiType::OpenaiResponses: return cp::RequestShape::OpenAiResponses;
    case core::ApiType::Codex: return cp::RequestShape::CodexResponses;
  }
  return cp::RequestShape::Json;
}

cp::ProviderKind provider_family_of(core::ApiType api_type) {
  switch (api_type) {
    case core::ApiType::Anthropic: return cp::ProviderKind::Anthropic;
    case core::ApiType::OpenaiChat: return cp::ProviderKind::OpenAiChat;
    case core::ApiType::OpenaiResponses: return cp::ProviderKind::OpenAiResponses;
    case core::ApiType::Codex: return cp::ProviderKind::Codex;
  }
  return cp::ProviderKind::Unknown;
}

namespace detail_projection {

bool carries_internal_keys(const std::vector<json>& history) {
  return std::any_of(history.begin(), history.end(), [](const json& m) {
    return m.is_object() && (m.contains(cp::kRoundKey) || m.contains(cp::kSideSnapshotKey) ||
                             m.contains(cp::kSubagentDispatchIdsKey));
  });
}

// The local count of `request`. The capacity proof (which fingerprints the whole history) is
// made only when asked for: replanning counts need the bounds alone.
TokenPrediction count_request(core::StreamingAdapter& adapter, std::string_view model,
                              const core::ProviderRequest& request, std::uint64_t max_input_tokens, bool with_proof) {
  json messages = json::array();
  messages.get_ref<json::array_t&>() =
      adapter.convert_history(carries_internal_keys(request.history) ? stripped(request.history) : request.history);
  const json tools = json(adapter.tool_definitions_for_request(request));
  cp::RequestTokenInput input;
  input.model = std::string(model);
  input.provider = provider_family_of(adapter.api_type());
  input.request_shape = request_shape_of(adapter.api_type());
  input.system_text = request_system_text(request);
  input.messages = &messages;
  input.tools = &tools;
  const cp::TokenAccountingObservation counted = cp::account_request_tokens(input, cp::CalibrationRegistry::shared());

  TokenPrediction p;
  p.source = counted.source;
  p.lower = counted.lower;
  p.estimate = counted.estimate;
  p.upper = counted.upper;
  p.tokenizer = counted.profile;
  p.tokenizer_registry_version = counted.tokenizer_registry_version;
  p.unknown_parts = static_cast<std::uint64_t>(
      std::count(counted.media.begin(), counted.media.end(), cp::MediaEntry::UnknownContent));
  p.has_media = counted.media_present;
  p.components = counted.components;
  p.raw_estimate = cp::raw_token_total(counted);
  if (with_proof) p.proof = cp::build_capacity_proof(input, counted, max_input_tokens);
  p.provider = input.provider;
  p.request_shape = input.request_shape;
  return p;
}

}  // namespace detail_projection

TokenPrediction predict_request_tokens(core::StreamingAdapter& adapter, std::string_view model,
                                       const core::ProviderRequest& request, std::uint64_t max_input_tokens) {
  return detail_projection::count_request(adapter, model, request, max_input_tokens, /*with_proof=*/true);
}

namespace detail_projection {

// The provider's count over a local prediction `p` of `request` (see provider_preflight).
TokenPrediction refine_with_provider_count(TokenPrediction p, core::StreamingAdapter& adapter,
                                           const http::HttpClient* client, const core::ProviderRequest& request,
                                           std::uint64_t budget, bool allow_provider_count, std::uint32_t round,
                                           const std::atomic<bool>& cancel);

}  // namespace detail_projection

TokenPrediction provider_preflight(core::StreamingAdapter& adapter, const http::HttpClient* client,
                                   std::string_view model, const core::ProviderRequest& request, std::uint64_t budget,
                                   bool allow_provider_count, std::uint32_t round, const std::atomic<bool>& cancel) {
  return detail_projection::refine_with_provider_count(predict_request_tokens(adapter, model, request, budget), adapter,
                                                       client, request, budget, allow_provider_count, round, cancel);
}

namespace detail_projection {

TokenPrediction refine_with_provider_count(TokenPrediction p, core::StreamingAdapter& adapter,
                                           const http::HttpClient* client, const core::ProviderRequest& request,
                                           std::uint64_t budget, bool allow_provider_count, std::uint32_t round,
                                           const std::atomic<bool>& cancel) {
  const bool useful = budget >= p.lower && (p.unknown_parts > 0 || budget <= p.upper);
  if (!allow_provider_count || client == nullptr || !useful) return p;

  const ProviderCountOutcome outcome =
      provider_count_within(adapter, *client, request, cancel, std::chrono::milliseconds(800));
  if (outcome.timed_out) {
    OV_LOG_DEBUG("agent", "token_accounting", "round {} provider preflight timed out", round);
  } else if (outcome.count) {
    const std::uint64_t n = *outcome.count;
    p.lower = n / 100 * 98 + (n % 100) * 98 / 100;
    p.estimate = n;
    p.upper = sat_add(n, n / 50 + (n % 50 != 0 ? 1 : 0));
    p.source = cp::CountSource::ProviderPreflight;
    OV_LOG_DEBUG("agent", "token_accounting", "round {} provider preflight count: total={}, upper={}", round, n,
                 p.upper);
  } else {
    OV_LOG_DEBUG("agent", "token_accounting", "round {} provider preflight unavailable: {}", round,
                 outcome.error.value_or("the provider offers no input token count"));
  }
  return p;
}

}  // namespace detail_projection

// ---- locating and patching the group

std::vector<ResultPosition> locate_current_tool_result_group(const std::vector<json>& history,
                                                             const std::vector<ExpectedToolResult>& expected) {
  if (!expected.empty()) {
    // Walk back over the last run of consecutive tool-result items; the run's last
    // `expected.size()` results must carry the expected call ids in order.
    std::size_t end = history.size();
    while (end > 0) {
      // Find the end of a run (the last tool-result message at or before end - 1).
      std::size_t last = end;
      while (last > 0 && !cp::is_tool_result_message(history[last - 1])) --last;
      if (last == 0) break;
      std::size_t first = last;
      while (first > 0 && cp::is_tool_result_message(history[first - 1])) --first;
      std::vector<ResultPosition> positions;
      std::vector<std::string> ids;
      for (std::size_t i = first; i < last; ++i) {
        for (const cp::ToolResultRef& r : cp::tool_results_of(history[i])) {
          positions.push_back({i, r.shape, r.block_index});
          ids.push_back(r.call_id.value_or(""));
        }
      }
      if (ids.size() == expected.size()) {
        bool equal = true;
        for (std::size_t k = 0; k < ids.size() && equal; ++k) equal = ids[k] == expected[k].call_id;
        if (equal) return positions;
      }
      end = first;
    }
  }
  throw ov::Error("Tier 1 could not locate the latest complete tool-result group");
}

void apply_tier1_patch(std::vector<json>& history, const std::vector<ResultPosition>& positions,
                       const std::vector<ExpectedToolResult>& expected, const std::vector<std::size_t>& selection) {
  if (positions.size() != expected.size() || selection.size() != expected.size()) {
    throw ov::Error("Tier 1 patch table cardinality mismatch");
  }
  for (std::size_t k = 0; k < expected.size(); ++k) {
    if (selection[k] >= expected[k].candidates.size()) throw ov::Error("Tier 1 selected candidate missing");
    if (positions[k].message_index >= history.size()) throw ov::Error("Tier 1 target message missing");
    bool same_target = false;
    for (const cp::ToolResultRef& r : cp::tool_results_of(history[positions[k].message_index])) {
      same_target = same_target || (r.shape == positions[k].shape && r.block_index == positions[k].block_index &&
                                    r.call_id == expected[k].call_id);
    }
    if (!same_target) throw ov::Error("Tier 1 provider result target changed before commit");
  }
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const ResultPosition& at = positions[k];
    if (!cp::replace_tool_result_text_in(history[at.message_index], at.shape, at.block_index,
                                         expected[k].candidates[selection[k]].text)) {
      throw ov::Error("Tier 1 provider result target changed before commit");
    }
  }
}

// ---- the phase

namespace detail_projection {

// The admission table of the group: one ResultGroup per expected result, every candidate
// counted with the conservative text estimate.
std::vector<cp::ResultGroup> admission_groups(const std::vector<ExpectedToolResult>& expected) {
  std::vector<cp::ResultGroup> groups;
  groups.reserve(expected.size());
  for (const ExpectedToolResult& e : expected) {
    cp::ResultGroup g;
    g.result_key = e.result_key;
    g.call_id = e.call_id;
    g.original_call_order = e.call_ordinal;
    g.kind = e.kind;
    for (const ToolResultCandidate& c : e.candidates) {
      const std::uint64_t tokens = cp::estimate_text_tokens(c.text);
      g.candidates.push_back(cp::ResultCandidate{.stable_id = c.stable_id,
                                                 .source_bytes = c.source_bytes,
                                                 .content_bytes = c.text.size(),
                                                 .lower = tokens,
                                                 .estimate = tokens,
                                                 .upper = tokens,
                                                 .exact = c.stable_id == "full_exact" && c.text.size() == c.source_bytes,
                                                 .semantic_rank = c.tier});
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

bool group_has_rich_candidate(const std::vector<ExpectedToolResult>& expected) {
  return std::any_of(expected.begin(), expected.end(),
                     [](const ExpectedToolResult& e) { return e.candidates.size() > 1; });
}

// Brings the request-only projection facts of the round up to date: the actions by which the
// request history differs from the context, logged by count only.
std::size_t record_request_only_projection(const std::vector<json>& context, const std::vector<json>& request_history,
                                           const core::CompactConfig& compaction, std::uint32_t round) {
  if (context == request_history) return 0;
  const cp::ManifestBuild built =
      cp::build_projection_manifest(json(context), json(request_history), compaction.hard_clear_placeholder);
  const std::size_t count = built.manifest ? built.manifest->entries.size() : 0;
  if (count > 0) {
    OV_LOG_DEBUG("context", "request_projection_manifest", "round {} froze {} request-only projection action(s)",
                 round, count);
  }
  return count;
}

// Replaces the agent's side-query prefix with this round's request.
void publish_side_query_prefix(core::AssistantAgent& agent, core::StreamingAdapter& adapter,
                               const core::ProviderRequest& request) {
  json body = json::array();
  body.push_back({{"role", "system"}, {"content", request.system_prompt}});
  const std::vector<json> converted = adapter.convert_history(request.history);
  for (const json& message : converted) body.push_back(message);
  auto snapshot = std::make_shared<core::SideQueryCacheSnapshot>();
  snapshot->api_type = adapter.api_type();
  snapshot->body = body.dump();
  snapshot->message_count = converted.size();
  agent.slots().side_query_cache.set(std::move(snapshot));
}

}  // namespace detail_projection

ProjectedRound project_round_request(RoundProjectionInput& input, RoundHistories histories) {
  ProjectedRound out;
  out.capacity = plan_round_capacity(input.window, input.output_reserve);
  out.labels = input.labels;
  const RoundCapacity& cap = out.capacity;
  std::optional<PendingToolGroup> pending = std::exchange(input.pending, std::nullopt);

  if (!pending || pending->expected.empty()) {
    // Path A: the request history goes out unchanged.
    out.request = detail_projection::with_history(input.params, detail_projection::stripped(histories.request_history));
    // The capacity proof fingerprints the whole history: it is made only for a refusal, which
    // is the one place it is read.
    out.prediction = detail_projection::refine_with_provider_count(
        detail_projection::count_request(input.adapter, input.model, out.request, cap.input_budget,
                                         /*with_proof=*/false),
        input.adapter, input.client, out.request, cap.input_budget, input.provider_counting_allowed, input.round,
        input.cancel);
    if (out.prediction.upper > cap.input_budget) {
      out.prediction.proof = predict_request_tokens(input.adapter, input.model, out.request, cap.input_budget).proof;
      throw PreflightOverflow(out.prediction.upper, cap.input_budget, out.prediction.source, out.prediction.proof);
    }
  } else {
    // Path B: Tier 1 admission of the current tool group.
    const std::vector<ExpectedToolResult>& expected = pending->expected;
    RecoveryState recovery;
    recovery.labels = out.labels;
    bool downgraded = false;
    std::vector<std::size_t> admitted_selection;
    std::uint64_t admitted_total = 0;
    // One downgrade and three recovery stages bound the replans of a round.
    for (int pass = 0;; ++pass) {
      // Internal fault: the stages only grow, so this never holds for a correct recovery.
      if (pass >= 6) throw ov::Error("pending group replanned more often than its stages allow");
      const std::vector<cp::ResultGroup> groups = detail_projection::admission_groups(expected);
      const std::vector<json> base = detail_projection::stripped(histories.request_history);
      const std::vector<ResultPosition> located = locate_current_tool_result_group(base, expected);

      // The request with a selection patched in, and its local prediction; the last one is
      // kept so that the preview of the chosen selection is not counted twice.
      std::optional<std::pair<std::vector<std::size_t>, TokenPrediction>> last_count;
      auto count_with = [&](const std::vector<std::size_t>& selection) -> const TokenPrediction& {
        if (!last_count || last_count->first != selection) {
          std::vector<json> patched = base;
          apply_tier1_patch(patched, located, expected, selection);
          last_count.emplace(selection, detail_projection::count_request(
                                            input.adapter, input.model,
                                            detail_projection::with_history(input.params, std::move(patched)),
                                            cap.input_budget, /*with_proof=*/false));
        }
        return last_count->second;
      };
      auto upper_with = [&](const std::vector<std::size_t>& selection) { return count_with(selection).upper; };

      std::optional<CurrentToolGroupEnvelopeOverflowError> proof;
      std::vector<std::size_t> selection(expected.size(), 0);
      if (downgraded) {
        const std::uint64_t upper = upper_with(selection);
        if (sat_add(sat_add(upper, cap.output_reserve), cap.safety_headroom) > cap.window) {
          proof.emplace(upper, cap.output_reserve, cap.window, cap.safety_headroom);
        }
      } else {
        if (std::optional<cp::GroupAdmissionError> invalid = cp::validate_result_groups(groups, cap.window)) {
          throw ov::Error("Tier 1 group admission failed: " + invalid->message);
        }
        std::vector<json> without_results = base;
        for (const ResultPosition& at : located) {
          cp::replace_tool_result_text_in(without_results[at.message_index], at.shape, at.block_index, "");
        }
        const std::uint64_t fixed =
            detail_projection::count_request(input.adapter, input.model,
                                             detail_projection::with_history(input.params, std::move(without_results)),
                                             cap.input_budget, /*with_proof=*/false)
                .estimate;
        auto budget = cp::admission_budget(cap.window, sat_add(cap.output_reserve, fixed));
        if (std::holds_alternative<cp::GroupAdmissionError>(budget)) throw InvalidContextWindow();
        const cp::AdmissionBudget& b = std::get<cp::AdmissionBudget>(budget);
        const std::vector<cp::AdmissionUpgrade> plan = cp::plan_admission_upgrades(groups, b.per_result_cap);
        std::uint64_t last_upper = 0;
        const cp::RequestCounter count = [&](const std::vector<std::size_t>& s)
            -> std::variant<cp::RequestUpperBound, std::string> {
          try {
            last_upper = upper_with(s);
          } catch (const std::exception& e) {
            return std::string(e.what());
          }
          return cp::RequestUpperBound{.fixed_upper = sat_add(last_upper, cap.output_reserve), .results_upper = 0};
        };
        auto fitted = cp::fit_complete_request(groups, plan, cp::fit_upgrade_prefix(plan, b.budget), cap.window,
                                               cap.safety_headroom, count);
        if (const auto* e = std::get_if<cp::GroupAdmissionError>(&fitted)) {
          if (e->kind != cp::kCurrentToolGroupOverflowKind) throw ov::Error("Tier 1 group admission failed: " + e->message);
          proof.emplace(last_upper, cap.output_reserve, cap.window, cap.safety_headroom);
        } else {
          const cp::AdmissionResult& fit = std::get<cp::AdmissionResult>(fitted);
          for (std::size_t k = 0; k < fit.selections.size(); ++k) selection[k] = fit.selections[k].candidate_index;
        }
      }

      if (!proof) {
        std::vector<json> preview = base;
        apply_tier1_patch(preview, located, expected, selection);
        core::ProviderRequest request = detail_projection::with_history(input.params, std::move(preview));
        TokenPrediction prediction = detail_projection::refine_with_provider_count(
            count_with(selection), input.adapter, input.client, request, cap.capacity, input.provider_counting_allowed,
            input.round, input.cancel);
        if (prediction.upper <= cap.capacity) {
          admitted_selection = selection;
          admitted_total = sat_add(prediction.upper, cap.output_reserve);
          out.prediction = std::move(prediction);
          break;
        }
        const bool rich = std::any_of(selection.begin(), selection.end(), [](std::size_t i) { return i > 0; });
        if (rich && !downgraded) {
          downgraded = true;
          OV_LOG_INFO("context", "tier1_provider_downgrade",
                      "provider preflight rejected a rich current-group preview; replanning at C0 in the same round");
          continue;
        }
        proof.emplace(prediction.upper, cap.output_reserve, cap.window, cap.safety_headroom);
      }

      RecoveryInput rin{.adapter = input.adapter,
                        .cancel = input.cancel,
                        .model = input.model,
                        .params = input.params,
                        .capacity = cap,
                        .group = *pending,
                        .located = located,
                        .compaction_enabled = input.compaction_enabled,
                        .compaction = input.compaction,
                        .histories = histories,
                        .checkpoint_context = input.checkpoint_context,
                        .summary_pending = input.summary_pending,
                        .summary_published = input.summary_published,
                        .agent = input.agent};
      const RecoveryStep step = recover_capacity(&*proof, recovery, rin);
      out.recovery_stage = recovery.stage;
      out.old_history_edited = recovery.old_history_edited;
      out.reclaimed_tokens = recovery.reclaimed_tokens;
      out.summary_applied = recovery.summary_applied;
      out.labels = recovery.labels;
      if (step == RecoveryStep::EndRound) {
        out.round_ended = true;
        return out;
      }
    }

    // Admission commit: the same selection goes into both histories, then the context is
    // persisted.
    const std::vector<ResultPosition> in_request = locate_current_tool_result_group(histories.request_history, expected);
    const std::vector<ResultPosition> in_context = locate_current_tool_result_group(histories.context, expected);
    std::vector<json> request_history = histories.request_history;
    std::vector<json> context = histories.context;
    apply_tier1_patch(request_history, in_request, expected, admitted_selection);
    apply_tier1_patch(context, in_context, expected, admitted_selection);
    if (!input.checkpoint_context) throw ov::Error("Tier 1 admission has no context checkpoint");
    input.checkpoint_context(context);
    histories.request_history = std::move(request_history);
    histories.context = std::move(context);
    out.admitted_results = expected.size();
    out.downgraded_to_c0 = downgraded;
    OV_LOG_INFO("context", "tier1_group_admission", "admitted {} current tool results with total upper bound {}",
                expected.size(), admitted_total);
    out.request = detail_projection::with_history(input.params, detail_projection::stripped(histories.request_history));
  }

  if (histories.context.size() == histories.request_history.size()) {
    out.projection_action_count = detail_projection::record_request_only_projection(
        histories.context, histories.request_history, input.compaction, input.round);
  }
  if (input.agent != nullptr) detail_projection::publish_side_query_prefix(*input.agent, input.adapter, out.request);
  return out;
}

}  // namespace ov::agent_runtime::streaming_loop
