#include "ov/agent_runtime/streaming_loop/capacity_recovery.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/core/agent/context_compaction.hpp"
#include "ov/core/agent/context_ops.hpp"
#include "ov/core/agent/dispatch_guard.hpp"
#include "ov/core/compaction/capacity_pressure.hpp"
#include "ov/core/compaction/image_marker_check.hpp"
#include "ov/core/compaction/tool_output_truncation.hpp"
#include "ov/core/compaction/tool_result_pruning.hpp"

namespace ov::agent_runtime::streaming_loop {

using json = nlohmann::json;
namespace cp = core::compaction;

namespace detail_recovery {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::vector<json> stripped(const std::vector<json>& history) {
  return cp::strip_internal_context_keys(json(history)).get<std::vector<json>>();
}

// The index of the assistant message that issued the current group's calls: the editable
// region ends before it.
std::size_t editable_region_end(const std::vector<json>& history, const std::vector<ExpectedToolResult>& expected,
                                const std::vector<ResultPosition>& located) {
  if (located.empty()) throw ov::Error("Tier 1 provider projection has no current result target");
  std::size_t i = located.front().message_index;
  while (i > 0) {
    --i;
    if (!cp::has_tool_calls(history[i])) continue;
    const std::vector<std::string> ids = cp::tool_call_ids(history[i]);
    for (const ExpectedToolResult& e : expected) {
      if (std::find(ids.begin(), ids.end(), e.call_id) == ids.end()) {
        throw ov::Error("Tier 1 provider projection has no matching current tool call");
      }
    }
    return i;
  }
  throw ov::Error("Tier 1 provider projection has no current tool group");
}

// Older results that a projection may edit: never those of "protect" tools, never image results.
std::vector<cp::CapacityPressureCandidate> editable_results(const json& messages, std::size_t end,
                                                            const core::CompactConfig& settings, bool all_tools) {
  std::vector<cp::CapacityPressureCandidate> out;
  for (cp::CapacityPressureCandidate& c : cp::capacity_pressure_candidates(messages, end, settings, all_tools)) {
    if (c.tool_name && settings.tool_policy(*c.tool_name) == core::CompactToolPolicy::Protect) continue;
    if (cp::has_image_marker_text(c.text) || c.text.find("data:image/") != std::string::npos) continue;
    out.push_back(std::move(c));
  }
  return out;
}

struct ProjectionResult {
  std::vector<cp::CapacityPressureChange> changes;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool target_reached = false;
};

// Tier 0: clear ephemeral results. Tier 2: shorten long results, then (when the settings allow
// hard clearing) replace further ones with the placeholder. Stops once the estimate is within
// `capacity`.
ProjectionResult apply_capacity_projection(json& messages, std::size_t end, const core::CompactConfig& raw_settings,
                                           int tier, std::uint64_t capacity, const cp::CapacityMeasure& measure) {
  const core::CompactConfig settings = core::normalize_compact_config(raw_settings);
  ProjectionResult r;
  r.before = measure(messages);
  std::uint64_t best = r.before;
  if (tier == 0) {
    for (const auto& c : editable_results(messages, end, settings, /*all_tools=*/false)) {
      if (best <= capacity) break;
      cp::try_shrink_tool_result(messages, c, cp::kEphemeralClearedText, "tier0", best, measure, r.changes);
    }
  } else {
    for (const auto& c : editable_results(messages, end, settings, /*all_tools=*/true)) {
      if (best <= capacity) break;
      if (c.text.size() <= settings.soft_trim_max_chars) continue;
      const std::string shorter = cp::truncate_tool_output_for_context(c.text, settings.soft_trim_max_chars);
      cp::try_shrink_tool_result(messages, c, shorter, "tier2_soft", best, measure, r.changes);
    }
    if (settings.hard_clear_enabled) {
      for (const auto& c : editable_results(messages, end, settings, /*all_tools=*/true)) {
        if (best <= capacity) break;
        cp::try_shrink_tool_result(messages, c, settings.hard_clear_placeholder, "tier2_minimal", best, measure,
                                   r.changes);
      }
    }
  }
  r.after = best;
  r.target_reached = best <= capacity;
  return r;
}

// The system part of the round's request as one text for the summary.
std::string summary_system_text(const core::ProviderRequest& params) {
  std::string text = params.system_prompt;
  for (const std::string& block : core::extra_system_blocks(params)) {
    if (!text.empty()) text += "\n";
    text += block;
  }
  return text;
}

[[noreturn]] void fail_closed(const std::string& cause) {
  try {
    throw ov::Error(cause);
  } catch (...) {
    ov::rethrow_with_context("required history recovery failed closed");
  }
}

}  // namespace detail_recovery

namespace detail_recovery {

RecoveryStep old_history_projection(RecoveryState& state, RecoveryInput& in) {
  const int tier = state.stage == 0 ? 0 : 2;
  ++state.stage;
  const std::vector<ExpectedToolResult>& expected = in.group.expected;
  json messages = json(stripped(in.histories.request_history));
  const std::size_t end = editable_region_end(messages.get<std::vector<json>>(), expected, in.located);
  const cp::CapacityMeasure measure = [&](const json& candidate) {
    return predict_request_tokens(in.adapter, in.model,
                                  [&] {
                                    core::ProviderRequest r = in.params;
                                    r.history = candidate.get<std::vector<json>>();
                                    return r;
                                  }(),
                                  in.capacity.input_budget)
        .upper;
  };
  const ProjectionResult r = apply_capacity_projection(messages, end, in.compaction, tier, in.capacity.capacity, measure);
  if (!r.changes.empty()) {
    json request_history = json(in.histories.request_history);
    cp::replay_capacity_pressure_changes(request_history, r.changes);
    in.histories.request_history = request_history.get<std::vector<json>>();
    state.old_history_edited = true;
    state.reclaimed_tokens = sat_add(state.reclaimed_tokens, r.before > r.after ? r.before - r.after : 0);
  }
  OV_LOG_INFO("context", "tier1_capacity_recovery",
              "applied {} old-history projection before replanning current group: edits={}, before={}, after={}, "
              "target_reached={}",
              tier == 0 ? "Tier0" : "Tier2", r.changes.size(), r.before, r.after, r.target_reached);
  return RecoveryStep::Replan;
}

RecoveryStep tier3_summary(RecoveryState& state, RecoveryInput& in) {
  std::vector<json>& context = in.histories.context;
  const std::vector<json> saved_request = in.histories.request_history;
  const std::vector<json> saved_context = context;
  const bool saved_pending = in.summary_pending ? *in.summary_pending : false;
  const bool saved_published = in.summary_published ? *in.summary_published : false;
  auto restore = [&] {
    in.histories.request_history = saved_request;
    context = saved_context;
    if (in.summary_pending) *in.summary_pending = saved_pending;
    if (in.summary_published) *in.summary_published = saved_published;
  };

  const std::size_t group_start = std::min(in.group.group_start, context.size());
  const std::vector<json> tail(context.begin() + static_cast<std::ptrdiff_t>(group_start), context.end());
  if (in.group.owning_user_index >= context.size()) throw ov::Error("Tier 3 current user anchor disappeared");
  const json user_item = context[in.group.owning_user_index];

  state.stage = 3;
  if (!in.compaction_enabled) throw ov::Error("context compaction is disabled");

  // The summary runs on the agent's conversation, which is the context here; a failed or
  // cancelled attempt gives the agent its conversation back as it was.
  core::CompactionOutcome outcome;
  if (in.agent == nullptr) {
    outcome.error = core::CompactionError{std::string(core::kCompactionNotBuiltError), std::nullopt};
  } else {
    const std::vector<json> tools = in.adapter.tool_definitions_for_request(in.params);
    core::CancellationWatch watch(in.cancel);
    core::ContextCompactionRequest request;
    request.system_prompt = summary_system_text(in.params);
    request.tools = &tools;
    request.cancel = watch.token();
    request.output_reserve = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(in.capacity.output_reserve, std::numeric_limits<std::uint32_t>::max()));
    request.required_recovery = true;
    request.protected_group_start = group_start;
    request.protected_user_index = in.group.owning_user_index;
    core::replace_committed_context(*in.agent, json(context));
    outcome = core::run_context_compaction(*in.agent, request);
    const json summarized = core::committed_context_snapshot(*in.agent);
    if (summarized.is_array()) context = summarized.get<std::vector<json>>();
  }
  const auto restore_all = [&] {
    restore();
    if (in.agent != nullptr) core::replace_committed_context(*in.agent, json(saved_context));
  };

  if (outcome.error) {
    restore_all();
    fail_closed(outcome.error->text);
  }
  if (outcome.tier3_cancelled) {
    restore_all();
    return RecoveryStep::EndRound;
  }
  if (!outcome.summary_applied) {
    restore_all();
    OV_LOG_INFO("context", "tier1_capacity_recovery", "Tier 3 recovery completed before final replan (summary_applied={})",
                false);
    return RecoveryStep::Replan;
  }

  // The current tool group and the user message that started the tool loop must survive.
  const bool tail_kept = context.size() >= tail.size() &&
                         std::equal(tail.begin(), tail.end(), context.end() - static_cast<std::ptrdiff_t>(tail.size()));
  if (!tail_kept) {
    restore_all();
    throw ov::Error("Tier 3 changed the protected current tool group");
  }
  if (context.size() == tail.size()) {
    restore_all();
    throw ov::Error("Tier 3 dropped the protected current user item");
  }
  const json& before_tail = context[context.size() - tail.size() - 1];
  if (before_tail != user_item || std::count(context.begin(), context.end(), user_item) != 1) {
    restore_all();
    throw ov::Error("Tier 3 changed the protected current user item");
  }
  try {
    (void)locate_current_tool_result_group(context, in.group.expected);
    in.checkpoint_context(context);
  } catch (...) {
    restore_all();
    throw;
  }
  OV_LOG_INFO("context", "tier1_capacity_recovery", "Tier 3 recovery completed before final replan (summary_applied={})",
              true);
  state.old_history_edited = false;
  state.reclaimed_tokens = 0;
  state.summary_applied = true;
  state.labels.mode = RequestProjectionMode::SummaryOnce;
  state.labels.trigger = outcome.trigger;
  in.histories.request_history = context;
  return RecoveryStep::Replan;
}

}  // namespace detail_recovery

RecoveryStep recover_capacity(const CurrentToolGroupEnvelopeOverflowError* proof, RecoveryState& state,
                              RecoveryInput& input) {
  if (proof == nullptr) throw ov::Error("C0 overflow must retain its typed proof");
  if (!input.compaction_enabled) {
    state.stage = 3;
    throw *proof;
  }
  switch (state.stage) {
    case 0:
    case 1:
      return detail_recovery::old_history_projection(state, input);
    case 2:
      return detail_recovery::tier3_summary(state, input);
    default:
      throw *proof;
  }
}

}  // namespace ov::agent_runtime::streaming_loop
