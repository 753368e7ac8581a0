// Opening sessions.db brings any older file to the current schema and repairs what a crash
// left behind: the fixture of an older release, the failure paths of the one-time migrations,
// and the turn lock of a live process in another process.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/testing/temp_dir.hpp"
#include "session/session_test_support.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::core::session {
namespace {

using test::count;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates `path` from the SQL of a fixture, with a plain connection (no migrations).
void write_fixture(const fs::path& path, const std::string& fixture) {
  SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  raw.exec(read_file(fs::path(OV_TEST_DATA_DIR) / "session" / fixture));
}

std::string text(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement st(db, sql);
  if (!st.executeStep()) return "<no row>";
  return st.getColumn(0).isNull() ? "<null>" : st.getColumn(0).getString();
}

// Every schema object and every row of every ordinary table, in a stable order.
std::vector<std::string> dump_database(SQLite::Database& db) {
  std::vector<std::string> lines;
  std::vector<std::string> tables;
  {
    SQLite::Statement st(db,
                         "SELECT type, name, sql, type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' "
                         "FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
    while (st.executeStep()) {
      lines.push_back(st.getColumn(0).getString() + " " + st.getColumn(1).getString() + ": " +
                      (st.getColumn(2).isNull() ? "" : st.getColumn(2).getString()));
      if (st.getColumn(3).getInt() == 1) tables.push_back(st.getColumn(1).getString());
    }
  }
  for (const auto& table : tables) {
    // Table names come from the database's own schema in this test.
    SQLite::Statement rows(db, "SELECT * FROM \"" + table + "\"");
    while (rows.executeStep()) {
      std::string line = table + ":";
      for (int i = 0; i < rows.getColumnCount(); ++i) {
        line.push_back(' ');
        line.append(rows.getColumn(i).isNull() ? std::string("<null>") : rows.getColumn(i).getString());
      }
      lines.push_back(line);
    }
  }
  lines.push_back("user_version " + std::to_string(db.execAndGet("PRAGMA user_version").getInt()));
  // Counts every change of the schema: an open with nothing to do must not rewrite it.
  lines.push_back("schema_version " + std::to_string(db.execAndGet("PRAGMA schema_version").getInt()));
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> dump_of(const fs::path& path) {
  auto db = SessionDB::open(path);
  auto w = db->lock_writer();
  return dump_database(w.db());
}

TEST(SessionMigrations, NewAndEmptyFilesGetTheWholeSchemaAndEveryMigrationBit) {
  const struct {
    const char* name;
    bool create_empty_file;
  } cases[] = {{"no file", false}, {"empty file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ov::testing::TempDir dir;
    const fs::path path = dir / "sessions.db";
    if (c.create_empty_file) std::ofstream(path).close();
    std::vector<std::string> first;
    {
      auto db = SessionDB::open(path);
      auto w = db->lock_writer();
      EXPECT_EQ(w.db().execAndGet("PRAGMA user_version").getInt(), 7);
      for (const char* table : {"sessions", "messages", "subagent_runs", "chat_turns", "queued_turn_user_messages",
                                "request_projection_plans", "context_projection_migration_meta",
                                "managed_worktrees", "workflow_agent_attempts", "verification_runs",
                                "assistant_attention_boundary", "assistant_research_queries", "team_templates",
                                "channel_conversations"}) {
        EXPECT_TRUE(table_exists(w.db(), table)) << table;
      }
      EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM assistant_attention_boundary"), 1);
      EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM assistant_scope_changes"), 1);
      first = dump_database(w.db());
    }
    EXPECT_EQ(dump_of(path), first);
  }
}

TEST(SessionMigrations, ANewFileFromTheSchemaImageEqualsOneCreatedStatementByStatement) {
  ASSERT_TRUE(session_schema_image_available()) << "the test program embeds the schema image";
  ov::testing::TempDir dir;
  const fs::path from_image = dir / "image" / "sessions.db";
  const fs::path by_statements = dir / "statements" / "sessions.db";
  fs::create_directories(by_statements.parent_path());
  std::ofstream(by_statements).close();  // an existing empty file is never overwritten by the image
  // The creation time and the schema's change counter are the only legitimate differences.
  auto comparable = [](std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& line) {
      return line.starts_with("assistant_attention_boundary:") || line.starts_with("schema_version ");
    });
    return lines;
  };
  const std::vector<std::string> image_dump = dump_of(from_image);
  EXPECT_EQ(comparable(image_dump), comparable(dump_of(by_statements)));

  // The copy's attention boundary is the time it was first opened, not the time of the build.
  auto db = SessionDB::open(from_image);
  auto w = db->lock_writer();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(count(w.db(), "SELECT eligible_after FROM assistant_attention_boundary")),
              static_cast<double>(now), 300.0);
}

TEST(SessionMigrations, OlderFileKeepsEveryRowAndGetsEveryRepair) {
  ov::testing::TempDataDir dir;
  const fs::path path = dir / "sessions.db";
  write_fixture(path, "older_sessions.sql");
  {
    auto db = SessionDB::open(path);
    auto w = db->lock_writer();
    auto& d = w.db();

    // Rows kept.
    EXPECT_EQ(count(d, "SELECT COUNT(*) FROM sessions"), 3);
    EXPECT_EQ(count(d, "SELECT COUNT(*) FROM messages"), 4);
    EXPECT_EQ(count(d, "SELECT COUNT(*) FROM subagent_runs"), 4);
    EXPECT_EQ(count(d, "SELECT COUNT(*) FROM queued_turn_user_messages"), 4);
    EXPECT_EQ(text(d, "SELECT title FROM sessions WHERE id = 's1'"), "first");
    EXPECT_EQ(text(d, "SELECT sandbox_mode || '/' || kind || '/' || incognito FROM sessions WHERE id = 's1'"),
              "off/regular/0");

    // The search indexes were rebuilt over the old messages.
    EXPECT_EQ(count(d, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'harbour'"), 1);
    EXPECT_EQ(count(d, "SELECT COUNT(*) FROM messages_trigram_fts WHERE messages_trigram_fts MATCH 'ighthous'"), 1);
    EXPECT_EQ(d.execAndGet("PRAGMA user_version").getInt(), 7);
    EXPECT_EQ(text(d, "SELECT request_key || ' ' || input_tokens FROM model_usage_events"), "message:2 12");

    // Turns got their terminal message; the snapshot table no longer references sessions.
    EXPECT_EQ(text(d, "SELECT group_concat(id || '=' || terminal_message_id, ',') FROM "
                      "(SELECT * FROM chat_turns ORDER BY id)"),
              "t1=2,t2=4");
    EXPECT_EQ(count(d, "SELECT COUNT(*) FROM pragma_foreign_key_list('chat_stream_typed_snapshots')"), 0);
    EXPECT_EQ(count(d, "SELECT COUNT(*) FROM chat_stream_typed_snapshots"), 1);

    // Queued messages in flight went back to the queue.
    const struct {
      const char* request;
      const char* status;
    } queued[] = {{"q-inserting", "fallback_after_reply"},
                  {"q-waiting", "fallback_after_reply"},
                  {"q-dispatching", "queued"},
                  {"q-queued", "queued"}};
    for (const auto& q : queued) {
      SCOPED_TRACE(q.request);
      SQLite::Statement st(d, "SELECT status, mode, turn_id FROM queued_turn_user_messages WHERE request_id = ?1");
      st.bind(1, q.request);
      ASSERT_TRUE(st.executeStep());
      EXPECT_EQ(st.getColumn(0).getString(), q.status);
      EXPECT_EQ(st.getColumn(1).getString(), "queue");
      EXPECT_TRUE(st.getColumn(2).isNull());
    }

    // Only the newest of the three active attempts stays active; owners are filled in.
    const struct {
      const char* run;
      const char* status;
      const char* owner_kind;
      const char* reason;
    } runs[] = {{"r1", "interrupted", "parent_session", "process_interrupted"},
                {"r2", "interrupted", "parent_session", "process_interrupted"},
                {"r3", "running", "team", "<null>"},
                {"r4", "completed", "workflow", "<null>"}};
    for (const auto& r : runs) {
      SCOPED_TRACE(r.run);
      SQLite::Statement st(d, "SELECT status, owner_kind, COALESCE(terminal_reason, '<null>'), owner_id, "
                              "error, finished_at, delivery_kind FROM subagent_runs WHERE run_id = ?1");
      st.bind(1, r.run);
      ASSERT_TRUE(st.executeStep());
      EXPECT_EQ(st.getColumn(0).getString(), r.status);
      EXPECT_EQ(st.getColumn(1).getString(), r.owner_kind);
      EXPECT_EQ(st.getColumn(2).getString(), r.reason);
      const std::string kind = r.owner_kind;
      EXPECT_EQ(st.getColumn(3).getString(), kind == "workflow" ? "wf1" : kind == "team" ? "team1" : "s1");
      EXPECT_EQ(st.getColumn(6).getString(), kind == "workflow" ? "workflow" : kind == "team" ? "group" : "parent");
      if (std::string(r.status) == "interrupted") {
        EXPECT_EQ(st.getColumn(4).getString(), "Interrupted while repairing duplicate active attempts");
        EXPECT_FALSE(st.getColumn(5).isNull());
      }
    }
    EXPECT_EQ(count(d, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_subagent_one_active_run_per_thread'"), 1);
    EXPECT_EQ(text(d, "SELECT group_concat(thread_id || ':' || current_run_id || ':' || owner_kind || ':' || "
                      "created_at || ':' || updated_at, ',') FROM (SELECT * FROM subagent_threads ORDER BY thread_id)"),
              "c1:r3:team:2025-01-01T00:01:00Z:2025-01-01T00:03:00Z,"
              "c2:r4:workflow:2025-01-01T00:04:00Z:2025-01-01T00:05:00Z");
    EXPECT_EQ(text(d, "SELECT role || '/' || control_mode || '/' || resolution_state || '/' || thread_id "
                      "FROM workflow_agent_attempts WHERE workflow_run_id = 'wf1' AND run_id = 'r4'"),
              "initial/control/resolved/c2");
    EXPECT_EQ(text(d, "SELECT meta_hash FROM workflow_run_controls WHERE run_id = 'wf1'"),
              "d59b6562d7c9b121bc9760873d787890ef4d429aad33a70b405baa0fa08a1f53");  // BLAKE3 of {"a":1}

    // The worktree table was rebuilt with its owner; the old index is replaced.
    EXPECT_EQ(text(d, "SELECT owner_session_id || '/' || path_source FROM managed_worktrees WHERE id = 'w1'"),
              "s1/builtin");
    EXPECT_THAT(text(d, "SELECT sql FROM sqlite_master WHERE name = 'idx_managed_worktrees_session_updated'"),
                HasSubstr("owner_session_id"));
    EXPECT_FALSE(table_exists(d, "managed_worktrees_owner_v1"));
    EXPECT_EQ(d.execAndGet("PRAGMA foreign_keys").getInt(), 1);

    // Built-in team templates go; the user's own stay.
    EXPECT_EQ(text(d, "SELECT group_concat(template_id || ':' || quote(updated_at)) FROM team_templates"), "mine:''");

    // The running verification could never finish.
    EXPECT_EQ(text(d, "SELECT state || '/' || error || '/' || summary FROM verification_runs WHERE id = 'v1'"),
              "failed/Interrupted before verification completed/Verification interrupted before completion.");
    EXPECT_EQ(text(d, "SELECT state FROM verification_runs WHERE id = 'v2'"), "passed");
    EXPECT_EQ(text(d, "SELECT state || '/' || output_preview || '/' || (completed_at IS NOT NULL) "
                      "FROM verification_steps WHERE id = 'v1-1'"),
              "failed/Interrupted before verification completed/1");

    // Legacy request plans moved to the current table without their payloads.
    const struct {
      const char* plan;
      const char* expected;
    } plans[] = {
        {"p1", "1|send_unknown|lost|legacy_migration_send_unknown|2025-01-01T00:00:09Z|2|7|120"},
        {"p2", "2|terminal|unavailable|completed|<null>|3|8|80"},
        {"p3", "3|superseded|lost|legacy_migration_unrecoverable|<null>|1|6|60"},
    };
    for (const auto& p : plans) {
      SCOPED_TRACE(p.plan);
      SQLite::Statement st(
          d, "SELECT request_sequence || '|' || state || '|' || payload_availability || '|' || terminal_outcome || '|' || "
             "COALESCE(response_started_at, '<null>') || '|' || expected_canonical_generation || '|' || "
             "expected_context_revision || '|' || prepared_body_bytes, provider_id, model_id, endpoint_kind, "
             "exact_payload_id FROM request_projection_plans WHERE request_plan_id = ?1");
      st.bind(1, p.plan);
      ASSERT_TRUE(st.executeStep());
      EXPECT_EQ(st.getColumn(0).getString(), p.expected);
      EXPECT_EQ(st.getColumn(1).getString(), "legacy-unknown");
      EXPECT_EQ(st.getColumn(2).getString(), "legacy-unknown");
      EXPECT_EQ(st.getColumn(3).getString(), "legacy-unknown");
      EXPECT_TRUE(st.getColumn(4).isNull());
    }
    EXPECT_FALSE(table_exists(d, "request_projection_plans_legacy_v1"));
    EXPECT_EQ(text(d, "SELECT canonical_generation || '/' || last_request_sequence FROM session_projection_versions "
                      "WHERE session_id = 's1'"),
              "3/3");
    EXPECT_EQ(count(d, "SELECT COUNT(*) FROM context_projection_migration_meta"), 0);
  }
  // The overwritten payloads left no readable copy in the files.
  for (const char* suffix : {"", "-wal"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(read_file(path.string() + suffix).find("LEGACY-SECRET"), std::string::npos);
  }

  // Opening again changes nothing.
  const auto first = dump_of(path);
  EXPECT_EQ(dump_of(path), first);
}

TEST(SessionMigrations, FailingSearchRebuildLeavesItsBitClearAndOpeningSucceeds) {
  ov::testing::TempDir dir;
  const fs::path path = dir / "sessions.db";
  {
    // A word index whose column the messages table does not have cannot be rebuilt.
    SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec(
        "CREATE VIRTUAL TABLE messages_fts USING fts5(body, content='messages', content_rowid='id', "
        "tokenize='unicode61')");
  }
  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE(open);
    auto db = SessionDB::open(path);
    auto w = db->lock_writer();
    EXPECT_EQ(w.db().execAndGet("PRAGMA user_version").getInt(), 2 | 4);  // tried again, still failing
    EXPECT_TRUE(table_exists(w.db(), "assistant_attention_boundary"));
  }
  {
    auto db = SessionDB::open(path);
    auto w = db->lock_writer();
    w.db().exec("DROP TABLE messages_fts");
  }
  auto db = SessionDB::open(path);
  auto w = db->lock_writer();
  EXPECT_EQ(w.db().execAndGet("PRAGMA user_version").getInt(), 7);
}

// Inserts a queued message in flight for `session`.
void queue_in_flight(SQLite::Database& db, const char* session, const char* request, const char* status) {
  SQLite::Statement st(db,
                       "INSERT INTO queued_turn_user_messages (request_id, session_id, turn_id, message, mode, "
                       "status, created_at, updated_at) VALUES (?1, ?2, 't', 'm', 'force_insert', ?3, 'old', 'old')");
  st.bind(1, request);
  st.bind(2, session);
  st.bind(3, status);
  st.exec();
}

// A child process that holds `lock` with flock until its pipe closes.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& lock) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
      char byte;
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 'n';
    const bool got = ::read(ready[0], &ok, 1) == 1;  // blocks until the child answered
    ::close(ready[0]);
    held_ = got && ok == 'y';
  }
  ~LockHolder() { release(); }

  bool held() const { return held_; }

  void release() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST(SessionMigrations, QueuedMessagesOfATurnLockedByAnotherProcessStayUntouched) {
  ov::testing::TempDir dir;
  const fs::path path = dir / "sessions.db";
  {
    auto db = SessionDB::open(path);
    auto w = db->lock_writer();
    w.db().exec("INSERT INTO sessions (id, created_at, updated_at) VALUES ('busy', 'now', 'now')");
    queue_in_flight(w.db(), "busy", "a", "inserting");
    queue_in_flight(w.db(), "busy", "b", "dispatching");
  }
  const auto statuses = [&] {
    auto db = SessionDB::open(path);
    auto w = db->lock_writer();
    return text(w.db(), "SELECT group_concat(request_id || '=' || status || '/' || mode, ',') FROM "
                        "(SELECT * FROM queued_turn_user_messages ORDER BY request_id)");
  };
  LockHolder holder(turn_lock_file_in(dir / "sessions.turn-locks", "busy"));
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(statuses(), "a=inserting/force_insert,b=dispatching/force_insert");
  holder.release();
  EXPECT_EQ(statuses(), "a=fallback_after_reply/queue,b=queued/queue");
}

// Failures of the request projection migration: opening fails with the migration's message
// and leaves the legacy plans where they were, their payloads already overwritten.
TEST(SessionMigrations, LegacyProjectionPlansThatCannotMoveFailOpening) {
  ov::testing::TempDir dir;
  const fs::path path = dir / "sessions.db";
  SessionDB::open(path).reset();
  {
    SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE);
    raw.exec(R"SQL(
INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 'now', 'now'), ('s2', 'now', 'now');
DROP TABLE design_chat_threads;
DROP TRIGGER request_projection_plan_version_insert;
DROP TRIGGER request_projection_plan_epoch_scope_insert;
DROP TRIGGER request_projection_payload_hold_insert;
INSERT INTO request_projection_plans (
  request_plan_id, session_id, branch_id, run_id, attempt_no, request_role, request_sequence,
  expected_canonical_generation, expected_context_revision, cache_identity_hash, provider_id, model_id,
  request_shape, writer_version, renderer_version, policy_fingerprint, counter_profile,
  payload_availability, projection_bytes, final_capacity_count_json, prepared_body_fingerprint,
  prepared_body_bytes, endpoint_kind, content_type, state, terminal_outcome, created_at, updated_at)
VALUES ('taken', 's2', 'main', 'r', 0, 'main_continuation', 1, 0, 0, 'c', 'p', 'm', 'chat', 1, 1, 'f', 'k',
        'unavailable', 1, '{}', '0000000000000000000000000000000000000000000000000000000000000000', 1,
        'chat', 'application/json', 'terminal', 'done', 'now', 'now');
CREATE TABLE request_projection_plans_legacy_v1 (
  request_plan_id TEXT PRIMARY KEY, session_id TEXT NOT NULL, canonical_generation INTEGER NOT NULL,
  base_context_revision INTEGER NOT NULL, exact_projection_payload BLOB, projection_bytes INTEGER NOT NULL,
  state TEXT NOT NULL, terminal_outcome TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO request_projection_plans_legacy_v1 VALUES
  ('taken', 's1', 1, 1, CAST('OLD-PAYLOAD' AS BLOB), 5, 'terminal', NULL, 'then', 'then');
)SQL");
  }
  try {
    SessionDB::open(path);
    FAIL() << "opening should fail";
  } catch (const std::exception& e) {
    EXPECT_THAT(ov::error_text(std::current_exception()),
                HasSubstr("legacy request projection migration left 1 plan(s) unresolved"));
  }
  {
    SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE);
    EXPECT_TRUE(table_exists(raw, "request_projection_plans_legacy_v1"));
    EXPECT_TRUE(table_exists(raw, "design_chat_threads"));  // the steps before stay applied
    EXPECT_EQ(text(raw, "SELECT hex(exact_projection_payload) FROM request_projection_plans_legacy_v1"),
              std::string(22, '0'));
    EXPECT_EQ(count(raw, "SELECT COUNT(*) FROM request_projection_plans WHERE request_plan_id = 'taken'"), 1);
    // With a legacy shaped active table beside the renamed one, nothing can be decided.
    raw.exec(R"SQL(
DROP TABLE request_projection_plans;
CREATE TABLE request_projection_plans (request_plan_id TEXT PRIMARY KEY, session_id TEXT NOT NULL);
)SQL");
  }
  try {
    SessionDB::open(path);
    FAIL() << "opening should fail";
  } catch (const std::exception& e) {
    EXPECT_THAT(ov::error_text(std::current_exception()),
                HasSubstr("both active and renamed legacy request projection tables exist"));
  }
}

// Projection tables of a release before source guards and prepared body identities: the
// columns are added, reused heads are dropped and active epochs revoked, and stored payloads
// that cannot be located are marked lost.
TEST(SessionMigrations, OlderProjectionTablesGainTheirColumnsAndDropWhatCannotBeTrusted) {
  ov::testing::TempDir dir;
  const fs::path path = dir / "sessions.db";
  SessionDB::open(path).reset();
  {
    SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE);
    raw.exec("PRAGMA foreign_keys=OFF");
    std::vector<std::string> names;
    {
      SQLite::Statement triggers(raw,
                                 "SELECT name FROM sqlite_master WHERE type = 'trigger' AND "
                                 "(tbl_name LIKE '%projection%' OR name LIKE '%projection%')");
      while (triggers.executeStep()) names.push_back(triggers.getColumn(0).getString());
    }
    for (const auto& name : names) raw.exec("DROP TRIGGER \"" + name + "\"");
    raw.exec(R"SQL(
INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 'now', 'now');
DROP TABLE request_projection_plans;
CREATE TABLE request_projection_plans (
  request_plan_id TEXT PRIMARY KEY, session_id TEXT NOT NULL, branch_id TEXT NOT NULL, run_id TEXT NOT NULL,
  attempt_no INTEGER NOT NULL, request_role TEXT NOT NULL, request_sequence INTEGER NOT NULL,
  expected_canonical_generation INTEGER NOT NULL, expected_context_revision INTEGER NOT NULL,
  projection_epoch_id TEXT, cache_identity_hash TEXT NOT NULL, provider_id TEXT NOT NULL,
  provider_profile_id TEXT, model_id TEXT NOT NULL, request_shape TEXT NOT NULL,
  writer_version INTEGER NOT NULL, renderer_version INTEGER NOT NULL, policy_fingerprint TEXT NOT NULL,
  counter_profile TEXT NOT NULL, exact_payload_id TEXT, exact_payload_reservation_id TEXT,
  exact_payload_keyed_digest TEXT, payload_availability TEXT NOT NULL, projection_bytes INTEGER NOT NULL,
  expires_at TEXT, final_capacity_count_json TEXT NOT NULL, state TEXT NOT NULL,
  active_key INTEGER GENERATED ALWAYS AS (
    CASE WHEN state NOT IN ('terminal', 'superseded') THEN 1 ELSE NULL END) VIRTUAL,
  request_attempt_id TEXT, provider_idempotency_key TEXT, provider_request_id TEXT,
  dispatch_started_at TEXT, response_started_at TEXT, terminal_outcome TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO request_projection_plans (
  request_plan_id, session_id, branch_id, run_id, attempt_no, request_role, request_sequence,
  expected_canonical_generation, expected_context_revision, cache_identity_hash, provider_id, model_id,
  request_shape, writer_version, renderer_version, policy_fingerprint, counter_profile, exact_payload_id,
  exact_payload_reservation_id, exact_payload_keyed_digest, payload_availability, projection_bytes,
  final_capacity_count_json, state, terminal_outcome, created_at, updated_at)
VALUES ('stored', 's1', 'main', 'r', 1, 'main_continuation', 4, 2, 3, 'c', 'p', 'm', 'chat', 1, 1, 'f', 'k',
        'pay', 'res', 'digest', 'stored', 900, '{}', 'terminal', 'done', 'then', 'then');
DROP TABLE context_projection_items;
CREATE TABLE context_projection_items (
  epoch_id TEXT NOT NULL, projection_item_key TEXT NOT NULL, result_id TEXT, stable_ordinal INTEGER NOT NULL,
  action TEXT NOT NULL, renderer_profile TEXT NOT NULL, target_variant TEXT NOT NULL, source_plan_id TEXT,
  source_projection_item_key TEXT, PRIMARY KEY (epoch_id, projection_item_key));
INSERT INTO context_projection_epochs (
  epoch_id, session_id, branch_id, scope, owner_request_plan_id, cache_identity_hash, canonical_generation,
  created_at_revision, provider_request_shape, policy_fingerprint, renderer_version, counter_profile, trigger,
  max_tier, action_digest, state, created_at)
VALUES ('head', 's1', 'main', 'session_head', NULL, 'c', 5, 1, 'chat', 'f', 1, 'k', 'turn_start', 0, 'd', 'active', 'then'),
       ('local', 's1', 'main', 'request_local', 'stored', 'c', 1, 1, 'chat', 'f', 1, 'k', 'tool_loop', 0, 'd', 'active', 'then'),
       ('old', 's1', 'main', 'session_head', NULL, 'c', 1, 1, 'chat', 'f', 1, 'k', 'manual', 0, 'd', 'superseded', 'then');
INSERT INTO context_projection_items (epoch_id, projection_item_key, stable_ordinal, action, renderer_profile, target_variant)
VALUES ('head', 'i1', 0, 'tier0_omit', 'p', 'v');
INSERT INTO session_projection_heads (session_id, branch_id, cache_identity_hash, epoch_id, projection_revision, updated_at)
VALUES ('s1', 'main', 'c', 'head', 1, 'then');
)SQL");
  }
  const auto first = dump_of(path);
  SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE);
  EXPECT_EQ(count(raw, "SELECT COUNT(*) FROM session_projection_heads"), 0);
  EXPECT_EQ(text(raw, "SELECT group_concat(epoch_id || '=' || state, ',') FROM "
                      "(SELECT * FROM context_projection_epochs ORDER BY epoch_id)"),
            "head=revoked,local=revoked,old=superseded");
  EXPECT_EQ(text(raw, "SELECT quote(source_guard) || '/' || quote(replacement_fingerprint) || '/' || replayability "
                      "FROM context_projection_items"),
            "''/''/lost");
  EXPECT_EQ(text(raw, "SELECT payload_availability || '/' || quote(exact_payload_id) || '/' || "
                      "quote(exact_payload_keyed_digest) || '/' || prepared_body_bytes || '/' || endpoint_kind "
                      "FROM request_projection_plans"),
            "lost/NULL/NULL/900/legacy-unknown");
  EXPECT_EQ(text(raw, "SELECT canonical_generation || '/' || last_request_sequence FROM session_projection_versions "
                      "WHERE session_id = 's1'"),
            "5/4");
  EXPECT_EQ(count(raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'request_projection_dispatch_fields'"), 1);
  EXPECT_EQ(dump_of(path), first);
}

// A worktree without an owning session cannot take the current shape: the rebuild is rolled
// back whole, foreign keys are on again, and the old table keeps its rows.
TEST(SessionMigrations, FailedWorktreeOwnerRebuildKeepsTheOldTable) {
  ov::testing::TempDir dir;
  const fs::path path = dir / "sessions.db";
  {
    SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec(R"SQL(
CREATE TABLE managed_worktrees (
  id TEXT PRIMARY KEY, session_id TEXT, purpose TEXT NOT NULL, state TEXT NOT NULL,
  repo_root TEXT NOT NULL, source_working_dir TEXT NOT NULL, path TEXT NOT NULL,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO managed_worktrees VALUES ('w1', NULL, 'session', 'active', '/r', '/r', '/r/w1', 'then', 'then');
)SQL");
  }
  try {
    SessionDB::open(path);
    FAIL() << "opening should fail";
  } catch (const std::exception&) {
    EXPECT_THAT(ov::error_text(std::current_exception()), HasSubstr("NOT NULL constraint failed: managed_worktrees.session_id"));
  }
  SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE);
  EXPECT_FALSE(table_exists(raw, "managed_worktrees_owner_v1"));
  EXPECT_EQ(count(raw, "SELECT COUNT(*) FROM pragma_table_info('managed_worktrees') WHERE name = 'owner_session_id'"), 0);
  EXPECT_EQ(text(raw, "SELECT path FROM managed_worktrees WHERE id = 'w1'"), "/r/w1");
}

TEST(SessionMigrations, UnfinishedSecureCheckpointIsCompletedAtOpen) {
  ov::testing::TempDir dir;
  const fs::path path = dir / "sessions.db";
  {
    auto db = SessionDB::open(path);
    auto w = db->lock_writer();
    w.db().exec(
        "INSERT INTO context_projection_migration_meta (key, value) "
        "VALUES ('legacy_payload_secure_checkpoint', 'pending')");
  }
  auto db = SessionDB::open(path);
  auto w = db->lock_writer();
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM context_projection_migration_meta"), 0);
}

}  // namespace
}  // namespace ov::core::session
