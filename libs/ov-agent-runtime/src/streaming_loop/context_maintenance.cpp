#include "ov/agent_runtime/streaming_loop/context_maintenance.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/core/compaction/conversation_shapes.hpp"
#include "ov/core/compaction/round_grouping.hpp"
#include "ov/core/compaction/token_estimate.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

namespace cc = ov::core::compaction;

constexpr std::uint32_t kMaintenanceOutputReserve = 16384;
constexpr std::uint64_t kMaintenanceMax32 = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::vector<ProtocolRound> protocol_rounds(const nlohmann::json& messages) {
  std::vector<ProtocolRound> rounds;
  if (!messages.is_array()) return rounds;
  for (const cc::ContextRound& r : cc::group_context_rounds(messages)) {
    ProtocolRound p;
    p.start = r.start;
    p.end = r.end;
    // The grouping reports 0 both for "no owner" and for an owner at index 0.
    if (r.owner_user_index != 0 || cc::is_genuine_user_message(messages[0])) {
      p.owning_user = r.owner_user_index;
    }
    p.kind = r.has_tool_results ? 1 : 0;
    std::set<std::string> calls;
    std::set<std::string> answered;
    for (std::size_t i = r.start; i < r.end && i < messages.size(); ++i) {
      for (std::string& id : cc::tool_call_ids(messages[i])) calls.insert(std::move(id));
      for (std::string& id : cc::tool_result_call_ids(messages[i])) answered.insert(std::move(id));
    }
    p.complete = std::includes(answered.begin(), answered.end(), calls.begin(), calls.end());
    rounds.push_back(p);
  }
  return rounds;
}

PendingToolGroup capture_current_tool_group(const nlohmann::json& context, std::vector<ExpectedToolResult> expected) {
  if (!context.is_array()) throw ov::Error(std::string(kGroupNotLocated));
  const std::vector<ResultPosition> located =
      locate_current_tool_result_group(std::vector<nlohmann::json>(context.begin(), context.end()), expected);
  if (located.empty()) throw ov::Error(std::string(kGroupNoResultTarget));
  const std::size_t first = located.front().message_index;
  const std::size_t last = located.back().message_index;

  const std::vector<ProtocolRound> rounds = protocol_rounds(context);
  const auto group = std::find_if(rounds.begin(), rounds.end(), [&](const ProtocolRound& r) {
    return r.start <= first && last < r.end && r.kind == 1 && r.complete;
  });
  if (group == rounds.end()) throw ov::Error(std::string(kGroupNotOneRound));
  const std::size_t start = group->start;

  const auto owning = std::find_if(rounds.begin(), rounds.end(), [&](const ProtocolRound& r) {
    return r.start <= start && start < r.end && r.owning_user.has_value();
  });
  if (owning == rounds.end()) throw ov::Error(std::string(kGroupNoOwningUser));
  const std::size_t user = *owning->owning_user;
  if (user >= start) throw ov::Error(std::string(kGroupNoEarlierUser));

  return PendingToolGroup{std::move(expected), start, user};
}

MidLoopTier3Throttle MidLoopTier3Throttle::for_turn(bool turn_start_summary_applied) {
  MidLoopTier3Throttle throttle;
  throttle.disabled = turn_start_summary_applied;
  return throttle;
}

bool MidLoopTier3Throttle::allow(std::uint32_t round) {
  if (disabled || attempts >= 2) return false;
  const std::uint32_t since = round > last_round ? round - last_round : 0;
  if (armed == 1 && since <= 2) return false;
  ++attempts;
  armed = 1;
  last_round = round;
  return true;
}

MaintenanceResult maintain_context_between_rounds(ov::core::AssistantAgent& agent, const MaintenanceInputs& in,
                                                  bool group_captured, MidLoopTier3Throttle& throttle) {
  MaintenanceResult result;
  const auto checkpoint = [&] {
    if (in.checkpoint_turn_context) in.checkpoint_turn_context();
  };
  if (group_captured) {
    // The next round admits the group itself; compacting now could drop what it needs.
    checkpoint();
    return result;
  }

  std::uint64_t tool_tokens = 0;
  if (in.next_tools != nullptr) {
    for (const nlohmann::json& tool : *in.next_tools) {
      tool_tokens = std::min<std::uint64_t>(tool_tokens + cc::estimate_tokens(tool.dump()), kMaintenanceMax32);
    }
  }
  static const nlohmann::json kNoMessages = nlohmann::json::array();
  cc::EstimateContext estimate_context;
  estimate_context.system_text = in.system_prompt;
  estimate_context.extra_tokens = tool_tokens;
  const std::uint64_t counted =
      cc::estimate_request_tokens(estimate_context, in.context != nullptr ? *in.context : kNoMessages);
  result.next_request_estimate =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(counted + kMaintenanceOutputReserve, kMaintenanceMax32));

  const double usage = in.context_window == 0
                           ? 0.0
                           : static_cast<double>(result.next_request_estimate) / static_cast<double>(in.context_window);
  if (!in.compaction_enabled || usage < in.compaction_threshold) {
    checkpoint();
    return result;
  }

  ov::core::ContextCompactionRequest request;
  request.system_prompt = in.system_prompt;
  request.tools = in.next_tools;
  request.cancel = in.cancel;
  request.token_estimate = result.next_request_estimate;
  request.output_reserve = kMaintenanceOutputReserve;
  request.tier3_allowed = throttle.allow(in.round);
  const ov::core::CompactionOutcome outcome = ov::core::run_context_compaction(agent, request);
  result.compaction_ran = true;
  result.outcome = outcome;

  checkpoint();
  // A cancelled summary is the user's stop, which the loop handles on its own.
  if (!outcome.tier3_cancelled && outcome.error) {
    ov::core::throw_compaction_failed_closed(outcome, kMidLoopFailedClosed);
  }
  if (outcome.summary_applied) {
    const double floor = std::max(in.compaction_threshold - 0.15, 0.0);
    const double after = in.context_window == 0
                             ? 0.0
                             : static_cast<double>(outcome.tokens_after) / static_cast<double>(in.context_window);
    if (after >= floor) {
      throttle.disabled = true;
      OV_LOG_WARN("context", "compact",
                  "mid-loop summary applied but reduction was insufficient: usage={:.2f}, floor={:.2f}; suppressing "
                  "further mid-loop Tier 3 this turn",
                  after, floor);
    }
    result.next_projection_mode = ov::core::RequestProjectionMode::SummaryOnce;
    result.next_trigger = outcome.trigger;
  }
  return result;
}

}  // namespace ov::agent_runtime::streaming_loop
