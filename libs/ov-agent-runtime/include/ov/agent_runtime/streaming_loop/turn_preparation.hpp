// ov/agent_runtime/streaming_loop/turn_preparation.hpp: what a turn prepares once, before its
// first round.
//
// The preparation settles the conversation history the requests start from, classifies the
// message (coding profile, recall intent), fixes the turn's recall settings, refreshes the
// turn's prompt pieces, scans the working environment behind the process-wide gate, and
// composes the turn-start system prompt. The round limit is the loop's; the tool list comes
// with the tool catalogue.
//
//   TurnPreparation turn = prepare_turn(*agent, {.message = text, .cancel = &cancel,
//                                                .working_dir = cwd});
//   if (turn.cancelled) return empty_reply();
//   for (each round) prepare_round(..., turn, round_state, ...);
//
// Errors: a failing prompt refresh is thrown as it is; the environment scan never fails the
// turn (a time-out omits it). A cancellation that wins a race ends with `cancelled` set.
// Thread safety: one call per turn, on the turn's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/agent_runtime/streaming_loop/round_prompt.hpp"

namespace ov::core {
class AssistantAgent;
class StreamingAdapter;
}  // namespace ov::core

namespace ov::agent_runtime::streaming_loop {

// The active-memory recall settings of a turn.
struct RecallSettings {
  std::uint32_t candidate_limit = 24;  // 8..64
  std::uint32_t selection_limit = 4;   // 1..16
  bool recall_intent = false;          // the message asks to recall something
  bool enabled = true;
  friend bool operator==(const RecallSettings&, const RecallSettings&) = default;
};

// The configured active-memory limits (`candidateLimit`, `maxSelected`, `enabled`); absent
// when the agent has no active-memory configuration.
struct ActiveRecallLimits {
  std::uint64_t candidate_limit = 24;
  std::uint64_t max_selected = 4;
  bool enabled = true;
};

// Without limits: 24, 4, enabled, with the message's recall intent. With limits: the candidate
// limit clamped to 8..64, the selection limit raised to 1 and lowered to 16, the configured
// switch, and the recall intent only when enabled.
RecallSettings resolve_recall_settings(const std::optional<ActiveRecallLimits>& limits, std::string_view message);

// The turn's request history: a copy of `history` normalised by the adapter for its shape,
// with `user_content` appended as a user item (merged into a trailing user item) unless the
// message is already in the history.
std::vector<nlohmann::json> prepare_request_history(core::StreamingAdapter& adapter,
                                                    const std::vector<nlohmann::json>& history,
                                                    const nlohmann::json& user_content, bool message_in_history);

struct TurnPreparationRequest {
  // The turn's message: the agent's stored message when it has one, else the user text.
  std::string message;
  const std::atomic<bool>* cancel = nullptr;  // the turn's cancellation flag (required)
  // The active-memory limits; absent: those of the agent's definition (its memory settings,
  // warmed here; `maxSelected` is not configurable there yet and stays 4), or none when the
  // definition cannot be read.
  std::optional<ActiveRecallLimits> recall_limits;
  // Where the environment scan looks; no working directory: only the date.
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::filesystem::path> linked_project_dirs;
  // The agent's plan sections at turn start.
  PlanSections plan;
};

struct TurnPreparation {
  // The cancellation flag won a race: the turn ends with an empty reply, nothing else is set.
  bool cancelled = false;
  std::string provider_display_name;          // "Anthropic", "OpenAIChat", "OpenAIResponses", "Codex"
  std::optional<std::string> coding_profile;  // the per-turn coding profile hint
  RecallSettings recall;
  TurnPromptPieces pieces;                    // base prompt, the five pieces, MCP mentions, environment
  bool environment_timed_out = false;
  std::string turn_system_prompt;             // compose_turn_system_prompt of the above
};

// The agent's cached prompt sections (awareness suffix, active recall block, saved workflows
// block, knowledge recall block) with `coding_profile`; all absent in the restricted views.
CachedPromptSections cached_prompt_sections(core::AssistantAgent& agent,
                                            const std::optional<std::string>& coding_profile);

// Prepares the turn for `agent` (steps in order: provider name, the agent's incognito flag and
// per-turn recall slots refreshed, coding profile except in the restricted view, memory
// settings warmed and recall settings fixed, prompt refresh raced against cancellation,
// environment scan except in the restricted view, turn-start system prompt).
TurnPreparation prepare_turn(core::AssistantAgent& agent, const TurnPreparationRequest& request);

}  // namespace ov::agent_runtime::streaming_loop
