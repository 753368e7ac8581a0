// The personal assistant sources, research and messaging tables of the session database.
#include "ov/core/session/schema_assistant_research.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <string>

#include "ov/base/error.hpp"
#include "session/schema_columns.hpp"
#include "stores/schema_probe.hpp"

namespace ov::core::session {
namespace {

// Tables and indexes.
constexpr const char* kResearchTables = R"sql(
CREATE TABLE IF NOT EXISTS im_bot_purposes (
  platform TEXT NOT NULL,
  subject_id INTEGER NOT NULL,
  purpose TEXT NOT NULL,
  account_id TEXT,
  committed INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (platform, subject_id)
);
CREATE TABLE IF NOT EXISTS assistant_im_connection (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  state_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS assistant_im_grants (
  connection_id TEXT NOT NULL,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  grant_json TEXT NOT NULL,
  PRIMARY KEY (connection_id, session_id)
);
CREATE TABLE IF NOT EXISTS assistant_im_received (
  connection_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  cursor_epoch INTEGER NOT NULL,
  update_id INTEGER NOT NULL,
  received_at INTEGER NOT NULL,
  PRIMARY KEY (connection_id, generation, cursor_epoch, update_id)
);
CREATE TABLE IF NOT EXISTS assistant_im_commands (
  request_id TEXT PRIMARY KEY,
  connection_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  text TEXT NOT NULL,
  grant_revisions TEXT NOT NULL,
  global_stop_epoch INTEGER NOT NULL,
  home_stop_epoch INTEGER NOT NULL,
  target_stop_epochs TEXT NOT NULL,
  source_view_id TEXT,
  view_stop_epoch INTEGER NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS assistant_im_deliveries (
  id TEXT PRIMARY KEY,
  connection_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  request_id TEXT NOT NULL,
  session_id TEXT REFERENCES sessions(id) ON DELETE CASCADE,
  grant_revision INTEGER NOT NULL,
  grant_revisions TEXT,
  origin_command_id TEXT,
  completion_notice INTEGER NOT NULL,
  text TEXT NOT NULL,
  state TEXT NOT NULL,
  message_id INTEGER,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  UNIQUE (connection_id, generation, request_id)
);
CREATE TABLE IF NOT EXISTS assistant_im_notification_attempts (
  delivery_id TEXT PRIMARY KEY,
  attempted_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_assistant_im_notification_attempt_time ON assistant_im_notification_attempts(attempted_at);
CREATE TABLE IF NOT EXISTS assistant_im_activations (
  id TEXT PRIMARY KEY,
  connection_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  chat_id INTEGER NOT NULL,
  callback_data TEXT NOT NULL,
  state TEXT NOT NULL,
  message_id INTEGER,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  UNIQUE (connection_id, generation)
);
CREATE TABLE IF NOT EXISTS assistant_im_views (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  home_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  connection_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  scope_key TEXT NOT NULL,
  UNIQUE (connection_id, generation, scope_key)
);
CREATE TABLE IF NOT EXISTS assistant_im_command_views (
  request_id TEXT PRIMARY KEY REFERENCES assistant_im_commands(request_id) ON DELETE CASCADE,
  view_session_id TEXT NOT NULL REFERENCES assistant_im_views(session_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS assistant_sources (
  id TEXT PRIMARY KEY,
  home_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  workspace_key TEXT NOT NULL,
  focus TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1,
  state TEXT NOT NULL CHECK (state IN('active','revoked')),
  expires_at INTEGER NOT NULL,
  version TEXT,
  body TEXT,
  previous_body TEXT,
  previous_version TEXT,
  global_stop_epoch INTEGER NOT NULL,
  home_stop_epoch INTEGER NOT NULL,
  next_scan_at INTEGER NOT NULL,
  next_review_at INTEGER NOT NULL,
  last_observed_at INTEGER,
  gap_since INTEGER,
  error INTEGER NOT NULL DEFAULT 0,
  UNIQUE (session_id, relative_path)
);
CREATE TABLE IF NOT EXISTS assistant_source_grants (
  request_key TEXT PRIMARY KEY,
  spec_hash TEXT NOT NULL,
  source_id TEXT NOT NULL,
  source_revision INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS assistant_source_gaps (
  source_id TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  PRIMARY KEY (source_id, started_at)
);
CREATE TABLE IF NOT EXISTS assistant_scope_changes (
  singleton INTEGER PRIMARY KEY CHECK (singleton=1),
  revision INTEGER NOT NULL,
  invalidation_revision INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS assistant_source_events (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES assistant_sources(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL,
  version TEXT NOT NULL,
  kind TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  run_id TEXT
);
CREATE TABLE IF NOT EXISTS assistant_research_runs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL UNIQUE,
  home_session_id TEXT NOT NULL,
  execution_id TEXT UNIQUE,
  kind TEXT NOT NULL DEFAULT 'discovery',
  query_id TEXT,
  state TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  policy_revision INTEGER NOT NULL,
  global_stop_epoch INTEGER NOT NULL,
  home_stop_epoch INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  ended_at INTEGER,
  question TEXT,
  prior_finding TEXT,
  outcome_reason TEXT,
  reported_json TEXT,
  models_used INTEGER NOT NULL DEFAULT 0,
  tools_used INTEGER NOT NULL DEFAULT 0,
  active_seconds INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS assistant_research_inputs (
  run_id TEXT NOT NULL REFERENCES assistant_research_runs(id) ON DELETE CASCADE,
  source_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  version TEXT NOT NULL,
  focus TEXT NOT NULL,
  body TEXT,
  previous_body TEXT,
  previous_version TEXT,
  PRIMARY KEY (run_id, source_id)
);
CREATE TABLE IF NOT EXISTS assistant_research_usage (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  attempted_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS assistant_research_usage_time ON assistant_research_usage(attempted_at);
CREATE TABLE IF NOT EXISTS assistant_research_reservations (
  token TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  execution_id TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  reserved_seconds INTEGER NOT NULL,
  charged_seconds INTEGER NOT NULL DEFAULT 0,
  settled_at INTEGER
);
CREATE TABLE IF NOT EXISTS assistant_findings (
  id TEXT PRIMARY KEY,
  semantic_key TEXT NOT NULL UNIQUE,
  run_id TEXT NOT NULL REFERENCES assistant_research_runs(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  body_json TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  viewed_at TEXT
);
CREATE TABLE IF NOT EXISTS assistant_research_queries (
  id TEXT PRIMARY KEY,
  origin_key TEXT NOT NULL UNIQUE,
  home_session_id TEXT NOT NULL,
  finding_id TEXT,
  finding_revision INTEGER,
  source_run_id TEXT,
  source_set_json TEXT NOT NULL,
  prior_finding TEXT,
  question TEXT NOT NULL,
  spec_hash TEXT NOT NULL,
  state TEXT NOT NULL,
  reason TEXT,
  global_stop_epoch INTEGER NOT NULL,
  home_stop_epoch INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  run_id TEXT,
  im_reply_id TEXT
);
CREATE TABLE IF NOT EXISTS assistant_source_im_disclosures (
  source_id TEXT NOT NULL,
  source_revision INTEGER NOT NULL,
  connection_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  enabled INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  PRIMARY KEY (source_id, source_revision, connection_id, generation)
);
)sql";

// The scope counters start at (1, 0, 0); the view hides the messages of research
// sessions and of any session a research run used.
constexpr const char* kSeedAndView = R"sql(
INSERT OR IGNORE INTO assistant_scope_changes (singleton, revision, invalidation_revision)
VALUES (1, 0, 0);

CREATE VIEW IF NOT EXISTS assistant_visible_messages AS
SELECT m.* FROM messages m
WHERE NOT EXISTS (
        SELECT 1 FROM sessions s
        WHERE s.id = m.session_id AND s.kind = 'personal_assistant_research')
  AND NOT EXISTS (SELECT 1 FROM assistant_research_runs r WHERE r.session_id = m.session_id);
)sql";


// Research and messaging-view sessions keep their scope and are never forked.
constexpr const char* kResearchTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS assistant_im_view_scope
BEFORE UPDATE ON sessions
WHEN OLD.kind = 'personal_assistant_im' AND (
     NEW.kind IS NOT OLD.kind
  OR (NEW.incognito IS NOT OLD.incognito AND NEW.incognito != 0)
  OR (NEW.project_id IS NOT OLD.project_id AND NEW.project_id IS NOT NULL)
  OR (NEW.parent_session_id IS NOT OLD.parent_session_id AND NEW.parent_session_id IS NOT NULL)
  OR (NEW.forked_from_session_id IS NOT OLD.forked_from_session_id
      AND NEW.forked_from_session_id IS NOT NULL))
BEGIN
  SELECT RAISE(ABORT, 'private assistant IM scope is fixed');
END;

CREATE TRIGGER IF NOT EXISTS assistant_research_fixed_scope
BEFORE UPDATE ON sessions
WHEN OLD.kind = 'personal_assistant_research' AND (
     NEW.kind IS NOT OLD.kind
  OR (NEW.incognito IS NOT OLD.incognito AND NEW.incognito != 0)
  OR (NEW.project_id IS NOT OLD.project_id AND NEW.project_id IS NOT NULL)
  OR (NEW.parent_session_id IS NOT OLD.parent_session_id AND NEW.parent_session_id IS NOT NULL)
  OR (NEW.forked_from_session_id IS NOT OLD.forked_from_session_id
      AND NEW.forked_from_session_id IS NOT NULL))
BEGIN
  SELECT RAISE(ABORT, 'research context scope is fixed');
END;

CREATE TRIGGER IF NOT EXISTS assistant_research_no_fork_insert
BEFORE INSERT ON sessions
WHEN EXISTS (
  SELECT 1 FROM assistant_research_runs
  WHERE session_id IN (NEW.parent_session_id, NEW.forked_from_session_id))
BEGIN
  SELECT RAISE(ABORT, 'research context cannot be forked');
END;

CREATE TRIGGER IF NOT EXISTS assistant_research_no_fork_update
BEFORE UPDATE OF parent_session_id, forked_from_session_id ON sessions
WHEN (NEW.parent_session_id IS NOT OLD.parent_session_id
      OR NEW.forked_from_session_id IS NOT OLD.forked_from_session_id)
  AND EXISTS (
    SELECT 1 FROM assistant_research_runs
    WHERE session_id IN (NEW.parent_session_id, NEW.forked_from_session_id))
BEGIN
  SELECT RAISE(ABORT, 'research context cannot be forked');
END;
)sql";

// Research and messaging-view sessions never use or feed memory.
constexpr const char* kMemoryTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS assistant_im_memory_insert
BEFORE INSERT ON session_memory_policy
WHEN (SELECT kind FROM sessions WHERE id = NEW.session_id) = 'personal_assistant_im'
  AND NOT (NEW.use_memories = 'deny' AND NEW.contribute_to_memories = 'deny')
BEGIN
  SELECT RAISE(ABORT, 'private assistant IM memory is disabled');
END;

CREATE TRIGGER IF NOT EXISTS assistant_im_memory_update
BEFORE UPDATE ON session_memory_policy
WHEN (SELECT kind FROM sessions WHERE id = NEW.session_id) = 'personal_assistant_im'
  AND NOT (NEW.use_memories = 'deny' AND NEW.contribute_to_memories = 'deny')
BEGIN
  SELECT RAISE(ABORT, 'private assistant IM memory is disabled');
END;

-- A policy removed by the cascade of its session's deletion passes: the session row is
-- already gone when the cascade runs.
CREATE TRIGGER IF NOT EXISTS assistant_im_memory_delete
BEFORE DELETE ON session_memory_policy
WHEN (SELECT kind FROM sessions WHERE id = OLD.session_id) = 'personal_assistant_im'
BEGIN
  SELECT RAISE(ABORT, 'private assistant IM memory is disabled');
END;

CREATE TRIGGER IF NOT EXISTS assistant_research_memory_insert
BEFORE INSERT ON session_memory_policy
WHEN (SELECT kind FROM sessions WHERE id = NEW.session_id) = 'personal_assistant_research'
  AND NOT (NEW.use_memories = 'deny' AND NEW.contribute_to_memories = 'deny')
BEGIN
  SELECT RAISE(ABORT, 'research memory is disabled');
END;

CREATE TRIGGER IF NOT EXISTS assistant_research_memory_update
BEFORE UPDATE ON session_memory_policy
WHEN (SELECT kind FROM sessions WHERE id = NEW.session_id) = 'personal_assistant_research'
  AND NOT (NEW.use_memories = 'deny' AND NEW.contribute_to_memories = 'deny')
BEGIN
  SELECT RAISE(ABORT, 'research memory is disabled');
END;

CREATE TRIGGER IF NOT EXISTS assistant_research_memory_delete
BEFORE DELETE ON session_memory_policy
WHEN (SELECT kind FROM sessions WHERE id = OLD.session_id) = 'personal_assistant_research'
BEGIN
  SELECT RAISE(ABORT, 'research memory is disabled');
END;
)sql";

// Private assistant sessions are never bound to an outside chat channel. Only where the
// channel store keeps its table in this database.
constexpr const char* kChannelTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS personal_assistant_channel_insert
BEFORE INSERT ON channel_conversations
WHEN NEW.session_id IN (
    SELECT id FROM sessions
    WHERE kind IN ('personal_assistant', 'personal_assistant_im', 'personal_assistant_research'))
  OR NEW.session_id IN (SELECT session_id FROM personal_assistant_private_sessions)
BEGIN
  SELECT RAISE(ABORT, 'private assistant conversation cannot be attached to IM');
END;

CREATE TRIGGER IF NOT EXISTS personal_assistant_channel_update
BEFORE UPDATE OF session_id ON channel_conversations
WHEN NEW.session_id IS NOT OLD.session_id AND (
     NEW.session_id IN (
       SELECT id FROM sessions
       WHERE kind IN ('personal_assistant', 'personal_assistant_im', 'personal_assistant_research'))
  OR NEW.session_id IN (SELECT session_id FROM personal_assistant_private_sessions))
BEGIN
  SELECT RAISE(ABORT, 'private assistant conversation cannot be attached to IM');
END;
)sql";

// Source invalidation: everything derived from the sources {0} (a SELECT of source ids) stops
// being usable. The sources themselves are revoked last, since {0} may select by state.
// "sourceId" is looked up anywhere in a query's source set.
constexpr const char* kInvalidateSources = R"sql(
  UPDATE assistant_scope_changes
  SET revision = revision + 1, invalidation_revision = invalidation_revision + 1
  WHERE singleton = 1;
  UPDATE sessions SET context_json = NULL, context_revision = context_revision + 1,
                      context_run_id = NULL
  WHERE id IN (SELECT r.session_id FROM assistant_research_runs r
               JOIN assistant_research_inputs i ON i.run_id = r.id
               WHERE i.source_id IN ({0}));
  UPDATE assistant_findings SET state = 'invalidated', body_json = '{{}}'
  WHERE run_id IN (SELECT run_id FROM assistant_research_inputs WHERE source_id IN ({0}));
  UPDATE assistant_research_runs
  SET state = 'invalidated', reported_json = NULL, question = NULL, prior_finding = NULL,
      outcome_reason = 'source_changed'
  WHERE id IN (SELECT run_id FROM assistant_research_inputs WHERE source_id IN ({0}));
  UPDATE assistant_research_inputs SET body = NULL, previous_body = NULL
  WHERE run_id IN (SELECT run_id FROM assistant_research_inputs WHERE source_id IN ({0}));
  UPDATE assistant_research_queries
  SET state = 'cancelled', reason = 'source_changed', prior_finding = NULL, question = ''
  WHERE json_valid(source_set_json) AND EXISTS (
    SELECT 1 FROM json_tree(source_set_json) j
    WHERE j.key = 'sourceId' AND j.atom IN ({0}));
  UPDATE assistant_sources
  SET state = 'revoked', revision = revision + 1, body = NULL, previous_body = NULL,
      previous_version = NULL
  WHERE state = 'active' AND id IN ({0});
)sql";

struct InvalidationTrigger {
  const char* head;     // CREATE TRIGGER ... up to BEGIN
  const char* sources;  // the SELECT of the sources to invalidate
};

const InvalidationTrigger kInvalidationTriggers[] = {
    {R"sql(CREATE TRIGGER IF NOT EXISTS assistant_source_session_scope
AFTER UPDATE OF incognito, kind, archived_at, parent_session_id, is_cron, working_dir, project_id
ON sessions
WHEN EXISTS (SELECT 1 FROM assistant_sources WHERE session_id = NEW.id AND state = 'active')
  AND (NEW.incognito != 0 OR NEW.kind != 'regular' OR NEW.archived_at IS NOT NULL
       OR NEW.parent_session_id IS NOT NULL OR NEW.is_cron != 0
       OR NEW.working_dir IS NOT OLD.working_dir OR NEW.project_id IS NOT OLD.project_id)
BEGIN)sql",
     "SELECT id FROM assistant_sources WHERE session_id = NEW.id"},
    {R"sql(CREATE TRIGGER IF NOT EXISTS assistant_source_import_scope
AFTER INSERT ON session_import_sources
WHEN EXISTS (
  SELECT 1 FROM assistant_sources WHERE session_id = NEW.session_id AND state = 'active')
BEGIN)sql",
     "SELECT id FROM assistant_sources WHERE session_id = NEW.session_id"},
    {R"sql(CREATE TRIGGER IF NOT EXISTS assistant_source_deleted
AFTER DELETE ON assistant_sources
BEGIN)sql",
     "SELECT OLD.id"},
};

const InvalidationTrigger kChannelInvalidationTriggers[] = {
    {R"sql(CREATE TRIGGER IF NOT EXISTS assistant_source_channel_insert
AFTER INSERT ON channel_conversations
WHEN EXISTS (
  SELECT 1 FROM assistant_sources WHERE session_id = NEW.session_id AND state = 'active')
BEGIN)sql",
     "SELECT id FROM assistant_sources WHERE session_id = NEW.session_id"},
    {R"sql(CREATE TRIGGER IF NOT EXISTS assistant_source_channel_update
AFTER UPDATE OF session_id ON channel_conversations
WHEN NEW.session_id IS NOT OLD.session_id AND EXISTS (
  SELECT 1 FROM assistant_sources WHERE session_id = NEW.session_id AND state = 'active')
BEGIN)sql",
     "SELECT id FROM assistant_sources WHERE session_id = NEW.session_id"},
};

void create_invalidation_trigger(SQLite::Database& db, const InvalidationTrigger& trigger) {
  db.exec(fmt::format("{}\n{}\nEND;", trigger.head,
                      fmt::format(fmt::runtime(kInvalidateSources), trigger.sources)));
}

// The research of a deleted research session, and attention payloads that relied on a source
// or a home session that changed or went away.
constexpr const char* kRemovalTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS assistant_research_context_deleted
AFTER DELETE ON sessions
WHEN OLD.kind = 'personal_assistant_research'
BEGIN
  UPDATE assistant_scope_changes
  SET revision = revision + 1, invalidation_revision = invalidation_revision + 1
  WHERE singleton = 1;
  UPDATE assistant_findings SET state = 'invalidated', body_json = '{}'
  WHERE run_id IN (SELECT id FROM assistant_research_runs WHERE session_id = OLD.id);
  UPDATE assistant_research_inputs SET body = NULL, previous_body = NULL
  WHERE run_id IN (SELECT id FROM assistant_research_runs WHERE session_id = OLD.id);
  UPDATE assistant_research_queries
  SET state = 'cancelled', reason = 'context_deleted', question = '', prior_finding = NULL
  WHERE run_id IN (SELECT id FROM assistant_research_runs WHERE session_id = OLD.id);
  UPDATE assistant_research_runs
  SET state = 'invalidated', reported_json = NULL, question = NULL, prior_finding = NULL,
      outcome_reason = 'context_deleted'
  WHERE session_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS assistant_attention_source_payload_changed
AFTER UPDATE OF state, revision, version, error ON assistant_sources
WHEN NOT (NEW.state = 'active' AND NEW.error = 0 AND NEW.revision = OLD.revision
          AND NEW.version IS OLD.version)
BEGIN
  DELETE FROM assistant_attention_payloads
  WHERE (delivery_id, ordinal) IN (
    SELECT delivery_id, ordinal FROM assistant_attention_delivery_items
    WHERE json_valid(source_set_json) AND EXISTS (
      SELECT 1 FROM json_tree(source_set_json) j
      WHERE j.key = 'sourceId' AND j.atom = NEW.id));
END;

CREATE TRIGGER IF NOT EXISTS assistant_attention_source_payload_deleted
AFTER DELETE ON assistant_sources
BEGIN
  DELETE FROM assistant_attention_payloads
  WHERE (delivery_id, ordinal) IN (
    SELECT delivery_id, ordinal FROM assistant_attention_delivery_items
    WHERE json_valid(source_set_json) AND EXISTS (
      SELECT 1 FROM json_tree(source_set_json) j
      WHERE j.key = 'sourceId' AND j.atom = OLD.id));
END;

CREATE TRIGGER IF NOT EXISTS assistant_attention_home_payload_deleted
AFTER DELETE ON sessions
BEGIN
  DELETE FROM assistant_attention_payloads
  WHERE (delivery_id, ordinal) IN (
    SELECT delivery_id, ordinal FROM assistant_attention_delivery_items
    WHERE home_session_id = OLD.id
       OR source_run_id IN (SELECT id FROM assistant_research_runs
                            WHERE home_session_id = OLD.id OR session_id = OLD.id));
END;
)sql";

// A chat bound to a session takes the assistant's watches and requests of that session.
constexpr const char* kChannelWatchTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS personal_assistant_channel_watch_insert
AFTER INSERT ON channel_conversations
BEGIN
  DELETE FROM personal_assistant_watches WHERE session_id = NEW.session_id;
  DELETE FROM personal_assistant_requests WHERE target_session_id = NEW.session_id;
END;

CREATE TRIGGER IF NOT EXISTS personal_assistant_channel_watch_update
AFTER UPDATE OF session_id ON channel_conversations
WHEN NEW.session_id IS NOT OLD.session_id
BEGIN
  DELETE FROM personal_assistant_watches WHERE session_id = NEW.session_id;
  DELETE FROM personal_assistant_requests WHERE target_session_id = NEW.session_id;
END;
)sql";

const LaterColumn kResearchLaterColumns[] = {
    {"assistant_research_queries", "im_reply_id", "TEXT"},
};

}  // namespace

void ensure_assistant_research_schema(SQLite::Database& db) {
  ov::with_context("creating the personal assistant sources, research and messaging tables", [&] {
    add_later_columns(db, kResearchLaterColumns);
    db.exec(kResearchTables);
    db.exec(kSeedAndView);
    db.exec(kResearchTriggers);
    db.exec(kMemoryTriggers);
    db.exec(kRemovalTriggers);
    for (const auto& trigger : kInvalidationTriggers) create_invalidation_trigger(db, trigger);
    if (schema::table_exists(db, "channel_conversations")) {
      for (const auto& trigger : kChannelInvalidationTriggers)
        create_invalidation_trigger(db, trigger);
      db.exec(kChannelWatchTriggers);
      if (schema::table_exists(db, "personal_assistant_private_sessions")) db.exec(kChannelTriggers);
    }
  });
}

}  // namespace ov::core::session
