// The review, verification and evaluation tables of the session database.
#include "ov/core/session/schema_review.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "ov/base/error.hpp"
#include "session/schema_columns.hpp"

namespace ov::core::session {
namespace {

// Tables and indexes.
constexpr const char* kReviewTables = R"sql(
CREATE TABLE IF NOT EXISTS review_runs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  state TEXT NOT NULL,
  base_ref TEXT,
  goal_id TEXT,
  summary TEXT NOT NULL DEFAULT '',
  stats_json TEXT NOT NULL DEFAULT '{}',
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (goal_id) REFERENCES goals(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_review_runs_session_updated ON review_runs(session_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_review_runs_goal ON review_runs(goal_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS review_findings (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  file_path TEXT NOT NULL,
  start_line INTEGER,
  end_line INTEGER,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  category TEXT NOT NULL,
  severity TEXT NOT NULL,
  verdict TEXT NOT NULL,
  status TEXT NOT NULL,
  evidence_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  resolved_at TEXT,
  FOREIGN KEY (run_id) REFERENCES review_runs(id) ON DELETE CASCADE,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_review_findings_run ON review_findings(run_id, severity, status);
CREATE INDEX IF NOT EXISTS idx_review_findings_session ON review_findings(session_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS review_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (run_id) REFERENCES review_runs(id) ON DELETE CASCADE,
  UNIQUE (run_id, seq)
);
CREATE TABLE IF NOT EXISTS verification_runs (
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
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (goal_id) REFERENCES goals(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_verification_runs_session_updated ON verification_runs(session_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_verification_runs_goal ON verification_runs(goal_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS verification_steps (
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
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  UNIQUE (run_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_verification_steps_run ON verification_steps(run_id, seq);
CREATE INDEX IF NOT EXISTS idx_verification_steps_session ON verification_steps(session_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS verification_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (run_id) REFERENCES verification_runs(id) ON DELETE CASCADE,
  UNIQUE (run_id, seq)
);
CREATE TABLE IF NOT EXISTS coding_eval_runs (
  id TEXT PRIMARY KEY,
  session_id TEXT,
  project_id TEXT,
  suite TEXT NOT NULL,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  metrics_json TEXT NOT NULL DEFAULT '{}',
  source_type TEXT,
  source_id TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_coding_eval_runs_scope ON coding_eval_runs(project_id, session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_coding_eval_runs_status ON coding_eval_runs(status, created_at DESC);
CREATE TABLE IF NOT EXISTS coding_eval_pack_runs (
  id TEXT PRIMARY KEY,
  session_id TEXT,
  project_id TEXT,
  pack_id TEXT NOT NULL,
  source_doc TEXT NOT NULL,
  label TEXT,
  baseline_kind TEXT NOT NULL,
  status TEXT NOT NULL,
  selected_cases INTEGER NOT NULL,
  automated_cases INTEGER NOT NULL,
  skipped_cases INTEGER NOT NULL,
  passed_cases INTEGER NOT NULL,
  failed_cases INTEGER NOT NULL,
  total_checks INTEGER NOT NULL,
  report_json TEXT NOT NULL DEFAULT '{}',
  source_type TEXT,
  source_id TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_coding_eval_pack_runs_scope ON coding_eval_pack_runs(project_id, session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_coding_eval_pack_runs_status ON coding_eval_pack_runs(status, baseline_kind, created_at DESC);
CREATE TABLE IF NOT EXISTS coding_strategy_effect_runs (
  id TEXT PRIMARY KEY,
  session_id TEXT,
  project_id TEXT,
  strategy_type TEXT NOT NULL,
  baseline_label TEXT NOT NULL,
  candidate_label TEXT NOT NULL,
  baseline_pack_run_id TEXT,
  candidate_pack_run_id TEXT,
  verdict TEXT NOT NULL,
  compared_cases INTEGER NOT NULL,
  pass_rate_delta REAL NOT NULL,
  average_score_delta REAL NOT NULL,
  context_recall_delta REAL NOT NULL,
  validation_violation_delta INTEGER NOT NULL,
  scope_creep_delta INTEGER NOT NULL,
  execution_failure_delta INTEGER NOT NULL,
  report_json TEXT NOT NULL DEFAULT '{}',
  source_type TEXT,
  source_id TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (baseline_pack_run_id) REFERENCES coding_eval_pack_runs(id) ON DELETE SET NULL,
  FOREIGN KEY (candidate_pack_run_id) REFERENCES coding_eval_pack_runs(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_coding_strategy_effect_runs_scope ON coding_strategy_effect_runs(project_id, session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_coding_strategy_effect_runs_verdict ON coding_strategy_effect_runs(verdict, created_at DESC);
CREATE TABLE IF NOT EXISTS coding_benchmark_campaigns (
  id TEXT PRIMARY KEY,
  session_id TEXT,
  project_id TEXT,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  task_pack_id TEXT NOT NULL,
  source_doc TEXT NOT NULL,
  execution_mode TEXT NOT NULL,
  baseline_kind TEXT NOT NULL,
  task_filter_json TEXT NOT NULL DEFAULT '{}',
  model_matrix_json TEXT NOT NULL DEFAULT '[]',
  max_budget_usd REAL,
  timeout_secs INTEGER,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_coding_benchmark_campaigns_scope ON coding_benchmark_campaigns(project_id, session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_coding_benchmark_campaigns_status ON coding_benchmark_campaigns(status, updated_at DESC);
CREATE TABLE IF NOT EXISTS coding_benchmark_campaign_items (
  id TEXT PRIMARY KEY,
  campaign_id TEXT NOT NULL,
  provider_id TEXT,
  model_id TEXT,
  label TEXT,
  status TEXT NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 0,
  pack_run_id TEXT,
  selected_cases INTEGER NOT NULL DEFAULT 0,
  passed_cases INTEGER NOT NULL DEFAULT 0,
  failed_cases INTEGER NOT NULL DEFAULT 0,
  skipped_cases INTEGER NOT NULL DEFAULT 0,
  total_checks INTEGER NOT NULL DEFAULT 0,
  report_json TEXT NOT NULL DEFAULT '{}',
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  FOREIGN KEY (campaign_id) REFERENCES coding_benchmark_campaigns(id) ON DELETE CASCADE,
  FOREIGN KEY (pack_run_id) REFERENCES coding_eval_pack_runs(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_coding_benchmark_campaign_items_campaign ON coding_benchmark_campaign_items(campaign_id, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS coding_benchmark_task_packs (
  id TEXT PRIMARY KEY,
  pack_id TEXT NOT NULL,
  pack_version TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  status TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  source_uri TEXT,
  repo_template TEXT,
  license_note TEXT NOT NULL,
  privacy_note TEXT NOT NULL,
  redaction_status TEXT NOT NULL,
  imported_from TEXT,
  manifest_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  activated_at TEXT,
  archived_at TEXT,
  UNIQUE (pack_id, pack_version)
);
CREATE INDEX IF NOT EXISTS idx_coding_benchmark_task_packs_status ON coding_benchmark_task_packs(status, updated_at DESC);
CREATE TABLE IF NOT EXISTS coding_benchmark_task_pack_tasks (
  id TEXT PRIMARY KEY,
  pack_row_id TEXT NOT NULL,
  pack_id TEXT NOT NULL,
  pack_version TEXT NOT NULL,
  task_id TEXT NOT NULL,
  task_version TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  task_type TEXT NOT NULL,
  difficulty TEXT NOT NULL,
  language TEXT,
  framework TEXT,
  source_uri TEXT,
  repo_template TEXT,
  tags_json TEXT NOT NULL DEFAULT '[]',
  success_criteria_json TEXT NOT NULL DEFAULT '[]',
  validation_commands_json TEXT NOT NULL DEFAULT '[]',
  allowed_paths_json TEXT NOT NULL DEFAULT '[]',
  forbidden_paths_json TEXT NOT NULL DEFAULT '[]',
  calibration_notes_json TEXT NOT NULL DEFAULT '[]',
  calibrated_at TEXT,
  license_note TEXT,
  privacy_note TEXT,
  redaction_status TEXT NOT NULL,
  risk_flags_json TEXT NOT NULL DEFAULT '[]',
  fingerprint TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (pack_row_id) REFERENCES coding_benchmark_task_packs(id) ON DELETE CASCADE,
  UNIQUE (pack_id, pack_version, task_id, task_version)
);
CREATE INDEX IF NOT EXISTS idx_coding_benchmark_task_pack_tasks_pack ON coding_benchmark_task_pack_tasks(pack_row_id, status, task_type);
CREATE INDEX IF NOT EXISTS idx_coding_benchmark_task_pack_tasks_fingerprint ON coding_benchmark_task_pack_tasks(fingerprint);
CREATE TABLE IF NOT EXISTS coding_benchmark_reports (
  id TEXT PRIMARY KEY,
  report_type TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  summary TEXT NOT NULL,
  scope TEXT NOT NULL,
  session_id TEXT,
  project_id TEXT,
  source_type TEXT NOT NULL,
  source_id TEXT NOT NULL,
  campaign_id TEXT,
  campaign_ids_json TEXT NOT NULL DEFAULT '[]',
  snapshot_json TEXT NOT NULL DEFAULT '{}',
  markdown_path TEXT NOT NULL,
  json_path TEXT NOT NULL,
  html_path TEXT NOT NULL,
  release_evidence INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  marked_release_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_coding_benchmark_reports_scope ON coding_benchmark_reports(project_id, session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_coding_benchmark_reports_release ON coding_benchmark_reports(release_evidence, created_at DESC);
CREATE TABLE IF NOT EXISTS coding_benchmark_backlog_items (
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  severity TEXT NOT NULL,
  title TEXT NOT NULL,
  failure_category TEXT NOT NULL,
  scope TEXT NOT NULL,
  session_id TEXT,
  project_id TEXT,
  campaign_id TEXT NOT NULL,
  campaign_item_id TEXT NOT NULL,
  pack_run_id TEXT,
  task_pack_id TEXT NOT NULL,
  task_id TEXT NOT NULL DEFAULT '',
  provider_id TEXT,
  model_id TEXT,
  label TEXT,
  baseline_kind TEXT NOT NULL,
  execution_mode TEXT NOT NULL,
  evidence_json TEXT NOT NULL DEFAULT '{}',
  proposal_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  resolved_at TEXT,
  UNIQUE (campaign_item_id, task_id)
);
CREATE INDEX IF NOT EXISTS idx_coding_benchmark_backlog_scope ON coding_benchmark_backlog_items(project_id, session_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_coding_benchmark_backlog_campaign ON coding_benchmark_backlog_items(campaign_id, campaign_item_id);
CREATE TABLE IF NOT EXISTS coding_improvement_proposals (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  project_id TEXT,
  kind TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'draft',
  source_type TEXT NOT NULL,
  source_id TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}',
  fingerprint TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  decided_at TEXT,
  apply_result_json TEXT,
  applied_at TEXT,
  promotion_result_json TEXT,
  promoted_at TEXT,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  UNIQUE (session_id, fingerprint)
);
CREATE INDEX IF NOT EXISTS idx_coding_improvement_session ON coding_improvement_proposals(session_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_coding_improvement_project ON coding_improvement_proposals(project_id, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS coding_workflow_retros (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  project_id TEXT,
  workflow_run_id TEXT NOT NULL UNIQUE,
  run_state TEXT NOT NULL,
  summary TEXT NOT NULL,
  signals_json TEXT NOT NULL DEFAULT '[]',
  recommendations_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (workflow_run_id) REFERENCES workflow_runs(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_coding_workflow_retros_session ON coding_workflow_retros(session_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_coding_workflow_retros_project ON coding_workflow_retros(project_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS domain_workflow_templates (
  id TEXT NOT NULL,
  version TEXT NOT NULL,
  title TEXT NOT NULL,
  domain TEXT NOT NULL,
  task_types_json TEXT NOT NULL DEFAULT '[]',
  default_mode TEXT NOT NULL DEFAULT 'guarded',
  required_evidence_json TEXT NOT NULL DEFAULT '[]',
  recommended_tools_json TEXT NOT NULL DEFAULT '[]',
  approval_gates_json TEXT NOT NULL DEFAULT '[]',
  verification_policy_json TEXT NOT NULL DEFAULT '[]',
  stop_conditions_json TEXT NOT NULL DEFAULT '[]',
  output_contract TEXT NOT NULL DEFAULT '',
  eval_criteria_json TEXT NOT NULL DEFAULT '[]',
  prompt_hints_json TEXT NOT NULL DEFAULT '[]',
  scope TEXT NOT NULL DEFAULT 'user',
  project_id TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (id, version)
);
CREATE INDEX IF NOT EXISTS idx_domain_templates_domain ON domain_workflow_templates(domain, enabled, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_domain_templates_project ON domain_workflow_templates(project_id, enabled, updated_at DESC);
CREATE TABLE IF NOT EXISTS domain_evidence_items (
  id TEXT PRIMARY KEY,
  goal_id TEXT,
  session_id TEXT NOT NULL,
  project_id TEXT,
  domain TEXT NOT NULL,
  evidence_type TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT,
  source_metadata_json TEXT NOT NULL DEFAULT '{}',
  confidence REAL,
  access_scope TEXT NOT NULL DEFAULT 'session',
  redaction_status TEXT NOT NULL DEFAULT 'none',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (goal_id) REFERENCES goals(id) ON DELETE SET NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_domain_evidence_goal ON domain_evidence_items(goal_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_domain_evidence_session ON domain_evidence_items(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_domain_evidence_project ON domain_evidence_items(project_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_domain_evidence_domain ON domain_evidence_items(domain, evidence_type, created_at DESC);
CREATE TABLE IF NOT EXISTS domain_quality_runs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  goal_id TEXT,
  goal_revision INTEGER,
  domain TEXT NOT NULL,
  template_id TEXT,
  template_version TEXT,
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
CREATE INDEX IF NOT EXISTS idx_domain_quality_runs_session ON domain_quality_runs(session_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_domain_quality_runs_goal ON domain_quality_runs(goal_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS domain_quality_checks (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  check_type TEXT NOT NULL,
  profile TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  severity TEXT NOT NULL,
  status TEXT NOT NULL,
  evidence_type TEXT,
  source_metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (run_id) REFERENCES domain_quality_runs(id) ON DELETE CASCADE,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_domain_quality_checks_run ON domain_quality_checks(run_id, seq);
CREATE INDEX IF NOT EXISTS idx_domain_quality_checks_session ON domain_quality_checks(session_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS domain_quality_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  FOREIGN KEY (run_id) REFERENCES domain_quality_runs(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS domain_eval_runs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  project_id TEXT,
  task_id TEXT NOT NULL,
  task_version TEXT NOT NULL,
  domain TEXT NOT NULL,
  label TEXT NOT NULL,
  status TEXT NOT NULL,
  score REAL NOT NULL,
  source_type TEXT NOT NULL DEFAULT 'live',
  report_json TEXT NOT NULL DEFAULT '{}',
  source_quality_run_id TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (source_quality_run_id) REFERENCES domain_quality_runs(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_domain_eval_runs_scope ON domain_eval_runs(project_id, session_id, domain, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_domain_eval_runs_task ON domain_eval_runs(task_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_domain_eval_runs_status ON domain_eval_runs(status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_domain_eval_runs_source ON domain_eval_runs(source_type, created_at DESC);
CREATE TABLE IF NOT EXISTS domain_eval_fixture_runs (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  execution_mode TEXT NOT NULL,
  source_type TEXT NOT NULL,
  status TEXT NOT NULL,
  passed INTEGER NOT NULL DEFAULT 0,
  session_id TEXT NOT NULL,
  goal_id TEXT,
  workflow_run_id TEXT,
  quality_run_id TEXT,
  eval_run_id TEXT,
  report_json TEXT NOT NULL DEFAULT '{}',
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (eval_run_id) REFERENCES domain_eval_runs(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_domain_eval_fixture_runs_recent ON domain_eval_fixture_runs(source_type, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_domain_eval_fixture_runs_status ON domain_eval_fixture_runs(status, created_at DESC);
CREATE TABLE IF NOT EXISTS domain_eval_campaigns (
  id TEXT PRIMARY KEY,
  session_id TEXT,
  project_id TEXT,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  domain TEXT,
  task_filter_json TEXT NOT NULL DEFAULT '{}',
  model_matrix_json TEXT NOT NULL DEFAULT '[]',
  execution_mode TEXT NOT NULL,
  max_budget_usd REAL,
  timeout_secs INTEGER,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_domain_eval_campaigns_scope ON domain_eval_campaigns(project_id, session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_domain_eval_campaigns_status ON domain_eval_campaigns(status, updated_at DESC);
CREATE TABLE IF NOT EXISTS domain_eval_campaign_items (
  id TEXT PRIMARY KEY,
  campaign_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  task_title TEXT NOT NULL,
  domain TEXT NOT NULL,
  execution_mode TEXT NOT NULL,
  provider_id TEXT,
  model_id TEXT,
  label TEXT,
  status TEXT NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 0,
  fixture_run_id TEXT,
  eval_run_id TEXT,
  score REAL,
  total_checks INTEGER NOT NULL DEFAULT 0,
  passed_checks INTEGER NOT NULL DEFAULT 0,
  failed_checks INTEGER NOT NULL DEFAULT 0,
  report_json TEXT NOT NULL DEFAULT '{}',
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  FOREIGN KEY (campaign_id) REFERENCES domain_eval_campaigns(id) ON DELETE CASCADE,
  FOREIGN KEY (fixture_run_id) REFERENCES domain_eval_fixture_runs(id) ON DELETE SET NULL,
  FOREIGN KEY (eval_run_id) REFERENCES domain_eval_runs(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_domain_eval_campaign_items_campaign ON domain_eval_campaign_items(campaign_id, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS domain_eval_tasks (
  id TEXT NOT NULL,
  version TEXT NOT NULL,
  project_id TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  source_type TEXT NOT NULL,
  source_id TEXT NOT NULL,
  source_path TEXT NOT NULL,
  task_json TEXT NOT NULL DEFAULT '{}',
  imported_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (id, version)
);
CREATE INDEX IF NOT EXISTS idx_domain_eval_tasks_domain_status ON domain_eval_tasks(status, json_extract(task_json, '$.domain'));
CREATE INDEX IF NOT EXISTS idx_domain_eval_tasks_source ON domain_eval_tasks(source_type, source_id);
CREATE TABLE IF NOT EXISTS domain_eval_calibrations (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  task_version TEXT NOT NULL,
  domain TEXT NOT NULL,
  project_id TEXT,
  scope TEXT NOT NULL,
  reviewer TEXT NOT NULL,
  verdict TEXT NOT NULL,
  note TEXT NOT NULL,
  source_run_id TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_domain_eval_calibrations_task ON domain_eval_calibrations(task_id, task_version, project_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_domain_eval_calibrations_domain ON domain_eval_calibrations(domain, project_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_domain_eval_calibrations_source_run ON domain_eval_calibrations(source_run_id);
)sql";

const LaterColumn kReviewLaterColumns[] = {
    {"coding_improvement_proposals", "apply_result_json", "TEXT"},
    {"coding_improvement_proposals", "applied_at", "TEXT"},
    {"coding_improvement_proposals", "promotion_result_json", "TEXT"},
    {"coding_improvement_proposals", "promoted_at", "TEXT"},
    {"domain_quality_runs", "template_version", "TEXT"},
    {"domain_quality_runs", "goal_revision", "INTEGER"},
    {"domain_eval_runs", "source_type", "TEXT NOT NULL DEFAULT 'live'"},
};

}  // namespace

void ensure_review_schema(SQLite::Database& db) {
  ov::with_context("creating the review, verification and evaluation tables", [&] {
    add_later_columns(db, kReviewLaterColumns);
    db.exec(kReviewTables);
  });
}

}  // namespace ov::core::session
