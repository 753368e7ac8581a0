// Round grouping and the compaction boundary.

#include "ov/core/compaction/round_grouping.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "ov/core/compaction/conversation_shapes.hpp"

namespace ov::core::compaction {
namespace {

using nlohmann::json;

void classify(const json& messages, ContextRound& round) {
  bool assistant = false;
  bool all_user = true;
  round.has_tool_calls = false;
  round.has_tool_results = false;
  for (std::size_t i = round.start; i < round.end; ++i) {
    const json& msg = messages[i];
    round.has_tool_calls = round.has_tool_calls || has_tool_calls(msg);
    round.has_tool_results = round.has_tool_results || is_tool_result_message(msg);
    const std::string_view role = message_role(msg);
    if (role == "assistant" || (message_type(msg) == "message" && role != "user")) {
      assistant = true;
    }
    all_user = all_user && is_genuine_user_message(msg);
  }
  if (round.has_tool_calls || round.has_tool_results) {
    round.kind = RoundKind::Execution;
  } else if (assistant) {
    round.kind = RoundKind::Assistant;
  } else if (all_user) {
    round.kind = RoundKind::User;
  } else {
    round.kind = RoundKind::Other;
  }
}

std::string_view relaxation_reason(BoundaryMode mode) {
  return mode == BoundaryMode::Summary ? kReasonSummaryRelaxed : kReasonEmergencyKeptLatest;
}

}  // namespace

std::string_view to_string(RoundKind kind) {
  switch (kind) {
    case RoundKind::User:
      return "user";
    case RoundKind::Assistant:
      return "assistant";
    case RoundKind::Execution:
      return "execution";
    case RoundKind::Recovered:
      return "recovered";
    case RoundKind::Other:
      return "other";
  }
  return "other";
}

std::vector<ContextRound> group_context_rounds(const json& messages) {
  std::vector<ContextRound> rounds;
  if (!messages.is_array()) {
    return rounds;
  }
  const std::size_t n = messages.size();

  // Where each call is answered last; a later answer overwrites an earlier one.
  std::map<std::string, std::size_t, std::less<>> result_index;
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::string& id : tool_result_call_ids(messages[i])) {
      result_index[id] = i;
    }
  }
  std::map<std::string, std::size_t, std::less<>> call_round;  // call id -> round index

  std::size_t owner = 0;
  std::size_t b = 0;
  while (b < n) {
    const json& msg = messages[b];
    if (is_genuine_user_message(msg)) {
      owner = b;
    }
    if (std::optional<std::string> marker = round_marker(msg)) {
      std::size_t e = b + 1;
      while (e < n && round_marker(messages[e]) == marker) {
        ++e;
      }
      ContextRound round{.marker = marker, .owner_user_index = owner, .start = b, .end = e};
      classify(messages, round);
      if (is_recovered_round(*marker)) {
        round.kind = RoundKind::Recovered;
      }
      rounds.push_back(std::move(round));
      b = e;
      continue;
    }
    std::size_t e = b + 1;
    if (has_tool_calls(msg)) {
      for (const std::string& id : tool_call_ids(msg)) {
        if (auto it = result_index.find(id); it != result_index.end()) {
          e = std::max(e, it->second + 1);
        }
      }
    } else if (is_tool_result_message(msg)) {
      const std::vector<std::string> ids = tool_result_call_ids(msg);
      if (!ids.empty()) {
        if (auto it = call_round.find(ids.front()); it != call_round.end() && rounds[it->second].end == b) {
          ContextRound& joined = rounds[it->second];
          joined.end = b + 1;
          joined.has_tool_results = true;
          joined.kind = RoundKind::Execution;
          b = b + 1;
          continue;
        }
      }
    }
    e = std::min(e, n);
    ContextRound round{.marker = std::nullopt, .owner_user_index = owner, .start = b, .end = e};
    classify(messages, round);
    const std::size_t index = rounds.size();
    rounds.push_back(round);
    if (round.has_tool_calls) {
      for (std::size_t i = b; i < e; ++i) {
        for (const std::string& id : tool_call_ids(messages[i])) {
          call_round[id] = index;
        }
      }
    }
    b = e;
  }
  return rounds;
}

RoundGrouping build_round_grouping(const json& messages, std::size_t preserve_recent_rounds) {
  RoundGrouping g;
  g.rounds = group_context_rounds(messages);
  for (std::size_t i = 0; i < g.rounds.size(); ++i) {
    if (g.rounds[i].kind != RoundKind::Recovered) {
      g.eligible.push_back(i);
    }
  }
  g.preserve = std::max<std::size_t>(preserve_recent_rounds, 1);
  return g;
}

std::size_t snap_to_round_start(const json& messages, std::size_t index) {
  if (!messages.is_array() || index == 0 || index >= messages.size()) {
    return index;
  }
  while (index > 0) {
    std::optional<std::string> here = round_marker(messages[index]);
    std::optional<std::string> before = round_marker(messages[index - 1]);
    if (!here || !before || *here != *before) {
      break;
    }
    --index;
  }
  return index;
}

BoundaryChoice compaction_boundary(const RoundGrouping& grouping, const json& messages, BoundaryMode mode) {
  BoundaryChoice choice;
  choice.rounds = grouping.rounds;
  if (!messages.is_array() || messages.empty()) {
    return choice;
  }
  const std::size_t m = grouping.eligible.size();
  const std::size_t p = std::max<std::size_t>(grouping.preserve, 1);
  const auto latest_eligible_start = [&]() -> std::size_t {
    return m == 0 ? 0 : grouping.rounds[grouping.eligible[m - 1]].start;
  };

  std::size_t candidate = 0;
  if (m <= p) {
    choice.reasons.emplace_back(kReasonNotEnoughRounds);
    if (mode != BoundaryMode::Prune) {
      choice.reasons.emplace_back(relaxation_reason(mode));
      candidate = latest_eligible_start();
    }
  } else {
    const std::size_t protected_index = grouping.eligible[m - p];
    const ContextRound& guarded = grouping.rounds[protected_index];
    bool earlier_work = false;
    for (std::size_t i = 0; i < protected_index; ++i) {
      const ContextRound& r = grouping.rounds[i];
      if (r.owner_user_index == guarded.owner_user_index &&
          (r.kind == RoundKind::Assistant || r.kind == RoundKind::Execution)) {
        earlier_work = true;
        break;
      }
    }
    if (earlier_work) {
      choice.reasons.emplace_back(kReasonUserTurnExpansionLimited);
      candidate = guarded.start;
    } else {
      candidate = guarded.owner_user_index;  // the tail grows back to the turn's user message
    }
    if (candidate == 0 && mode != BoundaryMode::Prune) {
      choice.reasons.emplace_back(relaxation_reason(mode));
      candidate = latest_eligible_start();
    }
  }
  choice.boundary = snap_to_round_start(messages, candidate);

  if (mode != BoundaryMode::Prune && m > 0) {
    const std::size_t latest_user = grouping.rounds[grouping.eligible[m - 1]].owner_user_index;
    if (choice.boundary > latest_user) {
      choice.boundary = snap_to_round_start(messages, latest_user);
      choice.reasons.emplace_back(mode == BoundaryMode::Summary ? kReasonSummaryPreservedUser
                                                                : kReasonEmergencyPreservedUser);
    }
  }
  return choice;
}

}  // namespace ov::core::compaction
