// The sections of a turn's system prompt and the runtime notices of every round.
#include "ov/agent_runtime/streaming_loop/round_prompt.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <exception>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/core/agent/streaming_adapter.hpp"
#include "ov/core/session/autonomy_pauses.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_tasks.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

bool round_prompt_present(const std::optional<std::string>& text) { return text && !text->empty(); }

// The base prompt followed by each present, non-empty section after a blank line.
std::string round_prompt_join_all(const std::string& base,
                                  std::initializer_list<const std::optional<std::string>*> sections) {
  std::string out = base;
  for (const std::optional<std::string>* section : sections) {
    if (round_prompt_present(*section)) {
      out += "\n\n";
      out += **section;
    }
  }
  return out;
}

// "Lock error" and query failures only drop the text concerned; they are worth a debug line.
void round_prompt_note_failure(std::string_view what, const std::exception& e) {
  OV_LOG_DEBUG("agent", "round_notices", "{} unavailable: {}", what, e.what());
}

std::optional<std::string> round_prompt_task_snapshot(core::session::SessionDB& db, const std::string& session_id) {
  {
    core::session::SessionDB::ReaderGuard reader = db.acquire_reader();
    SQLite::Statement exists(reader.db(), "SELECT 1 FROM tasks WHERE session_id = ?1 AND status != 'completed' LIMIT 1");
    exists.bind(1, session_id);
    if (!exists.executeStep()) return std::nullopt;
  }
  std::vector<SessionTaskLine> open;
  for (core::session::SessionTask& task : core::session::list_session_tasks(db, session_id)) {
    if (task.status == "completed") continue;
    open.push_back({task.id, std::move(task.content), std::move(task.active_form), std::move(task.status)});
  }
  return render_active_task_snapshot(open);
}

constexpr const char* kRecoveryDecisionSql = R"sql(
SELECT r.run_id, r.child_session_id, r.owner_kind, r.owner_id, r.status, r.terminal_reason
FROM subagent_runs r
WHERE r.parent_session_id = ?1
  AND r.run_id IN (SELECT current_run_id FROM subagent_threads
                   WHERE parent_session_id = ?1 AND current_run_id IS NOT NULL)
  AND NOT EXISTS (SELECT 1 FROM subagent_result_deliveries d
                  WHERE d.run_id = r.run_id
                    AND (d.state = 'delivered' OR d.suppress_reason = 'explicitly_consumed'))
  AND (r.terminal_reason IN ('session_paused', 'provider_exhausted', 'deadline_exceeded', 'process_interrupted')
       OR EXISTS (SELECT 1 FROM subagent_result_deliveries d
                  WHERE d.run_id = r.run_id AND d.state = 'suppressed'
                    AND d.suppress_reason IN ('provider_retries_exhausted',
                                              'session_continue_uses_runtime_recovery')))
ORDER BY r.started_at DESC
LIMIT ?2
)sql";

constexpr const char* kRecoveryRetryingSql = R"sql(
SELECT r.run_id, r.child_session_id, r.owner_kind, r.owner_id, p.attempt, p.max_attempts, p.next_attempt_at
FROM subagent_runs r
JOIN subagent_provider_recovery p ON p.run_id = r.run_id
JOIN subagent_threads t ON t.current_run_id = r.run_id
WHERE t.parent_session_id = ?1 AND r.status = 'running'
ORDER BY p.updated_at DESC
LIMIT ?2
)sql";

constexpr int kRecoveryRowLimit = 8;

std::string round_prompt_text_column(SQLite::Statement& row, int column) {
  return row.getColumn(column).isNull() ? std::string() : row.getColumn(column).getString();
}

// The recovery rows of `session_id` that `sql` selects (at most kRecoveryRowLimit): the run,
// child session and owner columns first, then the ones `rest` reads into the line.
template <class ReadRest>
std::vector<SubagentRecoveryLine> round_prompt_recovery_rows(core::session::SessionDB& db,
                                                             const std::string& session_id, const char* sql,
                                                             ReadRest&& rest) {
  core::session::SessionDB::ReaderGuard reader = db.acquire_reader();
  SQLite::Statement q(reader.db(), sql);
  q.bind(1, session_id);
  q.bind(2, kRecoveryRowLimit);
  std::vector<SubagentRecoveryLine> rows;
  while (q.executeStep()) {
    SubagentRecoveryLine line;
    line.run_id = round_prompt_text_column(q, 0);
    line.child_session_id = round_prompt_text_column(q, 1);
    line.owner_kind = round_prompt_text_column(q, 2);
    line.owner_id = round_prompt_text_column(q, 3);
    rest(q, line);
    rows.push_back(std::move(line));
  }
  return rows;
}

std::vector<SubagentRecoveryLine> round_prompt_decision_rows(core::session::SessionDB& db,
                                                             const std::string& session_id) {
  return round_prompt_recovery_rows(db, session_id, kRecoveryDecisionSql,
                                    [](SQLite::Statement& q, SubagentRecoveryLine& line) {
                                      line.status = round_prompt_text_column(q, 4);
                                      if (!q.getColumn(5).isNull()) line.terminal_reason = q.getColumn(5).getString();
                                    });
}

std::vector<SubagentRecoveryLine> round_prompt_retrying_rows(core::session::SessionDB& db,
                                                             const std::string& session_id) {
  return round_prompt_recovery_rows(db, session_id, kRecoveryRetryingSql,
                                    [](SQLite::Statement& q, SubagentRecoveryLine& line) {
                                      line.status = "running";
                                      line.retrying_provider = true;
                                      line.attempt = q.getColumn(4).getInt64();
                                      line.max_attempts = q.getColumn(5).getInt64();
                                      line.next_attempt_at = round_prompt_text_column(q, 6);
                                    });
}

std::optional<std::string> round_prompt_pause_reminder(core::session::SessionDB& db, const std::string& session_id) {
  std::optional<core::session::AutonomyPause> pause = ov::run_blocking(
      "ov_core::agent::runtime_ledger::session_pause_reminder",
      [&] { return core::session::find_active_autonomy_pause(db, session_id); });
  if (!pause) return std::nullopt;
  const std::string workflows = nlohmann::json(pause->workflow_run_ids).dump();
  const std::string subagents = nlohmann::json(pause->subagent_run_ids).dump();
  return fmt::format(
      "<session-paused>\nThe user previously stopped this conversation and its durable autonomy fence is still "
      "active. If the latest foreground user message explicitly asks to continue, resume, proceed, or keep going "
      "(for example: '继续', '接着做', 'continue', or 'resume'), call `session_continue` before trying to restart "
      "Goal, Workflow, wakeup, or sub-agent work. If the user only asks for status, explanation, inspection, or a "
      "changed recovery plan, do not call it and keep the fence active. Never infer continuation from an "
      "autonomous/internal message.\n- pause_id={}\n- root_session_id={}\n- goal_id={}\n- workflow_run_ids={}\n"
      "- subagent_run_ids={}\n</session-paused>",
      pause->id, pause->session_id, pause->goal_id.value_or("none"), workflows, subagents);
}

}  // namespace

const std::string_view kImAttachmentNotice =
    "# IM Channel Attachment\n\nThis session is attached to an IM conversation and assistant replies may be "
    "mirrored there. Keep the response suitable for that audience while completing desktop or HTTP requests "
    "normally.";

std::string task_tracker_contract() {
  return "# Active Task Tracker Contract\n\nWhen an active task snapshot is present, keep it synchronized with "
         "actual progress. Call `task_update(id, status=\"completed\")` immediately after finishing a task; do not "
         "batch completions or wait until the end of the turn. Before the final reply, sweep the snapshot and close "
         "every task actually completed this turn. Revise or complete tasks that no longer reflect the work. Do not "
         "mention this internal tracking contract to the user.";
}

std::string tool_call_limit_notice(std::uint32_t display_limit) {
  return fmt::format(
      "# Tool-Call Limit Reached\n\nThis is the final allowed response for this user turn: the tool-call limit of "
      "{} rounds has been reached and tools are now unavailable. Tell the user this limit was reached, summarize "
      "what is done, list what remains, and ask them to send a new message such as \"继续\" if they want you to "
      "continue. Do not claim the whole task is complete unless every required item has actually been verified.",
      display_limit);
}

std::optional<std::string> join_prompt_sections(const std::optional<std::string>& a,
                                                const std::optional<std::string>& b) {
  const bool has_a = round_prompt_present(a);
  const bool has_b = round_prompt_present(b);
  if (has_a && has_b) return *a + "\n\n" + *b;
  if (has_a) return a;
  if (has_b) return b;
  return std::nullopt;
}

std::string compose_turn_system_prompt(const TurnPromptPieces& pieces, const CachedPromptSections& cached,
                                       const PlanSections& plan) {
  const std::optional<std::string> s1 = join_prompt_sections(plan.plan_prompt, pieces.session_policy);
  const std::optional<std::string> s2 = join_prompt_sections(plan.plan_document, pieces.goal_state);
  return round_prompt_join_all(pieces.base_prompt,
                               {&s1, &s2, &cached.awareness, &cached.active_recall, &cached.legacy_memory,
                                &cached.coding_profile, &cached.procedure, &cached.knowledge_recall,
                                &pieces.attached_knowledge, &pieces.mcp_mentions, &pieces.user_profile,
                                &pieces.environment, &pieces.im_attachment_data});
}

std::optional<std::string> render_active_task_snapshot(const std::vector<SessionTaskLine>& open_tasks) {
  if (open_tasks.empty()) return std::nullopt;
  std::string lines;
  std::size_t in_progress = 0;
  for (std::size_t i = 0; i < open_tasks.size(); ++i) {
    const SessionTaskLine& task = open_tasks[i];
    const bool running = task.status == "in_progress";
    if (running) ++in_progress;
    if (i >= 5) continue;
    const std::string& label =
        task.active_form && !task.active_form->empty() ? *task.active_form : task.content;
    lines += fmt::format("  - [{}] (id={}) {}\n", running ? "in_progress" : "pending", task.id, label);
  }
  const std::size_t n = open_tasks.size();
  if (n >= 6) lines += fmt::format("  - … {} more active task(s)\n", n - 5);
  std::string summary;
  if (in_progress == 0) {
    summary = fmt::format("{} pending task(s) remain.", n);
  } else if (in_progress == n) {
    summary = fmt::format("{} task(s) currently marked in_progress.", n);
  } else {
    summary = fmt::format("{} in_progress, {} pending task(s) remain.", in_progress, n - in_progress);
  }
  return "Active task tracker snapshot (single source of truth for progress):\n" + lines + "\n" + summary;
}

std::optional<std::string> render_subagent_recovery_block(const std::vector<SubagentRecoveryLine>& retrying,
                                                          const std::vector<SubagentRecoveryLine>& decisions) {
  if (retrying.empty() && decisions.empty()) return std::nullopt;
  std::vector<std::string> lines;
  lines.emplace_back("<runtime-recovery>");
  lines.emplace_back(
      "The following current sub-agent attempts need a recovery decision, or their automatic parent-result "
      "delivery exhausted its retries. Inspect each thread first. Continue only resumable unfinished work; for a "
      "completed thread, fetch its result and respond without rerunning it. Never repeat completed side effects "
      "blindly. Workflow-owned threads must be resumed through their Workflow controller.");
  for (const SubagentRecoveryLine& r : retrying) {
    lines.push_back(fmt::format(
        "- run_id={} thread_id={} owner={}:{} status=retrying_provider attempt={}/{} next_attempt_at={}", r.run_id,
        r.child_session_id, r.owner_kind, r.owner_id, r.attempt, r.max_attempts, r.next_attempt_at));
  }
  for (const SubagentRecoveryLine& r : decisions) {
    if (r.status == "completed") {
      lines.push_back(fmt::format(
          "- run_id={} thread_id={} owner={}:{} status=result_delivery_exhausted action=inspect_completed_result",
          r.run_id, r.child_session_id, r.owner_kind, r.owner_id));
    } else {
      lines.push_back(fmt::format("- run_id={} thread_id={} owner={}:{} status={} reason={}", r.run_id,
                                  r.child_session_id, r.owner_kind, r.owner_id, r.status,
                                  r.terminal_reason.value_or("unknown")));
    }
  }
  lines.emplace_back("</runtime-recovery>");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

RoundNotices collect_round_notices(core::session::SessionDB* db, const std::optional<std::string>& session_id) {
  RoundNotices notices;
  if (db == nullptr || !session_id) return notices;
  try {
    notices.task_snapshot = round_prompt_task_snapshot(*db, *session_id);
  } catch (const std::exception& e) {
    round_prompt_note_failure("active task snapshot", e);
  }
  std::vector<SubagentRecoveryLine> decisions;
  std::vector<SubagentRecoveryLine> retrying;
  bool decisions_ok = true;
  try {
    decisions = round_prompt_decision_rows(*db, *session_id);
  } catch (const std::exception& e) {
    decisions_ok = false;
    round_prompt_note_failure("sub-agent recovery block", e);
  }
  if (decisions_ok) {
    try {
      retrying = round_prompt_retrying_rows(*db, *session_id);
    } catch (const std::exception& e) {
      round_prompt_note_failure("sub-agent provider recovery rows", e);
    }
    notices.recovery_block = render_subagent_recovery_block(retrying, decisions);
  }
  try {
    notices.pause_reminder = round_prompt_pause_reminder(*db, *session_id);
  } catch (const std::exception& e) {
    round_prompt_note_failure("session pause reminder", e);
  }
  return notices;
}

RoundPrompt compose_round_prompt(const RoundPromptInputs& inputs, const RoundNotices& notices) {
  const TurnPromptPieces& pieces = inputs.pieces;
  RoundPrompt out;
  out.base_prompt = pieces.base_prompt;

  // Section 1: plan prompt with the policy, the messaging notice, the final-round notice.
  std::optional<std::string> s1 = join_prompt_sections(inputs.plan.plan_prompt, pieces.session_policy);
  if (pieces.im_attached || round_prompt_present(pieces.im_attachment_data)) s1 = join_prompt_sections(s1, std::string(kImAttachmentNotice));
  if (inputs.final_round_limit != 0) s1 = join_prompt_sections(s1, tool_call_limit_notice(inputs.final_round_limit));
  // Section 2: plan document, goal state, messaging data.
  out.section_2 = join_prompt_sections(join_prompt_sections(inputs.plan.plan_document, pieces.goal_state),
                                       pieces.im_attachment_data);
  if (notices.task_snapshot) s1 = join_prompt_sections(s1, task_tracker_contract());
  s1 = join_prompt_sections(s1, join_prompt_sections(notices.recovery_block, notices.pause_reminder));
  out.section_1 = std::move(s1);

  // Runtime notes: carried notes of a retried attempt first, then the ones taken this round.
  std::optional<std::string> taken;
  for (const std::string& note : inputs.runtime_notes) {
    taken = taken ? *taken + "\n\n" + note : note;
  }
  out.runtime_notes_text = join_prompt_sections(inputs.carried_runtime_notes, taken);
  out.runtime_context = join_prompt_sections(notices.task_snapshot, out.runtime_notes_text);

  out.cached = inputs.cached;
  out.attached_knowledge = pieces.attached_knowledge;
  out.mcp_mentions = pieces.mcp_mentions;
  out.user_profile = pieces.user_profile;
  out.environment = pieces.environment;
  out.lsp_diagnostics = inputs.lsp_diagnostics;
  out.system_prompt = round_prompt_join_all(
      out.base_prompt, {&out.section_1, &out.section_2, &out.cached.awareness, &out.cached.active_recall,
                        &out.cached.legacy_memory, &out.cached.coding_profile, &out.cached.procedure,
                        &out.cached.knowledge_recall, &out.attached_knowledge, &out.mcp_mentions, &out.user_profile,
                        &out.environment, &out.lsp_diagnostics, &out.runtime_context});
  return out;
}

void RoundPrompt::apply_to(core::ProviderRequest& request) const {
  auto present_or_none = [](const std::optional<std::string>& text) {
    return round_prompt_present(text) ? text : std::nullopt;
  };
  request.system_prompt = base_prompt;
  request.extra_system_block = present_or_none(section_1);
  request.extra_system_block_2 = join_prompt_sections(section_2, cached.coding_profile);
  core::RoundContext& c = request.round_context;
  c.awareness = present_or_none(cached.awareness);
  c.active_memory = present_or_none(cached.active_recall);
  c.legacy_memory = present_or_none(cached.legacy_memory);
  c.procedure_memory = present_or_none(cached.procedure);
  c.related_notes = present_or_none(cached.knowledge_recall);
  c.attached_knowledge = present_or_none(attached_knowledge);
  c.capability_catalog = present_or_none(mcp_mentions);
  c.user_profile = present_or_none(user_profile);
  c.environment = present_or_none(environment);
  c.lsp_diagnostics = present_or_none(lsp_diagnostics);
  c.task_and_hook_context = present_or_none(runtime_context);
}

}  // namespace ov::agent_runtime::streaming_loop
