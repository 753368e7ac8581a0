// ov/agent_runtime/streaming_loop/context_maintenance.hpp: the context upkeep between two
// rounds of a tool loop.
//
// When a round produced tool results, they are captured as the pending current tool group,
// which the next round's request projection admits at the richest rendering that fits (Tier
// 1), and the context is only checkpointed. Otherwise the next request is estimated and,
// past the agent's compaction threshold, a compaction runs in the middle of the turn, with a
// throttle on Tier 3 summaries (at most two per turn, three rounds apart) and a check that an
// applied summary really made room:
//
//   MidLoopTier3Throttle throttle = MidLoopTier3Throttle::for_turn(labels.summary_applied);
//   ... after a settled round:
//   std::optional<PendingToolGroup> group;
//   if (!stopped_by_hook && !expected.empty()) group = capture_current_tool_group(context, expected);
//   MaintenanceResult m = maintain_context_between_rounds(*agent, {.round = r, ...}, group.has_value(), throttle);
//
// Failures throw ov::Error with the texts below; each ends the loop (the turn fails).
// Thread safety: one turn's loop thread; the functions over messages are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/agent_runtime/streaming_loop/request_projection.hpp"
#include "ov/core/agent/context_compaction.hpp"

namespace ov::core {
class AssistantAgent;
}  // namespace ov::core

namespace ov::agent_runtime::streaming_loop {

// The pending current tool group and its expected results are the request projection's
// (ExpectedToolResult, PendingToolGroup in request_projection.hpp), and so is
// locate_current_tool_result_group.

// Texts of the capture's failures.
inline constexpr std::string_view kGroupNotLocated = "Tier 1 could not locate the latest complete tool-result group";
inline constexpr std::string_view kGroupNoResultTarget = "Tier 1 current group has no result target";
inline constexpr std::string_view kGroupNoFinalResultTarget = "Tier 1 current group has no final result target";
inline constexpr std::string_view kGroupNotOneRound = "Tier 1 current group is not one complete protocol round";
inline constexpr std::string_view kGroupNoOwningUser = "Tier 1 current group has no genuine owning user turn";
inline constexpr std::string_view kGroupNoEarlierUser = "Tier 1 current group has no earlier genuine user item";
inline constexpr std::string_view kMidLoopFailedClosed = "mid-loop context compaction failed closed";

// A run of history items as the compaction boundary analysis groups them.
struct ProtocolRound {
  std::size_t start = 0;
  std::size_t end = 0;                         // exclusive
  std::optional<std::size_t> owning_user;      // the genuine user item owning the round
  std::uint8_t kind = 0;                       // 1: the round carries tool results
  bool complete = false;                       // every tool call of the round has its result
};
std::vector<ProtocolRound> protocol_rounds(const nlohmann::json& messages);

// Captures the group of `expected` in `context` (the conversation context): locates its
// results (first F, last L), takes the first complete tool-result round holding [F, L] (its
// start S) and the round holding S with an owning user item U < S. Throws ov::Error with
// the locating error or one of the five "Tier 1 current group" texts.
PendingToolGroup capture_current_tool_group(const nlohmann::json& context, std::vector<ExpectedToolResult> expected);

// The per-turn throttle of mid-loop Tier 3 summaries.
struct MidLoopTier3Throttle {
  std::uint32_t armed = 0;       // 1 once a mid-loop Tier 3 was allowed in this turn
  std::uint32_t last_round = 0;  // round of the last allowance
  std::uint32_t attempts = 0;    // allowances in this turn
  bool disabled = false;         // no further mid-loop Tier 3 in this turn

  // A fresh throttle; disabled when the turn-start compaction applied a summary.
  static MidLoopTier3Throttle for_turn(bool turn_start_summary_applied);
  // Whether round `round` may run a Tier 3 summary: not when disabled, not after two
  // allowances, not within two rounds of the last one. An allowance is counted.
  bool allow(std::uint32_t round);
};

// What the maintenance step reads.
struct MaintenanceInputs {
  std::uint32_t round = 0;
  // The conversation context after the round (the history the next request is built from).
  const nlohmann::json* context = nullptr;
  std::string system_prompt;
  // The next request's tool definitions in provider form, as the adapter builds them.
  const std::vector<nlohmann::json>* next_tools = nullptr;
  bool compaction_enabled = true;
  double compaction_threshold = 0.85;  // fraction of the context window
  std::uint32_t context_window = 0;
  std::stop_token cancel;
  // Persists the conversation context (checkpoint_turn_context); its exception ends the loop.
  std::function<void()> checkpoint_turn_context;
};

struct MaintenanceResult {
  bool compaction_ran = false;
  std::optional<ov::core::CompactionOutcome> outcome;
  std::uint32_t next_request_estimate = 0;  // 0 when no estimate was made
  // Set when a summary was applied: the next request starts with summary_once and this
  // trigger.
  std::optional<ov::core::RequestProjectionMode> next_projection_mode;
  std::optional<ov::core::Tier3Trigger> next_trigger;
};

// The maintenance between rounds (see the file comment). With a captured group only the
// checkpoint runs. Otherwise the estimate is the model-neutral count of the system prompt,
// the context and the tool definitions plus 16,384 (saturating at 4294967295); below the
// threshold (or with compaction off) only the checkpoint runs; else run_context_compaction
// with the throttle's allowance, the checkpoint, the outcome check (not for a cancelled
// summary: an error throws kMidLoopFailedClosed caused by it), and, after an applied summary
// that left usage at or above max(threshold − 0.15, 0), the throttle is disabled with a warn
// log (category "context", source "compact").
MaintenanceResult maintain_context_between_rounds(ov::core::AssistantAgent& agent, const MaintenanceInputs& inputs,
                                                  bool group_captured, MidLoopTier3Throttle& throttle);

}  // namespace ov::agent_runtime::streaming_loop
