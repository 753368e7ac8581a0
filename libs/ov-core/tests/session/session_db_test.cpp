#include "ov/core/session/session_db.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/lock_file.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/temp_dir.hpp"
#include "session/session_test_support.hpp"
#include "ov/testing/scoped_umask.hpp"

namespace ov::core::session {
namespace {

using test::count;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct SchemaObject {
  const char* type;
  const char* name;
};

// Every object the store itself creates on a fresh database.
constexpr SchemaObject kOwnObjects[] = {
    {"table", "sessions"}, {"table", "design_chat_threads"}, {"table", "messages"},
    {"table", "session_autonomy_pauses"}, {"table", "runtime_control_epochs"},
    {"table", "model_usage_events"}, {"table", "messages_fts"}, {"table", "messages_trigram_fts"},
    {"table", "session_import_sources"}, {"table", "chat_turns"}, {"table", "chat_stream_runs"},
    {"table", "chat_stream_attempts"}, {"table", "chat_stream_journal"},
    {"table", "chat_stream_context_checkpoints"}, {"table", "chat_stream_typed_snapshots"},
    {"table", "queued_turn_user_messages"}, {"table", "direct_turn_admissions"},
    {"table", "session_context_compaction_recovery"}, {"table", "ask_user_questions"},
    {"table", "tasks"}, {"table", "session_ide_context"}, {"table", "learning_events"},
    {"table", "session_skill_activation"}, {"table", "session_tool_activation"},
    {"table", "session_memory_policy"}, {"table", "channel_conversations"}, {"table", "projects"},
    {"index", "idx_sessions_agent_id"}, {"index", "idx_sessions_updated_at"},
    {"index", "idx_sessions_forked_from"}, {"index", "idx_sessions_archived_at"},
    {"index", "idx_sessions_project_id"}, {"index", "idx_sessions_pinned_at"},
    {"index", "idx_design_chat_threads_project"}, {"index", "idx_messages_session_id"},
    {"index", "idx_messages_session_role"}, {"index", "idx_messages_stream_active"},
    {"index", "idx_messages_queue_request_id"}, {"index", "idx_messages_persistence_block"},
    {"index", "idx_model_usage_timestamp"}, {"index", "idx_model_usage_kind_timestamp"},
    {"index", "idx_model_usage_session"}, {"index", "idx_model_usage_provider_model"},
    {"index", "idx_ask_user_session"}, {"index", "idx_ask_user_status"}, {"index", "idx_tasks_session_id"},
    {"index", "idx_learning_events_ts"}, {"index", "idx_learning_events_kind_ts"},
    {"index", "idx_session_skill_activation_session"}, {"index", "idx_session_tool_activation_session"},
    {"index", "idx_session_autonomy_pause_active"}, {"index", "idx_session_autonomy_pause_session"},
    {"index", "idx_chat_turns_session_started"}, {"index", "idx_chat_turns_session_status"},
    {"index", "idx_chat_turns_stream_id"}, {"index", "idx_chat_turns_session_surface_started"},
    {"index", "idx_chat_turns_client_request_id"}, {"index", "idx_chat_stream_runs_session_started"},
    {"index", "idx_chat_stream_runs_status"}, {"index", "idx_chat_stream_journal_seq_start"},
    {"index", "idx_chat_stream_journal_replay"}, {"index", "idx_chat_stream_context_checkpoint_recovery"},
    {"index", "idx_chat_stream_typed_snapshots_cleanup"}, {"index", "idx_queued_turn_messages_session_fifo"},
    {"index", "idx_queued_turn_messages_turn_status"},
    {"index", "idx_queued_turn_messages_scheduled_source_ref"},
    {"trigger", "messages_fts_ai"}, {"trigger", "messages_fts_ad"}, {"trigger", "messages_fts_au"},
    {"trigger", "messages_trigram_fts_ai"}, {"trigger", "messages_trigram_fts_ad"},
    {"trigger", "messages_trigram_fts_au"}, {"trigger", "block_imported_session_message_insert"},
    {"trigger", "chat_stream_runs_typed_snapshots_bd"},
};

bool has_object(SQLite::Database& db, const char* type, const char* name) {
  SQLite::Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2");
  st.bind(1, type);
  st.bind(2, name);
  return st.executeStep();
}

std::vector<std::string> schema_dump(SQLite::Database& db) {
  std::vector<std::string> rows;
  SQLite::Statement st(db, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  while (st.executeStep()) rows.push_back(st.getColumn(0).getString());
  return rows;
}

void insert_session(SQLite::Database& db, const std::string& id) {
  SQLite::Statement st(db, "INSERT INTO sessions (id, created_at, updated_at) VALUES (?1, 'now', 'now')");
  st.bind(1, id);
  st.exec();
}

std::int64_t insert_message(SQLite::Database& db, const std::string& session, const std::string& role,
                            const std::string& content, const char* source = nullptr) {
  SQLite::Statement st(db,
                       "INSERT INTO messages (session_id, role, content, timestamp, source) VALUES (?1, ?2, ?3, 'now', ?4)");
  st.bind(1, session);
  st.bind(2, role);
  st.bind(3, content);
  if (source) st.bind(4, source); else st.bind(4);
  st.exec();
  return db.getLastInsertRowid();
}

std::vector<std::int64_t> fts_ids(SQLite::Database& db, const std::string& table, const std::string& query) {
  std::vector<std::int64_t> ids;
  // The table name comes from the test's own constants.
  SQLite::Statement st(db, "SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?1 ORDER BY rowid");
  st.bind(1, query);
  while (st.executeStep()) ids.push_back(st.getColumn(0).getInt64());
  return ids;
}

class SessionDbTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");
};

TEST_F(SessionDbTest, FreshDatabaseHasEveryObjectAndReopensUnchanged) {
  {
    auto w = db->lock_writer();
    for (const auto& object : kOwnObjects) {
      SCOPED_TRACE(object.name);
      EXPECT_TRUE(has_object(w.db(), object.type, object.name));
    }
    EXPECT_EQ(w.db().execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(w.db().execAndGet("PRAGMA synchronous").getInt(), 2);  // FULL
    EXPECT_EQ(w.db().execAndGet("PRAGMA foreign_keys").getInt(), 1);
    EXPECT_EQ(w.db().execAndGet("PRAGMA user_version").getInt(), 7);
    EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM runtime_control_epochs"), 1);
    w.db().exec("UPDATE runtime_control_epochs SET epoch = 5 WHERE key = 'global_stop'");
  }
  EXPECT_TRUE(fs::is_directory(dir / "sessions.turn-locks"));
  std::vector<std::string> before;
  {
    auto w = db->lock_writer();
    before = schema_dump(w.db());
  }
  auto again = SessionDB::open(dir / "sessions.db");
  auto w = again->lock_writer();
  EXPECT_EQ(schema_dump(w.db()), before);
  EXPECT_EQ(w.db().execAndGet("SELECT epoch FROM runtime_control_epochs WHERE key = 'global_stop'").getInt(), 5);
}

TEST_F(SessionDbTest, SessionColumnsComeInTheirDocumentedOrder) {
  auto w = db->lock_writer();
  std::vector<std::string> names;
  SQLite::Statement st(w.db(), "SELECT name FROM pragma_table_info('sessions') ORDER BY cid");
  while (st.executeStep()) names.push_back(st.getColumn(0).getString());
  const std::vector<std::string> expected = {
      "id", "title", "agent_id", "provider_id", "provider_name", "model_id", "temperature",
      "runtime_defaults_initialized", "reasoning_effort", "created_at", "updated_at", "context_json",
      "side_snapshot_context_version", "context_revision", "context_run_id", "last_read_message_id",
      "is_cron", "parent_session_id", "incognito", "title_source", "pinned_at", "archived_at",
      "origin_json", "kind", "execution_mode", "workflow_mode", "forked_from_session_id",
      "forked_from_message_id", "plan_mode", "plan_steps", "plan_executing_started_at",
      "plan_completed_at", "tool_permission_mode", "project_id", "awareness_config_json",
      "working_dir", "permission_mode", "sandbox_mode"};
  EXPECT_EQ(names, expected);
}

TEST(SessionDbOpen, CreatesMissingParentDirectories) {
  ov::testing::TempDir dir;
  auto db = SessionDB::open(dir / "a" / "b" / "sessions.db");
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / "sessions.db"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "sessions.turn-locks"));
}

TEST(SessionDbOpen, ANewDatabaseIsOwnerOnlyWhetherCopiedOrCreatedBySqlite) {
  // The conversations live here: under the usual umask the file and its write-ahead files
  // are still owner-only, both when it starts as a copy of the schema image and when the
  // copy cannot be made (a directory in the way of its temporary file) and SQLite creates it.
  ov::testing::ScopedUmask umask(022);
  ov::testing::TempDir dir;
  const struct {
    const char* name;
    bool block_the_copy;
  } cases[] = {{"from the schema image", false}, {"created by SQLite", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name / "sessions.db";
    if (c.block_the_copy) fs::create_directories(path.string() + ".seed." + std::to_string(::getpid()));
    auto db = SessionDB::open(path);
    create_session(*db, "ov-main");
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE("sessions.db" + suffix);
      struct stat st {};
      ASSERT_EQ(::stat((path.string() + suffix).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << (st.st_mode & 0777);
    }
  }
}

TEST(SessionDbOpen, FileThatIsNotADatabaseFailsWithContext) {
  ov::testing::TempDir dir;
  dir.write("sessions.db", std::string(4096, 'x'));
  try {
    SessionDB::open(dir / "sessions.db");
    FAIL() << "opened a file that is not a database";
  } catch (const ov::Error& e) {
    EXPECT_THAT(ov::error_text(e), HasSubstr("opening session database"));
  }
}

TEST_F(SessionDbTest, WriterAndReadersSeeEachOthersCommittedData) {
  {
    auto w = db->lock_writer();
    insert_session(w.db(), "s1");
  }
  for (std::size_t i = 0; i < SessionDB::kReaderCount; ++i) {
    auto r = db->acquire_reader();
    EXPECT_EQ(count(r.db(), "SELECT COUNT(*) FROM sessions WHERE id = 's1'"), 1) << "reader " << r.index();
    EXPECT_THROW(r.db().exec("DELETE FROM sessions"), SQLite::Exception) << "readers are read-only";
  }
  // A transaction still open on the writer is invisible to readers until it commits.
  auto w = db->lock_writer();
  w.db().exec("BEGIN IMMEDIATE");
  insert_session(w.db(), "s2");
  {
    auto r = db->acquire_reader();
    EXPECT_EQ(count(r.db(), "SELECT COUNT(*) FROM sessions"), 1);
  }
  w.db().exec("COMMIT");
  auto r = db->acquire_reader();
  EXPECT_EQ(count(r.db(), "SELECT COUNT(*) FROM sessions"), 2);
}

TEST_F(SessionDbTest, BusyReadersAreSkippedAndAFifthCallerWaitsForItsStartReader) {
  std::vector<SessionDB::ReaderGuard> held;
  std::set<std::size_t> indexes;
  for (std::size_t i = 0; i < SessionDB::kReaderCount; ++i) {
    held.push_back(db->acquire_reader());
    indexes.insert(held.back().index());
  }
  EXPECT_EQ(indexes.size(), SessionDB::kReaderCount);

  std::atomic<bool> acquired{false};
  std::size_t got = 99;
  std::thread fifth([&] {
    auto r = db->acquire_reader();
    got = r.index();
    acquired = true;
  });
  // The fifth caller's start position is 4 mod 4 = 0: releasing any other reader does not
  // help it, releasing reader 0 does.
  const std::size_t start = 0;
  std::size_t release_first = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].index() == start) release_first = i;
  }
  held.erase(held.begin() + static_cast<std::ptrdiff_t>(release_first));
  fifth.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(got, start);
}

TEST_F(SessionDbTest, ReadersRunBesideAWriterWithoutErrors) {
  {
    auto w = db->lock_writer();
    insert_session(w.db(), "s");
  }
  constexpr int kWrites = 200;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::int64_t last = 0;
      while (!done) {
        try {
          auto r = db->acquire_reader();
          const auto n = count(r.db(), "SELECT COUNT(*) FROM messages");
          if (n < last) ++failures;  // committed rows never disappear
          last = n;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (int i = 0; i < kWrites; ++i) {
    auto w = db->lock_writer();
    insert_message(w.db(), "s", "user", "message " + std::to_string(i));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  auto r = db->acquire_reader();
  EXPECT_EQ(count(r.db(), "SELECT COUNT(*) FROM messages"), kWrites);
}

TEST_F(SessionDbTest, SearchTablesIndexOnlyUserAndAssistantTextThroughBothTokenizers) {
  auto w = db->lock_writer();
  insert_session(w.db(), "s");
  struct Case {
    const char* role;
    const char* content;
    bool indexed;
  };
  const Case cases[] = {
      {"user", "zebra crossing", true},   {"assistant", "zebra stripes", true},
      {"tool", "zebra tool output", false}, {"event", "zebra event", false},
      {"user", "", false},
  };
  std::vector<std::int64_t> expected;
  for (const auto& c : cases) {
    const auto id = insert_message(w.db(), "s", c.role, c.content);
    if (c.indexed) expected.push_back(id);
  }
  EXPECT_EQ(fts_ids(w.db(), "messages_fts", "zebra"), expected);
  EXPECT_EQ(fts_ids(w.db(), "messages_trigram_fts", "ebr"), expected);
  // Substrings without word boundaries are found only through the trigram index.
  const auto cjk = insert_message(w.db(), "s", "assistant", "東京都の天気予報");
  EXPECT_EQ(fts_ids(w.db(), "messages_trigram_fts", "天気予"), std::vector<std::int64_t>{cjk});
  EXPECT_TRUE(fts_ids(w.db(), "messages_fts", "天気予").empty());
}

TEST_F(SessionDbTest, SearchTablesFollowRoleContentChangesAndDeletes) {
  auto w = db->lock_writer();
  insert_session(w.db(), "s");
  const auto id = insert_message(w.db(), "s", "tool", "quokka");
  const auto ids = [&] {
    return std::pair(fts_ids(w.db(), "messages_fts", "quokka"), fts_ids(w.db(), "messages_trigram_fts", "quokk"));
  };
  const std::vector<std::int64_t> none, one{id};
  EXPECT_EQ(ids(), std::pair(none, none));
  w.db().exec("UPDATE messages SET role = 'assistant' WHERE id = " + std::to_string(id));
  EXPECT_EQ(ids(), std::pair(one, one));
  w.db().exec("UPDATE messages SET content = 'wombat' WHERE id = " + std::to_string(id));
  EXPECT_EQ(ids(), std::pair(none, none));
  EXPECT_EQ(fts_ids(w.db(), "messages_fts", "wombat"), one);
  w.db().exec("UPDATE messages SET role = 'tool' WHERE id = " + std::to_string(id));
  EXPECT_TRUE(fts_ids(w.db(), "messages_fts", "wombat").empty());
  w.db().exec("UPDATE messages SET role = 'user' WHERE id = " + std::to_string(id));
  w.db().exec("DELETE FROM messages WHERE id = " + std::to_string(id));
  EXPECT_TRUE(fts_ids(w.db(), "messages_fts", "wombat").empty());
  EXPECT_TRUE(fts_ids(w.db(), "messages_trigram_fts", "womb").empty());
  // The external-content index stays consistent with its table.
  w.db().exec("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')");
  w.db().exec("INSERT INTO messages_trigram_fts(messages_trigram_fts) VALUES('integrity-check')");
}

TEST_F(SessionDbTest, ImportedSessionsAcceptOnlyImportedMessages) {
  auto w = db->lock_writer();
  insert_session(w.db(), "imp");
  insert_session(w.db(), "own");
  w.db().exec(
      "INSERT INTO session_import_sources (provider, source_id, session_id, content_hash, imported_at) "
      "VALUES ('x', 'y', 'imp', 'h', 'now')");
  try {
    insert_message(w.db(), "imp", "user", "hi");
    FAIL() << "insert into an imported session succeeded";
  } catch (const SQLite::Exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("imported session is read-only"));
  }
  EXPECT_THROW(insert_message(w.db(), "imp", "user", "hi", "desktop"), SQLite::Exception);
  EXPECT_NO_THROW(insert_message(w.db(), "imp", "user", "hi", "codex_import"));
  EXPECT_NO_THROW(insert_message(w.db(), "own", "user", "hi"));
}

TEST_F(SessionDbTest, ConstraintsOfTheTurnTables) {
  auto w = db->lock_writer();
  insert_session(w.db(), "s");
  struct Case {
    const char* name;
    std::vector<const char*> statements;  // all but the last succeed
    bool last_succeeds;
  };
  const Case cases[] = {
      {"second open pause",
       {"INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('p1', 's', 'now')",
        "INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('p2', 's', 'now')"},
       false},
      {"resumed pause beside an open one",
       {"INSERT INTO session_autonomy_pauses (id, session_id, created_at, resumed_at) VALUES ('p3', 's', 'now', 'now')"},
       true},
      {"scheduled source_ref twice",
       {"INSERT INTO queued_turn_user_messages (request_id, session_id, message, source, source_ref, created_at, updated_at) "
        "VALUES ('r1', 's', 'm', 'scheduled', 'job-1', 'now', 'now')",
        "INSERT INTO queued_turn_user_messages (request_id, session_id, message, source, source_ref, created_at, updated_at) "
        "VALUES ('r2', 's', 'm', 'scheduled', 'job-1', 'now', 'now')"},
       false},
      {"desktop messages may share a source_ref",
       {"INSERT INTO queued_turn_user_messages (request_id, session_id, message, source_ref, created_at, updated_at) "
        "VALUES ('r3', 's', 'm', 'job-1', 'now', 'now')",
        "INSERT INTO queued_turn_user_messages (request_id, session_id, message, source_ref, created_at, updated_at) "
        "VALUES ('r4', 's', 'm', 'job-1', 'now', 'now')"},
       true},
      {"compaction recovery with another reason",
       {"INSERT INTO session_context_compaction_recovery (session_id, reason, required_at, updated_at) "
        "VALUES ('s', 'other', 'now', 'now')"},
       false},
      {"stream run status outside its set",
       {"INSERT INTO chat_stream_runs (run_id, session_id, source, status, started_at) VALUES ('x', 's', 'desktop', 'done', 'now')"},
       false},
      {"turn of a missing session",
       {"INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at) "
        "VALUES ('t', 'missing', 'desktop', 'running', 'now', 'now')"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i + 1 < c.statements.size(); ++i) w.db().exec(c.statements[i]);
    if (c.last_succeeds) {
      EXPECT_NO_THROW(w.db().exec(c.statements.back()));
    } else {
      EXPECT_THROW(w.db().exec(c.statements.back()), SQLite::Exception);
    }
  }
}

TEST_F(SessionDbTest, DeletesCascadeFromRunsAndSessions) {
  auto w = db->lock_writer();
  insert_session(w.db(), "s");
  w.db().exec(R"SQL(
INSERT INTO chat_stream_runs (run_id, session_id, source, started_at) VALUES ('r', 's', 'desktop', 'now');
INSERT INTO chat_stream_attempts (run_id, attempt_no, started_at) VALUES ('r', 1, 'now');
INSERT INTO chat_stream_journal VALUES ('r', 1, 0, 1, 5, 'c', x'00', 'now');
INSERT INTO chat_stream_context_checkpoints VALUES ('r', 1, 5, '{}', 'now');
INSERT INTO chat_stream_typed_snapshots (run_id, session_id, snapshot_name, created_at) VALUES ('r', 's', 'snap', 'now');
)SQL");
  w.db().exec("DELETE FROM chat_stream_runs WHERE run_id = 'r'");
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM chat_stream_attempts"), 0);
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM chat_stream_journal"), 0);
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM chat_stream_context_checkpoints"), 0);
  EXPECT_EQ(count(w.db(), "SELECT cleanup_pending FROM chat_stream_typed_snapshots"), 1);

  insert_message(w.db(), "s", "user", "hello");
  w.db().exec(R"SQL(
INSERT INTO tasks (session_id, content) VALUES ('s', 'do');
INSERT INTO session_memory_policy (session_id, updated_at) VALUES ('s', 'now');
INSERT INTO model_usage_events (timestamp, kind, session_id) VALUES ('now', 'chat', 's');
INSERT INTO learning_events (ts, kind, session_id) VALUES (1, 'k', 's');
INSERT INTO session_tool_activation VALUES ('s', 'tool', 'now');
INSERT INTO chat_stream_runs (run_id, session_id, source, started_at) VALUES ('r2', 's', 'desktop', 'now');
)SQL");
  w.db().exec("DELETE FROM sessions WHERE id = 's'");
  for (const char* table : {"messages", "tasks", "session_memory_policy", "model_usage_events", "chat_stream_runs"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(w.db(), std::string("SELECT COUNT(*) FROM ") + table), 0);
  }
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM learning_events"), 1);
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM session_tool_activation"), 1);
  EXPECT_TRUE(fts_ids(w.db(), "messages_fts", "hello").empty());
}

TEST(SessionDbRepair, InFlightQueuedMessagesReturnToTheQueueUnlessTheTurnLockIsHeld) {
  ov::testing::TempDir dir;
  const auto path = dir / "sessions.db";
  {
    auto db = SessionDB::open(path);
    auto w = db->lock_writer();
    for (const char* s : {"free", "held"}) {
      insert_session(w.db(), s);
      for (const char* status : {"waiting_tool_boundary", "inserting", "dispatching", "queued"}) {
        SQLite::Statement st(w.db(),
                             "INSERT INTO queued_turn_user_messages (request_id, session_id, turn_id, message, mode, status, "
                             "created_at, updated_at) VALUES (?1, ?2, 't', 'm', 'force_insert', ?3, 'old', 'old')");
        st.bind(1, std::string(s) + "-" + status);
        st.bind(2, s);
        st.bind(3, status);
        st.exec();
      }
    }
    // A message that already became a message row is dropped from the queue.
    w.db().exec(
        "INSERT INTO messages (session_id, role, content, timestamp, queue_request_id) "
        "VALUES ('free', 'user', 'm', 'now', 'free-queued')");
  }
  auto lock = ov::try_lock_file(turn_lock_file_in(dir / "sessions.turn-locks", "held"));
  ASSERT_TRUE(lock.has_value());
  auto db = SessionDB::open(path);
  auto w = db->lock_writer();
  struct Expect {
    const char* request;
    const char* status;
    const char* mode;
    bool turn_cleared;
  };
  const Expect expected[] = {
      {"free-waiting_tool_boundary", "fallback_after_reply", "queue", true},
      {"free-inserting", "fallback_after_reply", "queue", true},
      {"free-dispatching", "queued", "queue", true},
      {"held-waiting_tool_boundary", "waiting_tool_boundary", "force_insert", false},
      {"held-inserting", "inserting", "force_insert", false},
      {"held-dispatching", "dispatching", "force_insert", false},
      {"held-queued", "queued", "force_insert", false},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.request);
    SQLite::Statement st(w.db(), "SELECT status, mode, turn_id FROM queued_turn_user_messages WHERE request_id = ?1");
    st.bind(1, e.request);
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getString(), e.status);
    EXPECT_EQ(st.getColumn(1).getString(), e.mode);
    EXPECT_EQ(st.getColumn(2).isNull() || st.getColumn(2).getString().empty(), e.turn_cleared);
  }
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM queued_turn_user_messages WHERE request_id = 'free-queued'"), 0);
}

// A database written before turns kept their terminal message and while typed snapshots
// still referenced sessions is brought to the current shape with its rows.
TEST(SessionDbUpgrade, OlderTurnAndSnapshotTablesAreMigratedWithTheirRows) {
  ov::testing::TempDir dir;
  const auto path = dir / "sessions.db";
  SessionDB::open(path).reset();
  {
    SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE);
    raw.exec(R"SQL(
DROP TABLE chat_turns;
CREATE TABLE chat_turns (
  id TEXT PRIMARY KEY, session_id TEXT NOT NULL, source TEXT NOT NULL, status TEXT NOT NULL,
  interrupt_reason TEXT, stream_id TEXT, user_message_id INTEGER, assistant_message_id INTEGER,
  error TEXT, started_at TEXT NOT NULL, ended_at TEXT, updated_at TEXT NOT NULL);
DROP TABLE chat_stream_typed_snapshots;
CREATE TABLE chat_stream_typed_snapshots (
  run_id TEXT NOT NULL, session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  snapshot_name TEXT NOT NULL, cleanup_pending INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
  PRIMARY KEY (run_id, snapshot_name));
INSERT INTO sessions (id, created_at, updated_at) VALUES ('s', 'now', 'now');
INSERT INTO messages (id, session_id, role, content, timestamp) VALUES
  (1, 's', 'user', 'q1', '2026-01-01T00:00:01Z'),
  (2, 's', 'assistant', 'a1', '2026-01-01T00:00:02Z'),
  (3, 's', 'user', 'q2', '2026-01-01T00:00:03Z'),
  (4, 's', 'tool', 't2', '2026-01-01T00:00:04Z'),
  (5, 's', 'event', 'late', '2026-01-01T00:00:09Z'),
  (6, 's', 'user', 'q3', '2026-01-01T00:00:10Z');
INSERT INTO chat_turns (id, session_id, source, status, user_message_id, assistant_message_id, started_at, ended_at, updated_at) VALUES
  ('done', 's', 'desktop', 'completed', 1, 2, 'x', '2026-01-01T00:00:02Z', 'x'),
  ('broke', 's', 'desktop', 'failed', 3, NULL, 'x', '2026-01-01T00:00:05Z', 'x'),
  ('live', 's', 'desktop', 'running', 6, NULL, 'x', NULL, 'x');
INSERT INTO chat_stream_typed_snapshots (run_id, session_id, snapshot_name, created_at) VALUES ('r', 's', 'snap', 'now');
)SQL");
  }
  auto db = SessionDB::open(path);
  auto w = db->lock_writer();
  const std::pair<const char*, std::optional<std::int64_t>> expected[] = {
      {"done", 2}, {"broke", 4}, {"live", std::nullopt}};
  for (const auto& [turn, terminal] : expected) {
    SCOPED_TRACE(turn);
    SQLite::Statement st(w.db(), "SELECT terminal_message_id FROM chat_turns WHERE id = ?1");
    st.bind(1, turn);
    ASSERT_TRUE(st.executeStep());
    if (terminal) EXPECT_EQ(st.getColumn(0).getInt64(), *terminal); else EXPECT_TRUE(st.getColumn(0).isNull());
  }
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM pragma_foreign_key_list('chat_stream_typed_snapshots')"), 0);
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM chat_stream_typed_snapshots WHERE snapshot_name = 'snap'"), 1);
  EXPECT_TRUE(has_object(w.db(), "trigger", "chat_stream_runs_typed_snapshots_bd"));
  EXPECT_TRUE(has_object(w.db(), "index", "idx_chat_stream_typed_snapshots_cleanup"));
  EXPECT_FALSE(table_exists(w.db(), "chat_stream_typed_snapshots_prerelease"));
  // The snapshot outlives its session now, waiting for cleanup.
  w.db().exec("DELETE FROM sessions");
  EXPECT_EQ(count(w.db(), "SELECT COUNT(*) FROM chat_stream_typed_snapshots"), 1);
}

TEST(SessionDbUpgrade, UsageLedgerIsBackfilledOnceFromAssistantMessages) {
  ov::testing::TempDir dir;
  const auto path = dir / "sessions.db";
  SessionDB::open(path).reset();
  {
    SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE);
    raw.exec(R"SQL(
PRAGMA user_version = 3;
INSERT INTO sessions (id, agent_id, provider_id, model_id, created_at, updated_at, incognito) VALUES
  ('s', 'a1', 'p', 'sm', 'now', 'now', 0), ('hidden', 'a1', 'p', 'sm', 'now', 'now', 1);
INSERT INTO messages (id, session_id, role, content, timestamp, tokens_in, tokens_out, model, source, is_error) VALUES
  (1, 's', 'assistant', 'a', 't1', 10, 20, NULL, NULL, 0),
  (2, 's', 'assistant', 'b', 't2', NULL, 5, 'mm', 'channel', 1),
  (3, 's', 'assistant', 'c', 't3', NULL, NULL, NULL, NULL, 0),
  (4, 's', 'user', 'd', 't4', 7, 7, NULL, NULL, 0),
  (5, 'hidden', 'assistant', 'e', 't5', 1, 1, NULL, NULL, 0),
  (6, 's', 'assistant', 'f', 't6', 3, 3, NULL, NULL, 0);
INSERT INTO model_usage_events (request_key, timestamp, kind, input_tokens) VALUES ('message:6', 'earlier', 'chat', 99);
)SQL");
  }
  auto db = SessionDB::open(path);
  auto w = db->lock_writer();
  EXPECT_EQ(w.db().execAndGet("PRAGMA user_version").getInt(), 7);
  std::vector<std::string> rows;
  SQLite::Statement st(w.db(),
                       "SELECT request_key || '|' || source || '|' || model_id || '|' || COALESCE(input_tokens, '-') || '|' || "
                       "success FROM model_usage_events WHERE timestamp != 'earlier' ORDER BY request_key");
  while (st.executeStep()) rows.push_back(st.getColumn(0).getString());
  EXPECT_EQ(rows, (std::vector<std::string>{"message:1|desktop|sm|10|1", "message:2|channel|mm|-|0"}));
  EXPECT_EQ(count(w.db(), "SELECT input_tokens FROM model_usage_events WHERE request_key = 'message:6'"), 99);
}

TEST(SessionDbUpgrade, AddingTheSandboxColumnTakesEachAgentsSandboxMode) {
  ov::testing::TempDataDir dir;
  const auto path = dir / "sessions.db";
  SessionDB::open(path).reset();
  dir.write("agents/boxed/agent.json", R"({"capabilities": {"defaultSandboxMode": "workspace"}})");
  {
    SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE);
    raw.exec(R"SQL(
ALTER TABLE sessions DROP COLUMN sandbox_mode;
INSERT INTO sessions (id, agent_id, created_at, updated_at) VALUES
  ('a', 'boxed', 'now', 'now'), ('b', 'plain', 'now', 'now'), ('c', 'not a valid id', 'now', 'now');
)SQL");
  }
  auto db = SessionDB::open(path);
  auto w = db->lock_writer();
  std::vector<std::string> modes;
  SQLite::Statement st(w.db(), "SELECT id || '=' || sandbox_mode FROM sessions ORDER BY id");
  while (st.executeStep()) modes.push_back(st.getColumn(0).getString());
  EXPECT_EQ(modes, (std::vector<std::string>{"a=workspace", "b=off", "c=off"}));
}

TEST(SessionDbTurnLocks, LockFilesAreNamedByTheBlake3DigestOfTheSessionId) {
  const fs::path dir = turn_locks_dir_for("/data/sessions.db");
  EXPECT_EQ(dir, fs::path("/data/sessions.turn-locks"));
  EXPECT_EQ(turn_lock_file_in(dir, ""),
            dir / "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST_F(SessionDbTest, OnlyOrphanedStreamMessagesAfterTheLastUserMessageAreRecovered) {
  std::vector<std::int64_t> ids;
  {
    auto w = db->lock_writer();
    insert_session(w.db(), "s");
    insert_session(w.db(), "other");
    const std::pair<const char*, const char*> rows[] = {
        {"assistant", "orphaned"},  // before the last user message: stays
        {"user", nullptr},
        {"assistant", "orphaned"},  // recovered
        {"assistant", "streaming"},  // not orphaned: stays
        {"tool", "orphaned"},       // recovered
    };
    for (const auto& [role, status] : rows) {
      ids.push_back(insert_message(w.db(), "s", role, "x"));
      SQLite::Statement st(w.db(), "UPDATE messages SET stream_status = ?1 WHERE id = ?2");
      if (status) st.bind(1, status); else st.bind(1);
      st.bind(2, ids.back());
      st.exec();
    }
    const auto foreign = insert_message(w.db(), "other", "assistant", "x");
    w.db().exec("UPDATE messages SET stream_status = 'orphaned' WHERE id = " + std::to_string(foreign));
  }
  EXPECT_EQ(db->recover_orphaned_stream_messages("s"), 2);
  EXPECT_EQ(db->recover_orphaned_stream_messages("s"), 0);
  auto w = db->lock_writer();
  std::vector<std::string> statuses;
  SQLite::Statement st(w.db(), "SELECT COALESCE(stream_status, '-') FROM messages ORDER BY id");
  while (st.executeStep()) statuses.push_back(st.getColumn(0).getString());
  EXPECT_EQ(statuses, (std::vector<std::string>{"orphaned", "-", "recovered", "streaming", "recovered", "orphaned"}));
}

TEST_F(SessionDbTest, TableExistsOnlyForTables) {
  auto w = db->lock_writer();
  w.db().exec("CREATE VIEW v_sessions AS SELECT id FROM sessions");
  EXPECT_TRUE(table_exists(w.db(), "sessions"));
  EXPECT_FALSE(table_exists(w.db(), "v_sessions"));
  EXPECT_FALSE(table_exists(w.db(), "idx_sessions_agent_id"));
  EXPECT_FALSE(table_exists(w.db(), "no_such_table"));
  EXPECT_FALSE(table_exists(w.db(), "sessions' OR '1'='1"));
}

TEST_F(SessionDbTest, PlanExecutingTimestampIsSetAndCleared) {
  {
    auto w = db->lock_writer();
    insert_session(w.db(), "s");
  }
  db->set_plan_executing_started_at("s", "2026-01-01T00:00:00+00:00");
  db->set_plan_executing_started_at("missing", "x");  // changes nothing, no error
  {
    auto w = db->lock_writer();
    EXPECT_EQ(w.db().execAndGet("SELECT plan_executing_started_at FROM sessions").getString(),
              "2026-01-01T00:00:00+00:00");
  }
  db->set_plan_executing_started_at("s", std::nullopt);
  auto w = db->lock_writer();
  EXPECT_TRUE(w.db().execAndGet("SELECT plan_executing_started_at FROM sessions").isNull());
}

// The cell is process-wide, so the checks run in a freshly started child process: no other
// test has published there, and this program's cell stays as it was.
TEST(SessionDbCell, AccessBeforePublishingFailsAndTheFirstPublishedHandleStays) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ov::testing::TempDir dir;
  EXPECT_EXIT(
      {
        bool ok = false;
        try {
          session_db();
        } catch (const ov::Error& e) {
          ok = std::string(e.what()) == "Session DB not initialized";
        }
        auto first = SessionDB::open(dir / "sessions.db");
        ok = ok && publish_session_db(first) && session_db() == first;
        ok = ok && !publish_session_db(SessionDB::open(dir / "other.db")) && session_db() == first;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace ov::core::session
