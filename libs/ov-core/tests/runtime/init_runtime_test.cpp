#include "ov/core/runtime/init_runtime.hpp"
#include "ov/core/session/stream_spool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ov/base/log.hpp"
#include "ov/base/process_role.hpp"
#include "ov/base/time.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/runtime/registries.hpp"
#include "ov/core/runtime/workspace_root_resolvers.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/build_paths.hpp"
#include "ov/testing/child_process.hpp"

namespace ov::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// init_runtime runs once per process, so every start-up runs in a child process of its own.
// The child appends what it observed to `report` (one fact per line) and the parent checks it.
class InitRuntimeTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir data_;
  ov::testing::ScopedEnv eval_mode_{"OV_MODEL_EVAL_MODE", std::nullopt};
  std::filesystem::path report_ = data_.path() / "report.txt";

  pid_t start_child(const std::function<void(std::ofstream&)>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
      int code = 0;
      try {
        detail::reset_config_state_for_testing();
        std::ofstream out(report_, std::ios::app);
        body(out);
        out.flush();
        if (ov::logging::app_logger() != nullptr) ov::logging::app_logger()->flush(std::chrono::seconds(5));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child failed: %s\n", e.what());
        code = 98;
      }
      ::_exit(code);
    }
    return child;
  }
  // The child's exit code; 100 when it died of a signal, 101 when it was still running after
  // two minutes (it is then killed).
  static int wait_child(pid_t child) {
    const std::optional<int> status = ov::testing::wait_child_for(child, std::chrono::minutes(2));
    if (!status) return 101;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 100;
  }
  int run_child(const std::function<void(std::ofstream&)>& body) { return wait_child(start_child(body)); }

  std::vector<std::string> report_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(report_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Messages of logs.db with the given category, oldest first.
  std::vector<std::string> logged(std::string_view category) const {
    SQLite::Database db((data_.path() / "logs.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT message FROM logs WHERE category = ?1 ORDER BY id");
    q.bind(1, std::string(category));
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }
};

TEST_F(InitRuntimeTest, StartsInAnEmptyDataDirectoryOnceAsPrimary) {
  ASSERT_EQ(run_child([](std::ofstream& out) {
              init_runtime("test");
              out << "secondary=" << ov::is_secondary_instance() << "\n";
              out << "initialized=" << runtime_initialized() << "\n";
              out << "frozen=" << tool_registry().frozen() << "\n";
              out << "channel_mode=" << channel_ownership_mode().value_or(-1) << "\n";
              const WorkspaceRootResolvers* resolvers = workspace_root_resolvers();
              out << "root_resolvers=" << (resolvers != nullptr && resolvers->session && !resolvers->knowledge)
                  << "\n";
              init_runtime("test");  // returns at once: no second start-up line
            }),
            0);
  EXPECT_EQ(report_lines(),
            (std::vector<std::string>{"secondary=0", "initialized=1", "frozen=1", "channel_mode=2", "root_resolvers=1"}));

  const std::string lock = ov::testing::TempDir::read(data_.path() / "runtime.lock");
  EXPECT_THAT(lock, ::testing::MatchesRegex("[0-9]+\n[0-9]+\ntest\n"));
  for (const char* file : {"sessions.db", "logs.db", "background_jobs.db", "wakeups.db", "local_model_jobs.db"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(std::filesystem::is_regular_file(data_.path() / file));
  }
  for (const char* dir : {"agents", "canvas/projects", "plans", "pets/.trash"}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(std::filesystem::is_directory(data_.path() / dir));
  }
  EXPECT_EQ(logged("system"), std::vector<std::string>{"Orvo Agent started"});
  const std::vector<std::string> election = logged("runtime");
  ASSERT_EQ(election.size(), 1u);
  EXPECT_THAT(election[0], ::testing::MatchesRegex(
                               "elected Primary \\(role=test, holder=Some\\(HolderInfo \\{ pid: [0-9]+, "
                               "started_at_unix: [0-9]+, role: \"test\" \\}\\)\\)"));
}

TEST_F(InitRuntimeTest, ANewDataDirectoryAndTheStoresOfConversationsAreOwnerOnly) {
  // Modes as the running process leaves them, its write-ahead files included, under the
  // usual umask; "-" for a file that is not there.
  auto report_modes = [](std::ofstream& out, const std::filesystem::path& root) {
    for (const char* name : {"", "sessions.db", "sessions.db-wal", "sessions.db-shm", "background_jobs.db",
                             "background_jobs.db-wal", "wakeups.db", "local_model_jobs.db", "logs.db"}) {
      struct stat st {};
      const std::filesystem::path path = root / name;
      out << (*name == '\0' ? "root" : name) << " ";
      if (::stat(path.c_str(), &st) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        out << mode << "\n";
      } else {
        out << "-\n";
      }
    }
  };
  const std::filesystem::path fresh = data_.path() / "parent" / "data";
  ASSERT_EQ(run_child([&](std::ofstream& out) {
              ::umask(022);
              ::setenv("OV_DATA_DIR", fresh.c_str(), 1);
              init_runtime("test");
              report_modes(out, fresh);
            }),
            0);
  EXPECT_EQ(report_lines(), (std::vector<std::string>{
                                "root 700", "sessions.db 600", "sessions.db-wal 600", "sessions.db-shm 600",
                                "background_jobs.db 600", "background_jobs.db-wal 600", "wakeups.db 600",
                                // Download progress, and log lines that are redacted before they are stored.
                                "local_model_jobs.db 644", "logs.db 644"}));

  // A data directory that exists keeps the mode it has.
  std::filesystem::remove(report_);
  std::filesystem::permissions(data_.path(), std::filesystem::perms(0755), std::filesystem::perm_options::replace);
  ASSERT_EQ(run_child([&](std::ofstream& out) {
              ::umask(022);
              init_runtime("test");
              report_modes(out, data_.path());
            }),
            0);
  ASSERT_FALSE(report_lines().empty());
  EXPECT_EQ(report_lines().front(), "root 755");
}

TEST_F(InitRuntimeTest, ASecondProcessOnTheSameDirectoryRunsAsSecondary) {
  // The first child holds the runtime lock until the parent closes `release`.
  int started[2];
  int release[2];
  ASSERT_EQ(::pipe(started), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t primary = start_child([&](std::ofstream& out) {
    ::close(started[0]);
    ::close(release[1]);
    init_runtime("desktop");
    out << "first secondary=" << ov::is_secondary_instance()
        << " channel_mode=" << channel_ownership_mode().value_or(-1) << std::endl;
    char byte = 1;
    (void)::write(started[1], &byte, 1);
    (void)::read(release[0], &byte, 1);  // returns when the parent closes its end
  });
  ::close(started[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(started[0], &byte, 1), 1) << "the first process did not finish start-up";

  ::testing::internal::CaptureStderr();
  const int second = run_child([](std::ofstream& out) {
    init_runtime("desktop");
    out << "second secondary=" << ov::is_secondary_instance()
        << " channel_mode=" << channel_ownership_mode().value_or(-1) << std::endl;
  });
  const std::string second_stderr = ::testing::internal::GetCapturedStderr();
  ::close(release[1]);
  ::close(started[0]);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(wait_child(primary), 0);

  EXPECT_EQ(report_lines(), (std::vector<std::string>{"first secondary=0 channel_mode=0",
                                                      "second secondary=1 channel_mode=1"}));
  EXPECT_THAT(second_stderr, ::testing::Not(HasSubstr("runtime_lock"))) << "a held lock is silent";
  const std::vector<std::string> election = logged("runtime");
  ASSERT_EQ(election.size(), 2u);
  EXPECT_THAT(election[1],
              ::testing::MatchesRegex("elected Secondary \\(role=desktop, holder=Some\\(HolderInfo \\{ pid: " +
                                      std::to_string(primary) + ", .*"));
  EXPECT_EQ(logged("system"), (std::vector<std::string>{"Orvo Agent started", "Orvo Agent started"}));
}

TEST_F(InitRuntimeTest, RunsTheWiredStepsInTheirOrderAndPrimaryOnlyStepsOnlyInThePrimary) {
  struct Case {
    const char* name;
    const char* role;
    const char* eval_mode;
    std::vector<std::string> expected;
    bool renamed;  // the old default agent directory was renamed
  };
  const std::vector<Case> cases = {
      {"primary",
       "test",
       nullptr,
       {"knowledge_index", "knowledge_seed", "hooks", "memory_store", "cron_store", "subagent_cleanup",
        "team_cleanup", "dreaming_recovery", "channel_hooks", "init task a", "init task b"},
       true},
      {"evaluation mode skips the rename",
       "test",
       "1",
       {"knowledge_index", "knowledge_seed", "hooks", "memory_store", "cron_store", "subagent_cleanup",
        "team_cleanup", "dreaming_recovery", "channel_hooks", "init task a", "init task b"},
       false},
      {"mcp is always secondary",
       "mcp",
       nullptr,
       {"knowledge_index", "hooks", "memory_store", "cron_store", "channel_hooks", "init task a", "init task b"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(report_);
    std::filesystem::remove(data_.path() / "runtime.lock");  // left by the previous case
    std::filesystem::remove(data_.path() / ".agent-id-renamed");
    std::filesystem::remove_all(data_.path() / "agents");
    std::filesystem::create_directories(data_.path() / "agents" / "default");
    ov::testing::ScopedEnv eval("OV_MODEL_EVAL_MODE",
                                c.eval_mode ? std::optional<std::string>(c.eval_mode) : std::nullopt);
    ASSERT_EQ(run_child([&](std::ofstream& out) {
                for (std::size_t i = 0; i < kStartupSlotCount; ++i) {
                  const auto slot = static_cast<StartupSlot>(i);
                  if (slot == StartupSlot::ShellEnvironmentWarmup) continue;  // runs on a thread of its own
                  startup_slots().fill(slot, [&out, slot] {
                    out << to_string(slot) << "\n";
                    // Steps after the logger starts may log; the session store is open throughout.
                    if (slot == StartupSlot::Hooks && ov::logging::app_logger() == nullptr) out << "no logger\n";
                  });
                }
                // A task that starts the core again must not wait for the start-up running it.
                require_registered(register_startup_task(TaskList::Init, {.name = "reentry", .run = [] {
                                                                             init_runtime("test");
                                                                           }}),
                                   "test wiring");
                for (const char* task : {"a", "b"}) {
                  require_registered(register_startup_task(TaskList::Init,
                                                           {.name = task,
                                                            .run = [&out, task] {
                                                              out << "init task " << task << "\n";
                                                              if (tool_registry().frozen()) out << "frozen early\n";
                                                            }}),
                                     "test wiring");
                }
                init_runtime(c.role);
              }),
              0);
    EXPECT_EQ(report_lines(), c.expected);
    EXPECT_EQ(std::filesystem::exists(data_.path() / "agents" / "ov-main"), c.renamed);
    EXPECT_EQ(std::filesystem::exists(data_.path() / ".agent-id-renamed"), c.renamed);
    if (std::string_view(c.role) == "mcp") {
      EXPECT_FALSE(std::filesystem::exists(data_.path() / "runtime.lock")) << "mcp never touches the lock";
    }
  }
}

// Leaves what an interrupted process would: a row still streaming, a turn and a stream run
// still running, an incognito session untouched for two minutes and a session whose model is
// gone. Returns the
// ids of the incognito and the stale-model sessions.
std::pair<std::string, std::string> leave_interrupted_work(session::SessionDB& db) {
  const std::string chat = session::create_session(db, "ov-main").id;
  const std::string incognito = session::create_session(db, "ov-main").id;
  auto writer = db.lock_writer();
  const std::string now = ov::format_log_timestamp(std::chrono::system_clock::now());
  const std::string old = ov::format_log_timestamp(std::chrono::system_clock::now() - std::chrono::minutes(2));
  SQLite::Statement message(writer.db(),
                            "INSERT INTO messages (session_id, role, content, timestamp, stream_status) "
                            "VALUES (?1, 'text_block', 'partial', ?2, 'streaming')");
  message.bind(1, chat);
  message.bind(2, now);
  message.exec();
  SQLite::Statement turn(writer.db(),
                         "INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at) "
                         "VALUES ('turn-1', ?1, 'http', 'running', ?2, ?2)");
  turn.bind(1, chat);
  turn.bind(2, now);
  turn.exec();
  SQLite::Statement run(writer.db(),
                        "INSERT INTO chat_stream_runs (run_id, session_id, source, status, started_at) "
                        "VALUES ('6f1c2a4e-8d3b-4f5a-9c7e-1b2d3e4f5a6b', ?1, 'http', 'running', ?2)");
  run.bind(1, chat);
  run.bind(2, now);
  run.exec();
  SQLite::Statement attempt(writer.db(),
                            "INSERT INTO chat_stream_attempts (run_id, attempt_no, status, started_at) "
                            "VALUES ('6f1c2a4e-8d3b-4f5a-9c7e-1b2d3e4f5a6b', 1, 'running', ?1)");
  attempt.bind(1, now);
  attempt.exec();
  SQLite::Statement hide(writer.db(), "UPDATE sessions SET incognito = 1, updated_at = ?2 WHERE id = ?1");
  hide.bind(1, incognito);
  hide.bind(2, old);
  hide.exec();
  SQLite::Statement model(writer.db(),
                          "UPDATE sessions SET provider_id = 'gone', provider_name = 'Gone', model_id = 'm', "
                          "runtime_defaults_initialized = 0 WHERE id = ?1");
  model.bind(1, chat);
  model.exec();
  return {incognito, chat};
}

// What start-up left of that work, one fact per line.
void report_interrupted_work(std::ofstream& out, session::SessionDB& db,
                             const std::pair<std::string, std::string>& ids) {
  auto writer = db.lock_writer();
  SQLite::Statement row(writer.db(), "SELECT stream_status FROM messages WHERE role = 'text_block'");
  row.executeStep();
  out << "row " << row.getColumn(0).getString() << "\n";
  SQLite::Statement turn(writer.db(), "SELECT status || ' ' || COALESCE(interrupt_reason, '-') FROM chat_turns");
  turn.executeStep();
  out << "turn " << turn.getColumn(0).getString() << "\n";
  SQLite::Statement run(writer.db(), "SELECT status FROM chat_stream_runs");
  run.executeStep();
  out << "stream run " << run.getColumn(0).getString() << "\n";
  SQLite::Statement incognito(writer.db(), "SELECT count(*) FROM sessions WHERE id = ?1");
  incognito.bind(1, ids.first);
  incognito.executeStep();
  out << "incognito sessions " << incognito.getColumn(0).getInt() << "\n";
  SQLite::Statement model(writer.db(),
                          "SELECT COALESCE(provider_id, 'NULL') || ' ' || COALESCE(model_id, 'NULL') || ' ' || "
                          "runtime_defaults_initialized FROM sessions WHERE id = ?1");
  model.bind(1, ids.second);
  model.executeStep();
  out << "model " << model.getColumn(0).getString() << "\n";
}

TEST_F(InitRuntimeTest, ThePrimaryRecoversWhatAPreviousProcessLeft) {
  const std::string providers = ov::testing::TempDir::read(std::filesystem::path(OV_TEST_DATA_DIR) / "providers" /
                                                           "providers.json");
  data_.write("config.json", R"({"providers":)" + providers + "}");
  std::pair<std::string, std::string> ids;
  ASSERT_EQ(run_child([&](std::ofstream&) {
              init_runtime("test");
              ids = leave_interrupted_work(*session::session_db());
              std::ofstream(data_.path() / "ids") << ids.first << "\n" << ids.second << "\n";
            }),
            0);
  std::ifstream in(data_.path() / "ids");
  std::getline(in, ids.first);
  std::getline(in, ids.second);
  ASSERT_EQ(run_child([&](std::ofstream& out) {
              init_runtime("test");
              report_interrupted_work(out, *session::session_db(), ids);
            }),
            0);
  EXPECT_EQ(report_lines(), (std::vector<std::string>{"row recovered", "turn interrupted crash_recovery",
                                                      "stream run recovered", "incognito sessions 0",
                                                      "model anthropic-main claude-opus-5 1"}));
  const std::vector<std::string> session_log = logged("session");
  for (const char* line : {"Startup cause from sentinel: crash",
                           "promoted 1 leftover streaming row(s) to orphaned on startup",
                           "finalized 1 stale chat turn(s) (Crash); cleared 0 active turn registry entries",
                           "swept 1 orphan incognito session(s) at startup"}) {
    EXPECT_THAT(session_log, ::testing::Contains(line));
  }
  EXPECT_THAT(logged("git_control"),
              ::testing::Contains("ov-vcs not wired; skipping interrupted Git operation reconciliation"));
}

TEST_F(InitRuntimeTest, TheRegisteredGitControlRuntimeSettlesInterruptedGitOperations) {
  struct Git : GitControlRuntime {
    std::optional<std::uint64_t> settled;  // nothing: the reconciliation fails
    std::uint64_t reconcile_interrupted_operations(session::SessionDB& db) override {
      if (db.path() != sessions_db_path()) throw ov::Error("handed another database");
      if (!settled) throw ov::Error("index.lock is held");
      return *settled;
    }
  };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> settled;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"settled two", 2, {"reconciled 2 interrupted Git operation(s)"}},
      {"nothing to settle", 0, {}},
      {"failed", std::nullopt, {"failed to reconcile interrupted Git operations: index.lock is held"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data_.path() / "logs.db");
    ASSERT_EQ(run_child([&](std::ofstream&) {
                auto git = std::make_shared<Git>();
                git->settled = c.settled;
                if (!register_git_control_runtime(git)) throw ov::Error("slot taken");
                init_runtime("test");
              }),
              0);
    EXPECT_EQ(logged("git_control"), c.logged);
  }
}

TEST_F(InitRuntimeTest, ASecondaryLeavesThePrimarysRecoveryAlone) {
  int started[2];
  int release[2];
  ASSERT_EQ(::pipe(started), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t primary = start_child([&](std::ofstream&) {
    ::close(started[0]);
    ::close(release[1]);
    init_runtime("test");
    char byte = 1;
    (void)::write(started[1], &byte, 1);
    (void)::read(release[0], &byte, 1);
  });
  ::close(started[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(started[0], &byte, 1), 1) << "the first process did not finish start-up";

  data_.write(".shutdown-clean", "");
  const int second = run_child([&](std::ofstream& out) {
    std::pair<std::string, std::string> ids;
    {
      auto db = session::SessionDB::open(sessions_db_path());
      ids = leave_interrupted_work(*db);
    }
    init_runtime("test");
    out << "secondary=" << ov::is_secondary_instance() << "\n";
    report_interrupted_work(out, *session::session_db(), ids);
  });
  ::close(release[1]);
  ::close(started[0]);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(wait_child(primary), 0);
  // The model repair runs on every instance; with no providers configured it has nothing to
  // point the session at.
  EXPECT_EQ(report_lines(), (std::vector<std::string>{"secondary=1", "row streaming", "turn running -",
                                                      "stream run running", "incognito sessions 1",
                                                      "model NULL NULL 1"}));
  EXPECT_TRUE(std::filesystem::exists(data_.path() / ".shutdown-clean")) << "the marker is the Primary's to read";
}

TEST_F(InitRuntimeTest, AnUnreadableConfigurationKeepsTheStoredModelChoices) {
  data_.write("config.json", R"({"providers": [{"id": )");
  ASSERT_EQ(run_child([&](std::ofstream& out) {
              std::pair<std::string, std::string> ids;
              {
                auto db = session::SessionDB::open(sessions_db_path());
                ids = leave_interrupted_work(*db);
              }
              init_runtime("test");
              report_interrupted_work(out, *session::session_db(), ids);
            }),
            0);
  EXPECT_THAT(report_lines(), ::testing::Contains("model gone m 0"));
  EXPECT_THAT(logged("provider"), ::testing::Contains(::testing::StartsWith(
                                      "model reference repair skipped: Refusing to use the default")));
}

TEST_F(InitRuntimeTest, AnUnreadableConfigurationIsReportedWithoutTheCredentialItQuotes) {
  // An API key pasted into a boolean field: the reader's message quotes the value.
  data_.write("config.json", R"({"providers": [], "skillEnvCheck": "sk-ant-api03-PASTEDKEY"})");
  const std::filesystem::path printed = data_.path() / "stderr.txt";
  ASSERT_EQ(run_child([&](std::ofstream&) {
              const int fd = ::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
              ::dup2(fd, STDERR_FILENO);
              ::close(fd);
              init_runtime("test");
            }),
            0);
  const std::string stderr_text = ov::testing::TempDir::read(printed);
  EXPECT_THAT(stderr_text, HasSubstr("[config] FAILED to load existing"));
  EXPECT_THAT(stderr_text, HasSubstr(R"(invalid type: string "[REDACTED]", expected a boolean)"));
  EXPECT_THAT(stderr_text, Not(HasSubstr("PASTEDKEY")));

  SQLite::Database db((data_.path() / "logs.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT message || ' ' || COALESCE(details, '') FROM logs ORDER BY id");
  std::vector<std::string> logged_rows;
  while (q.executeStep()) logged_rows.push_back(q.getColumn(0).getString());
  EXPECT_THAT(logged_rows, ::testing::Contains(::testing::AllOf(
                               HasSubstr("model reference repair skipped"),
                               HasSubstr(R"(invalid type: string "[REDACTED]", expected a boolean)"))));
  EXPECT_THAT(logged_rows, ::testing::Each(Not(HasSubstr("PASTEDKEY"))));
}

TEST_F(InitRuntimeTest, WarnsOnceForEachStepNoLibraryWired) {
  ASSERT_EQ(run_child([](std::ofstream&) { init_runtime("test"); }), 0);
  const std::vector<std::string> warnings = logged("app_init");
  EXPECT_THAT(warnings, ::testing::Contains("startup step `cron_store` is not wired; skipping"));
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "startup step `cron_store` is not wired; skipping"), 1);
}

TEST_F(InitRuntimeTest, ALateToolRegistrationAbortsTheProcess) {
  EXPECT_DEATH(
      {
        detail::reset_config_state_for_testing();
        require_registered(register_tool_handlers({{.name = "early",
                                                    .make_handler = [] { return std::make_shared<ToolHandler>(); }}}),
                           "early wiring");
        init_runtime("test");
        if (tool_registry().find("early") == nullptr) std::abort();
        require_registered(register_tool_handlers({{.name = "late",
                                                    .make_handler = [] { return std::make_shared<ToolHandler>(); }}}),
                           "ov_updater::wire() must run before ov_core::init_runtime freezes the tool registry");
      },
      "ov_updater::wire\\(\\) must run before ov_core::init_runtime freezes the tool registry: tool registry "
      "\\(already frozen — register during init_runtime\\)");
}

TEST_F(InitRuntimeTest, AFailingRequiredStepEndsStartUp) {
  EXPECT_DEATH(
      {
        detail::reset_config_state_for_testing();
        startup_slots().fill(StartupSlot::MemoryStore, [] {
          ov::with_context("Cannot open memory database", [] { throw ov::Error("disk I/O error"); });
        });
        startup_slots().fill(StartupSlot::CronStore, [] { std::fprintf(stderr, "cron store opened\n"); });
        init_runtime("test");
      },
      "\\[FATAL\\] Cannot open memory database: disk I/O error");
}

TEST_F(InitRuntimeTest, FindsTheProviderShapeOfAStoredSession) {
  const std::string providers = ov::testing::TempDir::read(std::filesystem::path(OV_TEST_DATA_DIR) / "providers" /
                                                           "providers.json");
  data_.write("config.json", R"({"providers":)" + providers + "}");
  ASSERT_EQ(run_child([](std::ofstream& out) {
              init_runtime("test");
              auto db = session::session_db();
              const std::string with_provider = session::create_session(*db, "ov-main").id;
              const std::string unknown_provider = session::create_session(*db, "ov-main").id;
              const std::string without_provider = session::create_session(*db, "ov-main").id;
              {
                auto writer = db->lock_writer();
                SQLite::Statement set(writer.db(), "UPDATE sessions SET provider_id = ?1 WHERE id = ?2");
                for (const auto& [provider, id] : {std::pair{"anthropic-main", with_provider},
                                                   std::pair{"gone", unknown_provider}}) {
                  set.bind(1, provider);
                  set.bind(2, id);
                  set.exec();
                  set.reset();
                }
                // A new session takes the active model's provider; this one has none.
                SQLite::Statement clear(writer.db(), "UPDATE sessions SET provider_id = NULL WHERE id = ?1");
                clear.bind(1, without_provider);
                clear.exec();
              }
              for (const std::string& id : {with_provider, unknown_provider, without_provider, std::string("missing")}) {
                const std::optional<ApiType> type = provider_api_type_of_session(id);
                out << (type ? std::string(to_string(*type)) : "none") << "\n";
              }
              // The assistant's guards on chat bindings come with the channel table.
              auto writer = db->lock_writer();
              SQLite::Statement triggers(writer.db(),
                                         "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND "
                                         "tbl_name = 'channel_conversations'");
              triggers.executeStep();
              out << "channel triggers " << (triggers.getColumn(0).getInt() > 0) << "\n";
            }),
            0);
  EXPECT_EQ(report_lines(), (std::vector<std::string>{"anthropic", "none", "none", "none", "channel triggers 1"}));
}

TEST(InitRuntimeDeathTest, AnUnusableDataRootReportsTheDirectoriesThenEndsAtTheSessionDatabase) {
  // A regular file where the data root should be: no directory and no database can be made
  // (a permission-based read-only root would not stop a test run as root).
  ov::testing::TempDir dir;
  const std::filesystem::path root = dir.write("not-a-directory", "x");
  ov::testing::ScopedEnv data("OV_DATA_DIR", root.string());
  EXPECT_DEATH(
      {
        detail::reset_config_state_for_testing();
        init_runtime("test");
      },
      "\\[runtime_lock\\] ensure_dirs failed: .*not-a-directory(.|\n)*\\[FATAL\\] Cannot open session database: ");
  EXPECT_EQ(ov::testing::TempDir::read(root), "x") << "nothing was written over the file";
}

TEST(RuntimeLockHolder, ReadsThreeLinesOrNothing) {
  ov::testing::TempDir dir;
  struct Case {
    const char* name;
    const char* content;
    std::string described;
  };
  const Case cases[] = {
      {"complete", "4242\n1700000000\neval\n",
       "Some(HolderInfo { pid: 4242, started_at_unix: 1700000000, role: \"eval\" })"},
      {"quote in the role", "1\n2\na\"b\n", "Some(HolderInfo { pid: 1, started_at_unix: 2, role: \"a\\\"b\" })"},
      {"no third line", "4242\n1700000000\n", "None"},
      {"pid not a number", "x\n1700000000\neval\n", "None"},
      {"time with trailing text", "1\n17s\neval\n", "None"},
      {"empty", "", "None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir.write("runtime.lock", c.content);
    EXPECT_EQ(describe_holder(read_runtime_lock_holder(file)), c.described);
  }
  EXPECT_EQ(read_runtime_lock_holder(dir / "missing.lock"), std::nullopt);
}

TEST(ChannelOwnershipMode, DependsOnTheRoleAndTheElection) {
  EXPECT_EQ(channel_ownership_mode_for("desktop", false), 0);
  EXPECT_EQ(channel_ownership_mode_for("server", true), 1);
  EXPECT_EQ(channel_ownership_mode_for("eval", false), 2);
  EXPECT_EQ(channel_ownership_mode_for("mcp", true), 2);
  EXPECT_EQ(channel_ownership_mode_for(std::nullopt, false), 2);
}

TEST(ListAgentIds, ListsOnlyDirectoriesWithTextNames) {
  ov::testing::TempDataDir data;
  EXPECT_TRUE(list_agent_ids().empty()) << "no agents directory yet";
  std::filesystem::create_directories(data / "agents" / "ov-main");
  std::filesystem::create_directories(data / "agents" / "helper");
  std::filesystem::create_directories(data / "agents" / "bad\xff");
  data.write("agents/notes.txt", "not an agent");
  std::filesystem::create_directory_symlink(data / "agents" / "helper", data / "agents" / "alias");
  EXPECT_EQ(list_agent_ids(), (std::set<std::string>{"alias", "helper", "ov-main"}));
}

TEST(RemoveStreamSpoolFile, RemovesOnlyARegularFile) {
  ov::testing::TempDataDir data;
  const std::filesystem::path spool = data / "stream_spool";
  data.write("stream_spool/run-1.log", "partial stream");
  data.write("outside.txt", "keep me");
  std::filesystem::create_directories(spool / "run-dir.log");
  std::filesystem::create_symlink(data / "outside.txt", spool / "run-link.log");

  EXPECT_NO_THROW(remove_stream_spool_file("run-1"));
  EXPECT_FALSE(std::filesystem::exists(spool / "run-1.log"));
  EXPECT_NO_THROW(remove_stream_spool_file("run-missing"));
  for (const char* run : {"run-dir", "run-link"}) {
    SCOPED_TRACE(run);
    EXPECT_THAT([&] { remove_stream_spool_file(run); },
                ::testing::ThrowsMessage<ov::Error>(HasSubstr("stream spool removal target is not a regular file")));
  }
  EXPECT_TRUE(std::filesystem::is_directory(spool / "run-dir.log"));
  EXPECT_EQ(ov::testing::TempDir::read(data / "outside.txt"), "keep me");
  EXPECT_THROW(remove_stream_spool_file("../outside"), ov::Error);
}

}  // namespace
}  // namespace ov::core
