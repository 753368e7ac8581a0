#include "ov/core/runtime/startup_repairs.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ov/base/log.hpp"
#include "ov/base/time.hpp"
#include "ov/core/agent/agent_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/runtime/registries.hpp"
#include "ov/core/runtime/stream_recovery.hpp"
#include "ov/core/session/compaction_recovery.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/build_paths.hpp"
#include "ov/testing/child_process.hpp"

namespace ov::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using session::SessionDB;

class StartupRepairsTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_config_state_for_testing(); }
  void TearDown() override { detail::reset_config_state_for_testing(); }

  std::shared_ptr<SessionDB> open_db() { return SessionDB::open(data_ / "sessions.db"); }

  static std::string new_session(SessionDB& db, std::string_view agent = "ov-main") {
    return session::create_session(db, agent).id;
  }

  static void exec(SessionDB& db, const std::string& sql, const std::vector<std::string>& args) {
    auto writer = db.lock_writer();
    SQLite::Statement st(writer.db(), sql);
    for (std::size_t i = 0; i < args.size(); ++i) st.bind(static_cast<int>(i + 1), args[i]);
    st.exec();
  }

  static std::vector<std::string> column(SessionDB& db, const std::string& sql,
                                         const std::vector<std::string>& args = {}) {
    auto writer = db.lock_writer();
    SQLite::Statement st(writer.db(), sql);
    for (std::size_t i = 0; i < args.size(); ++i) st.bind(static_cast<int>(i + 1), args[i]);
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).isNull() ? "NULL" : st.getColumn(0).getString());
    return out;
  }

  static void add_message(SessionDB& db, const std::string& session_id, const std::string& role,
                          const std::string& content, const std::optional<std::string>& stream_status) {
    auto writer = db.lock_writer();
    SQLite::Statement st(writer.db(),
                         "INSERT INTO messages (session_id, role, content, timestamp, stream_status) "
                         "VALUES (?1, ?2, ?3, ?4, ?5)");
    st.bind(1, session_id);
    st.bind(2, role);
    st.bind(3, content);
    st.bind(4, session::session_timestamp_now());
    if (stream_status) {
      st.bind(5, *stream_status);
    } else {
      st.bind(5);
    }
    st.exec();
  }

  static void add_turn(SessionDB& db, const std::string& id, const std::string& session_id, const std::string& status,
                       const std::string& started_at) {
    exec(db,
         "INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at) "
         "VALUES (?1, ?2, 'http', ?3, ?4, ?4)",
         {id, session_id, status, started_at});
  }

  ov::testing::TempDataDir data_;
};

TEST_F(StartupRepairsTest, TheCleanShutdownMarkerDecidesTheCauseAndIsConsumed) {
  struct Case {
    const char* name;
    bool marker;
    StartupCause cause;
  };
  const Case cases[] = {
      {"marker present", true, StartupCause::Clean},
      {"marker absent", false, StartupCause::Crash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.marker) data_.write(".shutdown-clean", "");
    EXPECT_EQ(consume_clean_shutdown_marker(), c.cause);
    EXPECT_FALSE(std::filesystem::exists(data_ / ".shutdown-clean"));
  }
  EXPECT_EQ(to_string(StartupCause::Clean), "Clean");
  EXPECT_EQ(to_string(StartupCause::Crash), "Crash");
}

TEST_F(StartupRepairsTest, AMarkerThatCannotBeRemovedCountsAsACrash) {
  // A non-empty directory in the marker's place: it exists, but removing it fails.
  data_.write(".shutdown-clean/inner", "x");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(consume_clean_shutdown_marker(), StartupCause::Crash);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("[orvo-agent] sentinel exists but could not be removed: "));
  EXPECT_TRUE(std::filesystem::exists(data_ / ".shutdown-clean" / "inner"));
}

TEST_F(StartupRepairsTest, OnlyRowsStillStreamingBecomeOrphaned) {
  auto db = open_db();
  const std::string s = new_session(*db);
  const std::vector<std::optional<std::string>> before = {"streaming", "complete", std::nullopt, "orphaned",
                                                          "recovered", "streaming"};
  for (const auto& status : before) add_message(*db, s, "text_block", "x", status);
  EXPECT_EQ(promote_leftover_streaming_rows(*db), 2);
  EXPECT_THAT(column(*db, "SELECT stream_status FROM messages ORDER BY id"),
              ElementsAre("orphaned", "complete", "NULL", "orphaned", "recovered", "orphaned"));
  EXPECT_EQ(promote_leftover_streaming_rows(*db), 0);
}

TEST_F(StartupRepairsTest, RecoveryOrphansLeftoverStreamingRowsAndSettlesStaleTurnsOnce) {
  auto db = open_db();
  const std::string a = new_session(*db);
  const std::string b = new_session(*db);
  add_message(*db, a, "user", "hello", std::nullopt);
  add_message(*db, a, "text_block", "partial answ", "streaming");
  add_message(*db, b, "user", "hi", std::nullopt);
  add_message(*db, b, "assistant", "done", "complete");
  add_turn(*db, "turn-a-old", a, "completed", "2026-01-01T10:00:00+00:00");
  add_turn(*db, "turn-a", a, "running", "2026-01-01T11:00:00+00:00");
  add_turn(*db, "turn-b", b, "cancelling", "2026-01-01T09:00:00+00:00");

  std::vector<bool> crashed_seen;
  const StartupCause cause =
      run_startup_recovery(*db, [&](SessionDB&, bool crashed) { crashed_seen.push_back(crashed); });
  EXPECT_EQ(cause, StartupCause::Crash) << "no marker";
  EXPECT_THAT(crashed_seen, ElementsAre(true));

  EXPECT_THAT(column(*db, "SELECT id || ' ' || status || ' ' || interrupt_reason FROM chat_turns "
                          "WHERE status <> 'completed' ORDER BY id"),
              ElementsAre("turn-a interrupted crash_recovery", "turn-b interrupted crash_recovery"));
  EXPECT_THAT(column(*db, "SELECT count(*) FROM chat_turns WHERE ended_at IS NULL AND status <> 'completed'"),
              ElementsAre("0"));
  // Each settled turn ends with the crash notice, marked as an error, as its terminal message.
  const std::string notice(recovery_user_notice(true));
  EXPECT_THAT(column(*db,
                     "SELECT m.session_id || ' ' || m.role || ' ' || m.is_error FROM chat_turns t JOIN messages m "
                     "ON m.id = t.terminal_message_id WHERE m.content = ?1 ORDER BY t.id",
                     {notice}),
              ElementsAre(a + " event 1", b + " event 1"));
  // The leftover row became orphaned; the notice now follows it, so the same start-up marks it
  // recovered.
  EXPECT_THAT(column(*db, "SELECT stream_status FROM messages WHERE session_id = ?1 AND role = 'text_block'", {a}),
              ElementsAre("recovered"));

  // A second start-up (clean this time) finds nothing left to settle.
  data_.write(".shutdown-clean", "");
  EXPECT_EQ(run_startup_recovery(*db, {}), StartupCause::Clean);
  EXPECT_THAT(column(*db, "SELECT count(*) FROM messages WHERE role = 'event'"), ElementsAre("2"));
  EXPECT_THAT(column(*db, "SELECT count(*) FROM chat_turns WHERE interrupt_reason = 'shutdown'"), ElementsAre("0"));
}

TEST_F(StartupRepairsTest, OrphanedRowsWithoutASettledTurnSettleTheSessionsCurrentTurn) {
  auto db = open_db();
  const std::string s = new_session(*db);
  add_message(*db, s, "user", "question", std::nullopt);
  add_message(*db, s, "text_block", "half", "orphaned");
  add_turn(*db, "old", s, "completed", "2026-01-01T10:00:00+00:00");
  data_.write(".shutdown-clean", "");

  const auto turns = find_stale_chat_turns(*db);
  EXPECT_THAT(turns, IsEmpty());
  EXPECT_EQ(run_startup_recovery(*db, {}), StartupCause::Clean);
  // No turn is left running, so there is nothing to finalize and no notice: the rows stay
  // orphaned rather than being claimed as settled.
  EXPECT_THAT(column(*db, "SELECT stream_status FROM messages WHERE role = 'text_block'"), ElementsAre("orphaned"));

  // With the settled shutdown notice after them, they are recovered.
  add_message(*db, s, "event", std::string(recovery_user_notice(false)), std::nullopt);
  run_startup_recovery(*db, {});
  EXPECT_THAT(column(*db, "SELECT stream_status FROM messages WHERE role = 'text_block'"), ElementsAre("recovered"));
}

TEST_F(StartupRepairsTest, Tier3AttemptsLeftInProgressAreSettledAsExhausted) {
  // A turn of an earlier process claimed the attempt and never settled it (it crashed).
  auto db = open_db();
  const std::string locked = new_session(*db);
  const std::string waiting = new_session(*db);
  for (const std::string& id : {locked, waiting}) {
    auto writer = db->lock_writer();
    session::set_compaction_recovery_requirement(writer.db(), id,
                                                 session::CompactionRecoveryChange::RequireEmergencyOverflow);
  }
  ASSERT_TRUE(session::claim_tier3_automatic_attempt(*db, locked));

  run_startup_recovery(*db, {});

  EXPECT_EQ(session::tier3_recovery_status(*db, locked), session::Tier3RecoveryState::Exhausted)
      << "left in progress, it would refuse every later turn of the session";
  EXPECT_EQ(session::tier3_recovery_status(*db, waiting), session::Tier3RecoveryState::Pending)
      << "an unclaimed attempt is still the next turn's to make";
}

TEST_F(StartupRepairsTest, ProjectBootstrapsInFlightAreMarkedInterrupted) {
  auto db = open_db();
  const char* const statuses[] = {"preparing", "creating_worktree", "chatting", "ready", "completed", "failed"};
  for (const char* status : statuses) {
    exec(*db,
         "INSERT INTO project_bootstrap_runs (id, project_id, launch_mode, status, stage, created_at, updated_at) "
         "VALUES (?1, 'p', 'new', ?1, ?1, 1, 1)",
         {status});
  }
  EXPECT_EQ(mark_interrupted_project_bootstraps(*db), 4u);
  EXPECT_THAT(column(*db,
                     "SELECT id || ':' || status || ':' || stage || ':' || COALESCE(error_code, '-') || ':' || "
                     "(completed_at IS NOT NULL) FROM project_bootstrap_runs ORDER BY id"),
              ElementsAre("chatting:interrupted:interrupted:process_restarted:1", "completed:completed:completed:-:0",
                          "creating_worktree:interrupted:interrupted:process_restarted:1", "failed:failed:failed:-:0",
                          "preparing:interrupted:interrupted:process_restarted:1",
                          "ready:interrupted:interrupted:process_restarted:1"));
  EXPECT_EQ(mark_interrupted_project_bootstraps(*db), 0u);
}

TEST_F(StartupRepairsTest, IncognitoSessionsUntouchedForAMinuteArePurged) {
  auto db = open_db();
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    bool incognito;
    std::chrono::seconds age;
    bool survives;
  };
  const Case cases[] = {
      {"incognito, 30 s old", true, std::chrono::seconds(30), true},
      {"incognito, 2 min old", true, std::chrono::minutes(2), false},
      {"regular, 2 min old", false, std::chrono::minutes(2), true},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    const std::string id = new_session(*db);
    add_message(*db, id, "user", "secret", std::nullopt);
    exec(*db, "UPDATE sessions SET incognito = ?2, updated_at = ?3 WHERE id = ?1",
         {id, c.incognito ? "1" : "0", ov::format_log_timestamp(now - c.age)});
    ids.push_back(id);
  }
  EXPECT_EQ(purge_orphan_incognito_sessions(*db, now), 1u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string expected = cases[i].survives ? "1" : "0";
    EXPECT_THAT(column(*db, "SELECT count(*) FROM sessions WHERE id = ?1", {ids[i]}), ElementsAre(expected));
    EXPECT_THAT(column(*db, "SELECT count(*) FROM messages WHERE session_id = ?1", {ids[i]}), ElementsAre(expected));
  }
}

class ModelReferenceRepairTest : public StartupRepairsTest {
 protected:
  void write_config() {
    const std::string providers =
        ov::testing::TempDir::read(std::filesystem::path(OV_TEST_DATA_DIR) / "providers" / "providers.json");
    data_.write("config.json", R"({"providers":)" + providers + "}");
  }
  void write_agent() {
    data_.write("agents/helper/agent.json",
                R"({"name":"Helper","model":{"primary":"chatgpt::gpt-6-sol",)"
                R"("fallbacks":["gone::x","anthropic-main::claude-opus-5","chatgpt"],)"
                R"("planModel":"chatgpt::retired"}})");
  }
  // The session's provider id, provider name, model id and runtime_defaults_initialized.
  std::vector<std::string> session_model(SessionDB& db, const std::string& id) {
    return column(db,
                  "SELECT COALESCE(provider_id, 'NULL') || '|' || COALESCE(provider_name, 'NULL') || '|' || "
                  "COALESCE(model_id, 'NULL') || '|' || runtime_defaults_initialized FROM sessions WHERE id = ?1",
                  {id});
  }
};

TEST_F(ModelReferenceRepairTest, RepairsAgentsAndPointsStaleSessionsAtTheAgentsCurrentModel) {
  write_config();
  write_agent();
  auto db = open_db();
  const std::string stale = new_session(*db, "helper");
  const std::string valid = new_session(*db, "helper");
  const std::string stale_default = new_session(*db, "ov-main");
  exec(*db, "UPDATE sessions SET provider_id = 'chatgpt', model_id = 'gpt-4-gone', provider_name = 'old', "
            "runtime_defaults_initialized = 0 WHERE id = ?1", {stale});
  exec(*db, "UPDATE sessions SET provider_id = 'gone', model_id = 'x', runtime_defaults_initialized = 0 WHERE id = ?1",
       {stale_default});
  exec(*db, "UPDATE sessions SET provider_id = 'anthropic-main', model_id = 'claude-haiku-5-5', "
            "provider_name = 'kept', runtime_defaults_initialized = 0 WHERE id = ?1", {valid});

  const ModelReferenceRepair result = repair_model_references(*db);
  EXPECT_FALSE(result.skipped);
  EXPECT_EQ(result.agents_repaired, 1u);
  EXPECT_EQ(result.sessions_repaired, 2u);
  EXPECT_EQ(result.failures, 0u);

  const AgentConfig agent = load_agent_config("helper");
  EXPECT_EQ(agent.model.primary, "chatgpt::gpt-6-sol");
  EXPECT_THAT(agent.model.fallbacks, ElementsAre("anthropic-main::claude-opus-5"));
  EXPECT_EQ(agent.model.plan_model, std::nullopt);

  EXPECT_THAT(session_model(*db, stale), ElementsAre("chatgpt|ChatGPT sign-in|gpt-6-sol|1"));
  // The default agent has no definition: its sessions take the first enabled provider's model.
  EXPECT_THAT(session_model(*db, stale_default), ElementsAre("anthropic-main|Anthropic \"direct\"|claude-opus-5|1"));
  EXPECT_THAT(session_model(*db, valid), ElementsAre("anthropic-main|kept|claude-haiku-5-5|0"));
}

TEST_F(ModelReferenceRepairTest, IsSkippedWhileConfigJsonCannotBeRead) {
  write_agent();
  data_.write("config.json", R"({"providers": [ {"id": )");  // cut off mid-write
  auto db = open_db();
  const std::string id = new_session(*db, "helper");
  exec(*db, "UPDATE sessions SET provider_id = 'chatgpt', provider_name = 'ChatGPT', model_id = 'gpt-6-sol', "
            "runtime_defaults_initialized = 0 WHERE id = ?1", {id});
  const std::string agent_before = ov::testing::TempDir::read(data_ / "agents" / "helper" / "agent.json");

  const ModelReferenceRepair result = repair_model_references(*db);
  EXPECT_TRUE(result.skipped);
  EXPECT_EQ(result.sessions_repaired, 0u);
  EXPECT_THAT(session_model(*db, id), ElementsAre("chatgpt|ChatGPT|gpt-6-sol|0"));
  EXPECT_EQ(ov::testing::TempDir::read(data_ / "agents" / "helper" / "agent.json"), agent_before);
}

TEST_F(ModelReferenceRepairTest, TheSkipIsLoggedWithItsReason) {
  write_agent();
  data_.write("config.json", R"({"providers": [ {"id": )");
  // Log calls are recorded only once the process-wide logger runs, which cannot be undone:
  // the repair runs in a child process of its own, which starts it, and logs.db is read here.
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 0;
    try {
      ov::logging::start_app_logging();
      auto db = open_db();
      code = repair_model_references(*db).skipped ? 0 : 3;
      if (!ov::logging::app_logger()->flush(std::chrono::seconds(5))) code = 4;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
      code = 5;
    }
    ::_exit(code);
  }
  ASSERT_GT(child, 0);
  const std::optional<int> waited = ov::testing::wait_child_for(child, std::chrono::seconds(30));
  ASSERT_TRUE(waited.has_value()) << "the repair did not finish within 30 s";
  const int status = *waited;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child status " << status << " (exit 3: not skipped, 4: log not flushed, 5: failed)";

  SQLite::Database logs((data_ / "logs.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(logs, "SELECT level || ' ' || source || ': ' || message FROM logs WHERE category = 'provider'");
  std::vector<std::string> lines;
  while (q.executeStep()) lines.push_back(q.getColumn(0).getString());
  EXPECT_THAT(lines, ElementsAre(::testing::AllOf(
                         ::testing::StartsWith("warn startup-repair: model reference repair skipped: Refusing to use "
                                               "the default in-memory config because an existing config.json failed "
                                               "to load at "),
                         ::testing::HasSubstr("EOF while parsing a value at line 1 column 23"))));
}

TEST_F(ModelReferenceRepairTest, ResolvesTheModelANewSessionOfTheAgentWouldUse) {
  write_config();
  write_agent();
  data_.write("agents/broken/agent.json", "{not json");
  const ConfigSnapshot config = cached_config();
  struct Case {
    const char* agent;
    RuntimeModel expected;
  };
  const Case cases[] = {
      {"helper", {"chatgpt", "gpt-6-sol"}},
      {"broken", {"anthropic-main", "claude-opus-5"}},
      {"ov-main", {"anthropic-main", "claude-opus-5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    EXPECT_EQ(resolve_agent_runtime_model(c.agent, *config), c.expected);
  }
  EXPECT_EQ(resolve_agent_runtime_model("helper", AppConfig{}), (RuntimeModel{"chatgpt", "gpt-6-sol"}));
  EXPECT_EQ(resolve_agent_runtime_model("ov-main", AppConfig{}), RuntimeModel{});
}

std::shared_ptr<ToolHandler> no_handler() { return std::make_shared<ToolHandler>(); }

TEST(ToolCatalogueCheck, ReportsHandlersWithoutDefinitionsAndDefinitionsWithoutHandlers) {
  ToolRegistry registry;
  ASSERT_EQ(registry.add({{.name = "write", .make_handler = no_handler},
                          {.name = "read", .aliases = {"cat"}, .make_handler = no_handler},
                          {.name = "shell", .make_handler = no_handler}}),
            std::nullopt);
  registry.freeze();
  ToolCatalogue catalogue;
  ASSERT_EQ(catalogue.add({{"web_search"}, {"read"}, {"browser"}}), std::nullopt);

  const ToolCatalogueFindings all = check_tool_catalogue(registry, catalogue, true);
  EXPECT_THAT(all.without_definition, ElementsAre("shell", "write"));
  EXPECT_THAT(all.without_handler, ElementsAre("web_search", "browser")) << "catalogue order";
  const ToolCatalogueFindings test_role = check_tool_catalogue(registry, catalogue, false);
  EXPECT_THAT(test_role.without_definition, ElementsAre("shell", "write"));
  EXPECT_THAT(test_role.without_handler, IsEmpty());
}

TEST(ToolCatalogueCheck, TheCatalogueRefusesEmptyAndDuplicateNamesAsAWhole) {
  ToolCatalogue catalogue;
  ASSERT_EQ(catalogue.add({{"read"}}), std::nullopt);
  struct Case {
    const char* name;
    std::vector<ToolDefinition> batch;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"taken already", {{"write"}, {"read"}}, "tool catalogue (duplicate tool definition `read`)"},
      {"twice in the batch", {{"grep"}, {"grep"}}, "tool catalogue (duplicate tool definition `grep`)"},
      {"empty name", {{"edit"}, {""}}, "tool catalogue (invalid definition ``)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalogue.add(c.batch), c.refusal);
  }
  ASSERT_EQ(catalogue.definitions().size(), 1u);
  EXPECT_EQ(catalogue.definitions()[0].name, "read");
}

}  // namespace
}  // namespace ov::core
