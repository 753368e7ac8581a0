-- A sessions.db as an older release left it: tables without their later columns, a typed
-- snapshot table that still references sessions, worktrees without owners, request plans of
-- the legacy shape with an exact payload, and rows a crash left behind (queued messages in
-- flight, three active attempts of one sub-agent thread, a running verification).
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  title TEXT,
  agent_id TEXT NOT NULL DEFAULT 'ov-main',
  provider_id TEXT,
  provider_name TEXT,
  model_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  context_json TEXT,
  last_read_message_id INTEGER DEFAULT 0,
  parent_session_id TEXT
);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  timestamp TEXT NOT NULL,
  attachments_meta TEXT,
  model TEXT,
  tokens_in INTEGER,
  tokens_out INTEGER,
  reasoning_effort TEXT,
  tool_call_id TEXT,
  tool_name TEXT,
  tool_arguments TEXT,
  tool_result TEXT,
  tool_duration_ms INTEGER,
  is_error INTEGER DEFAULT 0,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX idx_messages_session_id ON messages(session_id);
CREATE TABLE chat_turns (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  source TEXT NOT NULL,
  status TEXT NOT NULL,
  interrupt_reason TEXT,
  stream_id TEXT,
  user_message_id INTEGER,
  assistant_message_id INTEGER,
  error TEXT,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX idx_chat_turns_ui_surface_session_started ON chat_turns(session_id, started_at);
CREATE TABLE chat_stream_runs (
  run_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  source TEXT NOT NULL,
  stream_id TEXT,
  turn_id TEXT,
  status TEXT NOT NULL DEFAULT 'running',
  accepted_seq INTEGER NOT NULL DEFAULT 0,
  durable_seq INTEGER NOT NULL DEFAULT 0,
  committed_seq INTEGER NOT NULL DEFAULT 0,
  provider_shape TEXT,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  error TEXT,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE TABLE chat_stream_attempts (
  run_id TEXT NOT NULL,
  attempt_no INTEGER NOT NULL,
  provider_id TEXT,
  model_id TEXT,
  provider_shape TEXT,
  status TEXT NOT NULL DEFAULT 'running',
  accepted_seq INTEGER NOT NULL DEFAULT 0,
  durable_seq INTEGER NOT NULL DEFAULT 0,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  error TEXT,
  PRIMARY KEY (run_id, attempt_no),
  FOREIGN KEY (run_id) REFERENCES chat_stream_runs(run_id) ON DELETE CASCADE
);
CREATE TABLE chat_stream_typed_snapshots (
  run_id TEXT NOT NULL,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  snapshot_name TEXT NOT NULL,
  cleanup_pending INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  PRIMARY KEY (run_id, snapshot_name)
);
CREATE TABLE queued_turn_user_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id TEXT NOT NULL UNIQUE,
  session_id TEXT NOT NULL,
  turn_id TEXT,
  message TEXT NOT NULL,
  display_text TEXT,
  attachments_json TEXT NOT NULL DEFAULT '[]',
  is_plan_trigger INTEGER NOT NULL DEFAULT 0,
  goal_trigger INTEGER NOT NULL DEFAULT 0,
  plan_comment_json TEXT,
  mode TEXT NOT NULL DEFAULT 'queue',
  status TEXT NOT NULL DEFAULT 'queued',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE TABLE subagent_runs (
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
  output_tokens INTEGER
);
CREATE TABLE managed_worktrees (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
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
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  restored_at TEXT,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX idx_managed_worktrees_path ON managed_worktrees(path);
CREATE INDEX idx_managed_worktrees_session_updated ON managed_worktrees(session_id, updated_at DESC);
CREATE TABLE workflow_runs (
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
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE TABLE workflow_ops (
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
CREATE TABLE workflow_run_controls (
  run_id TEXT PRIMARY KEY,
  api_version INTEGER NOT NULL,
  meta_json TEXT NOT NULL DEFAULT '{}',
  args_json TEXT NOT NULL DEFAULT '{}',
  args_hash TEXT NOT NULL,
  resume_from_run_id TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (run_id) REFERENCES workflow_runs(id) ON DELETE CASCADE
);
CREATE TABLE verification_runs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  state TEXT NOT NULL,
  goal_id TEXT,
  summary TEXT NOT NULL DEFAULT '',
  stats_json TEXT NOT NULL DEFAULT '{}',
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE TABLE verification_steps (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  command TEXT NOT NULL,
  cwd TEXT NOT NULL,
  title TEXT NOT NULL,
  reason TEXT NOT NULL,
  category TEXT NOT NULL,
  risk TEXT NOT NULL,
  auto_run INTEGER NOT NULL,
  state TEXT NOT NULL,
  exit_code INTEGER,
  output_preview TEXT,
  duration_ms INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  completed_at TEXT,
  FOREIGN KEY (run_id) REFERENCES verification_runs(id) ON DELETE CASCADE,
  UNIQUE (run_id, seq)
);
CREATE TABLE request_projection_plans (
  request_plan_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  branch_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  request_role TEXT NOT NULL,
  canonical_generation INTEGER NOT NULL,
  base_context_revision INTEGER NOT NULL,
  cache_identity_hash TEXT NOT NULL,
  request_shape TEXT NOT NULL,
  writer_version INTEGER NOT NULL,
  renderer_version INTEGER NOT NULL,
  policy_fingerprint TEXT NOT NULL,
  counter_profile TEXT NOT NULL,
  exact_projection_payload BLOB,
  exact_payload_blob_ref TEXT,
  projection_bytes INTEGER NOT NULL,
  final_capacity_count_json TEXT NOT NULL,
  state TEXT NOT NULL,
  terminal_outcome TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX idx_request_projection_session_state
  ON request_projection_plans(session_id, branch_id, state, created_at);

INSERT INTO sessions (id, title, provider_id, provider_name, model_id, created_at, updated_at) VALUES
  ('s1', 'first', 'prov', 'Provider', 'model-a', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z'),
  ('c1', 'child one', NULL, NULL, NULL, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z'),
  ('c2', 'child two', NULL, NULL, NULL, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
INSERT INTO messages (id, session_id, role, content, timestamp, model, tokens_in, tokens_out) VALUES
  (1, 's1', 'user', 'where is the lighthouse', '2025-01-01T00:00:01Z', NULL, NULL, NULL),
  (2, 's1', 'assistant', 'beyond the harbour wall', '2025-01-01T00:00:02Z', NULL, 12, 5),
  (3, 's1', 'user', 'and the ferry', '2025-01-01T00:00:03Z', NULL, NULL, NULL),
  (4, 's1', 'tool', 'timetable', '2025-01-01T00:00:04Z', NULL, NULL, NULL);
INSERT INTO chat_turns (id, session_id, source, status, user_message_id, assistant_message_id, started_at, ended_at, updated_at) VALUES
  ('t1', 's1', 'desktop', 'completed', 1, 2, '2025-01-01T00:00:01Z', '2025-01-01T00:00:02Z', '2025-01-01T00:00:02Z'),
  ('t2', 's1', 'desktop', 'interrupted', 3, NULL, '2025-01-01T00:00:03Z', '2025-01-01T00:00:05Z', '2025-01-01T00:00:05Z');
INSERT INTO chat_stream_runs (run_id, session_id, source, turn_id, status, started_at) VALUES
  ('run1', 's1', 'desktop', 't1', 'committed', '2025-01-01T00:00:01Z');
INSERT INTO chat_stream_attempts (run_id, attempt_no, status, started_at) VALUES
  ('run1', 1, 'succeeded', '2025-01-01T00:00:01Z');
INSERT INTO chat_stream_typed_snapshots (run_id, session_id, snapshot_name, created_at) VALUES
  ('run1', 's1', 'snap', '2025-01-01T00:00:02Z');
INSERT INTO queued_turn_user_messages (request_id, session_id, turn_id, message, mode, status, created_at, updated_at) VALUES
  ('q-inserting', 's1', 't2', 'one', 'force_insert', 'inserting', 'old', 'old'),
  ('q-dispatching', 's1', 't2', 'two', 'force_insert', 'dispatching', 'old', 'old'),
  ('q-waiting', 's1', 't2', 'three', 'force_insert', 'waiting_tool_boundary', 'old', 'old'),
  ('q-queued', 's1', NULL, 'four', 'queue', 'queued', 'old', 'old');
INSERT INTO subagent_runs (run_id, parent_session_id, parent_agent_id, child_agent_id, child_session_id, task, status, started_at, finished_at) VALUES
  ('r1', 's1', 'ov-main', 'helper', 'c1', 'a', 'running', '2025-01-01T00:01:00Z', NULL),
  ('r2', 's1', 'ov-main', 'helper', 'c1', 'b', 'spawning', '2025-01-01T00:02:00Z', NULL),
  ('r3', 's1', 'ov-main', 'helper', 'c1', 'c', 'running', '2025-01-01T00:03:00Z', NULL),
  ('r4', 's1', 'ov-main', 'helper', 'c2', 'd', 'completed', '2025-01-01T00:04:00Z', '2025-01-01T00:05:00Z');
INSERT INTO managed_worktrees (id, session_id, purpose, state, repo_root, source_working_dir, path, created_at, updated_at) VALUES
  ('w1', 's1', 'session', 'active', '/repo', '/repo', '/repo/.worktrees/w1', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
INSERT INTO workflow_runs (id, session_id, kind, state, execution_mode, script_hash, script_source, created_at, updated_at) VALUES
  ('wf1', 's1', 'script', 'completed', 'auto', 'h', 'src', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
INSERT INTO workflow_ops (id, run_id, op_key, op_type, effect_class, input_hash, input_json, state, child_handle, started_at) VALUES
  ('op1', 'wf1', 'k1', 'spawnAgent', 'effect', 'h', '{}', 'completed', 'r4', '2025-01-01T00:04:00Z');
INSERT INTO workflow_run_controls (run_id, api_version, meta_json, args_hash, created_at) VALUES
  ('wf1', 1, '{"a":1}', 'h', '2025-01-01T00:00:00Z');
INSERT INTO verification_runs (id, session_id, scope, state, created_at, updated_at) VALUES
  ('v1', 's1', 'all', 'running', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z'),
  ('v2', 's1', 'all', 'passed', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
INSERT INTO verification_steps (id, run_id, session_id, seq, command, cwd, title, reason, category, risk, auto_run, state, created_at, updated_at) VALUES
  ('v1-1', 'v1', 's1', 1, 'make test', '/repo', 'tests', 'r', 'test', 'low', 1, 'running', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
INSERT INTO request_projection_plans (request_plan_id, session_id, branch_id, run_id, request_role, canonical_generation, base_context_revision, cache_identity_hash, request_shape, writer_version, renderer_version, policy_fingerprint, counter_profile, exact_projection_payload, exact_payload_blob_ref, projection_bytes, final_capacity_count_json, state, terminal_outcome, created_at, updated_at) VALUES
  ('p1', 's1', 'main', 'run1', 'main_continuation', 2, 7, 'c', 'chat', 1, 1, 'f', 'k', CAST('LEGACY-SECRET-REQUEST-BODY' AS BLOB), NULL, 120, '{}', 'dispatched', NULL, '2025-01-01T00:00:01Z', '2025-01-01T00:00:09Z'),
  ('p2', 's1', 'main', 'run1', 'main_continuation', 3, 8, 'c', 'chat', 1, 1, 'f', 'k', NULL, NULL, 80, '{}', 'terminal', 'completed', '2025-01-01T00:00:02Z', '2025-01-01T00:00:10Z'),
  ('p3', 's1', 'main', 'run1', 'main_continuation', 1, 6, 'c', 'chat', 1, 1, 'f', 'k', NULL, 'blob-ref-LEGACY-SECRET', 60, '{}', 'prepared', NULL, '2025-01-01T00:00:03Z', '2025-01-01T00:00:11Z');
CREATE TABLE teams (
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
CREATE TABLE team_members (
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
  joined_at TEXT NOT NULL,
  last_active_at TEXT,
  input_tokens INTEGER DEFAULT 0,
  output_tokens INTEGER DEFAULT 0,
  FOREIGN KEY (team_id) REFERENCES teams(team_id) ON DELETE CASCADE
);
CREATE TABLE team_templates (
  template_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  members_json TEXT NOT NULL DEFAULT '[]',
  builtin INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
INSERT INTO teams (team_id, name, lead_session_id, lead_agent_id, created_at, updated_at) VALUES
  ('team1', 'crew', 's1', 'ov-main', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
INSERT INTO team_members (member_id, team_id, name, run_id, joined_at) VALUES
  ('m1', 'team1', 'worker', 'r3', '2025-01-01T00:03:00Z');
INSERT INTO team_templates (template_id, name, builtin, created_at) VALUES
  ('shipped', 'Shipped', 1, '2025-01-01T00:00:00Z'),
  ('mine', 'Mine', 0, '2025-01-01T00:00:00Z');
