#include "ov/core/session/session_records.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/core/agent/agent_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/error_of.hpp"
#include "session/session_test_support.hpp"

namespace ov::core::session {
namespace {

using ov::testing::error_of;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class SessionRecordsTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }
  void write_agent(const std::string& id, const AgentConfig& config) {
    dir.write("agents/" + id + "/agent.json", serialize_agent_config(config));
  }
};

TEST_F(SessionRecordsTest, CreatedSessionReadsBackAsTheSameSummary) {
  SessionCreateOptions options;
  options.title = "Trip plan";
  options.project_id = "proj-1";
  options.origin = SessionOrigin{"channel", "chan-7", "Team chat"};
  auto outcome = create_session_with_options(*db, "ov-main", options);
  ASSERT_TRUE(std::holds_alternative<SessionMeta>(outcome));
  const auto& created = std::get<SessionMeta>(outcome);

  EXPECT_THAT(created.id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_THAT(created.created_at, ::testing::MatchesRegex(test::kNowTimestampPattern));
  const auto read = db->get_session(created.id);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, created);
  EXPECT_EQ(read->origin, options.origin);
  EXPECT_EQ(read->title_source, "manual");
  EXPECT_EQ(read->kind, "regular");
  EXPECT_TRUE(read->runtime_defaults_initialized);

  nlohmann::json json = *read;
  EXPECT_EQ(json["agentId"], "ov-main");
  EXPECT_EQ(json["origin"], (nlohmann::json{{"kind", "channel"}, {"id", "chan-7"}, {"label", "Team chat"}}));
  EXPECT_EQ(json["messageCount"], 0);
  EXPECT_TRUE(json["channelInfo"].is_null());
  EXPECT_FALSE(json.contains("agent_id"));
}

TEST_F(SessionRecordsTest, AgentDefinitionSuppliesTheDefaultsAndAMissingOneSuppliesNone) {
  AgentConfig agent;
  agent.model.primary = "prov-a::model-x";
  agent.model.temperature = 0.25;
  agent.model.reasoning_effort = "high";
  agent.capabilities.default_session_permission_mode = PermissionMode::Yolo;
  agent.capabilities.default_sandbox_mode = SandboxMode::Isolated;
  write_agent("helper", agent);

  const auto configured = create_session(*db, "helper");
  EXPECT_EQ(configured.provider_id, "prov-a");
  EXPECT_EQ(configured.model_id, "model-x");
  EXPECT_EQ(configured.temperature, 0.25);
  EXPECT_EQ(configured.reasoning_effort, "high");
  EXPECT_EQ(configured.permission_mode, "yolo");
  EXPECT_EQ(configured.sandbox_mode, "isolated");
  EXPECT_EQ(*db->get_session(configured.id), configured);

  const auto config = cached_config();
  const auto bare = create_session(*db, "nobody-here");
  EXPECT_EQ(bare.agent_id, "nobody-here");
  EXPECT_EQ(bare.permission_mode, "default");
  EXPECT_EQ(bare.sandbox_mode, "off");
  EXPECT_EQ(bare.temperature, config->temperature);
  EXPECT_EQ(bare.reasoning_effort, config->reasoning_effort);
  EXPECT_EQ(*db->get_session(bare.id), bare);
}

TEST_F(SessionRecordsTest, BadInputGivesClearErrorsAndWritesNothing) {
  const auto existing = create_session(*db, "ov-main");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const std::string ghost = "00000000-0000-4000-8000-000000000000";
  SessionCreateOptions from_ghost;
  from_ghost.source_session_id = ghost;
  const Case cases[] = {
      {"invalid agent id", [&] { create_session(*db, "../etc"); }, "Invalid agent ID"},
      {"empty agent id", [&] { create_session(*db, ""); }, "Invalid agent ID"},
      {"deleted source session", [&] { create_session_with_options(*db, "ov-main", from_ghost); },
       "Source session '" + ghost + "' no longer exists"},
      {"title of unknown session", [&] { update_session_title(*db, ghost, "t", "first_message"); },
       "Session not found: " + ghost},
      {"permission of unknown session",
       [&] { update_session_permission_mode(*db, ghost, PermissionMode::Smart); }, "Session not found: " + ghost},
      {"workflow of unknown session", [&] { set_session_workflow_mode(*db, ghost, WorkflowMode::Off); },
       "Session not found: " + ghost},
      {"working dir of unknown session", [&] { update_session_working_dir(*db, ghost, std::nullopt); },
       "Session not found: " + ghost},
      {"unknown workflow mode", [] { parse_workflow_mode("On"); }, "Invalid workflow mode: On"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(error_of(c.call), HasSubstr(c.message));
  }
  auto w = db->lock_writer();
  EXPECT_EQ(w.db().execAndGet("SELECT COUNT(*) FROM sessions").getInt(), 1);
  EXPECT_EQ(w.db().execAndGet("SELECT id FROM sessions").getString(), existing.id);
}

TEST_F(SessionRecordsTest, IncognitoSourceIsRejectedWithoutWriting) {
  const auto source = create_session(*db, "ov-main");
  exec("UPDATE sessions SET incognito = 1 WHERE id = '" + source.id + "'");
  SessionCreateOptions options;
  options.source_session_id = source.id;
  EXPECT_TRUE(std::holds_alternative<SessionRejected>(create_session_with_options(*db, "ov-main", options)));
  auto w = db->lock_writer();
  EXPECT_EQ(w.db().execAndGet("SELECT COUNT(*) FROM sessions").getInt(), 1);
}

TEST_F(SessionRecordsTest, HomeAssistantSessionIsCreatedOnceWithMemoryDenied) {
  const auto first = create_assistant_session(*db, "ov-main", {}, AssistantHomeSource{});
  const auto second = create_assistant_session(*db, "ov-main", {}, AssistantHomeSource{});
  EXPECT_EQ(first.id, second.id);
  EXPECT_EQ(second.kind, "personal_assistant");
  auto w = db->lock_writer();
  SQLite::Statement st(w.db(), "SELECT use_memories, contribute_to_memories FROM session_memory_policy WHERE session_id = ?1");
  st.bind(1, first.id);
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getString(), "deny");
  EXPECT_EQ(st.getColumn(1).getString(), "deny");
}

TEST_F(SessionRecordsTest, AssistantItemSessionIsReusedOnlyForTheSameRequest) {
  const auto home = create_assistant_session(*db, "ov-main", {}, AssistantHomeSource{});
  exec("INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at) VALUES ('turn-1', '" +
       home.id + "', 'desktop', 'running', 'now', 'now')");
  const AssistantItemSource item{"turn-1", "item-a", "fp-1"};
  const auto first = create_assistant_session(*db, "ov-main", {}, item);
  const auto again = create_assistant_session(*db, "ov-main", {}, item);
  EXPECT_EQ(first.id, again.id);
  EXPECT_EQ(first.kind, "regular");
  EXPECT_THAT(error_of([&] { create_assistant_session(*db, "ov-main", {}, AssistantItemSource{"turn-1", "item-a", "fp-2"}); }),
              HasSubstr("item-a"));
  const auto other = create_assistant_session(*db, "ov-main", {}, AssistantItemSource{"turn-1", "item-b", "fp-1"});
  EXPECT_NE(other.id, first.id);
  auto w = db->lock_writer();
  EXPECT_EQ(w.db().execAndGet("SELECT COUNT(*) FROM sessions").getInt(), 3);
}

TEST_F(SessionRecordsTest, UnreadChangeIsAnnouncedForItsDomainOnly) {
  init_event_bus();
  auto events = event_bus()->subscribe();
  emit_session_unread_changed("s-none", UnreadDomain::None);
  emit_session_unread_changed("s-1", UnreadDomain::Channel);
  auto event = events->receive_for(std::chrono::seconds(5));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->topic, "session:unread_changed");
  EXPECT_EQ(*event->payload, (nlohmann::json{{"sessionId", "s-1"}, {"domain", "channel"}}));
}

TEST_F(SessionRecordsTest, TitleAndPermissionUpdatesShowInTheSummary) {
  const auto s = create_session(*db, "ov-main");
  update_session_title(*db, s.id, "Renamed", "first_message");
  update_session_permission_mode(*db, s.id, PermissionMode::Smart);
  const auto read = *db->get_session(s.id);
  EXPECT_EQ(read.title, "Renamed");
  EXPECT_EQ(read.title_source, "first_message");
  EXPECT_EQ(read.permission_mode, "smart");
}

TEST_F(SessionRecordsTest, WorkflowModeRules) {
  const auto regular = create_session(*db, "ov-main");
  const auto side = create_session(*db, "ov-main");
  const auto incognito = create_session(*db, "ov-main");
  exec("UPDATE sessions SET kind = 'side' WHERE id = '" + side.id + "'");
  exec("UPDATE sessions SET incognito = 1 WHERE id = '" + incognito.id + "'");
  struct Case {
    const std::string* id;
    WorkflowMode mode;
    const char* error;  // nullptr: succeeds
  };
  const Case cases[] = {
      {&regular.id, WorkflowMode::On, nullptr},
      {&regular.id, WorkflowMode::Duzozuder, nullptr},
      {&side.id, WorkflowMode::On, "Cannot enable workflow mode on a side chat without a workflow control surface"},
      {&side.id, WorkflowMode::Off, nullptr},
      {&incognito.id, WorkflowMode::Duzozuder, "Cannot enable workflow mode on an incognito session"},
      {&incognito.id, WorkflowMode::Off, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(*c.id) + " " + std::string(to_string(c.mode)));
    if (c.error) {
      EXPECT_EQ(error_of([&] { set_session_workflow_mode(*db, *c.id, c.mode); }), c.error);
    } else {
      set_session_workflow_mode(*db, *c.id, c.mode);
      EXPECT_EQ(db->get_session(*c.id)->workflow_mode, to_string(c.mode));
    }
  }
  EXPECT_EQ(db->get_session(side.id)->workflow_mode, "off");
}

TEST_F(SessionRecordsTest, WorkingDirectoryIsStoredCanonicalAndChecked) {
  const auto s = create_session(*db, "ov-main");
  fs::create_directories(dir / "work" / "sub");
  dir.write("work/file.txt", "x");
  const std::string canonical = fs::canonical(dir / "work").string();

  EXPECT_EQ(update_session_working_dir(*db, s.id, "  " + (dir / "work" / "sub" / "..").string() + "\n"), canonical);
  EXPECT_EQ(db->get_session(s.id)->working_dir, canonical);
  EXPECT_THAT(error_of([&] { update_session_working_dir(*db, s.id, (dir / "work" / "file.txt").string()); }),
              HasSubstr("is not a directory"));
  EXPECT_THAT(error_of([&] { update_session_working_dir(*db, s.id, (dir / "missing").string()); }),
              HasSubstr("Cannot resolve working directory '" + (dir / "missing").string() + "': "));
  EXPECT_EQ(db->get_session(s.id)->working_dir, canonical) << "a refused change keeps the old directory";
  EXPECT_EQ(update_session_working_dir(*db, s.id, "   "), std::nullopt);
  EXPECT_EQ(db->get_session(s.id)->working_dir, std::nullopt);

  exec("INSERT INTO session_import_sources VALUES ('p', 'src', '" + s.id + "', 'h', 'now')");
  EXPECT_TRUE(session_has_import_source(*db, s.id));
  EXPECT_EQ(error_of([&] { update_session_working_dir(*db, s.id, std::nullopt); }),
            "Imported Codex conversations are read-only");
}

TEST_F(SessionRecordsTest, UnreadDomainAndCounts) {
  const auto regular = create_session(*db, "ov-main");
  const auto cron = create_session(*db, "ov-main");
  const auto child = create_child_session(*db, "ov-main", regular.id);
  const auto knowledge = create_session(*db, "ov-main");
  exec("UPDATE sessions SET is_cron = 1 WHERE id = '" + cron.id + "'");
  exec("UPDATE sessions SET kind = 'knowledge' WHERE id = '" + knowledge.id + "'");
  EXPECT_EQ(session_unread_domain(*db, regular.id), UnreadDomain::Regular);
  EXPECT_EQ(session_unread_domain(*db, cron.id), UnreadDomain::Cron);
  EXPECT_EQ(session_unread_domain(*db, child.id), UnreadDomain::None);
  EXPECT_EQ(session_unread_domain(*db, knowledge.id), UnreadDomain::None);
  EXPECT_EQ(session_unread_domain(*db, "missing"), UnreadDomain::None);

  exec("INSERT INTO messages (session_id, role, content, timestamp) VALUES ('" + regular.id + "', 'user', 'q', 'now')");
  EXPECT_EQ(db->get_session(regular.id)->unread_count, 0);
  exec("INSERT INTO messages (session_id, role, content, timestamp, is_error) VALUES ('" + regular.id +
       "', 'assistant', 'a', 'now', 1)");
  auto meta = *db->get_session(regular.id);
  EXPECT_EQ(meta.unread_count, 1);
  EXPECT_EQ(meta.message_count, 2);
  EXPECT_TRUE(meta.has_error);
  exec("UPDATE sessions SET last_read_message_id = (SELECT MAX(id) FROM messages) WHERE id = '" + regular.id + "'");
  EXPECT_EQ(db->get_session(regular.id)->unread_count, 0);
}

TEST_F(SessionRecordsTest, ProviderModelPairNeedsBothColumns) {
  const auto s = create_session(*db, "ov-main");
  exec("UPDATE sessions SET provider_id = 'p', model_id = NULL WHERE id = '" + s.id + "'");
  EXPECT_EQ(session_provider_model(*db, s.id), std::nullopt);
  exec("UPDATE sessions SET model_id = 'm' WHERE id = '" + s.id + "'");
  EXPECT_EQ(session_provider_model(*db, s.id), std::pair(std::string("p"), std::string("m")));
  EXPECT_EQ(session_provider_model(*db, "missing"), std::nullopt);
  EXPECT_EQ(db->get_session("missing"), std::nullopt);
}

}  // namespace
}  // namespace ov::core::session
