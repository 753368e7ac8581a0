// A turn whose database is locked by another connection: its batches go to the emergency
// spool, its events are still delivered, and the spool is imported before the turn commits.
//
// The scenario runs in a fresh process (this test program, started again on one disabled
// test), because log lines are recorded only once the process-wide logger runs, which cannot
// be undone; the parent then reads logs.db.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/ids.hpp"
#include "ov/base/log.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/chat_engine/durability_writer.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/core/session/assistant_commit.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stream_journal.hpp"
#include "ov/core/session/stream_runs.hpp"
#include "ov/core/session/stream_spool.hpp"
#include "ov/testing/child_process.hpp"
#include "ov/testing/temp_dir.hpp"

extern char** environ;

namespace ov::core::chat_engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

unsigned spool_test_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The BLAKE3 digest of `text` as Debian's b3sum prints it.
std::string spool_test_b3sum(const std::filesystem::path& scratch, const std::string& text) {
  {
    std::ofstream out(scratch, std::ios::binary);
    out << text;
  }
  const std::string command = "b3sum --no-names '" + scratch.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "";
  std::array<char, 128> buffer{};
  std::string out;
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The child's side. Runs only when this program is started again with
// --gtest_also_run_disabled_tests on it, in the parent's data directory.
TEST(SpoolFallbackChild, DISABLED_LockedDatabaseSpoolsAndImportsBeforeCommit) {
  const char* data = std::getenv("OV_DATA_DIR");
  if (data == nullptr || std::getenv("OV_SPOOL_FALLBACK_CHILD") == nullptr) GTEST_SKIP() << "parent-driven only";
  const std::filesystem::path data_dir(data);
  ov::logging::start_app_logging();

  auto db = session::SessionDB::open(data_dir / "sessions.db");
  const std::string session_id = session::create_session(*db, "ov-main").id;
  const std::string run = ov::new_uuid_v4();
  const std::string turn = ov::new_uuid_v4();
  {
    auto w = db->lock_writer();
    ov::sqlite::in_transaction(
        w.db(),
        [&] {
          SQLite::Statement st(w.db(),
                               "INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at, "
                               "user_message_id) VALUES (?1, ?2, 'desktop', 'running', 't', 't', 1)");
          st.bind(1, turn);
          st.bind(2, session_id);
          st.exec();
          session::create_stream_run(w.db(),
                                     {.run_id = run,
                                      .session_id = session_id,
                                      .stream_id = "stream-1",
                                      .turn_id = turn,
                                      .provider_shape = "openai_chat"},
                                     std::nullopt);
        },
        ov::sqlite::TransactionMode::Immediate);
  }
  std::vector<std::string> delivered;
  std::mutex delivered_m;
  auto c = StreamCoordinator::from_admission(
      {.session_id = session_id,
       .run_id = run,
       .stream_id = "stream-1",
       .turn_id = turn,
       .session_db = db,
       .event_sink = make_turn_event_sink([&](std::string_view text) {
         std::lock_guard lock(delivered_m);
         delivered.emplace_back(text);
       })});
  ASSERT_EQ(c->begin_attempt("p", "m", "openai_chat"), 1u);

  // A second connection holds the write lock, as another process would.
  SQLite::Database other((data_dir / "sessions.db").string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  c->record_stream_event(R"({"content":"Hel","type":"text_delta"})");
  c->record_stream_event(R"({"content":"lo","type":"text_delta"})");
  c->record_stream_event(R"({"arguments":"{}","call_id":"c1","name":"read","replay_safe":true,"type":"tool_call"})");
  EXPECT_EQ(c->flush(kFlushBeforeCommit), 3u);  // durable in the spool

  const std::filesystem::path spool_dir = data_dir / "stream_spool";
  const std::filesystem::path spool = spool_dir / (run + ".log");
  ASSERT_TRUE(std::filesystem::exists(spool));
  EXPECT_EQ(spool_test_mode(spool), 0600u);
  EXPECT_EQ(spool_test_mode(spool_dir), 0700u);
  EXPECT_TRUE(c->spool_active());
  {
    std::lock_guard lock(delivered_m);
    EXPECT_EQ(delivered.size(), 3u);
  }
  // The frame's checksum is the BLAKE3 of its batch's compact JSON, as b3sum computes it.
  {
    const session::StreamSpoolRead read = session::read_stream_spool(run);
    ASSERT_FALSE(read.damage.has_value()) << *read.damage;
    ASSERT_FALSE(read.batches.empty());
    const std::string bytes = ov::testing::TempDir::read(spool);
    ASSERT_GT(bytes.size(), 8u);
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    const std::string frame = bytes.substr(8, length);
    const std::string prefix = R"({"version":1,"checksum":")";
    ASSERT_EQ(frame.rfind(prefix, 0), 0u) << frame;
    const std::string checksum = frame.substr(prefix.size(), 64);
    const std::string batch_member = R"(","batch":)";
    ASSERT_EQ(frame.substr(prefix.size() + 64, batch_member.size()), batch_member) << frame;
    const std::string batch = frame.substr(prefix.size() + 64 + batch_member.size(),
                                           frame.size() - prefix.size() - 64 - batch_member.size() - 1);
    EXPECT_EQ(checksum, spool_test_b3sum(data_dir / "batch.json", batch));
    EXPECT_EQ(read.batches.front().run_id, run);
  }
  EXPECT_EQ(session::load_stream_journal_blocks(*db, run).size(), 0u);

  other.exec("ROLLBACK");
  c->reconcile_spool_to_sqlite();
  EXPECT_FALSE(std::filesystem::exists(spool));
  EXPECT_FALSE(c->spool_active());
  const auto decoded = session::decode_journal_events(run, session::load_stream_journal_blocks(*db, run));
  EXPECT_FALSE(decoded.truncation_note.has_value());
  EXPECT_EQ(decoded.durable_seq, 3u);
  ASSERT_EQ(decoded.events.size(), 2u);  // the two deltas merged, then the tool call
  EXPECT_EQ(decoded.events[0].content, "Hello");
  EXPECT_EQ(decoded.events[0].seq_start, 1u);

  // With every frame in the journal the turn commits.
  session::AssistantTurnCommit commit;
  commit.session_id = session_id;
  commit.context_json = R"([{"content":"hi","role":"user"}])";
  commit.persistence_run_id = run;
  commit.attempt_no = 1;
  commit.turn_id = turn;
  commit.expected_context_revision = c->context_revision();
  commit.final_seq = static_cast<std::int64_t>(c->identity_snapshot().durable_seq);
  commit.final_assistant_message = session::NewMessage{.role = session::MessageRole::Assistant, .content = "Hello"};
  const auto receipt = session::commit_assistant_turn(*db, commit);
  EXPECT_EQ(receipt.durable_seq, 3u);
  c->mark_committed(receipt.durable_seq);
  EXPECT_EQ(c->identity_snapshot().persistence_status, "committed");
  EXPECT_EQ(session::stream_run_status(*db, run), "committed");

  ASSERT_TRUE(ov::logging::app_logger()->flush(std::chrono::seconds(5)));
}

TEST(SpoolFallbackTest, ALockedDatabaseSendsTheRunToItsSpoolAndTheSpoolIsImportedBeforeTheCommit) {
  ov::testing::TempDataDir data;
  ov::testing::ScopedEnv child_flag("OV_SPOOL_FALLBACK_CHILD", "1");
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {program, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=SpoolFallbackChild.DISABLED_LockedDatabaseSpoolsAndImportsBeforeCommit"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  const auto status = ov::testing::wait_child_for(child, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the child did not finish within 60 s";
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "child status " << *status;

  SQLite::Database sessions((data / "sessions.db").string(), SQLite::OPEN_READONLY);
  const std::string run = sessions.execAndGet("SELECT run_id FROM chat_stream_runs").getString();
  SQLite::Database logs((data / "logs.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(logs, "SELECT level || ' ' || category || ' ' || source || ': ' || message FROM logs "
                            "WHERE message LIKE 'SQLite journal group%'");
  std::vector<std::string> lines;
  while (q.executeStep()) lines.push_back(q.getColumn(0).getString());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "warn chat stream_spool: SQLite journal group unavailable for run " + run +
                               ", switching to spool: database is locked");
}

}  // namespace
}  // namespace ov::core::chat_engine
