// The sub-agent runs, teams, goals, workflows, loops and managed worktrees tables of the session database.
#include "ov/core/session/schema_subagents.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "ov/base/error.hpp"
#include "session/schema_columns.hpp"
#include "session/schema_parts.hpp"
#include "session/schema_triggers.hpp"

namespace ov::core::session {
namespace {

// The current shape of managed_worktrees; also what the rebuild of an older table creates.
constexpr const char* kWorktreeTable = R"sql(
CREATE TABLE IF NOT EXISTS managed_worktrees (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  child_session_id TEXT,
  workflow_run_id TEXT,
  purpose TEXT NOT NULL,
  state TEXT NOT NULL,
  label TEXT,
  repo_root TEXT NOT NULL,
  source_working_dir TEXT NOT NULL,
  path TEXT NOT NULL,
  base_ref TEXT,
  base_branch TEXT,
  base_sha TEXT,
  git_branch TEXT,
  dirty_snapshot_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  restored_at TEXT,
  handed_off_at TEXT,
  path_source TEXT NOT NULL DEFAULT 'builtin',
  owner_session_id TEXT,
  owner_scheduled_task_id TEXT,
  scheduled_task_id TEXT,
  runtime_session_id TEXT,
  runtime_run_id TEXT,
  handoff_session_id TEXT,
  FOREIGN KEY (child_session_id) REFERENCES sessions(id) ON DELETE SET NULL,
  FOREIGN KEY (owner_session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (runtime_session_id) REFERENCES sessions(id) ON DELETE SET NULL,
  FOREIGN KEY (handoff_session_id) REFERENCES sessions(id) ON DELETE SET NULL,
  CHECK ((owner_session_id IS NOT NULL AND owner_scheduled_task_id IS NULL) OR (owner_session_id IS NULL AND owner_scheduled_task_id IS NOT NULL))
);
)sql";

// The sub-agent run tables, created early: the start-up repair of duplicate active runs
// runs before the one-active-run index exists.
constexpr const char* kRunTables = R"sql(
CREATE TABLE IF NOT EXISTS subagent_runs (
  run_id TEXT PRIMARY KEY,
  parent_session_id TEXT NOT NULL,
  parent_agent_id TEXT NOT NULL,
  child_agent_id TEXT NOT NULL,
  child_session_id TEXT NOT NULL,
  task TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'spawning',
  result TEXT,
  error TEXT,
  depth INTEGER NOT NULL DEFAULT 1,
  model_used TEXT,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  duration_ms INTEGER,
  label TEXT,
  attachment_count INTEGER DEFAULT 0,
  input_tokens INTEGER,
  output_tokens INTEGER,
  continuation_of_run_id TEXT,
  trigger_kind TEXT NOT NULL DEFAULT 'spawn',
  terminal_reason TEXT,
  runner_owner TEXT,
  lease_epoch INTEGER NOT NULL DEFAULT 0,
  last_heartbeat_at TEXT,
  delivery_kind TEXT NOT NULL DEFAULT 'parent',
  launch_spec_json TEXT,
  owner_kind TEXT NOT NULL DEFAULT 'parent_session',
  owner_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_subagent_parent ON subagent_runs(parent_session_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_subagent_status ON subagent_runs(status);
CREATE INDEX IF NOT EXISTS idx_subagent_label ON subagent_runs(label);
CREATE TABLE IF NOT EXISTS subagent_provider_recovery (
  run_id TEXT PRIMARY KEY REFERENCES subagent_runs(run_id) ON DELETE CASCADE,
  attempt INTEGER NOT NULL,
  max_attempts INTEGER NOT NULL,
  next_attempt_at TEXT NOT NULL,
  last_error TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS subagent_threads (
  thread_id TEXT PRIMARY KEY,
  parent_session_id TEXT NOT NULL,
  parent_agent_id TEXT NOT NULL,
  child_agent_id TEXT NOT NULL,
  depth INTEGER NOT NULL,
  owner_kind TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  lifecycle_state TEXT NOT NULL DEFAULT 'open',
  current_run_id TEXT,
  lease_epoch INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_subagent_threads_parent ON subagent_threads(parent_session_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_subagent_threads_owner ON subagent_threads(owner_kind, owner_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS subagent_dispatches (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL,
  source_run_id TEXT NOT NULL,
  target_run_id TEXT,
  dispatch_kind TEXT NOT NULL,
  owner_kind TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  message TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  delivered_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_subagent_dispatches_thread ON subagent_dispatches(thread_id, created_at DESC);
CREATE TABLE IF NOT EXISTS subagent_result_deliveries (
  run_id TEXT PRIMARY KEY,
  parent_session_id TEXT NOT NULL,
  state TEXT NOT NULL,
  suppress_reason TEXT,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  requested_at TEXT NOT NULL,
  delivered_at TEXT,
  last_error TEXT
);
CREATE INDEX IF NOT EXISTS idx_subagent_result_deliveries_pending ON subagent_result_deliveries(state, requested_at);
)sql";

constexpr const char* kActiveRunIndex = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_subagent_one_active_run_per_thread ON subagent_runs(child_session_id) WHERE status in ('queued', 'spawning', 'running');
)sql";

// The other tables and indexes.
constexpr const char* kSubagentTables = R"sql(
CREATE TABLE IF NOT EXISTS acp_runs (
  run_id TEXT PRIMARY KEY,
  parent_session_id TEXT NOT NULL,
  backend_id TEXT NOT NULL,
  external_session_id TEXT,
  task TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'starting',
  result TEXT,
  error TEXT,
  model_used TEXT,
  started_at TEXT NOT NULL DEFAULT (datetime('now')),
  finished_at TEXT,
  duration_ms INTEGER,
  input_tokens INTEGER,
  output_tokens INTEGER,
  label TEXT,
  pid INTEGER
);
CREATE INDEX IF NOT EXISTS idx_acp_runs_parent ON acp_runs(parent_session_id);
CREATE INDEX IF NOT EXISTS idx_acp_runs_status ON acp_runs(status);
CREATE TABLE IF NOT EXISTS goals (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  objective TEXT NOT NULL,
  completion_criteria TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL DEFAULT 1,
  domain TEXT,
  workflow_template_id TEXT,
  workflow_template_version TEXT,
  workflow_task_type TEXT,
  state TEXT NOT NULL,
  mode_snapshot TEXT,
  budget_token_limit INTEGER,
  budget_time_limit_secs INTEGER,
  budget_turn_limit INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT,
  final_summary TEXT,
  final_evidence_json TEXT NOT NULL DEFAULT '{}',
  blocked_reason TEXT,
  last_evaluator_result_json TEXT NOT NULL DEFAULT '{}',
  closure_decision TEXT,
  closure_reason TEXT,
  closed_at TEXT,
  follow_up_json TEXT NOT NULL DEFAULT '[]',
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_goals_session_updated ON goals(session_id, updated_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_goals_session_open ON goals(session_id) WHERE state in ('active','paused','evaluating','blocked');
CREATE TABLE IF NOT EXISTS goal_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  goal_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (goal_id) REFERENCES goals(id) ON DELETE CASCADE,
  UNIQUE (goal_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_goal_events_goal_seq ON goal_events(goal_id, seq);
CREATE INDEX IF NOT EXISTS idx_goal_events_goal_kind_seq ON goal_events(goal_id, kind, seq);
CREATE TABLE IF NOT EXISTS goal_links (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  goal_id TEXT NOT NULL,
  target_type TEXT NOT NULL,
  target_id TEXT NOT NULL,
  relation TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  FOREIGN KEY (goal_id) REFERENCES goals(id) ON DELETE CASCADE,
  UNIQUE (goal_id, target_type, target_id, relation)
);
CREATE INDEX IF NOT EXISTS idx_goal_links_goal ON goal_links(goal_id);
CREATE INDEX IF NOT EXISTS idx_goal_links_target ON goal_links(target_type, target_id);
CREATE TABLE IF NOT EXISTS goal_criterion_specs (
  goal_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  id TEXT NOT NULL,
  text TEXT NOT NULL,
  kind TEXT NOT NULL,
  check_kind TEXT NOT NULL,
  expected_evidence_json TEXT NOT NULL DEFAULT '[]',
  inferred INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  PRIMARY KEY (goal_id, revision, id),
  FOREIGN KEY (goal_id) REFERENCES goals(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_goal_criterion_specs_revision ON goal_criterion_specs(goal_id, revision, id);
CREATE TABLE IF NOT EXISTS goal_grader_runs (
  id TEXT PRIMARY KEY,
  goal_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  evaluation_key TEXT NOT NULL,
  strict INTEGER NOT NULL DEFAULT 0,
  attempt INTEGER NOT NULL,
  state TEXT NOT NULL,
  result_json TEXT NOT NULL DEFAULT '{}',
  model TEXT,
  usage_json TEXT NOT NULL DEFAULT '{}',
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (goal_id) REFERENCES goals(id) ON DELETE CASCADE,
  UNIQUE (evaluation_key, strict, attempt)
);
CREATE INDEX IF NOT EXISTS idx_goal_grader_runs_goal ON goal_grader_runs(goal_id, revision, evaluation_key, strict, attempt DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_managed_worktrees_path ON managed_worktrees(path);
CREATE INDEX IF NOT EXISTS idx_managed_worktrees_session_updated ON managed_worktrees(owner_session_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_managed_worktrees_child ON managed_worktrees(child_session_id);
CREATE INDEX IF NOT EXISTS idx_managed_worktrees_workflow ON managed_worktrees(workflow_run_id);
CREATE INDEX IF NOT EXISTS idx_managed_worktrees_state ON managed_worktrees(state);
CREATE UNIQUE INDEX IF NOT EXISTS idx_managed_worktrees_scheduled_task_owner ON managed_worktrees(owner_scheduled_task_id) WHERE purpose='scheduled_task' and owner_scheduled_task_id is not null;
CREATE TABLE IF NOT EXISTS scheduled_worktree_pending (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS project_bootstrap_runs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  session_id TEXT,
  worktree_id TEXT,
  launch_mode TEXT NOT NULL,
  base_ref TEXT,
  include_local_changes INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  stage TEXT NOT NULL,
  error_code TEXT,
  error_message TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  completed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_project_bootstrap_project_updated ON project_bootstrap_runs(project_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_project_bootstrap_session ON project_bootstrap_runs(session_id);
CREATE TABLE IF NOT EXISTS git_operation_runs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  operation TEXT NOT NULL,
  status TEXT NOT NULL,
  stage TEXT NOT NULL,
  before_head TEXT,
  after_head TEXT,
  result_json TEXT,
  error_code TEXT,
  error_message TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  completed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_git_operation_session ON git_operation_runs(session_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS workflow_runs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  execution_mode TEXT NOT NULL,
  script_hash TEXT NOT NULL,
  script_source TEXT NOT NULL,
  budget_json TEXT NOT NULL DEFAULT '{}',
  cursor_seq INTEGER NOT NULL DEFAULT 0,
  primary_owner TEXT,
  blocked_reason TEXT,
  parent_run_id TEXT,
  origin TEXT,
  goal_id TEXT,
  goal_criterion_id TEXT,
  goal_criterion_text TEXT,
  goal_criterion_kind TEXT,
  goal_revision INTEGER,
  worktree_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (parent_run_id) REFERENCES workflow_runs(id) ON DELETE SET NULL,
  FOREIGN KEY (goal_id) REFERENCES goals(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_session_updated ON workflow_runs(session_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_state ON workflow_runs(state);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_parent ON workflow_runs(parent_run_id);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_goal ON workflow_runs(goal_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_goal_criterion ON workflow_runs(goal_id, goal_criterion_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_worktree ON workflow_runs(worktree_id);
CREATE TABLE IF NOT EXISTS workflow_ops (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  op_key TEXT NOT NULL,
  op_type TEXT NOT NULL,
  effect_class TEXT NOT NULL,
  input_hash TEXT NOT NULL,
  input_json TEXT NOT NULL,
  state TEXT NOT NULL,
  output_json TEXT,
  error_json TEXT,
  child_handle TEXT,
  started_at TEXT NOT NULL,
  completed_at TEXT,
  FOREIGN KEY (run_id) REFERENCES workflow_runs(id) ON DELETE CASCADE,
  UNIQUE (run_id, op_key)
);
CREATE INDEX IF NOT EXISTS idx_workflow_ops_run ON workflow_ops(run_id, op_key);
CREATE INDEX IF NOT EXISTS idx_workflow_ops_state ON workflow_ops(state);
CREATE TABLE IF NOT EXISTS workflow_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  type TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (run_id) REFERENCES workflow_runs(id) ON DELETE CASCADE,
  UNIQUE (run_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_workflow_events_run_seq ON workflow_events(run_id, seq);
CREATE INDEX IF NOT EXISTS idx_workflow_events_type_id ON workflow_events(type, id);
CREATE TABLE IF NOT EXISTS workflow_run_controls (
  run_id TEXT PRIMARY KEY,
  api_version INTEGER NOT NULL,
  meta_json TEXT NOT NULL DEFAULT '{}',
  meta_hash TEXT NOT NULL,
  args_json TEXT NOT NULL DEFAULT '{}',
  args_hash TEXT NOT NULL,
  resume_from_run_id TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (run_id) REFERENCES workflow_runs(id) ON DELETE CASCADE,
  FOREIGN KEY (resume_from_run_id) REFERENCES workflow_runs(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_workflow_run_controls_resume ON workflow_run_controls(resume_from_run_id);
CREATE TABLE IF NOT EXISTS workflow_agent_attempts (
  workflow_run_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  source_op_id TEXT NOT NULL,
  continuation_of_run_id TEXT,
  role TEXT NOT NULL,
  control_mode TEXT NOT NULL DEFAULT 'control',
  resolution_state TEXT NOT NULL DEFAULT 'pending',
  resolution_reason TEXT,
  resolved_by_run_id TEXT,
  created_at TEXT NOT NULL,
  PRIMARY KEY (workflow_run_id, run_id),
  FOREIGN KEY (workflow_run_id) REFERENCES workflow_runs(id) ON DELETE CASCADE,
  FOREIGN KEY (source_op_id) REFERENCES workflow_ops(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_workflow_agent_attempts_thread ON workflow_agent_attempts(workflow_run_id, thread_id, created_at);
CREATE INDEX IF NOT EXISTS idx_workflow_agent_attempts_run ON workflow_agent_attempts(run_id);
CREATE TABLE IF NOT EXISTS saved_workflow_templates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  scope TEXT NOT NULL,
  project_id TEXT,
  kind TEXT NOT NULL,
  execution_mode TEXT NOT NULL,
  script_hash TEXT NOT NULL,
  script_source TEXT NOT NULL,
  budget_json TEXT NOT NULL DEFAULT '{}',
  source_run_id TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (source_run_id) REFERENCES workflow_runs(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_saved_workflow_templates_scope_updated ON saved_workflow_templates(scope, project_id, enabled, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_saved_workflow_templates_source_run ON saved_workflow_templates(source_run_id);
CREATE TABLE IF NOT EXISTS loop_schedules (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  goal_id TEXT,
  goal_criterion_id TEXT,
  goal_criterion_text TEXT,
  goal_criterion_kind TEXT,
  goal_revision INTEGER,
  cron_job_id TEXT NOT NULL UNIQUE,
  prompt TEXT NOT NULL,
  trigger_kind TEXT NOT NULL,
  trigger_spec_json TEXT NOT NULL DEFAULT '{}',
  execution_strategy TEXT NOT NULL DEFAULT 'continue',
  state TEXT NOT NULL,
  max_runs INTEGER,
  run_count INTEGER NOT NULL DEFAULT 0,
  max_runtime_secs INTEGER,
  token_budget INTEGER,
  cost_budget_micros INTEGER,
  progress_state TEXT,
  progress_summary TEXT,
  no_progress_streak INTEGER NOT NULL DEFAULT 0,
  failure_streak INTEGER NOT NULL DEFAULT 0,
  max_no_progress_runs INTEGER NOT NULL DEFAULT 3,
  max_failures INTEGER NOT NULL DEFAULT 3,
  backoff_secs INTEGER NOT NULL DEFAULT 300,
  approval_policy_snapshot_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT,
  blocked_reason TEXT,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (goal_id) REFERENCES goals(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_loop_schedules_session_updated ON loop_schedules(session_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_loop_schedules_state ON loop_schedules(state);
CREATE INDEX IF NOT EXISTS idx_loop_schedules_goal ON loop_schedules(goal_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_loop_schedules_goal_criterion ON loop_schedules(goal_id, goal_criterion_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS loop_runs (
  id TEXT PRIMARY KEY,
  loop_id TEXT NOT NULL,
  cron_job_id TEXT NOT NULL,
  cron_run_log_id INTEGER,
  session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  state TEXT NOT NULL,
  trigger_reason TEXT NOT NULL,
  result_summary TEXT,
  error TEXT,
  progress_state TEXT,
  progress_delta_json TEXT NOT NULL DEFAULT '{}',
  no_progress_reason TEXT,
  scheduling_decision TEXT,
  trace_json TEXT NOT NULL DEFAULT '{}',
  started_at TEXT NOT NULL,
  finished_at TEXT,
  FOREIGN KEY (loop_id) REFERENCES loop_schedules(id) ON DELETE CASCADE,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_loop_runs_loop_seq ON loop_runs(loop_id, seq DESC);
CREATE INDEX IF NOT EXISTS idx_loop_runs_cron ON loop_runs(cron_job_id, started_at DESC);
CREATE TABLE IF NOT EXISTS loop_event_ticks (
  id TEXT PRIMARY KEY,
  loop_id TEXT NOT NULL,
  event_name TEXT NOT NULL,
  event_fingerprint TEXT NOT NULL,
  event_payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  consumed_at TEXT,
  loop_run_id TEXT,
  FOREIGN KEY (loop_id) REFERENCES loop_schedules(id) ON DELETE CASCADE,
  FOREIGN KEY (loop_run_id) REFERENCES loop_runs(id) ON DELETE SET NULL,
  UNIQUE (loop_id, event_fingerprint)
);
CREATE INDEX IF NOT EXISTS idx_loop_event_ticks_loop_pending ON loop_event_ticks(loop_id, consumed_at, created_at);
CREATE TABLE IF NOT EXISTS loop_watches (
  id TEXT PRIMARY KEY,
  loop_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  spec_json TEXT NOT NULL DEFAULT '{}',
  active INTEGER NOT NULL DEFAULT 1,
  generation INTEGER NOT NULL DEFAULT 1,
  last_event_at TEXT,
  last_fingerprint TEXT,
  failure_count INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  monitor_job_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (loop_id) REFERENCES loop_schedules(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_loop_watches_loop_active ON loop_watches(loop_id, active, updated_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_loop_watches_loop_kind_spec ON loop_watches(loop_id, kind, spec_json);
CREATE TABLE IF NOT EXISTS teams (
  team_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  lead_session_id TEXT NOT NULL,
  lead_agent_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  template_id TEXT,
  config_json TEXT DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS team_members (
  member_id TEXT PRIMARY KEY,
  team_id TEXT NOT NULL,
  name TEXT NOT NULL,
  agent_id TEXT NOT NULL DEFAULT 'ov-main',
  role TEXT NOT NULL DEFAULT 'worker',
  status TEXT NOT NULL DEFAULT 'idle',
  run_id TEXT,
  session_id TEXT,
  color TEXT NOT NULL DEFAULT '#3B82F6',
  current_task_id INTEGER,
  model_override TEXT,
  role_description TEXT,
  joined_at TEXT NOT NULL,
  last_active_at TEXT,
  input_tokens INTEGER DEFAULT 0,
  output_tokens INTEGER DEFAULT 0,
  FOREIGN KEY (team_id) REFERENCES teams(team_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_team_members_team ON team_members(team_id);
CREATE TABLE IF NOT EXISTS team_messages (
  message_id TEXT PRIMARY KEY,
  team_id TEXT NOT NULL,
  from_member_id TEXT NOT NULL,
  to_member_id TEXT,
  content TEXT NOT NULL,
  message_type TEXT NOT NULL DEFAULT 'chat',
  timestamp TEXT NOT NULL,
  FOREIGN KEY (team_id) REFERENCES teams(team_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_team_messages_team ON team_messages(team_id, timestamp DESC);
CREATE TABLE IF NOT EXISTS team_tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  team_id TEXT NOT NULL,
  content TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  owner_member_id TEXT,
  priority INTEGER NOT NULL DEFAULT 100,
  blocked_by TEXT DEFAULT '[]',
  blocks TEXT DEFAULT '[]',
  column_name TEXT NOT NULL DEFAULT 'todo',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (team_id) REFERENCES teams(team_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_team_tasks_team ON team_tasks(team_id);
CREATE TABLE IF NOT EXISTS team_templates (
  template_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  members_json TEXT NOT NULL DEFAULT '[]',
  builtin INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT ''
);
)sql";

// A session that a scheduled run's worktree is kept for cannot be deleted under it.
// Replaced whenever its stored form differs from this one.
constexpr const char* kSubagentTriggers = R"sql(
DROP TRIGGER IF EXISTS scheduled_worktree_session_custody_bd;
CREATE TRIGGER scheduled_worktree_session_custody_bd
BEFORE DELETE ON sessions
WHEN EXISTS (
  SELECT 1 FROM managed_worktrees
  WHERE purpose IN ('scheduled_run', 'scheduled_task')
    AND (owner_session_id = OLD.id OR runtime_session_id = OLD.id OR handoff_session_id = OLD.id))
BEGIN
  SELECT RAISE(ABORT, 'workspace_session_custody');
END;
)sql";

const LaterColumn kSubagentRunColumns[] = {
    {"subagent_runs", "continuation_of_run_id", "TEXT"},
    {"subagent_runs", "trigger_kind", "TEXT NOT NULL DEFAULT 'spawn'"},
    {"subagent_runs", "terminal_reason", "TEXT"},
    {"subagent_runs", "runner_owner", "TEXT"},
    {"subagent_runs", "lease_epoch", "INTEGER NOT NULL DEFAULT 0"},
    {"subagent_runs", "last_heartbeat_at", "TEXT"},
    {"subagent_runs", "delivery_kind", "TEXT NOT NULL DEFAULT 'parent'"},
    {"subagent_runs", "launch_spec_json", "TEXT"},
    {"subagent_runs", "owner_kind", "TEXT NOT NULL DEFAULT 'parent_session'"},
    {"subagent_runs", "owner_id", "TEXT NOT NULL DEFAULT ''"},
};

const LaterColumn kSubagentLaterColumns[] = {
    {"goals", "revision", "INTEGER NOT NULL DEFAULT 1"},
    {"goals", "domain", "TEXT"},
    {"goals", "workflow_template_id", "TEXT"},
    {"goals", "workflow_template_version", "TEXT"},
    {"goals", "workflow_task_type", "TEXT"},
    {"goals", "closure_decision", "TEXT"},
    {"goals", "closure_reason", "TEXT"},
    {"goals", "closed_at", "TEXT"},
    {"goals", "follow_up_json", "TEXT NOT NULL DEFAULT '[]'"},
    // owner_session_id is not among these: a table without it is rebuilt, not extended.
    {"managed_worktrees", "child_session_id", "TEXT"},
    {"managed_worktrees", "workflow_run_id", "TEXT"},
    {"managed_worktrees", "dirty_snapshot_json", "TEXT"},
    {"managed_worktrees", "handed_off_at", "TEXT"},
    {"managed_worktrees", "path_source", "TEXT NOT NULL DEFAULT 'builtin'"},
    {"workflow_runs", "parent_run_id", "TEXT"},
    {"workflow_agent_attempts", "control_mode", "TEXT NOT NULL DEFAULT 'control'"},
    {"workflow_agent_attempts", "resolution_state", "TEXT NOT NULL DEFAULT 'pending'"},
    {"workflow_agent_attempts", "resolution_reason", "TEXT"},
    {"workflow_agent_attempts", "resolved_by_run_id", "TEXT"},
    {"workflow_runs", "origin", "TEXT"},
    {"workflow_runs", "goal_id", "TEXT"},
    {"workflow_runs", "goal_criterion_id", "TEXT"},
    {"workflow_runs", "goal_criterion_text", "TEXT"},
    {"workflow_runs", "goal_criterion_kind", "TEXT"},
    {"workflow_runs", "goal_revision", "INTEGER"},
    {"workflow_runs", "worktree_id", "TEXT"},
    {"loop_schedules", "execution_strategy", "TEXT NOT NULL DEFAULT 'continue'"},
    {"loop_schedules", "goal_criterion_id", "TEXT"},
    {"loop_schedules", "goal_criterion_text", "TEXT"},
    {"loop_schedules", "goal_criterion_kind", "TEXT"},
    {"loop_schedules", "goal_revision", "INTEGER"},
    {"loop_schedules", "progress_state", "TEXT"},
    {"loop_schedules", "progress_summary", "TEXT"},
    {"loop_schedules", "no_progress_streak", "INTEGER NOT NULL DEFAULT 0"},
    {"loop_schedules", "failure_streak", "INTEGER NOT NULL DEFAULT 0"},
    {"loop_schedules", "max_no_progress_runs", "INTEGER NOT NULL DEFAULT 3"},
    {"loop_schedules", "max_failures", "INTEGER NOT NULL DEFAULT 3"},
    {"loop_schedules", "backoff_secs", "INTEGER NOT NULL DEFAULT 300"},
    {"loop_runs", "progress_state", "TEXT"},
    {"loop_watches", "monitor_job_id", "TEXT"},
    {"loop_runs", "progress_delta_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"loop_runs", "no_progress_reason", "TEXT"},
    {"loop_runs", "scheduling_decision", "TEXT"},
    {"team_members", "role_description", "TEXT"},
    {"team_templates", "updated_at", "TEXT NOT NULL DEFAULT ''"},
};

}  // namespace

void ensure_subagents_schema(SQLite::Database& db) {
  ov::with_context("creating the sub-agent runs, teams, goals, workflows, loops and managed worktrees tables", [&] {
    add_later_columns(db, kSubagentRunColumns);
    add_later_columns(db, kSubagentLaterColumns);
    db.exec(kRunTables);
    db.exec(kActiveRunIndex);
    db.exec(kWorktreeTable);
    db.exec(kSubagentTables);
    replace_changed_triggers(db, kSubagentTriggers);
  });
}

void create_subagent_run_tables(SQLite::Database& db) { db.exec(kRunTables); }

std::span<const LaterColumn> subagent_run_later_columns() { return kSubagentRunColumns; }

void create_subagent_active_run_index(SQLite::Database& db) { db.exec(kActiveRunIndex); }

void create_managed_worktrees_table(SQLite::Database& db) { db.exec(kWorktreeTable); }

}  // namespace ov::core::session
