-- A session database written by an older version: the project, knowledge and channel
-- tables before their later columns, with the retired project columns, index and table,
-- and rows that must survive the start-up migration.

CREATE TABLE sessions (id TEXT PRIMARY KEY);
INSERT INTO sessions (id) VALUES ('s1'), ('s2');

CREATE TABLE projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  color TEXT,
  default_agent_id TEXT,
  default_model_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  emoji TEXT,
  instructions TEXT,
  bound_channel_id TEXT,
  bound_channel_account_id TEXT
);
CREATE INDEX idx_projects_archived ON projects(archived, updated_at DESC);
CREATE INDEX idx_projects_bound_channel ON projects(bound_channel_id, bound_channel_account_id);
-- p-mid and p-new share updated_at; p-new was created later and so ranks first.
INSERT INTO projects (id, name, description, created_at, updated_at, emoji, instructions, bound_channel_id)
VALUES ('p-old', 'Old', 'kept', 100, 1000, 'x', 'be brief', 'telegram'),
       ('p-mid', 'Mid', NULL, 200, 3000, NULL, NULL, NULL),
       ('p-new', 'New', NULL, 300, 3000, NULL, NULL, NULL);

CREATE TABLE project_files (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, path TEXT NOT NULL);
CREATE INDEX idx_project_files_project ON project_files(project_id);
INSERT INTO project_files VALUES ('f1', 'p-old', 'notes.md');

CREATE TABLE knowledge_bases (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  emoji TEXT,
  root_dir TEXT,
  archived INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
INSERT INTO knowledge_bases (id, name, created_at, updated_at) VALUES ('kb1', 'Research', 10, 20);

CREATE TABLE knowledge_sources (
  id TEXT PRIMARY KEY,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  origin_uri TEXT,
  stored_path TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  extracted_text_hash TEXT,
  status TEXT NOT NULL DEFAULT 'ready',
  compiled_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0
);
INSERT INTO knowledge_sources (id, kb_id, kind, title, stored_path, content_hash, created_at, updated_at, size)
VALUES ('src1', 'kb1', 'file', 'Paper', 'sources/paper.md', 'h1', 11, 12, 2048);

CREATE TABLE knowledge_source_import_runs (
  id TEXT PRIMARY KEY,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  updated_at INTEGER NOT NULL
);
INSERT INTO knowledge_source_import_runs (id, kb_id, status, created_at, started_at, updated_at)
VALUES ('run-live', 'kb1', 'running', 30, 31, 32),
       ('run-done', 'kb1', 'completed', 40, 41, 42);

CREATE TABLE knowledge_source_import_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL REFERENCES knowledge_source_import_runs(id) ON DELETE CASCADE,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  client_id TEXT,
  label TEXT,
  input_json TEXT NOT NULL,
  kind TEXT,
  status TEXT NOT NULL,
  source_id TEXT REFERENCES knowledge_sources(id) ON DELETE SET NULL,
  duplicate_of_source_id TEXT REFERENCES knowledge_sources(id) ON DELETE SET NULL,
  error TEXT,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  updated_at INTEGER NOT NULL
);
INSERT INTO knowledge_source_import_items (id, run_id, kb_id, position, input_json, status, error, created_at, started_at, updated_at)
VALUES (1, 'run-live', 'kb1', 0, '{}', 'pending', NULL, 30, NULL, 30),
       (2, 'run-live', 'kb1', 1, '{}', 'running', 'disk full', 30, 33, 33),
       (3, 'run-live', 'kb1', 2, '{}', 'done', NULL, 30, 31, 32),
       (4, 'run-done', 'kb1', 0, '{}', 'pending', NULL, 40, NULL, 40);

CREATE TABLE knowledge_source_ocr_pages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_id TEXT NOT NULL REFERENCES knowledge_sources(id) ON DELETE CASCADE,
  kb_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  page_number INTEGER NOT NULL,
  status TEXT NOT NULL,
  stage TEXT,
  error TEXT,
  model_label TEXT,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  ocr_text_chars INTEGER,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  updated_at INTEGER NOT NULL,
  UNIQUE (source_id, page_number)
);
INSERT INTO knowledge_source_ocr_pages (source_id, kb_id, page_number, status, created_at, updated_at)
VALUES ('src1', 'kb1', 1, 'running', 50, 50),
       ('src1', 'kb1', 2, 'done', 50, 51);

-- Current layout apart from sender_tenant_id.
CREATE TABLE channel_conversations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  channel_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  thread_id TEXT,
  session_id TEXT NOT NULL,
  sender_id TEXT,
  sender_name TEXT,
  chat_type TEXT NOT NULL DEFAULT 'dm',
  source TEXT NOT NULL DEFAULT 'inbound',
  attached_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
INSERT INTO channel_conversations (channel_id, account_id, chat_id, session_id, sender_name, created_at, updated_at)
VALUES ('telegram', 'bot', '42', 's1', 'Ada', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
