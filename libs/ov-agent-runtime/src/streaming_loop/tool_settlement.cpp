// Settlement of a round's finished tool calls: hooks, admission, events, logs and the records
// the rest of the round and the next request need.

#include "ov/agent_runtime/streaming_loop/tool_settlement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ov/agent_runtime/streaming_loop/post_tool_hooks.hpp"
#include "ov/agent_runtime/streaming_loop/request_checks.hpp"
#include "ov/agent_runtime/streaming_loop/tool_logging.hpp"
#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/core/chat_engine/turn_durability.hpp"
#include "ov/core/events/tool_hooks.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

// The activations a result's metadata reports.
void settlement_read_activations(const std::optional<nlohmann::json>& metadata, SettledToolRound& round) {
  if (!metadata) return;
  apply_tool_search_activation(*metadata, round.activated_tool_names);
  if (std::optional<ToolCeilingDelta> delta = parse_skill_activation_delta(*metadata)) {
    round.ceiling_deltas.push_back(std::move(*delta));
  }
}

}  // namespace

bool is_tool_error_text(std::string_view text) { return text.starts_with(kToolErrorPrefix); }

std::uint8_t tool_result_family(std::string_view tool_name, bool is_error) {
  if (is_error) return 0;
  static constexpr std::string_view kWrites[] = {"write", "edit", "apply_patch", "exec"};
  static constexpr std::string_view kReads[] = {"read", "grep", "find", "ls", "web_fetch"};
  static constexpr std::string_view kVisual[] = {"browser", "screenshot", "get_artifact"};
  const auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), tool_name) != std::end(list); };
  if (in(kWrites)) return 1;
  if (in(kReads)) return 2;
  if (in(kVisual)) return 3;
  return 4;
}

AdmittedToolResult admit_tool_result_inline(const ToolResultAdmissionRequest& request) {
  return AdmittedToolResult{.result_key = "",
                            .result_id = "",
                            .availability = "inline",
                            .model_text = request.text,
                            .candidates = {request.text},
                            .source_bytes = request.text.size(),
                            .metadata_result_id = ""};
}

nlohmann::json tool_result_metadata(const AdmittedToolResult& admitted, const std::optional<nlohmann::json>& tool_metadata) {
  nlohmann::json out = nlohmann::json::object();
  if (tool_metadata && tool_metadata->is_object()) {
    out = *tool_metadata;
  } else if (tool_metadata && !tool_metadata->is_null()) {
    out["toolMetadata"] = *tool_metadata;
  }
  out["resultStore"] = {
      {"resultId", admitted.metadata_result_id ? nlohmann::json(*admitted.metadata_result_id) : nlohmann::json(nullptr)},
      {"availability", admitted.availability}};
  return out;
}

ToolRoundSettlement::ToolRoundSettlement(ToolSettlementInputs inputs) : inputs_(std::move(inputs)) {
  if (!inputs_.admit) inputs_.admit = admit_tool_result_inline;
}

void ToolRoundSettlement::settle(ScheduledToolOutcome outcome) {
  const ToolCallResult& result = outcome.result;
  const bool is_error = is_tool_error_text(result.result);

  settlement_read_activations(result.metadata, round_);
  if (result.registry_changed) round_.tool_set_changed = true;

  // Media markers are not separated yet: the working text is the result as the tool gave it.
  std::string working = result.result;
  std::vector<core::tools::MediaItem> media;

  const PostToolHookResult hooks = run_post_tool_hooks({.session_id = inputs_.session_id,
                                                        .tool_name = outcome.call.name,
                                                        .call_id = outcome.call.id,
                                                        .arguments = result.arguments,
                                                        .duration_ms = result.elapsed_ms,
                                                        .hooks_disabled = inputs_.restricted_view},
                                                       working, is_error);
  if (hooks.replaced) media.clear();

  AdmittedToolResult admitted = inputs_.admit({.session_id = inputs_.session_id,
                                               .call_id = outcome.call.id,
                                               .tool_name = outcome.call.name,
                                               .text = working,
                                               .is_error = is_error,
                                               .round = inputs_.round,
                                               .hook_context = hooks.context,
                                               .has_media = !media.empty(),
                                               .structured = result.metadata});

  const nlohmann::json metadata = tool_result_metadata(admitted, result.metadata);
  core::emit_tool_result(inputs_.emitter, outcome.call.id, outcome.call.name, admitted.model_text, result.elapsed_ms,
                         is_error, media, &metadata, outcome.replay_safe);
  log_tool_result({.call_id = outcome.call.id,
                   .tool_name = outcome.call.name,
                   .raw = result.result,
                   .effective = admitted.model_text,
                   .result_id = admitted.result_id.empty() ? std::nullopt
                                                           : std::optional<std::string_view>(admitted.result_id),
                   .elapsed_ms = result.elapsed_ms},
                  inputs_.round);

  round_.expected.push_back(ExpectedToolCall{.result_key = admitted.result_key,
                                             .candidates = std::move(admitted.candidates),
                                             .call_id = outcome.call.id,
                                             .ordinal = outcome.ordinal,
                                             .source_bytes = admitted.source_bytes,
                                             .family = tool_result_family(outcome.call.name, is_error),
                                             .hook_context = hooks.context});
  round_.messages.push_back(ToolMessage{.call_id = outcome.call.id,
                                        .name = outcome.call.name,
                                        .arguments = result.arguments,
                                        .content = std::move(working),
                                        .tool_metadata = metadata,
                                        .ordinal = outcome.ordinal});
}

SettledToolRound ToolRoundSettlement::finish(std::size_t call_count, bool cancelled) {
  SettledToolRound out = std::move(round_);
  round_ = {};
  std::stable_sort(out.expected.begin(), out.expected.end(),
                   [](const ExpectedToolCall& a, const ExpectedToolCall& b) { return a.ordinal < b.ordinal; });
  std::stable_sort(out.messages.begin(), out.messages.end(),
                   [](const ToolMessage& a, const ToolMessage& b) { return a.ordinal < b.ordinal; });
  if (!cancelled) {
    bool complete = out.expected.size() == call_count && out.messages.size() == call_count;
    for (std::size_t i = 0; complete && i < call_count; ++i) {
      complete = out.expected[i].ordinal == i && out.messages[i].ordinal == i;
    }
    if (!complete) throw ov::Error(std::string(kSettleOrderMessage));
  }
  for (const ExpectedToolCall& expected : out.expected) {
    if (expected.hook_context && !expected.hook_context->empty()) out.hook_contexts.push_back(*expected.hook_context);
  }
  return out;
}

void commit_tool_group(SettledToolRound& settled, core::chat_engine::TurnDurabilitySink* sink) {
  const std::size_t n = std::min(settled.messages.size(), settled.expected.size());
  for (std::size_t i = 0; i < n; ++i) {
    ToolMessage& message = settled.messages[i];
    const ExpectedToolCall& expected = settled.expected[i];
    if (message.ordinal != expected.ordinal || message.call_id != expected.call_id) {
      throw ov::Error(std::string(kC0OrderMessage));
    }
    if (expected.candidates.empty()) throw ov::Error(std::string(kNoC0Message));
    message.content = expected.candidates.front();
  }
  if (!settled.messages.empty() && sink != nullptr) sink->flush(kFlushAfterToolGroup);
}

}  // namespace ov::agent_runtime::streaming_loop
