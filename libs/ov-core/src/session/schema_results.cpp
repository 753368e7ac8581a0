// The stored tool results, request payloads and context projection tables of the session database.
#include "ov/core/session/schema_results.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "ov/base/error.hpp"
#include "session/schema_parts.hpp"
#include "session/schema_triggers.hpp"

namespace ov::core::session {
namespace {

// The stored tool results.
constexpr const char* kResultTables = R"sql(
CREATE TABLE IF NOT EXISTS result_objects (
  object_id TEXT PRIMARY KEY,
  digest TEXT NOT NULL,
  effective_bytes INTEGER NOT NULL CHECK (effective_bytes >= 0),
  content_manifest_version INTEGER NOT NULL CHECK (content_manifest_version > 0),
  provenance TEXT NOT NULL CHECK (provenance IN ('effective_verified', 'legacy_hook_unknown', 'raw_owner_only')),
  lifecycle TEXT NOT NULL CHECK (lifecycle IN ('staging', 'ready', 'deleting', 'corrupt')),
  storage_kind TEXT NOT NULL CHECK (storage_kind IN ('inline_db', 'managed_blob', 'job_spool_ref', 'media_ref')),
  availability TEXT NOT NULL CHECK (availability IN ('stored', 'lost')),
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tool_result_occurrences (
  result_id TEXT PRIMARY KEY,
  object_id TEXT,
  source_result_id TEXT,
  view_start INTEGER,
  view_end INTEGER,
  view_direction TEXT,
  run_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  attempt INTEGER NOT NULL CHECK (attempt >= 0),
  retry_no INTEGER NOT NULL CHECK (retry_no >= 0),
  group_id TEXT NOT NULL,
  call_id TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  effective_bytes INTEGER NOT NULL CHECK (effective_bytes >= 0),
  tool_dispatch_attempt_id TEXT NOT NULL,
  execution_key TEXT NOT NULL,
  execution_phase TEXT NOT NULL CHECK (execution_phase IN ('started', 'outcome_known', 'outcome_unknown')),
  execution_status TEXT,
  tool_hook_attempt_id TEXT,
  tool_hook_state TEXT NOT NULL CHECK (tool_hook_state IN ( 'not_configured', 'pending', 'started', 'completed', 'outcome_unknown' )),
  capture_status TEXT NOT NULL CHECK (capture_status IN ( 'pending', 'effective_ready', 'payload_stored', 'payload_lost', 'capture_interrupted', 'sanitizer_failed' )),
  delivery_role TEXT NOT NULL CHECK (delivery_role IN ( 'provider_tool_result', 'background_user_notification', 'read_view' )),
  model_readable INTEGER NOT NULL CHECK (model_readable IN (0, 1)),
  readback_policy TEXT NOT NULL CHECK (readback_policy IN ('none', 'source_only', 'self')),
  created_at TEXT NOT NULL,
  FOREIGN KEY (object_id) REFERENCES result_objects(object_id) ON DELETE SET NULL,
  FOREIGN KEY (source_result_id) REFERENCES tool_result_occurrences(result_id),
  UNIQUE (run_id, attempt, group_id, call_id, retry_no),
  CHECK (source_result_id IS NULL OR source_result_id != result_id),
  CHECK ((execution_phase = 'outcome_known' AND execution_status IS NOT NULL) OR (execution_phase != 'outcome_known' AND execution_status IS NULL)),
  CHECK (tool_hook_state NOT IN ('started', 'completed', 'outcome_unknown') OR tool_hook_attempt_id IS NOT NULL),
  CHECK (readback_policy != 'source_only' OR source_result_id IS NOT NULL),
  CHECK (delivery_role != 'read_view' OR (source_result_id IS NOT NULL AND readback_policy = 'source_only')),
  CHECK ((view_start IS NULL AND view_end IS NULL AND view_direction IS NULL) OR ( view_start IS NOT NULL AND view_start >= 0 AND (view_end IS NULL OR view_end >= view_start) AND view_direction IN ('forward', 'backward') )),
  CHECK (delivery_role != 'read_view' OR view_start IS NOT NULL)
);
CREATE INDEX IF NOT EXISTS idx_result_occurrences_object ON tool_result_occurrences(object_id);
CREATE INDEX IF NOT EXISTS idx_result_occurrences_source ON tool_result_occurrences(source_result_id);
CREATE TABLE IF NOT EXISTS result_object_payloads (
  object_id TEXT PRIMARY KEY,
  cipher_version INTEGER NOT NULL CHECK (cipher_version = 1),
  nonce BLOB NOT NULL CHECK (length(nonce) = 12),
  ciphertext BLOB NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (object_id) REFERENCES result_objects(object_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS session_result_refs (
  ref_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  result_id TEXT NOT NULL,
  message_id INTEGER,
  provider_block_key TEXT,
  source_message_id INTEGER,
  source_plan_id TEXT,
  projection_item_key TEXT,
  created_from TEXT NOT NULL CHECK (created_from IN ('direct', 'fork', 'import', 'background_attach')),
  created_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (result_id) REFERENCES tool_result_occurrences(result_id) ON DELETE CASCADE,
  FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
  FOREIGN KEY (source_message_id) REFERENCES messages(id) ON DELETE CASCADE,
  CHECK (provider_block_key IS NULL OR message_id IS NOT NULL),
  CHECK (projection_item_key IS NULL OR source_plan_id IS NOT NULL)
);
CREATE INDEX IF NOT EXISTS idx_session_result_refs_session_result ON session_result_refs(session_id, result_id);
CREATE INDEX IF NOT EXISTS idx_session_result_refs_result ON session_result_refs(result_id);
CREATE INDEX IF NOT EXISTS idx_session_result_refs_message ON session_result_refs(session_id, message_id) WHERE message_id is not null;
CREATE INDEX IF NOT EXISTS idx_session_result_refs_plan_item ON session_result_refs(session_id, source_plan_id, projection_item_key) WHERE source_plan_id is not null;
)sql";

// The stored exact request payloads and the projection migration's own records.
constexpr const char* kPayloadTables = R"sql(
CREATE TABLE IF NOT EXISTS request_payload_owners (
  owner_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  owner_state TEXT NOT NULL CHECK (owner_state IN ('active', 'send_unknown', 'cleanup_tombstone', 'released')),
  tombstoned_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK (owner_state != 'cleanup_tombstone' OR tombstoned_at IS NOT NULL)
);
CREATE INDEX IF NOT EXISTS idx_request_payload_owner_state ON request_payload_owners(owner_state, updated_at);
CREATE TABLE IF NOT EXISTS request_payload_reservations (
  reservation_id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL UNIQUE,
  payload_id TEXT NOT NULL UNIQUE,
  reserved_bytes INTEGER NOT NULL CHECK (reserved_bytes >= 0),
  quota_state TEXT NOT NULL CHECK (quota_state IN ('reserved', 'committed', 'released')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (owner_id) REFERENCES request_payload_owners(owner_id)
);
CREATE INDEX IF NOT EXISTS idx_request_payload_reservation_quota ON request_payload_reservations(quota_state, updated_at);
CREATE TABLE IF NOT EXISTS request_payload_objects (
  payload_id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL,
  reservation_id TEXT NOT NULL UNIQUE,
  storage_kind TEXT NOT NULL CHECK (storage_kind IN ('inline_db', 'managed_blob')),
  availability TEXT NOT NULL CHECK (availability IN ('stored', 'unavailable', 'lost')),
  object_state TEXT NOT NULL CHECK (object_state IN ('live', 'scrub_pending', 'scrubbed', 'lost')),
  quota_state TEXT NOT NULL CHECK (quota_state IN ('reserved', 'committed', 'released')),
  retention_state TEXT NOT NULL CHECK (retention_state IN ('retained', 'release_pending', 'released')),
  plaintext_bytes INTEGER NOT NULL CHECK (plaintext_bytes >= 0),
  ciphertext_bytes INTEGER NOT NULL CHECK (ciphertext_bytes >= 0),
  cipher_version INTEGER NOT NULL CHECK (cipher_version = 1),
  keyed_digest TEXT NOT NULL,
  nonce BLOB,
  inline_ciphertext BLOB,
  managed_blob_name TEXT,
  expires_at TEXT,
  scrub_reason TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (owner_id) REFERENCES request_payload_owners(owner_id),
  FOREIGN KEY (reservation_id) REFERENCES request_payload_reservations(reservation_id),
  CHECK (object_state IN ('scrubbed', 'lost') OR (nonce IS NOT NULL AND length(nonce) = 12)),
  CHECK (object_state IN ('scrubbed', 'lost') OR ( (storage_kind = 'inline_db' AND inline_ciphertext IS NOT NULL AND managed_blob_name IS NULL) OR (storage_kind = 'managed_blob' AND inline_ciphertext IS NULL AND managed_blob_name IS NOT NULL) )),
  CHECK (object_state != 'live' OR availability = 'stored'),
  CHECK (object_state != 'scrubbed' OR ( availability = 'unavailable' AND nonce IS NULL AND inline_ciphertext IS NULL AND managed_blob_name IS NULL AND ciphertext_bytes = 0 AND quota_state = 'released' AND retention_state = 'released' )),
  CHECK (object_state != 'lost' OR ( availability = 'lost' AND quota_state = 'released' AND retention_state = 'released' ))
);
CREATE INDEX IF NOT EXISTS idx_request_payload_object_cleanup ON request_payload_objects(object_state, retention_state, expires_at);
CREATE TABLE IF NOT EXISTS context_projection_migration_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// The projection of a session's context into provider requests.
constexpr const char* kProjectionTables = R"sql(
CREATE TABLE IF NOT EXISTS session_projection_versions (
  session_id TEXT PRIMARY KEY,
  canonical_generation INTEGER NOT NULL DEFAULT 0 CHECK (canonical_generation >= 0),
  last_request_sequence INTEGER NOT NULL DEFAULT 0 CHECK (last_request_sequence >= 0),
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS context_projection_epochs (
  epoch_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  branch_id TEXT NOT NULL,
  scope TEXT NOT NULL CHECK (scope IN ('session_head', 'request_local')),
  owner_request_plan_id TEXT,
  cache_identity_hash TEXT NOT NULL,
  parent_epoch_id TEXT,
  canonical_generation INTEGER NOT NULL CHECK (canonical_generation >= 0),
  created_at_revision INTEGER NOT NULL CHECK (created_at_revision >= 0),
  provider_request_shape TEXT NOT NULL,
  policy_fingerprint TEXT NOT NULL,
  renderer_version INTEGER NOT NULL CHECK (renderer_version > 0),
  counter_profile TEXT NOT NULL,
  trigger TEXT NOT NULL CHECK (trigger IN ('turn_start', 'tool_loop', 'manual', 'overflow_recovery')),
  max_tier INTEGER NOT NULL CHECK (max_tier IN (0, 2)),
  earliest_changed_item_key TEXT,
  action_digest TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('active', 'superseded', 'revoked')),
  created_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (parent_epoch_id) REFERENCES context_projection_epochs(epoch_id),
  CHECK ((scope = 'session_head' AND owner_request_plan_id IS NULL) OR (scope = 'request_local' AND owner_request_plan_id IS NOT NULL))
);
CREATE INDEX IF NOT EXISTS idx_projection_epochs_session_generation ON context_projection_epochs(session_id, branch_id, canonical_generation, cache_identity_hash, created_at_revision);
CREATE TABLE IF NOT EXISTS context_projection_items (
  epoch_id TEXT NOT NULL,
  projection_item_key TEXT NOT NULL,
  result_id TEXT,
  stable_ordinal INTEGER NOT NULL CHECK (stable_ordinal >= 0),
  action TEXT NOT NULL CHECK (action IN ('tier0_omit', 'tier2_soft', 'tier2_minimal')),
  source_guard TEXT NOT NULL,
  replacement_fingerprint TEXT NOT NULL,
  replayability TEXT NOT NULL CHECK (replayability IN ('managed_result', 'exact_plan_only', 'lost')),
  renderer_profile TEXT NOT NULL,
  target_variant TEXT NOT NULL,
  source_plan_id TEXT,
  source_projection_item_key TEXT,
  PRIMARY KEY (epoch_id, projection_item_key),
  UNIQUE (epoch_id, stable_ordinal),
  FOREIGN KEY (epoch_id) REFERENCES context_projection_epochs(epoch_id) ON DELETE CASCADE,
  FOREIGN KEY (result_id) REFERENCES tool_result_occurrences(result_id),
  CHECK (source_projection_item_key IS NULL OR source_plan_id IS NOT NULL),
  CHECK ((replayability = 'managed_result' AND result_id IS NOT NULL) OR (replayability != 'managed_result' AND result_id IS NULL))
);
CREATE INDEX IF NOT EXISTS idx_projection_items_ordinal ON context_projection_items(epoch_id, stable_ordinal);
CREATE TABLE IF NOT EXISTS session_projection_heads (
  session_id TEXT NOT NULL,
  branch_id TEXT NOT NULL,
  cache_identity_hash TEXT NOT NULL,
  epoch_id TEXT NOT NULL,
  projection_revision INTEGER NOT NULL CHECK (projection_revision > 0),
  updated_at TEXT NOT NULL,
  PRIMARY KEY (session_id, branch_id, cache_identity_hash),
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (epoch_id) REFERENCES context_projection_epochs(epoch_id)
);
CREATE TABLE IF NOT EXISTS request_projection_plans (
  request_plan_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  branch_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  attempt_no INTEGER NOT NULL CHECK (attempt_no >= 0),
  request_role TEXT NOT NULL CHECK (request_role IN ('main_continuation', 'tier3_summary_input', 'side_query')),
  request_sequence INTEGER NOT NULL CHECK (request_sequence >= 0),
  expected_canonical_generation INTEGER NOT NULL CHECK (expected_canonical_generation >= 0),
  expected_context_revision INTEGER NOT NULL CHECK (expected_context_revision >= 0),
  projection_epoch_id TEXT,
  cache_identity_hash TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  provider_profile_id TEXT,
  model_id TEXT NOT NULL,
  request_shape TEXT NOT NULL,
  writer_version INTEGER NOT NULL CHECK (writer_version > 0),
  renderer_version INTEGER NOT NULL CHECK (renderer_version > 0),
  policy_fingerprint TEXT NOT NULL,
  counter_profile TEXT NOT NULL,
  exact_payload_id TEXT,
  exact_payload_reservation_id TEXT,
  exact_payload_keyed_digest TEXT,
  exact_payload_storage_kind TEXT,
  exact_payload_stored_bytes INTEGER CHECK (exact_payload_stored_bytes >= 0),
  payload_availability TEXT NOT NULL CHECK (payload_availability IN ('stored', 'unavailable', 'lost')),
  projection_bytes INTEGER NOT NULL CHECK (projection_bytes >= 0),
  expires_at TEXT,
  final_capacity_count_json TEXT NOT NULL,
  prepared_body_fingerprint TEXT NOT NULL,
  prepared_body_bytes INTEGER NOT NULL CHECK (prepared_body_bytes >= 0),
  endpoint_kind TEXT NOT NULL,
  content_type TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ( 'prepared', 'context_committed', 'dispatching', 'response_started', 'send_unknown', 'terminal', 'superseded' )),
  active_key INTEGER GENERATED ALWAYS AS ( CASE WHEN state NOT IN ('terminal', 'superseded') THEN 1 ELSE NULL END ) VIRTUAL,
  request_attempt_id TEXT,
  provider_idempotency_key TEXT,
  provider_request_id TEXT,
  dispatch_started_at TEXT,
  response_started_at TEXT,
  response_provider_attempt INTEGER CHECK (response_provider_attempt >= 0),
  response_status INTEGER CHECK (response_status BETWEEN 100 AND 599),
  terminal_outcome TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (projection_epoch_id) REFERENCES context_projection_epochs(epoch_id),
  CHECK ((payload_availability = 'stored' AND exact_payload_id IS NOT NULL AND exact_payload_reservation_id IS NOT NULL AND exact_payload_keyed_digest IS NOT NULL AND exact_payload_storage_kind IS NOT NULL AND exact_payload_stored_bytes = prepared_body_bytes) OR (payload_availability != 'stored' AND exact_payload_id IS NULL AND exact_payload_reservation_id IS NULL AND exact_payload_keyed_digest IS NULL AND exact_payload_storage_kind IS NULL AND exact_payload_stored_bytes IS NULL)),
  CHECK ((state IN ('terminal', 'superseded', 'send_unknown') AND terminal_outcome IS NOT NULL) OR (state NOT IN ('terminal', 'superseded', 'send_unknown')))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_request_projection_sequence ON request_projection_plans(session_id, request_sequence);
CREATE INDEX IF NOT EXISTS idx_request_projection_session_state ON request_projection_plans(session_id, branch_id, state, created_at);
CREATE INDEX IF NOT EXISTS idx_request_projection_run_state ON request_projection_plans(run_id, state, request_sequence);
CREATE UNIQUE INDEX IF NOT EXISTS idx_request_projection_active_key ON request_projection_plans(session_id, branch_id, request_role, active_key) WHERE active_key is not null and request_role = 'main_continuation' and state != 'send_unknown';
)sql";

// Guards of the stored results and request payloads: identity columns never change,
// states only move forward, and a deleted session leaves its payload owners as tombstones
// for the cleanup to find.
constexpr const char* kResultTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS result_objects_immutable_metadata
BEFORE UPDATE ON result_objects
WHEN NEW.object_id IS NOT OLD.object_id OR NEW.digest IS NOT OLD.digest
  OR NEW.effective_bytes IS NOT OLD.effective_bytes
  OR NEW.content_manifest_version IS NOT OLD.content_manifest_version
  OR NEW.provenance IS NOT OLD.provenance OR NEW.storage_kind IS NOT OLD.storage_kind
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
  SELECT RAISE(ABORT, 'result object metadata is immutable');
END;

CREATE TRIGGER IF NOT EXISTS result_object_payloads_immutable
BEFORE UPDATE ON result_object_payloads
BEGIN
  SELECT RAISE(ABORT, 'result payloads are immutable');
END;

CREATE TRIGGER IF NOT EXISTS session_result_refs_immutable
BEFORE UPDATE ON session_result_refs
BEGIN
  SELECT RAISE(ABORT, 'session result refs are immutable; revoke and recreate');
END;

CREATE TRIGGER IF NOT EXISTS session_result_refs_ready_object_insert
BEFORE INSERT ON session_result_refs
WHEN NOT EXISTS (
  SELECT 1 FROM tool_result_occurrences o JOIN result_objects r ON r.object_id = o.object_id
  WHERE o.result_id = NEW.result_id AND r.lifecycle = 'ready')
BEGIN
  SELECT RAISE(ABORT, 'session refs require a ready result object');
END;

CREATE TRIGGER IF NOT EXISTS session_result_refs_message_scope_insert
BEFORE INSERT ON session_result_refs
WHEN (NEW.message_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM messages WHERE id = NEW.message_id AND session_id = NEW.session_id))
  OR (NEW.source_message_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM messages WHERE id = NEW.source_message_id AND session_id = NEW.session_id))
BEGIN
  SELECT RAISE(ABORT, 'result ref message must belong to the authorized session');
END;

CREATE TRIGGER IF NOT EXISTS request_payload_session_delete_tombstone
AFTER DELETE ON sessions
BEGIN
  UPDATE request_payload_owners
  SET owner_state = 'cleanup_tombstone',
      tombstoned_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'),
      updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
  WHERE session_id = OLD.id AND owner_state != 'released';
END;

CREATE TRIGGER IF NOT EXISTS request_payload_owner_identity_immutable
BEFORE UPDATE ON request_payload_owners
WHEN NEW.owner_id IS NOT OLD.owner_id OR NEW.session_id IS NOT OLD.session_id
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
  SELECT RAISE(ABORT, 'request payload owner identity is immutable');
END;

CREATE TRIGGER IF NOT EXISTS request_payload_reservation_identity_immutable
BEFORE UPDATE ON request_payload_reservations
WHEN NEW.reservation_id IS NOT OLD.reservation_id OR NEW.owner_id IS NOT OLD.owner_id
  OR NEW.payload_id IS NOT OLD.payload_id OR NEW.reserved_bytes IS NOT OLD.reserved_bytes
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
  SELECT RAISE(ABORT, 'request payload reservation identity is immutable');
END;

CREATE TRIGGER IF NOT EXISTS request_payload_object_identity_immutable
BEFORE UPDATE ON request_payload_objects
WHEN NEW.payload_id IS NOT OLD.payload_id OR NEW.owner_id IS NOT OLD.owner_id
  OR NEW.reservation_id IS NOT OLD.reservation_id OR NEW.storage_kind IS NOT OLD.storage_kind
  OR NEW.plaintext_bytes IS NOT OLD.plaintext_bytes
  OR NEW.cipher_version IS NOT OLD.cipher_version OR NEW.keyed_digest IS NOT OLD.keyed_digest
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
  SELECT RAISE(ABORT, 'request payload object identity is immutable');
END;

CREATE TRIGGER IF NOT EXISTS request_payload_owner_state_transition
BEFORE UPDATE OF owner_state ON request_payload_owners
WHEN NEW.owner_state IS NOT OLD.owner_state AND NOT (
     (OLD.owner_state = 'active' AND NEW.owner_state IN ('send_unknown', 'cleanup_tombstone', 'released'))
  OR (OLD.owner_state = 'send_unknown' AND NEW.owner_state IN ('active', 'cleanup_tombstone'))
  OR (OLD.owner_state = 'cleanup_tombstone' AND NEW.owner_state = 'released'))
BEGIN
  SELECT RAISE(ABORT, 'invalid request payload owner state transition');
END;

CREATE TRIGGER IF NOT EXISTS request_payload_reservation_state_transition
BEFORE UPDATE OF quota_state ON request_payload_reservations
WHEN NEW.quota_state IS NOT OLD.quota_state AND NOT (
     (OLD.quota_state = 'reserved' AND NEW.quota_state IN ('committed', 'released'))
  OR (OLD.quota_state = 'committed' AND NEW.quota_state = 'released'))
BEGIN
  SELECT RAISE(ABORT, 'invalid request payload reservation state transition');
END;

CREATE TRIGGER IF NOT EXISTS request_payload_object_state_transition
BEFORE UPDATE OF object_state ON request_payload_objects
WHEN NEW.object_state IS NOT OLD.object_state AND NOT (
     (OLD.object_state = 'live' AND NEW.object_state IN ('scrub_pending', 'lost'))
  OR (OLD.object_state = 'scrub_pending' AND NEW.object_state IN ('scrubbed', 'lost'))
  OR (OLD.object_state = 'lost' AND NEW.object_state = 'scrubbed'))
BEGIN
  SELECT RAISE(ABORT, 'invalid request payload object state transition');
END;

CREATE TRIGGER IF NOT EXISTS request_payload_object_quota_transition
BEFORE UPDATE OF quota_state ON request_payload_objects
WHEN NEW.quota_state IS NOT OLD.quota_state AND NOT (
     (OLD.quota_state = 'reserved' AND NEW.quota_state IN ('committed', 'released'))
  OR (OLD.quota_state = 'committed' AND NEW.quota_state = 'released'))
BEGIN
  SELECT RAISE(ABORT, 'invalid request payload object quota transition');
END;

CREATE TRIGGER IF NOT EXISTS request_payload_object_retention_transition
BEFORE UPDATE OF retention_state ON request_payload_objects
WHEN NEW.retention_state IS NOT OLD.retention_state AND NOT (
     (OLD.retention_state = 'retained' AND NEW.retention_state IN ('release_pending', 'released'))
  OR (OLD.retention_state = 'release_pending' AND NEW.retention_state = 'released'))
BEGIN
  SELECT RAISE(ABORT, 'invalid request payload retention transition');
END;
)sql";

// Guards of the projection. Dropped and created again on every run, so that a database
// written by an older build always carries the current rules.
constexpr const char* kProjectionTriggers = R"sql(
DROP TRIGGER IF EXISTS session_projection_version_after_session_insert;
CREATE TRIGGER session_projection_version_after_session_insert
AFTER INSERT ON sessions
WHEN NEW.incognito = 0
BEGIN
  INSERT OR IGNORE INTO session_projection_versions (session_id, canonical_generation, last_request_sequence)
  VALUES (NEW.id, 0, 0);
END;

DROP TRIGGER IF EXISTS context_projection_epoch_immutable;
CREATE TRIGGER context_projection_epoch_immutable
BEFORE UPDATE ON context_projection_epochs
WHEN NEW.epoch_id IS NOT OLD.epoch_id OR NEW.session_id IS NOT OLD.session_id
  OR NEW.branch_id IS NOT OLD.branch_id OR NEW.scope IS NOT OLD.scope
  OR NEW.owner_request_plan_id IS NOT OLD.owner_request_plan_id
  OR NEW.cache_identity_hash IS NOT OLD.cache_identity_hash
  OR NEW.parent_epoch_id IS NOT OLD.parent_epoch_id
  OR NEW.canonical_generation IS NOT OLD.canonical_generation
  OR NEW.created_at_revision IS NOT OLD.created_at_revision
  OR NEW.provider_request_shape IS NOT OLD.provider_request_shape
  OR NEW.policy_fingerprint IS NOT OLD.policy_fingerprint
  OR NEW.renderer_version IS NOT OLD.renderer_version
  OR NEW.counter_profile IS NOT OLD.counter_profile OR NEW."trigger" IS NOT OLD."trigger"
  OR NEW.max_tier IS NOT OLD.max_tier
  OR NEW.earliest_changed_item_key IS NOT OLD.earliest_changed_item_key
  OR NEW.action_digest IS NOT OLD.action_digest OR NEW.created_at IS NOT OLD.created_at
BEGIN
  SELECT RAISE(ABORT, 'projection epoch metadata is immutable');
END;

DROP TRIGGER IF EXISTS context_projection_item_session_authorized;
CREATE TRIGGER context_projection_item_session_authorized
BEFORE INSERT ON context_projection_items
WHEN NEW.result_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM context_projection_epochs e
  JOIN session_result_refs r ON r.session_id = e.session_id
  WHERE e.epoch_id = NEW.epoch_id AND r.result_id = NEW.result_id)
BEGIN
  SELECT RAISE(ABORT, 'projection result is not authorized for epoch session');
END;

DROP TRIGGER IF EXISTS context_projection_item_replay_scope;
CREATE TRIGGER context_projection_item_replay_scope
BEFORE INSERT ON context_projection_items
WHEN EXISTS (
  SELECT 1 FROM context_projection_epochs e
  WHERE e.epoch_id = NEW.epoch_id AND (
       (e.scope = 'session_head'
        AND NOT (NEW.result_id IS NOT NULL AND NEW.replayability = 'managed_result'))
    OR (NEW.result_id IS NULL
        AND (e.scope != 'request_local' OR NEW.replayability = 'managed_result'
             OR NEW.source_plan_id IS NULL
             OR NEW.source_plan_id IS NOT e.owner_request_plan_id))))
BEGIN
  SELECT RAISE(ABORT, 'projection item is not replayable in epoch scope');
END;

DROP TRIGGER IF EXISTS context_projection_item_fingerprint_insert;
CREATE TRIGGER context_projection_item_fingerprint_insert
BEFORE INSERT ON context_projection_items
WHEN NOT COALESCE(
      typeof(NEW.source_guard) = 'text' AND length(NEW.source_guard) BETWEEN 32 AND 128
  AND length(NEW.source_guard) % 2 = 0 AND NEW.source_guard NOT GLOB '*[^0-9a-fA-F]*'
  AND typeof(NEW.replacement_fingerprint) = 'text'
  AND length(NEW.replacement_fingerprint) BETWEEN 32 AND 128
  AND length(NEW.replacement_fingerprint) % 2 = 0
  AND NEW.replacement_fingerprint NOT GLOB '*[^0-9a-fA-F]*', 0)
BEGIN
  SELECT RAISE(ABORT, 'projection fingerprints must be hexadecimal keyed identities');
END;

DROP TRIGGER IF EXISTS context_projection_item_update_immutable;
CREATE TRIGGER context_projection_item_update_immutable
BEFORE UPDATE ON context_projection_items
BEGIN
  SELECT RAISE(ABORT, 'projection item manifest is immutable');
END;

DROP TRIGGER IF EXISTS context_projection_item_active_delete_guard;
CREATE TRIGGER context_projection_item_active_delete_guard
BEFORE DELETE ON context_projection_items
WHEN EXISTS (
  SELECT 1 FROM context_projection_epochs WHERE epoch_id = OLD.epoch_id AND state = 'active')
BEGIN
  SELECT RAISE(ABORT, 'active projection item cannot be deleted');
END;

DROP TRIGGER IF EXISTS context_projection_result_ref_delete_guard;
CREATE TRIGGER context_projection_result_ref_delete_guard
BEFORE DELETE ON session_result_refs
WHEN EXISTS (SELECT 1 FROM sessions WHERE id = OLD.session_id)
  AND EXISTS (
    SELECT 1 FROM context_projection_epochs e
    JOIN context_projection_items i ON i.epoch_id = e.epoch_id
    WHERE e.session_id = OLD.session_id AND e.state = 'active' AND i.result_id = OLD.result_id)
BEGIN
  SELECT RAISE(ABORT, 'active projection must be revoked before result authorization');
END;

DROP TRIGGER IF EXISTS request_projection_main_active_insert;
CREATE TRIGGER request_projection_main_active_insert
BEFORE INSERT ON request_projection_plans
WHEN NEW.request_role = 'main_continuation' AND NEW.state NOT IN ('terminal', 'superseded')
  AND EXISTS (
    SELECT 1 FROM request_projection_plans
    WHERE session_id = NEW.session_id AND branch_id = NEW.branch_id
      AND request_role = 'main_continuation' AND state NOT IN ('terminal', 'superseded'))
BEGIN
  SELECT RAISE(ABORT, 'another main request plan is still active');
END;

DROP TRIGGER IF EXISTS request_projection_plan_immutable;
CREATE TRIGGER request_projection_plan_immutable
BEFORE UPDATE ON request_projection_plans
WHEN NEW.request_plan_id IS NOT OLD.request_plan_id OR NEW.session_id IS NOT OLD.session_id
  OR NEW.branch_id IS NOT OLD.branch_id OR NEW.run_id IS NOT OLD.run_id
  OR NEW.attempt_no IS NOT OLD.attempt_no OR NEW.request_role IS NOT OLD.request_role
  OR NEW.request_sequence IS NOT OLD.request_sequence
  OR NEW.expected_canonical_generation IS NOT OLD.expected_canonical_generation
  OR NEW.expected_context_revision IS NOT OLD.expected_context_revision
  OR NEW.projection_epoch_id IS NOT OLD.projection_epoch_id
  OR NEW.cache_identity_hash IS NOT OLD.cache_identity_hash
  OR NEW.provider_id IS NOT OLD.provider_id
  OR NEW.provider_profile_id IS NOT OLD.provider_profile_id
  OR NEW.model_id IS NOT OLD.model_id OR NEW.request_shape IS NOT OLD.request_shape
  OR NEW.writer_version IS NOT OLD.writer_version
  OR NEW.renderer_version IS NOT OLD.renderer_version
  OR NEW.policy_fingerprint IS NOT OLD.policy_fingerprint
  OR NEW.counter_profile IS NOT OLD.counter_profile
  OR NEW.exact_payload_id IS NOT OLD.exact_payload_id
  OR NEW.exact_payload_reservation_id IS NOT OLD.exact_payload_reservation_id
  OR NEW.exact_payload_keyed_digest IS NOT OLD.exact_payload_keyed_digest
  OR NEW.exact_payload_storage_kind IS NOT OLD.exact_payload_storage_kind
  OR NEW.exact_payload_stored_bytes IS NOT OLD.exact_payload_stored_bytes
  OR NEW.payload_availability IS NOT OLD.payload_availability
  OR NEW.projection_bytes IS NOT OLD.projection_bytes OR NEW.expires_at IS NOT OLD.expires_at
  OR NEW.final_capacity_count_json IS NOT OLD.final_capacity_count_json
  OR NEW.prepared_body_fingerprint IS NOT OLD.prepared_body_fingerprint
  OR NEW.prepared_body_bytes IS NOT OLD.prepared_body_bytes
  OR NEW.endpoint_kind IS NOT OLD.endpoint_kind OR NEW.content_type IS NOT OLD.content_type
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
  SELECT RAISE(ABORT, 'request projection identity is immutable');
END;

DROP TRIGGER IF EXISTS request_projection_plan_version_insert;
CREATE TRIGGER request_projection_plan_version_insert
BEFORE INSERT ON request_projection_plans
WHEN NOT EXISTS (
  SELECT 1 FROM sessions s JOIN session_projection_versions v ON v.session_id = s.id
  WHERE s.id = NEW.session_id AND s.incognito = 0
    AND s.context_revision = NEW.expected_context_revision
    AND v.canonical_generation = NEW.expected_canonical_generation
    AND v.last_request_sequence = NEW.request_sequence)
BEGIN
  SELECT RAISE(ABORT, 'request projection version/sequence is stale');
END;

DROP TRIGGER IF EXISTS request_projection_plan_epoch_scope_insert;
CREATE TRIGGER request_projection_plan_epoch_scope_insert
BEFORE INSERT ON request_projection_plans
WHEN NEW.projection_epoch_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM context_projection_epochs e
  WHERE e.epoch_id = NEW.projection_epoch_id AND e.state = 'active'
    AND e.session_id = NEW.session_id AND e.branch_id = NEW.branch_id
    AND e.cache_identity_hash = NEW.cache_identity_hash
    AND e.canonical_generation = NEW.expected_canonical_generation
    AND e.created_at_revision = NEW.expected_context_revision
    AND e.provider_request_shape = NEW.request_shape
    AND ((e.scope = 'request_local' AND e.owner_request_plan_id = NEW.request_plan_id)
      OR (e.scope = 'session_head' AND NEW.request_role = 'main_continuation')))
BEGIN
  SELECT RAISE(ABORT, 'request projection epoch does not match role/scope');
END;

DROP TRIGGER IF EXISTS request_projection_payload_hold_insert;
CREATE TRIGGER request_projection_payload_hold_insert
BEFORE INSERT ON request_projection_plans
WHEN NOT COALESCE((
      NEW.payload_availability = 'stored'
  AND NEW.exact_payload_id IS NOT NULL AND NEW.exact_payload_reservation_id IS NOT NULL
  AND NEW.exact_payload_keyed_digest IS NOT NULL
  AND NEW.exact_payload_storage_kind IN ('inline_db', 'managed_blob')
  AND NEW.exact_payload_stored_bytes IS NOT NULL
  AND NEW.exact_payload_stored_bytes = NEW.prepared_body_bytes
  AND typeof(NEW.exact_payload_keyed_digest) = 'text'
  AND length(NEW.exact_payload_keyed_digest) BETWEEN 32 AND 128
  AND length(NEW.exact_payload_keyed_digest) % 2 = 0
  AND NEW.exact_payload_keyed_digest NOT GLOB '*[^0-9a-fA-F]*'
  AND EXISTS (
    SELECT 1 FROM request_payload_owners o
    JOIN request_payload_reservations r ON r.owner_id = o.owner_id
    JOIN request_payload_objects p ON p.payload_id = r.payload_id
    WHERE o.owner_id = NEW.request_plan_id AND o.session_id = NEW.session_id
      AND o.owner_state = 'active'
      AND r.reservation_id = NEW.exact_payload_reservation_id
      AND r.payload_id = NEW.exact_payload_id AND r.quota_state = 'committed'
      AND p.owner_id = o.owner_id AND p.reservation_id = r.reservation_id
      AND p.availability = 'stored' AND p.object_state = 'live'
      AND p.quota_state = 'committed' AND p.retention_state = 'retained'
      AND p.storage_kind = NEW.exact_payload_storage_kind
      AND p.plaintext_bytes = NEW.exact_payload_stored_bytes
      AND p.keyed_digest = NEW.exact_payload_keyed_digest)
  ) OR (
      NEW.payload_availability IN ('unavailable', 'lost')
  AND NEW.exact_payload_id IS NULL AND NEW.exact_payload_reservation_id IS NULL
  AND NEW.exact_payload_keyed_digest IS NULL AND NEW.exact_payload_storage_kind IS NULL
  AND NEW.exact_payload_stored_bytes IS NULL), 0)
BEGIN
  SELECT RAISE(ABORT, 'request projection payload hold is inconsistent');
END;

DROP TRIGGER IF EXISTS request_projection_body_identity_insert;
CREATE TRIGGER request_projection_body_identity_insert
BEFORE INSERT ON request_projection_plans
WHEN NOT COALESCE(
      typeof(NEW.prepared_body_fingerprint) = 'text'
  AND length(NEW.prepared_body_fingerprint) BETWEEN 32 AND 128
  AND length(NEW.prepared_body_fingerprint) % 2 = 0
  AND NEW.prepared_body_fingerprint NOT GLOB '*[^0-9a-fA-F]*'
  AND length(NEW.endpoint_kind) > 0 AND length(NEW.content_type) > 0, 0)
BEGIN
  SELECT RAISE(ABORT, 'request projection prepared body identity is invalid');
END;

DROP TRIGGER IF EXISTS request_projection_state_transition;
CREATE TRIGGER request_projection_state_transition
BEFORE UPDATE OF state ON request_projection_plans
WHEN NEW.state IS NOT OLD.state AND NOT (
     (OLD.state = 'prepared' AND NEW.state IN ('context_committed', 'superseded'))
  OR (OLD.state = 'context_committed' AND NEW.state IN ('dispatching', 'superseded'))
  OR (OLD.state = 'dispatching' AND NEW.state IN ('response_started', 'send_unknown'))
  OR (OLD.state = 'response_started' AND NEW.state = 'terminal')
  OR (OLD.state = 'send_unknown' AND NEW.state = 'terminal'))
BEGIN
  SELECT RAISE(ABORT, 'invalid request projection state transition');
END;

DROP TRIGGER IF EXISTS request_projection_dispatch_fields;
CREATE TRIGGER request_projection_dispatch_fields
BEFORE UPDATE OF state ON request_projection_plans
WHEN NEW.state IS NOT OLD.state AND (
     (NEW.state = 'dispatching'
      AND (NEW.request_attempt_id IS NULL OR NEW.dispatch_started_at IS NULL))
  OR (NEW.state = 'response_started'
      AND (NEW.response_started_at IS NULL OR NEW.response_provider_attempt IS NULL
           OR NEW.response_status IS NULL))
  OR (NEW.state IN ('send_unknown', 'terminal', 'superseded') AND NEW.terminal_outcome IS NULL))
BEGIN
  SELECT RAISE(ABORT, 'request projection transition metadata is incomplete');
END;
)sql";

// Every trigger on the projection tables, and one that older releases had.
constexpr const char* kDropProjectionTriggers = R"sql(
DROP TRIGGER IF EXISTS session_projection_version_after_session_insert;
DROP TRIGGER IF EXISTS context_projection_epoch_immutable;
DROP TRIGGER IF EXISTS context_projection_item_session_authorized;
DROP TRIGGER IF EXISTS context_projection_item_replay_scope;
DROP TRIGGER IF EXISTS context_projection_item_fingerprint_insert;
DROP TRIGGER IF EXISTS context_projection_item_update_immutable;
DROP TRIGGER IF EXISTS context_projection_item_active_delete_guard;
DROP TRIGGER IF EXISTS context_projection_result_ref_delete_guard;
DROP TRIGGER IF EXISTS request_projection_main_active_insert;
DROP TRIGGER IF EXISTS request_projection_plan_immutable;
DROP TRIGGER IF EXISTS request_projection_plan_version_insert;
DROP TRIGGER IF EXISTS request_projection_plan_epoch_scope_insert;
DROP TRIGGER IF EXISTS request_projection_payload_hold_insert;
DROP TRIGGER IF EXISTS request_projection_body_identity_insert;
DROP TRIGGER IF EXISTS request_projection_state_transition;
DROP TRIGGER IF EXISTS request_projection_dispatch_fields;
DROP TRIGGER IF EXISTS request_projection_payload_transition;
)sql";

}  // namespace

void ensure_results_schema(SQLite::Database& db) {
  ov::with_context("creating the stored tool results, request payloads and context projection tables", [&] {
    db.exec(kResultTables);
    db.exec(kPayloadTables);
    db.exec(kResultTriggers);
    create_projection_schema(db);
  });
}

void create_result_tables(SQLite::Database& db) { db.exec(kResultTables); }

void create_payload_tables(SQLite::Database& db) {
  db.exec(kPayloadTables);
  db.exec(kResultTriggers);
}

void drop_projection_triggers(SQLite::Database& db) { db.exec(kDropProjectionTriggers); }

void create_projection_schema(SQLite::Database& db) {
  db.exec(kProjectionTables);
  replace_changed_triggers(db, kProjectionTriggers);
}

}  // namespace ov::core::session
