// ov/agent_runtime/streaming_loop/round_prompt.hpp: the sections of a turn's system prompt and
// the runtime notices the loop writes into every round.
//
// A system prompt is the base prompt followed by a fixed list of optional sections, each one
// that is present and not empty preceded by a blank line. Most sections are texts that the turn
// preparation or the agent keeps; a few are written here in every round from the session's
// state: the messaging-channel notice, the final-round tool-call limit notice, the open-task
// snapshot with its contract, the sub-agent runs that need a recovery decision, the Stop
// reminder and the queued runtime notes.
//
//   RoundNotices notices = collect_round_notices(db.get(), session_id);   // queries the store
//   RoundPrompt prompt = compose_round_prompt({.pieces = turn.pieces, .cached = cached,
//       .plan = plan, .final_round_limit = ledger_final ? configured_limit : 0, ...}, notices);
//   prompt.apply_to(request);   // system prompt, extra system blocks, round context fields
//
// None of the texts of this file can fail a round: a missing session, store or row, or a query
// error only leaves the text concerned out.
//
// Thread safety: pure functions and queries over caller-owned values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core {
struct ProviderRequest;
namespace session {
class SessionDB;
}  // namespace session
}  // namespace ov::core

namespace ov::agent_runtime::streaming_loop {

// `a` and `b` joined by a blank line; an absent or empty text counts as missing; nothing when
// both are missing.
std::optional<std::string> join_prompt_sections(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The notice of a session mirrored to a messaging conversation.
extern const std::string_view kImAttachmentNotice;
// The contract added to section 1 when an open-task snapshot exists.
std::string task_tracker_contract();
// The notice of the final round of a limited turn, for a configured limit of `display_limit`
// rounds: "# Tool-Call Limit Reached\n\nThis is the final allowed response ...".
std::string tool_call_limit_notice(std::uint32_t display_limit);

// The texts a turn keeps from its preparation. The five pieces come once per turn from the
// prompt preparation; all are absent in the restricted messaging view.
struct TurnPromptPieces {
  std::string base_prompt;
  std::optional<std::string> attached_knowledge;   // piece 1
  std::optional<std::string> im_attachment_data;   // piece 2: present when mirrored to a messaging chat
  // The session is mirrored to a messaging conversation (its data text may still be absent).
  bool im_attached = false;
  std::optional<std::string> user_profile;         // piece 3
  std::optional<std::string> session_policy;       // piece 4: the session's mode and policy sections
  std::optional<std::string> goal_state;           // piece 5: the open goal's state data
  std::optional<std::string> mcp_mentions;         // the MCP mention catalogue text
  std::optional<std::string> environment;          // the round environment scan's text
};

// The agent's six cached sections, in prompt order; all absent in the restricted messaging view.
struct CachedPromptSections {
  std::optional<std::string> awareness;
  std::optional<std::string> active_recall;
  std::optional<std::string> legacy_memory;
  std::optional<std::string> coding_profile;
  std::optional<std::string> procedure;
  std::optional<std::string> knowledge_recall;
};

// The agent's two plan sections.
struct PlanSections {
  std::optional<std::string> plan_prompt;    // plan-mode text and the plan context note
  std::optional<std::string> plan_document;  // plan extras and "Plan document:\n\n..."
};

// The turn-start system prompt: the base prompt, then sections 1 to 13 (plan prompt with piece
// 4; plan document with piece 5; the six cached sections; pieces 1, MCP mentions, 3,
// environment, 2).
std::string compose_turn_system_prompt(const TurnPromptPieces& pieces, const CachedPromptSections& cached,
                                       const PlanSections& plan);

// ---- the per-round texts that come from the session store

// One row of `tasks` as the snapshot reads it.
struct SessionTaskLine {
  std::int64_t id = 0;
  std::string content;
  std::optional<std::string> active_form;
  std::string status;
};

// The open-task snapshot of `tasks` (already filtered to status != "completed", listed order):
// up to five lines, a "more active task(s)" line, and the summary. Nothing for an empty list.
std::optional<std::string> render_active_task_snapshot(const std::vector<SessionTaskLine>& open_tasks);

// One sub-agent run that needs a recovery decision, or one retrying its provider.
struct SubagentRecoveryLine {
  std::string run_id;
  std::string child_session_id;
  std::string owner_kind;
  std::string owner_id;
  std::string status;                          // the run's status
  std::optional<std::string> terminal_reason;  // decision rows
  // Retrying rows only.
  bool retrying_provider = false;
  std::int64_t attempt = 0;
  std::int64_t max_attempts = 0;
  std::string next_attempt_at;
};

// The "<runtime-recovery>" block for the two lists (retrying rows first); nothing when both are
// empty.
std::optional<std::string> render_subagent_recovery_block(const std::vector<SubagentRecoveryLine>& retrying,
                                                          const std::vector<SubagentRecoveryLine>& decisions);

// What the store says about the session for this round. Every field is absent when the
// session, the store or the query is not available.
struct RoundNotices {
  std::optional<std::string> task_snapshot;     // render_active_task_snapshot of the open tasks
  std::optional<std::string> recovery_block;    // render_subagent_recovery_block
  std::optional<std::string> pause_reminder;    // "<session-paused>...</session-paused>"
};

// Queries the store for the three texts above (the pause lookup on the blocking pool). A null
// `db` or absent `session_id` gives no texts; every error only drops its text.
RoundNotices collect_round_notices(core::session::SessionDB* db, const std::optional<std::string>& session_id);

// ---- the round's prompt

struct RoundPromptInputs {
  TurnPromptPieces pieces;        // base prompt as refreshed for this round
  CachedPromptSections cached;
  PlanSections plan;
  // The configured limit when this round is the final round of a limited turn; 0 otherwise
  // (then no tool-call limit notice).
  std::uint32_t final_round_limit = 0;
  // The runtime notes taken from the agent this round (in order), and the notes carried from a
  // retried attempt of the same round (placed before them).
  std::vector<std::string> runtime_notes;
  std::optional<std::string> carried_runtime_notes;
  std::optional<std::string> lsp_diagnostics;
};

// The composed round: its sections and the whole system prompt.
struct RoundPrompt {
  std::string base_prompt;
  std::optional<std::string> section_1;        // plan prompt, policy, notices, contract, ledger
  std::optional<std::string> section_2;        // plan document, goal state, messaging data
  CachedPromptSections cached;
  std::optional<std::string> attached_knowledge;
  std::optional<std::string> mcp_mentions;
  std::optional<std::string> user_profile;
  std::optional<std::string> environment;
  std::optional<std::string> lsp_diagnostics;
  std::optional<std::string> runtime_context;  // task snapshot, then the runtime notes
  // The runtime notes text of this round (carried notes first), kept so that a retried attempt
  // of the round can carry it.
  std::optional<std::string> runtime_notes_text;
  // The base prompt followed by the 14 sections in order.
  std::string system_prompt;

  // Writes the round into a provider request: the base prompt as its stable system prompt,
  // section 1 and section 2 with the coding profile as the two extra system blocks, and the
  // data sections as the round context fields (awareness, active memory, legacy memory,
  // procedure, knowledge recall as related notes, attached knowledge, MCP mentions as the
  // capability catalogue, user profile, environment, LSP diagnostics, runtime context).
  void apply_to(core::ProviderRequest& request) const;
};

// Composes a round (steps 3, 4, 7, 9 and 10 of the round preparation and the round system
// prompt).
RoundPrompt compose_round_prompt(const RoundPromptInputs& inputs, const RoundNotices& notices);

}  // namespace ov::agent_runtime::streaming_loop
