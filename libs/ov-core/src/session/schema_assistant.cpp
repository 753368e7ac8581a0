// The personal assistant requests, items, budgets and attention tables of the session database.
#include "ov/core/session/schema_assistant.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "ov/base/error.hpp"
#include "session/schema_columns.hpp"

namespace ov::core::session {
namespace {

// Tables and indexes.
constexpr const char* kAssistantTables = R"sql(
CREATE TABLE IF NOT EXISTS personal_assistant_profile (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  name TEXT NOT NULL,
  avatar TEXT
);
CREATE TABLE IF NOT EXISTS personal_assistant_private_sessions (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS personal_assistant_created_sessions (
  source_turn_id TEXT NOT NULL REFERENCES chat_turns(id) ON DELETE CASCADE,
  item_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  target_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  PRIMARY KEY (source_turn_id, item_key)
);
CREATE TABLE IF NOT EXISTS personal_assistant_requests (
  id TEXT PRIMARY KEY,
  home_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  source_turn_id TEXT NOT NULL,
  source_message_id INTEGER NOT NULL,
  item_key TEXT NOT NULL,
  target_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  instruction TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued' CHECK (status IN ('queued','running','cancellation_requested','completed','interrupted','cancelled','failed')),
  turn_id TEXT UNIQUE,
  result_message_id INTEGER,
  error TEXT,
  global_stop_epoch INTEGER NOT NULL,
  source_stop_epoch INTEGER NOT NULL,
  target_stop_epoch INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (home_session_id, source_message_id, item_key)
);
CREATE INDEX IF NOT EXISTS personal_assistant_request_queue ON personal_assistant_requests(status, created_at, id);
CREATE TABLE IF NOT EXISTS personal_assistant_watches (
  goal_id TEXT PRIMARY KEY REFERENCES goals(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS personal_assistant_attention (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  goal_id TEXT NOT NULL REFERENCES personal_assistant_watches(goal_id) ON DELETE CASCADE,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS personal_assistant_attention_goal ON personal_assistant_attention(goal_id, id);
CREATE TABLE IF NOT EXISTS personal_assistant_continue_receipts (
  source_turn_id TEXT NOT NULL REFERENCES chat_turns(id) ON DELETE CASCADE,
  target_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  pause_id TEXT NOT NULL REFERENCES session_autonomy_pauses(id) ON DELETE CASCADE,
  source_stop_epoch INTEGER NOT NULL,
  target_stop_epoch INTEGER NOT NULL,
  global_stop_epoch INTEGER NOT NULL,
  admitted_source_stop_epoch INTEGER NOT NULL,
  admitted_global_receipt_count INTEGER NOT NULL,
  PRIMARY KEY (source_turn_id, target_session_id)
);
CREATE TABLE IF NOT EXISTS assistant_items (
  id TEXT PRIMARY KEY,
  request_id TEXT NOT NULL UNIQUE REFERENCES personal_assistant_requests(id) ON DELETE CASCADE,
  state TEXT NOT NULL DEFAULT 'open' CHECK (state IN('open','waiting','done','stopped')),
  reason TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  stop_epoch INTEGER NOT NULL DEFAULT 0,
  turns_used INTEGER NOT NULL DEFAULT 0,
  tools_used INTEGER NOT NULL DEFAULT 0,
  active_seconds INTEGER NOT NULL DEFAULT 0,
  turn_limit INTEGER NOT NULL DEFAULT 8,
  tool_limit INTEGER NOT NULL DEFAULT 64,
  active_seconds_limit INTEGER NOT NULL DEFAULT 1800,
  expires_at INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS assistant_item_runs (
  turn_id TEXT PRIMARY KEY REFERENCES chat_turns(id) ON DELETE CASCADE,
  item_id TEXT NOT NULL REFERENCES assistant_items(id) ON DELETE CASCADE,
  request_id TEXT NOT NULL UNIQUE REFERENCES personal_assistant_requests(id) ON DELETE CASCADE,
  continuation_owner TEXT NOT NULL CHECK (continuation_owner IN('worker','assistant')),
  started_at INTEGER NOT NULL,
  settled_at INTEGER,
  tools_used INTEGER NOT NULL DEFAULT 0,
  active_seconds INTEGER NOT NULL DEFAULT 0,
  tool_inflight INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS assistant_runs_item ON assistant_item_runs(item_id);
CREATE INDEX IF NOT EXISTS assistant_runs_time ON assistant_item_runs(started_at);
CREATE TABLE IF NOT EXISTS assistant_execution_contexts (
  execution_id TEXT PRIMARY KEY REFERENCES chat_stream_runs(run_id) ON DELETE CASCADE,
  root_turn_id TEXT NOT NULL REFERENCES assistant_item_runs(turn_id) ON DELETE CASCADE,
  item_id TEXT NOT NULL REFERENCES assistant_items(id) ON DELETE CASCADE,
  item_revision INTEGER NOT NULL,
  is_subtask INTEGER NOT NULL DEFAULT 0,
  closed_for_question INTEGER NOT NULL DEFAULT 0,
  settled INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS assistant_owned_sources (
  source_kind TEXT NOT NULL,
  source_id TEXT NOT NULL,
  parent_session_id TEXT NOT NULL,
  root_turn_id TEXT NOT NULL REFERENCES assistant_item_runs(turn_id) ON DELETE CASCADE,
  item_id TEXT NOT NULL REFERENCES assistant_items(id) ON DELETE CASCADE,
  item_revision INTEGER NOT NULL,
  parent_is_subtask INTEGER NOT NULL,
  consumed_execution_id TEXT,
  inline_settled INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (source_kind, source_id)
);
CREATE TABLE IF NOT EXISTS assistant_owner_turns (
  execution_id TEXT PRIMARY KEY,
  started_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS assistant_budget_grants (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL,
  issued_at INTEGER NOT NULL,
  turns INTEGER NOT NULL,
  tools INTEGER NOT NULL,
  seconds INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS assistant_budget_reservations (
  token TEXT PRIMARY KEY,
  item_id TEXT NOT NULL,
  root_turn_id TEXT NOT NULL,
  execution_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  replay_safe INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL,
  reserved_seconds INTEGER NOT NULL,
  charged_seconds INTEGER,
  settled_at INTEGER
);
CREATE TABLE IF NOT EXISTS assistant_item_reports (
  execution_id TEXT PRIMARY KEY REFERENCES assistant_execution_contexts(execution_id) ON DELETE CASCADE,
  item_revision INTEGER NOT NULL,
  outcome TEXT NOT NULL CHECK (outcome IN('done','waiting','continue','failed')),
  summary TEXT NOT NULL,
  next_instruction TEXT,
  question_id TEXT,
  created_at TEXT NOT NULL,
  resume_after_seconds INTEGER
);
CREATE TABLE IF NOT EXISTS assistant_updates (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL REFERENCES assistant_items(id) ON DELETE CASCADE,
  event_key TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  summary TEXT NOT NULL,
  summary_code TEXT,
  result_message_id INTEGER REFERENCES messages(id) ON DELETE SET NULL,
  source_revision INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  viewed_at TEXT
);
CREATE INDEX IF NOT EXISTS assistant_updates_time ON assistant_updates(created_at, id);
CREATE TABLE IF NOT EXISTS assistant_followups (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL REFERENCES assistant_items(id) ON DELETE CASCADE,
  item_revision INTEGER NOT NULL,
  source_turn_id TEXT NOT NULL,
  instruction TEXT NOT NULL,
  due_at INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN('pending','queued','claimed','cancelled')),
  request_id TEXT UNIQUE,
  consumer_execution_id TEXT
);
CREATE TABLE IF NOT EXISTS assistant_item_questions (
  question_id TEXT PRIMARY KEY REFERENCES ask_user_questions(request_id) ON DELETE CASCADE,
  item_id TEXT NOT NULL REFERENCES assistant_items(id) ON DELETE CASCADE,
  item_revision INTEGER NOT NULL,
  execution_id TEXT NOT NULL REFERENCES assistant_execution_contexts(execution_id) ON DELETE CASCADE,
  answer_json TEXT,
  UNIQUE (execution_id)
);
CREATE TABLE IF NOT EXISTS assistant_execution_receipts (
  execution_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  root_turn_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  item_revision INTEGER NOT NULL,
  is_subtask INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS assistant_execution_receipts_session ON assistant_execution_receipts(session_id);
CREATE TABLE IF NOT EXISTS assistant_source_receipts (
  source_kind TEXT NOT NULL,
  source_id TEXT NOT NULL,
  parent_session_id TEXT NOT NULL,
  root_turn_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  item_revision INTEGER NOT NULL,
  parent_is_subtask INTEGER NOT NULL,
  child_session_id TEXT,
  PRIMARY KEY (source_kind, source_id)
);
CREATE INDEX IF NOT EXISTS assistant_source_receipts_child ON assistant_source_receipts(child_session_id);
CREATE TABLE IF NOT EXISTS assistant_policy_gate (
  singleton INTEGER PRIMARY KEY CHECK (singleton=1),
  requested_revision INTEGER NOT NULL,
  applied_revision INTEGER NOT NULL,
  requested_json TEXT NOT NULL,
  applied_json TEXT NOT NULL,
  failed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS assistant_attention_private_origins (
  session_id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS assistant_attention_private_executions (
  execution_id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS assistant_attention_owned_requests (
  request_id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS assistant_attention_boundary (
  singleton INTEGER PRIMARY KEY CHECK (singleton=1),
  eligible_after INTEGER NOT NULL,
  desktop_eligible_after INTEGER NOT NULL DEFAULT 0,
  im_eligible_after INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS assistant_attention_presence (
  client_id TEXT PRIMARY KEY,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS assistant_attention_candidates (
  logical_key TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  subject_id TEXT NOT NULL,
  subject_revision INTEGER NOT NULL,
  source_run_id TEXT,
  source_set_json TEXT,
  home_session_id TEXT NOT NULL,
  global_stop_epoch INTEGER NOT NULL,
  home_stop_epoch INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  ready_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  im_reply_id TEXT
);
CREATE TABLE IF NOT EXISTS assistant_attention_deliveries (
  id TEXT PRIMARY KEY,
  route TEXT NOT NULL,
  claim_key TEXT NOT NULL UNIQUE,
  client_id TEXT,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  submitted_at INTEGER NOT NULL,
  settled_at INTEGER,
  connection_id TEXT,
  generation INTEGER,
  chat_id INTEGER,
  message_id INTEGER,
  expires_at INTEGER NOT NULL,
  instance_id TEXT NOT NULL,
  policy_revision INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS assistant_attention_delivery_items (
  delivery_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  logical_key TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  subject_id TEXT NOT NULL,
  subject_revision INTEGER NOT NULL,
  source_run_id TEXT,
  source_set_json TEXT,
  disclosure_set_json TEXT,
  im_grant_revision INTEGER,
  home_session_id TEXT NOT NULL,
  global_stop_epoch INTEGER NOT NULL,
  home_stop_epoch INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  candidate_created_at INTEGER NOT NULL,
  im_reply_id TEXT,
  PRIMARY KEY (delivery_id, ordinal)
);
CREATE TABLE IF NOT EXISTS assistant_attention_payloads (
  delivery_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  body TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  PRIMARY KEY (delivery_id, ordinal)
);
CREATE TABLE IF NOT EXISTS assistant_attention_inbounds (
  id TEXT PRIMARY KEY,
  connection_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  cursor_epoch INTEGER NOT NULL,
  update_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  chat_id INTEGER NOT NULL,
  delivery_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  home_session_id TEXT NOT NULL,
  global_stop_epoch INTEGER NOT NULL,
  home_stop_epoch INTEGER NOT NULL,
  state TEXT NOT NULL,
  query_id TEXT,
  question_id TEXT,
  UNIQUE (connection_id, generation, cursor_epoch, update_id)
);
CREATE TABLE IF NOT EXISTS assistant_attention_home_handoffs (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN('approval','question')),
  execution_id TEXT NOT NULL,
  home_session_id TEXT NOT NULL,
  global_stop_epoch INTEGER NOT NULL,
  home_stop_epoch INTEGER NOT NULL,
  active INTEGER NOT NULL,
  instance_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS assistant_attention_handoffs (
  id TEXT PRIMARY KEY,
  execution_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  item_revision INTEGER NOT NULL,
  active INTEGER NOT NULL,
  instance_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
)sql";

// At most one assistant home session.
constexpr const char* kSessionIndex = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS personal_assistant_single_home ON sessions(kind)
WHERE kind = 'personal_assistant';
)sql";


// The assistant's privacy follows the session tree: a session under a private one (by parent
// or by fork, in either order of creation) is private too. The home session keeps its scope,
// and a watched goal raises attention for the owner when it needs them.
constexpr const char* kAssistantTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS personal_assistant_inherit_insert
AFTER INSERT ON sessions
WHEN EXISTS (
  SELECT 1 FROM sessions p
  WHERE p.id IN (NEW.parent_session_id, NEW.forked_from_session_id)
    AND (p.kind IN ('personal_assistant', 'personal_assistant_im', 'personal_assistant_research')
         OR p.id IN (SELECT session_id FROM personal_assistant_private_sessions)))
BEGIN
  INSERT OR IGNORE INTO personal_assistant_private_sessions (session_id) VALUES (NEW.id);
END;

CREATE TRIGGER IF NOT EXISTS personal_assistant_inherit_update
AFTER UPDATE OF parent_session_id, forked_from_session_id ON sessions
WHEN (NEW.parent_session_id IS NOT OLD.parent_session_id
      OR NEW.forked_from_session_id IS NOT OLD.forked_from_session_id)
  AND EXISTS (
    SELECT 1 FROM sessions p
    WHERE p.id IN (NEW.parent_session_id, NEW.forked_from_session_id)
      AND (p.kind IN ('personal_assistant', 'personal_assistant_im', 'personal_assistant_research')
           OR p.id IN (SELECT session_id FROM personal_assistant_private_sessions)))
BEGIN
  INSERT OR IGNORE INTO personal_assistant_private_sessions (session_id) VALUES (NEW.id);
END;

CREATE TRIGGER IF NOT EXISTS personal_assistant_inherit_descendants
AFTER INSERT ON personal_assistant_private_sessions
BEGIN
  INSERT OR IGNORE INTO personal_assistant_private_sessions (session_id)
  SELECT id FROM (
    WITH RECURSIVE descendants(id) AS (
      SELECT NEW.session_id
      UNION
      SELECT s.id FROM sessions s JOIN descendants d
        ON s.parent_session_id = d.id OR s.forked_from_session_id = d.id)
    SELECT id FROM descendants)
  WHERE id != NEW.session_id;
END;

CREATE TRIGGER IF NOT EXISTS personal_assistant_home_scope
BEFORE UPDATE ON sessions
WHEN OLD.kind = 'personal_assistant' AND (
     NEW.kind IS NOT OLD.kind
  OR (NEW.incognito IS NOT OLD.incognito AND NEW.incognito != 0)
  OR (NEW.archived_at IS NOT OLD.archived_at AND NEW.archived_at IS NOT NULL)
  OR (NEW.is_cron IS NOT OLD.is_cron AND NEW.is_cron != 0)
  OR (NEW.parent_session_id IS NOT OLD.parent_session_id AND NEW.parent_session_id IS NOT NULL)
  OR (NEW.project_id IS NOT OLD.project_id AND NEW.project_id IS NOT NULL))
BEGIN
  SELECT RAISE(ABORT, 'personal assistant home scope is fixed');
END;

CREATE TRIGGER IF NOT EXISTS personal_assistant_goal_changed
AFTER UPDATE OF state, closure_decision ON goals
WHEN NEW.state IS NOT OLD.state OR NEW.closure_decision IS NOT OLD.closure_decision
BEGIN
  UPDATE personal_assistant_attention SET resolved_at = NEW.updated_at
  WHERE goal_id = NEW.id AND resolved_at IS NULL;
  INSERT INTO personal_assistant_attention (goal_id, reason, created_at)
  SELECT NEW.id, CASE WHEN NEW.state = 'blocked' THEN 'blocked' ELSE 'awaiting_acceptance' END,
         NEW.updated_at
  WHERE EXISTS (SELECT 1 FROM personal_assistant_watches WHERE goal_id = NEW.id)
    AND (NEW.state = 'blocked' OR (NEW.state = 'completed' AND NEW.closure_decision IS NULL));
  DELETE FROM personal_assistant_watches
  WHERE goal_id = NEW.id
    AND (NEW.state IN ('cancelled', 'failed') OR NEW.closure_decision IS NOT NULL);
END;

CREATE TRIGGER IF NOT EXISTS personal_assistant_goal_replaced
AFTER INSERT ON goals
BEGIN
  DELETE FROM personal_assistant_watches
  WHERE goal_id IN (SELECT id FROM goals WHERE session_id = NEW.session_id AND id != NEW.id);
END;

CREATE TRIGGER IF NOT EXISTS assistant_attention_private_origin_insert
AFTER INSERT ON sessions
WHEN NEW.kind IN ('personal_assistant', 'personal_assistant_im', 'personal_assistant_research')
  OR EXISTS (
    SELECT 1 FROM sessions p
    WHERE p.id IN (NEW.parent_session_id, NEW.forked_from_session_id)
      AND (p.kind IN ('personal_assistant', 'personal_assistant_im', 'personal_assistant_research')
           OR p.id IN (SELECT session_id FROM assistant_attention_private_origins)))
BEGIN
  INSERT OR IGNORE INTO assistant_attention_private_origins (session_id) VALUES (NEW.id);
END;

CREATE TRIGGER IF NOT EXISTS assistant_attention_private_origin_update
AFTER UPDATE OF kind, parent_session_id, forked_from_session_id ON sessions
WHEN NEW.kind IN ('personal_assistant', 'personal_assistant_im', 'personal_assistant_research')
  OR EXISTS (
    SELECT 1 FROM sessions p
    WHERE p.id IN (NEW.parent_session_id, NEW.forked_from_session_id)
      AND (p.kind IN ('personal_assistant', 'personal_assistant_im', 'personal_assistant_research')
           OR p.id IN (SELECT session_id FROM assistant_attention_private_origins)))
BEGIN
  INSERT OR IGNORE INTO assistant_attention_private_origins (session_id) VALUES (NEW.id);
END;
)sql";


// Bookkeeping that no writer may forget: what goes with a deleted owner request or a session
// that leaves the plain scope, permanent receipts of executions and owned sources, questions
// cancelled with the work that asked them, and which executions and requests are the
// assistant's own.
constexpr const char* kLifecycleTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS personal_assistant_request_deleted
AFTER DELETE ON personal_assistant_requests
BEGIN
  DELETE FROM queued_turn_user_messages
  WHERE request_id = OLD.id AND source = 'personal_assistant';
END;

CREATE TRIGGER IF NOT EXISTS personal_assistant_session_scope_changed
AFTER UPDATE OF kind, incognito, archived_at, is_cron, parent_session_id ON sessions
WHEN NOT (NEW.kind = 'regular' AND NEW.incognito = 0 AND NEW.archived_at IS NULL
          AND NEW.is_cron = 0 AND NEW.parent_session_id IS NULL)
BEGIN
  DELETE FROM personal_assistant_watches WHERE session_id = NEW.id;
  DELETE FROM personal_assistant_requests WHERE target_session_id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS personal_assistant_imported
AFTER INSERT ON session_import_sources
BEGIN
  DELETE FROM personal_assistant_watches WHERE session_id = NEW.session_id;
  DELETE FROM personal_assistant_requests WHERE target_session_id = NEW.session_id;
END;

CREATE TRIGGER IF NOT EXISTS assistant_execution_identity_receipt
AFTER INSERT ON assistant_execution_contexts
BEGIN
  INSERT OR IGNORE INTO assistant_execution_receipts
    (execution_id, session_id, root_turn_id, item_id, item_revision, is_subtask)
  SELECT NEW.execution_id, r.session_id, NEW.root_turn_id, NEW.item_id, NEW.item_revision,
         NEW.is_subtask
  FROM chat_stream_runs r WHERE r.run_id = NEW.execution_id;
END;

CREATE TRIGGER IF NOT EXISTS assistant_source_identity_receipt
AFTER INSERT ON assistant_owned_sources
BEGIN
  INSERT OR IGNORE INTO assistant_source_receipts
    (source_kind, source_id, parent_session_id, root_turn_id, item_id, item_revision,
     parent_is_subtask, child_session_id)
  VALUES (NEW.source_kind, NEW.source_id, NEW.parent_session_id, NEW.root_turn_id, NEW.item_id,
          NEW.item_revision, NEW.parent_is_subtask,
          CASE WHEN NEW.source_kind = 'subagent'
               THEN (SELECT child_session_id FROM subagent_runs WHERE run_id = NEW.source_id)
          END);
END;

CREATE TRIGGER IF NOT EXISTS assistant_removed_item_questions
BEFORE DELETE ON assistant_items
BEGIN
  UPDATE ask_user_questions
  SET status = 'cancelled', answered_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
  WHERE status = 'pending'
    AND request_id IN (SELECT question_id FROM assistant_item_questions WHERE item_id = OLD.id);
END;

CREATE TRIGGER IF NOT EXISTS assistant_removed_execution_questions
BEFORE DELETE ON assistant_execution_contexts
BEGIN
  UPDATE ask_user_questions
  SET status = 'cancelled', answered_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
  WHERE status = 'pending'
    AND request_id IN (
      SELECT question_id FROM assistant_item_questions WHERE execution_id = OLD.execution_id);
END;

CREATE TRIGGER IF NOT EXISTS assistant_attention_private_stream
AFTER INSERT ON chat_stream_runs
WHEN NEW.session_id IN (SELECT session_id FROM assistant_attention_private_origins)
BEGIN
  INSERT OR IGNORE INTO assistant_attention_private_executions (execution_id)
  VALUES (NEW.run_id);
END;

CREATE TRIGGER IF NOT EXISTS assistant_attention_private_turn
AFTER INSERT ON chat_turns
WHEN NEW.session_id IN (SELECT session_id FROM assistant_attention_private_origins)
BEGIN
  INSERT OR IGNORE INTO assistant_attention_private_executions (execution_id) VALUES (NEW.id);
END;

CREATE TRIGGER IF NOT EXISTS assistant_attention_request_identity
AFTER INSERT ON assistant_items
BEGIN
  INSERT OR IGNORE INTO assistant_attention_owned_requests (request_id) VALUES (NEW.request_id);
END;

CREATE TRIGGER IF NOT EXISTS assistant_attention_item_run_identity
AFTER INSERT ON assistant_item_runs
BEGIN
  INSERT OR IGNORE INTO assistant_attention_owned_requests (request_id) VALUES (NEW.request_id);
END;

CREATE TRIGGER IF NOT EXISTS assistant_attention_followup_insert_identity
AFTER INSERT ON assistant_followups
WHEN NEW.request_id IS NOT NULL
BEGIN
  INSERT OR IGNORE INTO assistant_attention_owned_requests (request_id) VALUES (NEW.request_id);
END;

CREATE TRIGGER IF NOT EXISTS assistant_attention_followup_identity
AFTER UPDATE OF request_id ON assistant_followups
WHEN NEW.request_id IS NOT NULL
BEGIN
  INSERT OR IGNORE INTO assistant_attention_owned_requests (request_id) VALUES (NEW.request_id);
END;
)sql";

const LaterColumn kAssistantLaterColumns[] = {
    {"assistant_item_reports", "resume_after_seconds", "INTEGER"},
    {"assistant_attention_boundary", "im_eligible_after", "INTEGER NOT NULL DEFAULT 0"},
};

}  // namespace

void ensure_assistant_schema(SQLite::Database& db) {
  ov::with_context("creating the personal assistant requests, items, budgets and attention tables", [&] {
    add_later_columns(db, kAssistantLaterColumns);
    db.exec(kAssistantTables);
    db.exec(kSessionIndex);
    db.exec(kAssistantTriggers);
    db.exec(kLifecycleTriggers);
  });
}

}  // namespace ov::core::session
