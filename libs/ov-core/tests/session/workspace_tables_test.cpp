#include "ov/core/session/workspace_tables.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/base/time.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::core::session {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

std::string read_fixture(const char* name) {
  std::ifstream in(fs::path(OV_TEST_DATA_DIR) / "session" / name, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("missing fixture ") + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> column_names(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> names;
  SQLite::Statement query(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  query.bind(1, table);
  while (query.executeStep()) names.push_back(query.getColumn(0).getString());
  return names;
}

std::vector<std::string> object_names(SQLite::Database& db, const char* type) {
  std::vector<std::string> names;
  SQLite::Statement query(
      db, "SELECT name FROM sqlite_master WHERE type = ?1 AND sql IS NOT NULL ORDER BY name");
  query.bind(1, type);
  while (query.executeStep()) names.push_back(query.getColumn(0).getString());
  return names;
}

// Every schema entry and every row of every table, as text: equal dumps mean that nothing
// in the file changed.
std::vector<std::string> dump(SQLite::Database& db) {
  std::vector<std::string> lines;
  std::vector<std::string> tables;
  SQLite::Statement schema(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  while (schema.executeStep()) {
    lines.push_back(fmt::format("{} {} {}", schema.getColumn(0).getString(),
                                schema.getColumn(1).getString(), schema.getColumn(2).getString()));
    if (schema.getColumn(0).getString() == "table") tables.push_back(schema.getColumn(1).getString());
  }
  for (const std::string& table : tables) {
    // Table names come from sqlite_master of a file the test built.
    SQLite::Statement rows(db, fmt::format("SELECT * FROM \"{}\" ORDER BY rowid", table));
    while (rows.executeStep()) {
      std::vector<std::string> values;
      for (int i = 0; i < rows.getColumnCount(); ++i) values.push_back(rows.getColumn(i).getString());
      lines.push_back(fmt::format("{}: {}", table, fmt::join(values, " | ")));
    }
  }
  return lines;
}

void migrate_all(SQLite::Database& db) {
  migrate_project_tables(db);
  migrate_knowledge_tables(db);
  ASSERT_TRUE(migrate_channel_conversations(db));
}

class WorkspaceTablesTest : public ::testing::Test {
 protected:
  // The session database as the session store opens it.
  std::unique_ptr<SQLite::Database> open_sessions_db() {
    return ov::sqlite::open_store(dir_ / "sessions.db",
                                  {.synchronous = ov::sqlite::Synchronous::Full,
                                   .foreign_keys = true});
  }
  // A new database holding the session store's own table that these tables reference.
  std::unique_ptr<SQLite::Database> fresh_db() {
    auto db = open_sessions_db();
    db->exec("CREATE TABLE sessions (id TEXT PRIMARY KEY);");
    return db;
  }
  std::unique_ptr<SQLite::Database> older_db() {
    auto db = open_sessions_db();
    db->exec(read_fixture("older_workspace_tables.sql"));
    return db;
  }

  ov::testing::TempDir dir_;
};

TEST_F(WorkspaceTablesTest, EmptyDatabaseGetsEveryTableAndIndex) {
  auto db = fresh_db();
  migrate_all(*db);
  EXPECT_THAT(object_names(*db, "table"),
              IsSupersetOf<std::string>(
                  {"projects", "knowledge_bases", "knowledge_schema_profiles",
                   "knowledge_evidence_refs", "knowledge_evidence_claims",
                   "session_knowledge_bases", "project_knowledge_bases",
                   "kb_maintenance_proposals", "kb_graph_layout", "knowledge_chat_threads",
                   "knowledge_sources", "knowledge_source_assets", "knowledge_source_chunks",
                   "knowledge_source_import_runs", "knowledge_source_import_items",
                   "knowledge_source_ocr_pages", "knowledge_source_similarity_dismissals",
                   "knowledge_compile_runs", "knowledge_compile_proposals",
                   "channel_conversations"}));
  EXPECT_THAT(object_names(*db, "index"),
              IsSupersetOf<std::string>(
                  {"idx_projects_archived", "idx_projects_archived_sort",
                   "idx_knowledge_bases_archived", "idx_knowledge_evidence_refs_source",
                   "idx_knowledge_evidence_refs_note", "idx_knowledge_evidence_claims_source",
                   "idx_session_kb_kb", "idx_project_kb_kb", "idx_kb_maint_kb_status",
                   "uq_kb_maint_fingerprint", "idx_kb_chat_threads_kb",
                   "idx_kb_chat_threads_note", "idx_knowledge_sources_kb",
                   "idx_knowledge_sources_hash", "idx_knowledge_sources_extracted_hash",
                   "idx_knowledge_sources_version_root", "idx_knowledge_sources_superseded",
                   "idx_knowledge_source_assets_kb", "idx_knowledge_source_assets_source",
                   "idx_knowledge_source_chunks_source", "idx_knowledge_source_import_runs_kb",
                   "idx_knowledge_source_import_items_run",
                   "idx_knowledge_source_import_items_kb_status",
                   "idx_knowledge_source_ocr_pages_source",
                   "idx_knowledge_source_ocr_pages_kb_status", "idx_knowledge_compile_runs_kb",
                   "idx_knowledge_compile_runs_status", "idx_knowledge_compile_proposals_run",
                   "idx_knowledge_compile_proposals_kb", "uq_channel_conv_chat",
                   "uq_channel_conv_session", "idx_channel_conv_lookup"}));
  EXPECT_THAT(column_names(*db, "projects"),
              ElementsAre("id", "name", "description", "color", "default_agent_id",
                          "default_model_id", "created_at", "updated_at", "archived", "logo",
                          "working_dir", "linked_dirs_json", "sort_order"));
}

TEST_F(WorkspaceTablesTest, SecondRunChangesNothing) {
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "older database" : "empty database");
    fs::remove(dir_ / "sessions.db");
    auto db = older ? older_db() : fresh_db();
    migrate_all(*db);
    const auto before = dump(*db);
    migrate_all(*db);
    EXPECT_EQ(dump(*db), before);
  }
}

TEST_F(WorkspaceTablesTest, OlderProjectsTableIsMigratedInPlace) {
  auto db = older_db();
  migrate_project_tables(*db);

  // Retired columns are gone and the later ones are appended: the same shape as a new table.
  EXPECT_THAT(column_names(*db, "projects"),
              ElementsAre("id", "name", "description", "color", "default_agent_id",
                          "default_model_id", "created_at", "updated_at", "archived", "logo",
                          "working_dir", "linked_dirs_json", "sort_order"));
  // Most recent update first; the tie goes to the most recently created project.
  SQLite::Statement rows(*db,
                         "SELECT id, name, description, linked_dirs_json, sort_order FROM "
                         "projects ORDER BY sort_order");
  std::vector<std::string> seen;
  while (rows.executeStep()) {
    seen.push_back(fmt::format("{} {} {} {} {}", rows.getColumn(0).getString(),
                               rows.getColumn(1).getString(), rows.getColumn(2).getString(),
                               rows.getColumn(3).getString(), rows.getColumn(4).getInt()));
  }
  EXPECT_THAT(seen, ElementsAre("p-new New  [] 1024", "p-mid Mid  [] 2048",
                                "p-old Old kept [] 3072"));
  EXPECT_THAT(object_names(*db, "table"), Not(Contains("project_files")));
  EXPECT_THAT(object_names(*db, "index"), Not(Contains("idx_projects_bound_channel")));
  EXPECT_THAT(object_names(*db, "index"), Contains("idx_projects_archived_sort"));

  // The back-fill belongs to adding the column: a later start keeps the user's order.
  db->exec("UPDATE projects SET sort_order = 5 WHERE id = 'p-old'");
  migrate_project_tables(*db);
  EXPECT_EQ(db->execAndGet("SELECT sort_order FROM projects WHERE id = 'p-old'").getInt(), 5);
}

TEST_F(WorkspaceTablesTest, FailedProjectMigrationChangesNothing) {
  auto db = older_db();
  // An index on a retired column makes dropping that column fail after the new columns
  // were already added.
  db->exec("CREATE INDEX idx_projects_emoji ON projects(emoji);");
  const auto before = dump(*db);
  try {
    migrate_project_tables(*db);
    ADD_FAILURE() << "no error";
  } catch (const ov::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("project DB migration failed: "));
    EXPECT_THAT(e.what(), HasSubstr("emoji"));
  }
  EXPECT_EQ(dump(*db), before);
}

TEST_F(WorkspaceTablesTest, OlderKnowledgeTablesGainTheirColumnsAndInterruptedImportsFail) {
  auto db = older_db();
  const std::int64_t started = static_cast<std::int64_t>(ov::now_unix_millis());
  migrate_knowledge_tables(*db);

  EXPECT_EQ(db->execAndGet("SELECT name || '/' || allow_external_writes || '/' || "
                           "external_raw_sync FROM knowledge_bases WHERE id = 'kb1'")
                .getString(),
            "Research/0/disabled");
  EXPECT_EQ(db->execAndGet("SELECT title || '/' || size || '/' || version_index || '/' || "
                           "(version_of_source_id IS NULL) || (external_raw_path IS NULL) "
                           "FROM knowledge_sources WHERE id = 'src1'")
                .getString(),
            "Paper/2048/1/11");
  EXPECT_THAT(column_names(*db, "knowledge_source_import_runs"), Contains("background_job_id"));
  EXPECT_THAT(object_names(*db, "index"), Contains("idx_knowledge_sources_version_root"));

  struct Expected {
    const char* query;
    const char* text;
  };
  const Expected expected[] = {
      // Items of the interrupted run: pending and running become failed; an earlier error
      // and an earlier start time are kept; a finished item is left alone.
      {"SELECT status || '/' || error FROM knowledge_source_import_items WHERE id = 1",
       "failed/interrupted by application restart"},
      {"SELECT status || '/' || error || '/' || started_at FROM knowledge_source_import_items "
       "WHERE id = 2",
       "failed/disk full/33"},
      {"SELECT status FROM knowledge_source_import_items WHERE id = 3", "done"},
      // An item of a run that is not running is not the previous process's work.
      {"SELECT status FROM knowledge_source_import_items WHERE id = 4", "pending"},
      {"SELECT status FROM knowledge_source_import_runs WHERE id = 'run-live'", "failed"},
      {"SELECT status || '/' || (finished_at IS NULL) FROM knowledge_source_import_runs "
       "WHERE id = 'run-done'",
       "completed/1"},
      {"SELECT status || '/' || error FROM knowledge_source_ocr_pages WHERE page_number = 1",
       "failed/interrupted by application restart"},
      {"SELECT status FROM knowledge_source_ocr_pages WHERE page_number = 2", "done"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.query);
    EXPECT_EQ(db->execAndGet(e.query).getString(), e.text);
  }
  for (const char* settled_time :
       {"SELECT started_at FROM knowledge_source_import_items WHERE id = 1",
        "SELECT finished_at FROM knowledge_source_import_items WHERE id = 1",
        "SELECT finished_at FROM knowledge_source_import_runs WHERE id = 'run-live'",
        "SELECT updated_at FROM knowledge_source_ocr_pages WHERE page_number = 1"}) {
    SCOPED_TRACE(settled_time);
    EXPECT_GE(db->execAndGet(settled_time).getInt64(), started);
  }
}

TEST_F(WorkspaceTablesTest, ConstraintsRefuseDuplicateBindingsAndProposals) {
  auto db = fresh_db();
  migrate_all(*db);
  db->exec(
      "INSERT INTO sessions (id) VALUES ('s1'), ('s2'), ('s3');"
      "INSERT INTO knowledge_bases (id, name, created_at, updated_at) VALUES ('kb1', 'K', 1, 1);"
      "INSERT INTO channel_conversations (channel_id, account_id, chat_id, session_id, "
      "created_at, updated_at) VALUES ('tg', 'bot', '42', 's1', 't', 't');"
      "INSERT INTO kb_maintenance_proposals (kb_id, kind, status, title, action_json, "
      "fingerprint, created_at) VALUES ('kb1', 'merge', 'dismissed', 'T', '{}', 'fp', 1);");
  struct Case {
    const char* name;
    const char* sql;
    bool accepted;
  };
  const Case cases[] = {
      {"same chat without thread, other session",
       "INSERT INTO channel_conversations (channel_id, account_id, chat_id, session_id, "
       "created_at, updated_at) VALUES ('tg', 'bot', '42', 's2', 't', 't')",
       false},
      {"same chat in a thread",
       "INSERT INTO channel_conversations (channel_id, account_id, chat_id, thread_id, "
       "session_id, created_at, updated_at) VALUES ('tg', 'bot', '42', 'th', 's2', 't', 't')",
       true},
      {"second chat for a bound session",
       "INSERT INTO channel_conversations (channel_id, account_id, chat_id, session_id, "
       "created_at, updated_at) VALUES ('tg', 'bot', '43', 's1', 't', 't')",
       false},
      {"binding to an unknown session",
       "INSERT INTO channel_conversations (channel_id, account_id, chat_id, session_id, "
       "created_at, updated_at) VALUES ('tg', 'bot', '44', 'nope', 't', 't')",
       false},
      {"same fingerprint after a dismissed proposal",
       "INSERT INTO kb_maintenance_proposals (kb_id, kind, title, action_json, fingerprint, "
       "created_at) VALUES ('kb1', 'merge', 'T', '{}', 'fp', 2)",
       false},
      {"access other than read or write",
       "INSERT INTO session_knowledge_bases (session_id, kb_id, access, created_at) "
       "VALUES ('s3', 'kb1', 'admin', 1)",
       false},
      {"access defaults to read",
       "INSERT INTO session_knowledge_bases (session_id, kb_id, created_at) VALUES ('s3', 'kb1', 1)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_NO_THROW(db->exec(c.sql));
    } else {
      EXPECT_THROW(db->exec(c.sql), SQLite::Exception);
    }
  }
  EXPECT_EQ(db->execAndGet("SELECT access FROM session_knowledge_bases").getString(), "read");
}

TEST_F(WorkspaceTablesTest, DeletesCascadeToDependentRows) {
  auto db = fresh_db();
  migrate_all(*db);
  db->exec(R"sql(
    INSERT INTO sessions (id) VALUES ('s1'), ('s2');
    INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p1', 'P', 1, 1);
    INSERT INTO knowledge_bases (id, name, created_at, updated_at) VALUES ('kb1', 'K', 1, 1), ('kb2', 'L', 1, 1);
    INSERT INTO knowledge_schema_profiles VALUES ('kb1', '{}', 1);
    INSERT INTO knowledge_evidence_refs (kb_id, rel_path, note_title, source_id, cited_in_json, updated_at) VALUES ('kb1', 'a.md', 'A', 'src1', '[]', 1);
    INSERT INTO knowledge_evidence_claims (kb_id, rel_path, note_title, source_id, claim_index, section, claim_text, updated_at) VALUES ('kb1', 'a.md', 'A', 'src1', 0, 'S', 'C', 1);
    INSERT INTO session_knowledge_bases (session_id, kb_id, created_at) VALUES ('s1', 'kb1', 1), ('s2', 'kb2', 1);
    INSERT INTO project_knowledge_bases (project_id, kb_id, access, created_at) VALUES ('p1', 'kb1', 'write', 1);
    INSERT INTO kb_maintenance_proposals (kb_id, kind, title, action_json, fingerprint, created_at) VALUES ('kb1', 'k', 'T', '{}', 'fp', 1);
    INSERT INTO kb_graph_layout VALUES ('kb1', 'a.md', 1.5, 2.5);
    INSERT INTO knowledge_chat_threads (session_id, kb_id, created_at) VALUES ('s1', 'kb2', 1), ('s2', 'kb1', 1);
    INSERT INTO knowledge_sources (id, kb_id, kind, title, stored_path, content_hash, created_at, updated_at) VALUES ('src1', 'kb1', 'file', 'S', 'p', 'h', 1, 1), ('src2', 'kb2', 'file', 'S', 'p', 'h', 1, 1), ('src3', 'kb2', 'file', 'S', 'p', 'h', 1, 1);
    INSERT INTO knowledge_source_assets (id, kb_id, source_id, asset_kind, stored_path, file_name, mime_type, created_at) VALUES ('a1', 'kb1', 'src1', 'original', 'p', 'f', 'm', 1), ('a2', 'kb2', 'src2', 'original', 'p', 'f', 'm', 1);
    INSERT INTO knowledge_source_chunks (source_id, chunk_index, body, start_offset, end_offset, content_hash) VALUES ('src1', 0, 'b', 0, 1, 'h'), ('src2', 0, 'b', 0, 1, 'h');
    INSERT INTO knowledge_source_import_runs (id, kb_id, status, created_at, updated_at) VALUES ('r1', 'kb1', 'done', 1, 1), ('r2', 'kb2', 'done', 1, 1);
    INSERT INTO knowledge_source_import_items (run_id, kb_id, position, input_json, status, source_id, duplicate_of_source_id, created_at, updated_at) VALUES ('r1', 'kb1', 0, '{}', 'done', 'src1', NULL, 1, 1), ('r2', 'kb2', 0, '{}', 'done', 'src2', 'src2', 1, 1), ('r2', 'kb2', 1, '{}', 'done', 'src3', NULL, 1, 1);
    INSERT INTO knowledge_source_ocr_pages (source_id, kb_id, page_number, status, created_at, updated_at) VALUES ('src1', 'kb1', 1, 'done', 1, 1), ('src2', 'kb2', 1, 'done', 1, 1);
    INSERT INTO knowledge_source_similarity_dismissals VALUES ('kb1', 'fp', NULL, 1);
    INSERT INTO knowledge_compile_runs (id, kb_id, status, source_ids_json, strategy, fingerprint, created_at, updated_at) VALUES ('c1', 'kb1', 'done', '[]', 's', 'fp', 1, 1);
    INSERT INTO knowledge_compile_proposals (run_id, kb_id, kind, title, detail, action_json, fingerprint, source_ids_json, created_at) VALUES ('c1', 'kb1', 'k', 'T', 'D', '{}', 'fp', '[]', 1);
    INSERT INTO channel_conversations (channel_id, account_id, chat_id, session_id, created_at, updated_at) VALUES ('tg', 'bot', '42', 's1', 't', 't');
  )sql");

  // Every table that names kb1 loses those rows and only those.
  db->exec("DELETE FROM knowledge_bases WHERE id = 'kb1'");
  for (const char* table :
       {"knowledge_schema_profiles", "knowledge_evidence_refs", "knowledge_evidence_claims",
        "session_knowledge_bases", "project_knowledge_bases", "kb_maintenance_proposals",
        "kb_graph_layout", "knowledge_chat_threads", "knowledge_sources",
        "knowledge_source_assets", "knowledge_source_chunks", "knowledge_source_import_runs",
        "knowledge_source_import_items", "knowledge_source_ocr_pages",
        "knowledge_source_similarity_dismissals", "knowledge_compile_runs",
        "knowledge_compile_proposals"}) {
    SCOPED_TRACE(table);
    const std::string owner = std::string(table) == "knowledge_source_chunks"
                                  ? "source_id IN ('src1')"
                                  : "kb_id = 'kb1'";
    EXPECT_EQ(db->execAndGet(fmt::format("SELECT count(*) FROM {} WHERE {}", table, owner)).getInt(),
              0);
  }

  // A deleted source: items keep their row without the reference; its assets, chunks and
  // pages go with it.
  db->exec("DELETE FROM knowledge_sources WHERE id = 'src2'");
  EXPECT_EQ(db->execAndGet("SELECT count(*) FROM knowledge_source_import_items WHERE run_id = 'r2' "
                           "AND source_id IS NULL AND duplicate_of_source_id IS NULL")
                .getInt(),
            1);
  EXPECT_EQ(db->execAndGet("SELECT source_id FROM knowledge_source_import_items WHERE position = 1")
                .getString(),
            "src3");
  for (const char* table :
       {"knowledge_source_assets", "knowledge_source_chunks", "knowledge_source_ocr_pages"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(db->execAndGet(fmt::format("SELECT count(*) FROM {}", table)).getInt(), 0);
  }

  // A deleted session takes its chat binding, attachments and chat thread with it.
  db->exec("DELETE FROM sessions WHERE id = 's1'");
  for (const char* table :
       {"channel_conversations", "session_knowledge_bases", "knowledge_chat_threads"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(db->execAndGet(fmt::format("SELECT count(*) FROM {} WHERE session_id = 's1'", table))
                  .getInt(),
              0);
  }
  EXPECT_EQ(db->execAndGet("SELECT count(*) FROM session_knowledge_bases").getInt(), 1);
}

TEST_F(WorkspaceTablesTest, ChannelTableOfARetiredLayoutIsReplacedAndACurrentOneKept) {
  struct Case {
    const char* name;
    const char* create;
    int rows_after;
  };
  const Case cases[] = {
      {"primary flag of the retired layout",
       "CREATE TABLE channel_conversations (id INTEGER PRIMARY KEY, channel_id TEXT, "
       "account_id TEXT, chat_id TEXT, session_id TEXT, source TEXT, is_primary INTEGER, "
       "created_at TEXT, updated_at TEXT)",
       0},
      {"no source column",
       "CREATE TABLE channel_conversations (id INTEGER PRIMARY KEY, channel_id TEXT, "
       "account_id TEXT, chat_id TEXT, session_id TEXT, created_at TEXT, updated_at TEXT)",
       0},
      {"current layout without sender tenant",
       "CREATE TABLE channel_conversations (id INTEGER PRIMARY KEY, channel_id TEXT NOT NULL, "
       "account_id TEXT NOT NULL, chat_id TEXT NOT NULL, thread_id TEXT, session_id TEXT NOT "
       "NULL, source TEXT NOT NULL DEFAULT 'inbound', created_at TEXT, updated_at TEXT)",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "sessions.db");
    auto db = fresh_db();
    db->exec("INSERT INTO sessions (id) VALUES ('s1')");
    db->exec(c.create);
    db->exec(
        "INSERT INTO channel_conversations (channel_id, account_id, chat_id, session_id, "
        "created_at, updated_at) VALUES ('tg', 'bot', '42', 's1', 't', 't')");

    ASSERT_TRUE(migrate_channel_conversations(*db));
    EXPECT_EQ(db->execAndGet("SELECT count(*) FROM channel_conversations").getInt(), c.rows_after);
    const auto columns = column_names(*db, "channel_conversations");
    EXPECT_THAT(columns, IsSupersetOf<std::string>({"source", "sender_tenant_id"}));
    EXPECT_THAT(columns, Not(Contains("is_primary")));
  }
}

TEST_F(WorkspaceTablesTest, ChannelAdditionsRunAndTheirFailureRollsBackTheMigration) {
  auto db = fresh_db();
  db->exec(
      "INSERT INTO sessions (id) VALUES ('s1');"
      "CREATE TABLE channel_conversations (id INTEGER PRIMARY KEY, channel_id TEXT, "
      "account_id TEXT, chat_id TEXT, session_id TEXT, source TEXT, is_primary INTEGER, "
      "created_at TEXT, updated_at TEXT);"
      "INSERT INTO channel_conversations (channel_id, session_id, is_primary) "
      "VALUES ('tg', 's1', 1);");
  const auto before = dump(*db);

  // A failing addition: the retired table, due to be dropped, is still there afterwards.
  EXPECT_FALSE(migrate_channel_conversations(*db, [](SQLite::Database&) {
    throw ov::Error("trigger refused");
  }));
  EXPECT_EQ(dump(*db), before);

  const auto add_trigger = [](SQLite::Database& conn) {
    EXPECT_THAT(column_names(conn, "channel_conversations"), Contains("source"));
    conn.exec(
        "CREATE TRIGGER IF NOT EXISTS guard_insert BEFORE INSERT ON channel_conversations "
        "WHEN NEW.session_id = 'private' BEGIN SELECT RAISE(ABORT, 'private'); END;");
  };
  ASSERT_TRUE(migrate_channel_conversations(*db, add_trigger));
  EXPECT_THAT(object_names(*db, "trigger"), ElementsAre("guard_insert"));
}

}  // namespace
}  // namespace ov::core::session
