-- Feature tables as an older release wrote them, before later columns were added, each with a row.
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
INSERT INTO subagent_runs (run_id, parent_session_id, parent_agent_id, child_agent_id, child_session_id, task, started_at)
  VALUES ('run1', 's1', 'a', 'b', 'c', 'task', 't0');
CREATE TABLE goals (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  objective TEXT NOT NULL,
  completion_criteria TEXT NOT NULL DEFAULT '',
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
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
INSERT INTO goals (id, session_id, objective, state, created_at, updated_at)
  VALUES ('g1', 's1', 'old goal', 'active', 't0', 't0');
CREATE TABLE domain_quality_runs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  goal_id TEXT,
  domain TEXT NOT NULL,
  template_id TEXT,
  state TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  stats_json TEXT NOT NULL DEFAULT '{}',
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (goal_id) REFERENCES goals(id) ON DELETE SET NULL
);
CREATE TABLE domain_eval_runs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  project_id TEXT,
  task_id TEXT NOT NULL,
  task_version TEXT NOT NULL,
  domain TEXT NOT NULL,
  label TEXT NOT NULL,
  status TEXT NOT NULL,
  score REAL NOT NULL,
  report_json TEXT NOT NULL DEFAULT '{}',
  source_quality_run_id TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (source_quality_run_id) REFERENCES domain_quality_runs(id) ON DELETE SET NULL
);
INSERT INTO domain_eval_runs (id, session_id, task_id, task_version, domain, label, status, score, report_json, created_at)
  VALUES ('de1', 's1', 't', 1, 'd', 'l', 'done', 1, '{}', 't0');
