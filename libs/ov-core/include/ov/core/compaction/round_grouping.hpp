// ov/core/compaction/round_grouping.hpp: grouping a conversation into rounds and choosing the
// compaction boundary, the index that splits a changeable prefix from a protected tail.
//
// Every tier calls this in its own mode: pruning (Prune), summarisation (Summary) and
// emergency compaction (Emergency). The boundary never falls between two messages of one
// `_ov_round` run, and in summary and emergency modes the latest genuine user request always
// stays in the tail. Each decision is recorded as a stable reason code.
//
//   RoundGrouping g = build_round_grouping(messages, settings.preserve_recent_rounds);
//   BoundaryChoice b = compaction_boundary(g, messages, BoundaryMode::Summary);
//   // messages [0, b.boundary) may be summarised; [b.boundary, end) stays as it is
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core::compaction {

enum class RoundKind : std::uint8_t { User = 0, Assistant = 1, Execution = 2, Recovered = 3, Other = 4 };
std::string_view to_string(RoundKind kind);  // "user", "assistant", "execution", "recovered", "other"

// One group of consecutive messages [start, end).
struct ContextRound {
  std::optional<std::string> marker;  // shared `_ov_round`; absent for rounds built from call links
  std::size_t owner_user_index = 0;   // latest genuine user message at or before start (0: none)
  std::size_t start = 0;
  std::size_t end = 0;
  bool has_tool_calls = false;
  bool has_tool_results = false;
  RoundKind kind = RoundKind::Other;

  friend bool operator==(const ContextRound&, const ContextRound&) = default;
};

struct RoundGrouping {
  std::vector<ContextRound> rounds;   // in message order
  std::vector<std::size_t> eligible;  // indices into rounds whose kind is not Recovered
  std::size_t preserve = 1;           // max(preserve_recent_rounds, 1)
};

enum class BoundaryMode { Prune, Summary, Emergency };

// Reason codes, as they travel into logs and reports.
inline constexpr std::string_view kReasonNotEnoughRounds = "not_enough_rounds_for_prunable_prefix";
inline constexpr std::string_view kReasonUserTurnExpansionLimited =
    "user_turn_expansion_limited_by_prior_execution_rounds";
inline constexpr std::string_view kReasonSummaryRelaxed = "summary_boundary_relaxed_to_latest_round";
inline constexpr std::string_view kReasonEmergencyKeptLatest = "emergency_boundary_kept_latest_round";
inline constexpr std::string_view kReasonSummaryPreservedUser = "summary_boundary_preserved_latest_user_request";
inline constexpr std::string_view kReasonEmergencyPreservedUser = "emergency_boundary_preserved_latest_user_request";

struct BoundaryChoice {
  std::vector<ContextRound> rounds;
  std::vector<std::string> reasons;  // in the order they were added
  std::size_t boundary = 0;
};

// Groups the messages: a run of messages sharing one `_ov_round` marker is one round; an
// unmarked message that calls tools reaches forward to the last message answering its calls;
// a tool-result message right after such a round joins it.
std::vector<ContextRound> group_context_rounds(const nlohmann::json& messages);

RoundGrouping build_round_grouping(const nlohmann::json& messages, std::size_t preserve_recent_rounds);

// The boundary for `mode`, with the reasons that shaped it. 0 for an empty conversation.
BoundaryChoice compaction_boundary(const RoundGrouping& grouping, const nlohmann::json& messages,
                                   BoundaryMode mode);

// Moves `index` back to the first message of the `_ov_round` run it falls inside. 0 and
// indices at or past the end are returned unchanged.
std::size_t snap_to_round_start(const nlohmann::json& messages, std::size_t index);

}  // namespace ov::core::compaction
