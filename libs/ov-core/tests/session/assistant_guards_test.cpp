#include "ov/core/session/assistant_guards.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "ov/base/error.hpp"
#include "ov/core/assistant/assistant_items.hpp"
#include "ov/core/evaluation/evaluation_context.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::session {
namespace {

using Kind = AssistantAdmissionErrorKind;
constexpr std::uint64_t kBeyondSqlite = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1;
constexpr std::int64_t kNow = 1'000'000;

// One home session ("home") with a running owner turn, ordinary and unordinary targets, a
// research session and a messaging view; the global Stop epoch starts at 3.
class AssistantGuardsTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");

  void SetUp() override {
    exec(R"sql(
UPDATE runtime_control_epochs SET epoch = 3 WHERE key = 'global_stop';
INSERT INTO sessions (id, kind, incognito, archived_at, is_cron, parent_session_id, title, created_at, updated_at) VALUES
  ('home', 'personal_assistant', 0, NULL, 0, NULL, 'Home', 't', 't'),
  ('plain', 'regular', 0, NULL, 0, NULL, 'Plain', 't', 't'),
  ('child', 'regular', 0, NULL, 0, 'plain', NULL, 't', 't'),
  ('imported', 'regular', 0, NULL, 0, NULL, NULL, 't', 't'),
  ('bound', 'regular', 0, NULL, 0, NULL, NULL, 't', 't'),
  ('incognito', 'regular', 1, NULL, 0, NULL, NULL, 't', 't'),
  ('archived', 'regular', 0, 'a', 0, NULL, NULL, 't', 't'),
  ('cron', 'regular', 0, NULL, 1, NULL, NULL, 't', 't'),
  ('side', 'side', 0, NULL, 0, NULL, NULL, 't', 't'),
  ('research', 'personal_assistant_research', 0, NULL, 0, NULL, NULL, 't', 't'),
  ('view', 'personal_assistant_im', 0, NULL, 0, NULL, NULL, 't', 't');
INSERT INTO session_import_sources (provider, source_id, session_id, content_hash, imported_at)
  VALUES ('codex', 'x', 'imported', 'h', 't');
INSERT INTO channel_conversations (channel_id, account_id, chat_id, session_id, created_at, updated_at)
  VALUES ('c', 'a', 'chat', 'bound', 't', 't');
INSERT INTO messages (id, session_id, role, content, timestamp, source) VALUES
  (1, 'home', 'user', 'do it', 't', NULL),
  (2, 'home', 'user', 'from a channel', 't', 'channel');
INSERT INTO chat_turns (id, session_id, source, status, user_message_id, started_at, updated_at) VALUES
  ('owner', 'home', 'desktop', 'running', 1, 't', 't'),
  ('owner-done', 'home', 'desktop', 'completed', 1, 't', 't'),
  ('owner-channel-message', 'home', 'http', 'running', 2, 't', 't'),
  ('owner-channel-turn', 'home', 'channel', 'running', 1, 't', 't');
INSERT INTO assistant_policy_gate (singleton, requested_revision, applied_revision, requested_json, applied_json, failed)
  VALUES (1, 2, 2, '{"paused":false,"researchEnabled":true}', '{"paused":false,"researchEnabled":true}', 0);
)sql");
  }

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }

  // A Stop written by another program sharing the database: a second connection.
  void stop_from_another_process(const std::string& sql) {
    SQLite::Database other((dir / "sessions.db").string(), SQLite::OPEN_READWRITE);
    other.exec(sql);
  }
};

// Runs `fn` and returns the refusal kind it threw (also under context lines), or nullopt.
template <class F>
std::optional<Kind> refusal_of(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    const auto kind = assistant_admission_kind_of(e);
    if (!kind) ADD_FAILURE() << "not a refusal: " << e.what();
    return kind;
  }
  return std::nullopt;
}

TEST(AssistantAdmissionErrorTest, KindsKeepTheirOrderTextsAndCodes) {
  const struct {
    Kind kind;
    int value;
    const char* name;
    const char* code;
    const char* text;
  } cases[] = {
      {Kind::Unavailable, 0, "Unavailable", "unavailable", "Personal assistant source or target is unavailable"},
      {Kind::InvalidInput, 1, "InvalidInput", "invalid_input", "Invalid personal assistant request"},
      {Kind::Conflict, 2, "Conflict", "conflict", "Personal assistant request identity was already used differently"},
      {Kind::Busy, 3, "Busy", "busy", "Personal assistant target is awaiting an earlier turn"},
      {Kind::Stopped, 4, "Stopped", "stopped", "Personal assistant request was superseded by Stop"},
      {Kind::LimitReached, 5, "LimitReached", "limit_reached", "Personal assistant active item limit reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AssistantAdmissionError error(c.kind);
    EXPECT_EQ(static_cast<int>(c.kind), c.value);
    EXPECT_EQ(assistant_admission_error_name(c.kind), c.name);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_STREQ(error.what(), c.text);
    // A context line on top keeps the kind findable.
    std::exception_ptr wrapped;
    try {
      ov::with_context("handling a delegation", [&] { throw AssistantAdmissionError(c.kind); });
    } catch (...) {
      wrapped = std::current_exception();
    }
    EXPECT_EQ(assistant_admission_kind_of(wrapped), c.kind);
  }
  EXPECT_EQ(assistant_admission_kind_of(ov::Error("plain failure")), std::nullopt);
}

TEST_F(AssistantGuardsTest, OnlyOrdinaryUserSessionsAreTargets) {
  const struct {
    const char* session;
    bool ordinary;
  } cases[] = {
      {"plain", true},     {"child", false},   {"imported", false}, {"bound", false},
      {"incognito", false}, {"archived", false}, {"cron", false},     {"side", false},
      {"home", false},     {"research", false}, {"missing", false},
  };
  auto w = db->lock_writer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    EXPECT_EQ(ordinary_session_flag(w.db(), c.session), c.ordinary);
    EXPECT_EQ(refusal_of([&] { is_ordinary_session(w.db(), c.session); }),
              c.ordinary ? std::nullopt : std::optional(Kind::Unavailable));
  }
}

TEST_F(AssistantGuardsTest, WithoutTheChannelTableTheBindingTestIsSkipped) {
  exec("DROP TABLE channel_conversations");
  auto w = db->lock_writer();
  EXPECT_TRUE(ordinary_session_flag(w.db(), "bound"));
}

TEST_F(AssistantGuardsTest, NotStoppedSinceComparesTheStoredEpochAndTheSessionsOwnOpenPause) {
  exec("INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('open', 'child', 't');"
       "INSERT INTO session_autonomy_pauses (id, session_id, created_at, resumed_at) VALUES ('done', 'home', 't', 'r');");
  const struct {
    const char* session;
    std::uint64_t expected;
    std::optional<Kind> refusal;
  } cases[] = {
      {"home", 3, std::nullopt},          // a resumed pause is no Stop now
      {"plain", 3, std::nullopt},         // the child's pause is not the parent's
      {"home", 2, Kind::Stopped},         {"home", 4, Kind::Stopped},
      {"child", 3, Kind::Stopped},        {"home", kBeyondSqlite, Kind::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.session) + " expecting " + std::to_string(c.expected));
    auto w = db->lock_writer();
    EXPECT_EQ(refusal_of([&] { ensure_not_stopped_since(w.db(), c.session, c.expected); }), c.refusal);
  }
  exec("UPDATE runtime_control_epochs SET epoch = 0 WHERE key = 'global_stop'");
  auto w = db->lock_writer();
  EXPECT_EQ(refusal_of([&] { ensure_not_stopped_since(w.db(), "home", kBeyondSqlite); }), Kind::InvalidInput);
  // A missing epoch row is a database failure, not a refusal.
  w.db().exec("DELETE FROM runtime_control_epochs");
  try {
    ensure_not_stopped_since(w.db(), "home", 7);
    ADD_FAILURE() << "no failure without the epoch row";
  } catch (const std::exception& e) {
    EXPECT_EQ(assistant_admission_kind_of(e), std::nullopt) << e.what();
  }
}

TEST_F(AssistantGuardsTest, OwnerTurnIsReadOnlyWhileItRunsForTheOwnerAndNoStopHappened) {
  {
    auto w = db->lock_writer();
    EXPECT_EQ(load_owner_turn(w.db(), "owner", 3), (OwnerTurn{"home", 1}));
    const int changes_before = w.db().getTotalChanges();
    const struct {
      const char* turn;
      std::uint64_t epoch;
      Kind refusal;
    } cases[] = {
        {"owner-done", 3, Kind::Unavailable},
        {"owner-channel-message", 3, Kind::Unavailable},
        {"owner-channel-turn", 3, Kind::Unavailable},
        {"missing", 3, Kind::Unavailable},
        {"owner", 2, Kind::Stopped},
        {"owner", kBeyondSqlite, Kind::InvalidInput},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.turn);
      EXPECT_EQ(refusal_of([&] { (void)load_owner_turn(w.db(), c.turn, c.epoch); }), c.refusal);
    }
    EXPECT_EQ(w.db().getTotalChanges(), changes_before) << "a refusal wrote something";
  }

  // A global Stop by another process after the delegation was authorised at epoch 3.
  stop_from_another_process("UPDATE runtime_control_epochs SET epoch = 4 WHERE key = 'global_stop'");
  {
    auto w = db->lock_writer();
    EXPECT_EQ(refusal_of([&] { (void)load_owner_turn(w.db(), "owner", 3); }), Kind::Stopped);
    EXPECT_EQ(load_owner_turn(w.db(), "owner", 4), (OwnerTurn{"home", 1}));
  }

  // The owner paused the assistant.
  exec("UPDATE assistant_policy_gate SET requested_json = '{\"paused\":true}' WHERE singleton = 1");
  {
    auto w = db->lock_writer();
    EXPECT_EQ(refusal_of([&] { (void)load_owner_turn(w.db(), "owner", 4); }), Kind::Stopped);
  }
}

TEST_F(AssistantGuardsTest, OwnerTurnUnderEvaluationIsRefusedWithTheProvenanceLine) {
  auto registration = evaluation::register_evaluation_context({.session_id = "home", .trial_id = "trial"});
  auto w = db->lock_writer();
  try {
    (void)load_owner_turn(w.db(), "owner", 3);
    ADD_FAILURE() << "an owner turn under evaluation was accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Personal assistant delegation requires durable evaluation provenance");
    EXPECT_EQ(assistant_admission_kind_of(e), Kind::InvalidInput);
    EXPECT_EQ(ov::error_chain(e).back(), "Invalid personal assistant request");
  }
}

TEST_F(AssistantGuardsTest, RequestViewFoldsInTheStateOfItsTurn) {
  exec(R"sql(
INSERT INTO messages (id, session_id, role, content, timestamp) VALUES (10, 'plain', 'assistant', 'done well', 't');
INSERT INTO chat_turns (id, session_id, source, status, assistant_message_id, started_at, updated_at) VALUES
  ('t-completed', 'plain', 'session_tool', 'completed', 10, 't', 'turn-updated'),
  ('t-failed', 'plain', 'session_tool', 'failed', NULL, 't', 't'),
  ('t-interrupted', 'plain', 'session_tool', 'interrupted', NULL, 't', 't'),
  ('t-cancel', 'plain', 'session_tool', 'interrupted', NULL, 't', 't'),
  ('t-other-session', 'child', 'session_tool', 'completed', NULL, 't', 't');
INSERT INTO personal_assistant_requests (id, home_session_id, source_turn_id, source_message_id, item_key,
  target_session_id, instruction, status, turn_id, result_message_id, error, global_stop_epoch, source_stop_epoch,
  target_stop_epoch, created_at, updated_at) VALUES
  ('r-completed', 'home', 'owner', 1, 'a', 'plain', 'go', 'running', 't-completed', NULL, NULL, 3, 0, 0, 'c', 'u'),
  ('r-failed', 'home', 'owner', 1, 'b', 'plain', 'go', 'running', 't-failed', NULL, 'stored', 3, 0, 0, 'c', 'u'),
  ('r-interrupted', 'home', 'owner', 1, 'c', 'plain', 'go', 'running', 't-interrupted', NULL, NULL, -2, 0, 0, 'c', 'u'),
  ('r-cancel', 'home', 'owner', 1, 'd', 'plain', 'go', 'cancellation_requested', 't-cancel', NULL, NULL, 3, 0, 0, 'c', 'u'),
  ('r-queued', 'home', 'owner', 1, 'e', 'plain', 'go', 'queued', NULL, 7, NULL, 3, 0, 0, 'c', 'u'),
  ('r-archived', 'home', 'owner', 1, 'f', 'archived', 'go', 'queued', NULL, NULL, NULL, 3, 0, 0, 'c', 'u');
)sql");
  auto w = db->lock_writer();
  const struct {
    const char* id;
    const char* status;
    std::optional<std::int64_t> result_message_id;
    std::optional<std::string> preview;
    std::optional<std::string> error;
    std::uint64_t epoch;
    const char* updated_at;
  } cases[] = {
      {"r-completed", "completed", 10, "done well", std::nullopt, 3, "turn-updated"},
      {"r-failed", "failed", std::nullopt, std::nullopt, "execution_failed", 3, "t"},
      {"r-interrupted", "interrupted", std::nullopt, std::nullopt, std::nullopt, 0, "t"},
      {"r-cancel", "cancelled", std::nullopt, std::nullopt, std::nullopt, 3, "t"},
      {"r-queued", "queued", 7, std::nullopt, std::nullopt, 3, "u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto view = load_assistant_request_view(w.db(), c.id);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->status, c.status);
    EXPECT_EQ(view->result_message_id, c.result_message_id);
    EXPECT_EQ(view->result_preview, c.preview);
    EXPECT_EQ(view->error, c.error);
    EXPECT_EQ(view->global_stop_epoch, c.epoch);
    EXPECT_EQ(view->updated_at, c.updated_at);
    EXPECT_EQ(view->target_title, "Plain");
  }
  EXPECT_FALSE(load_assistant_request_view(w.db(), "r-archived").has_value());
  EXPECT_FALSE(load_assistant_request_view(w.db(), "missing").has_value());

  nlohmann::json json = *load_assistant_request_view(w.db(), "r-queued");
  EXPECT_EQ(json.dump(),
            R"({"createdAt":"c","error":null,"globalStopEpoch":3,"id":"r-queued","instruction":"go","itemKey":"e",)"
            R"("pendingInteractionCount":0,"resultMessageId":7,"resultPreview":null,"sourceMessageId":1,)"
            R"("sourceTurnId":"owner","status":"queued","targetSessionId":"plain","targetTitle":"Plain",)"
            R"("turnId":null,"updatedAt":"u"})");
}

TEST_F(AssistantGuardsTest, ResearchRunIsCurrentOnlyForThisProcessUnderTheRecordedStopState) {
  const std::string instance = assistant::research_instance_id();
  exec(R"sql(
INSERT INTO assistant_sources (id, home_session_id, session_id, relative_path, workspace_key, focus, revision, state,
  expires_at, version, body, global_stop_epoch, home_stop_epoch, next_scan_at, next_review_at)
  VALUES ('src', 'home', 'plain', 'notes.md', 'w', 'f', 2, 'active', 2000000, 'v2', 'body', 3, 0, 0, 0);
)sql");
  auto add_run = [&](const std::string& id, const std::string& session, const std::string& instance_id,
                     const std::string& kind) {
    exec("INSERT INTO sessions (id, kind, created_at, updated_at) VALUES ('" + session +
         "', 'personal_assistant_research', 't', 't');"
         "INSERT INTO assistant_research_runs (id, session_id, home_session_id, kind, state, instance_id,"
         " policy_revision, global_stop_epoch, home_stop_epoch, created_at) VALUES ('" +
         id + "', '" + session + "', 'home', '" + kind + "', 'running', '" + instance_id + "', 2, 3, 0, 1);"
         "INSERT INTO assistant_research_inputs (run_id, source_id, revision, version, focus, body)"
         " VALUES ('" + id + "', 'src', 2, 'v2', 'f', 'body');");
  };
  add_run("run", "rs-1", instance, "discovery");
  add_run("foreign", "rs-2", "another-process", "discovery");
  {
    auto w = db->lock_writer();
    EXPECT_TRUE(research_run_still_current(w.db(), "run", kNow));
    EXPECT_FALSE(research_run_still_current(w.db(), "foreign", kNow));
    EXPECT_FALSE(research_run_still_current(w.db(), "missing", kNow));
  }
  const struct {
    const char* name;
    const char* change;
    const char* undo;
  } cases[] = {
      {"the source moved on", "UPDATE assistant_sources SET revision = 3 WHERE id = 'src'",
       "UPDATE assistant_sources SET revision = 2 WHERE id = 'src'"},
      {"the input lost its body", "UPDATE assistant_research_inputs SET body = NULL",
       "UPDATE assistant_research_inputs SET body = 'body'"},
      {"research disabled", "UPDATE assistant_policy_gate SET applied_json = '{\"paused\":false}'",
       "UPDATE assistant_policy_gate SET applied_json = '{\"paused\":false,\"researchEnabled\":true}'"},
      {"policy not yet applied", "UPDATE assistant_policy_gate SET requested_revision = 3",
       "UPDATE assistant_policy_gate SET requested_revision = 2"},
      {"a Stop of the home session", "INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('p', 'home', 't')",
       "DELETE FROM session_autonomy_pauses"},
      {"a global Stop", "UPDATE runtime_control_epochs SET epoch = 4", "UPDATE runtime_control_epochs SET epoch = 3"},
      {"the run ended", "UPDATE assistant_research_runs SET state = 'finished' WHERE id = 'run'",
       "UPDATE assistant_research_runs SET state = 'running' WHERE id = 'run'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.change);
    {
      auto w = db->lock_writer();
      EXPECT_FALSE(research_run_still_current(w.db(), "run", kNow));
    }
    exec(c.undo);
    auto w = db->lock_writer();
    EXPECT_TRUE(research_run_still_current(w.db(), "run", kNow));
  }
  // The inputs expire with their source.
  auto w = db->lock_writer();
  EXPECT_FALSE(research_run_still_current(w.db(), "run", 2000000));
}

TEST_F(AssistantGuardsTest, SourceSessionIsFoundOnlyWhileTheSourceIsLive) {
  exec(R"sql(
INSERT INTO assistant_sources (id, home_session_id, session_id, relative_path, workspace_key, focus, state,
  expires_at, global_stop_epoch, home_stop_epoch, next_scan_at, next_review_at) VALUES
  ('live', 'home', 'plain', 'a.md', 'w', 'f', 'active', 2000, 3, 0, 0, 0),
  ('revoked', 'home', 'plain', 'b.md', 'w', 'f', 'revoked', 2000, 3, 0, 0, 0),
  ('old-stop', 'home', 'plain', 'c.md', 'w', 'f', 'active', 2000, 2, 0, 0, 0),
  ('child-target', 'home', 'child', 'd.md', 'w', 'f', 'active', 2000, 3, 0, 0, 0);
)sql");
  auto w = db->lock_writer();
  EXPECT_EQ(assistant_source_session(w.db(), "live", 1999), "plain");
  EXPECT_EQ(assistant_source_session(w.db(), "live", 2000), std::nullopt);
  EXPECT_EQ(assistant_source_session(w.db(), "revoked", 1), std::nullopt);
  EXPECT_EQ(assistant_source_session(w.db(), "old-stop", 1), std::nullopt);
  EXPECT_EQ(assistant_source_session(w.db(), "child-target", 1), std::nullopt);
  w.db().exec("UPDATE assistant_policy_gate SET requested_json = '{\"paused\":true,\"researchEnabled\":true}'");
  EXPECT_EQ(assistant_source_session(w.db(), "live", 1), std::nullopt);
}

TEST_F(AssistantGuardsTest, HomeHandoffLivesUntilItExpiresOrAStopHappens) {
  const AssistantHomeHandoff handoff{.home_session_id = "home", .global_stop_epoch = 3, .home_stop_epoch = 0,
                                     .expires_at = 500};
  {
    auto w = db->lock_writer();
    EXPECT_TRUE(home_handoff_still_live(w.db(), handoff, 499));
    EXPECT_FALSE(home_handoff_still_live(w.db(), handoff, 500));
    EXPECT_FALSE(home_handoff_still_live(w.db(), {"plain", 3, 0, 500}, 1));
    EXPECT_FALSE(home_handoff_still_live(w.db(), {"home", kBeyondSqlite, 0, 500}, 1));
  }
  exec("INSERT INTO session_autonomy_pauses (id, session_id, created_at, resumed_at) VALUES ('p', 'home', 't', 'r')");
  auto w = db->lock_writer();
  // The home session was stopped (and continued) since: its stop epoch is 1 now.
  EXPECT_FALSE(home_handoff_still_live(w.db(), handoff, 1));
  EXPECT_TRUE(home_handoff_still_live(w.db(), {"home", 3, 1, 500}, 1));
}

TEST_F(AssistantGuardsTest, MessagingCommandStopsBeingCurrentWithAnyLaterHomePause) {
  exec(R"sql(
INSERT INTO session_autonomy_pauses (id, session_id, created_at, resumed_at) VALUES
  ('p1', 'home', 't', 'r'), ('p2', 'home', 't', 'r'), ('p3', 'home', 't', 'r'), ('p4', 'home', 't', 'r'),
  ('v1', 'view', 't', 'r');
INSERT INTO assistant_im_views (session_id, home_session_id, connection_id, generation, scope_key)
  VALUES ('view', 'home', 'conn', 2, 'scope');
)sql");
  const AssistantImCommand command{.connection_id = "conn", .generation = 2, .global_stop_epoch = 3,
                                   .home_stop_epoch = 4};
  AssistantImCommand from_view = command;
  from_view.source_view_id = "view";
  from_view.view_stop_epoch = 1;
  {
    auto w = db->lock_writer();
    EXPECT_TRUE(im_command_stop_epochs_current(w.db(), command));
    EXPECT_TRUE(im_command_stop_epochs_current(w.db(), from_view));
    AssistantImCommand old_generation = from_view;
    old_generation.generation = 1;
    EXPECT_FALSE(im_command_stop_epochs_current(w.db(), old_generation));
    AssistantImCommand view_stopped = from_view;
    view_stopped.view_stop_epoch = 0;
    EXPECT_FALSE(im_command_stop_epochs_current(w.db(), view_stopped));
    AssistantImCommand moved_global = command;
    moved_global.global_stop_epoch = 2;
    EXPECT_FALSE(im_command_stop_epochs_current(w.db(), moved_global));

    AssistantImCommand huge = command;
    huge.home_stop_epoch = kBeyondSqlite;
    try {
      (void)im_command_stop_epochs_current(w.db(), huge);
      ADD_FAILURE() << "an out-of-range home stop epoch was compared";
    } catch (const ov::Error& e) {
      EXPECT_STREQ(e.what(), "out of range integral type conversion attempted");
    }
  }
  // A fifth Stop of the home session, then Continue: the command stays stale.
  exec("INSERT INTO session_autonomy_pauses (id, session_id, created_at) VALUES ('p5', 'home', 't')");
  {
    auto w = db->lock_writer();
    EXPECT_FALSE(im_command_stop_epochs_current(w.db(), command));
    EXPECT_FALSE(im_command_stop_epochs_current(w.db(), from_view));
  }
  exec("UPDATE session_autonomy_pauses SET resumed_at = 'r' WHERE id = 'p5'");
  auto w = db->lock_writer();
  EXPECT_EQ(count_personal_assistant_pauses(w.db()), 5);
  EXPECT_FALSE(im_command_stop_epochs_current(w.db(), command));
}

TEST_F(AssistantGuardsTest, ItemStopStateStopsAtTheFirstBrokenCondition) {
  // A request of the home session into 'plain' under the current Stop state, and one that an
  // owner command of the messaging view delegated.
  exec(R"sql(
INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at)
  VALUES ('cmd-1', 'view', 'channel', 'running', 't', 't');
INSERT INTO personal_assistant_requests (id, home_session_id, source_turn_id, source_message_id, item_key,
  target_session_id, instruction, global_stop_epoch, source_stop_epoch, target_stop_epoch, created_at, updated_at)
  VALUES ('req', 'home', 'owner', 1, 'a', 'plain', 'x', 3, 0, 0, 't', 't'),
         ('req-im', 'home', 'cmd-1', 1, 'b', 'plain', 'x', 3, 0, 0, 't', 't');
INSERT INTO assistant_items (id, request_id, expires_at, created_at, updated_at)
  VALUES ('item', 'req', 1000100, 't', 't'), ('item-im', 'req-im', 1000100, 't', 't');
INSERT INTO assistant_im_connection (singleton, state_json)
  VALUES (1, '{"view":{"connectionId":"conn","generation":2,"state":"active"}}');
INSERT INTO assistant_im_commands (request_id, connection_id, generation, text, grant_revisions, global_stop_epoch,
  home_stop_epoch, target_stop_epochs, view_stop_epoch, state, created_at)
  VALUES ('cmd-1', 'conn', 2, 'x', '{"plain":5}', 3, 0, '{}', 0, 'running', 1);
INSERT INTO assistant_im_grants (connection_id, session_id, grant_json) VALUES ('conn', 'plain',
  '{"sessionId":"plain","revision":5,"queryStatus":true,"delegate":true,"stop":false,"completionNotice":false,"expiresAt":1000050}');
)sql");
  struct Case {
    const char* name;
    const char* item;
    const char* change;  // applied before the check
    const char* undo;    // applied after it
    std::string want;    // "" when the delegation holds
  };
  const Case cases[] = {
      {"a holding delegation", "item", "", "", ""},
      {"the owner paused the assistant", "item",
       R"(UPDATE assistant_policy_gate SET requested_json = '{"paused":true}')",
       R"(UPDATE assistant_policy_gate SET requested_json = '{"paused":false,"researchEnabled":true}')",
       "Personal assistant request was superseded by Stop"},
      {"an unknown item", "no-such-item", "", "", "Personal assistant source or target is unavailable"},
      {"a stopped item", "item", "UPDATE assistant_items SET state = 'stopped' WHERE id = 'item'",
       "UPDATE assistant_items SET state = 'open' WHERE id = 'item'",
       "Personal assistant request was superseded by Stop"},
      {"an item expiring now", "item", "UPDATE assistant_items SET expires_at = 1000000 WHERE id = 'item'",
       "UPDATE assistant_items SET expires_at = 1000100 WHERE id = 'item'", "Assistant delegation expired"},
      {"a later global Stop", "item", "UPDATE runtime_control_epochs SET epoch = 4",
       "UPDATE runtime_control_epochs SET epoch = 3", "Personal assistant request was superseded by Stop"},
      {"a recorded epoch below zero counts as zero", "item",
       "UPDATE runtime_control_epochs SET epoch = 0; UPDATE personal_assistant_requests SET global_stop_epoch = -1"
       " WHERE id = 'req'",
       "UPDATE runtime_control_epochs SET epoch = 3; UPDATE personal_assistant_requests SET global_stop_epoch = 3"
       " WHERE id = 'req'",
       ""},
      {"a Stop of the target, continued since", "item",
       "INSERT INTO session_autonomy_pauses (id, session_id, created_at, resumed_at) VALUES ('tp', 'plain', 't', 'r')",
       "DELETE FROM session_autonomy_pauses WHERE id = 'tp'", "Personal assistant request was superseded by Stop"},
      {"a command's delegation while its grant holds", "item-im", "", "", ""},
      {"a command's delegation after the grant changed", "item-im",
       "UPDATE assistant_im_commands SET grant_revisions = '{\"plain\":4}'",
       "UPDATE assistant_im_commands SET grant_revisions = '{\"plain\":5}'", "assistant_im_permission_denied"},
      {"a command's delegation after the grant expired", "item-im",
       "UPDATE assistant_im_grants SET grant_json = json_set(grant_json, '$.expiresAt', 1000000)",
       "UPDATE assistant_im_grants SET grant_json = json_set(grant_json, '$.expiresAt', 1000050)",
       "assistant_im_permission_denied"},
      {"a command's delegation after unpairing", "item-im",
       R"(UPDATE assistant_im_connection SET state_json = '{"view":{"connectionId":"conn","generation":3,"state":"unpaired"}}')",
       R"(UPDATE assistant_im_connection SET state_json = '{"view":{"connectionId":"conn","generation":2,"state":"active"}}')",
       "assistant_im_unavailable"},
      {"a desktop delegation never consults the link", "item", "DELETE FROM assistant_im_connection", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.change) exec(c.change);
    std::string got;
    try {
      auto w = db->lock_writer();
      check_item_stop_state(w.db(), c.item, kNow);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
    if (*c.undo) exec(c.undo);
  }
}

TEST_F(AssistantGuardsTest, OwnerAllowanceCountsTheLastDayFromItsFirstSecond) {
  auto w = db->lock_writer();
  EXPECT_EQ(assistant::sum_budget_grants_since(w.db(), kNow), (assistant::OwnerAllowance{16, 128, 3600}));
  EXPECT_EQ(assistant::count_owner_turns_since(w.db(), kNow), 0);
  w.db().exec(R"sql(
INSERT INTO assistant_budget_grants (id, item_id, issued_at, turns, tools, seconds) VALUES
  ('g-edge', 'i', 913600, 2, 3, 4), ('g-new', 'i', 999999, 10, 20, 30), ('g-old', 'i', 913599, 100, 100, 100);
INSERT INTO assistant_owner_turns (execution_id, started_at) VALUES ('t-edge', 913600), ('t-old', 913599);
)sql");
  EXPECT_EQ(assistant::sum_budget_grants_since(w.db(), kNow), (assistant::OwnerAllowance{28, 151, 3634}));
  EXPECT_EQ(assistant::count_owner_turns_since(w.db(), kNow), 1);
}

TEST(AssistantGuardsRecordTest, ResetPairingKeepsIdentitiesAndCursors) {
  assistant::ImConnection connection{.connection_id = "conn",
                                     .bot_id = 42,
                                     .bot_username = "bot",
                                     .credential_ref = "cred",
                                     .generation = 6,
                                     .user_id = 7,
                                     .chat_id = 8,
                                     .notifications_paused = false,
                                     .state = assistant::ImConnectionState::Active,
                                     .pair_hash = "ph",
                                     .activation_hash = "ah",
                                     .pair_attempts = 3,
                                     .cursor_epoch = 9,
                                     .update_cursor = 10,
                                     .created_at = 11,
                                     .updated_at = 12};
  assistant::ImConnection expected = connection;
  expected.generation = 7;
  expected.user_id.reset();
  expected.chat_id.reset();
  expected.notifications_paused = true;
  expected.state = assistant::ImConnectionState::Unpaired;
  expected.pair_hash.reset();
  expected.activation_hash.reset();
  expected.pair_attempts = 0;
  reset_im_connection_pairing(connection);
  EXPECT_EQ(connection, expected);
}

TEST(AssistantGuardsRecordTest, ChangedEventCarriesAnEmptyObject) {
  emit_personal_assistant_changed();  // no bus yet in some runs: nothing happens
  init_event_bus();
  auto events = event_bus()->subscribe();
  emit_personal_assistant_changed();
  std::optional<Event> got;
  // Other tests may emit on the shared bus; look for ours within the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    got = events->receive_for(std::chrono::seconds(1));
    if (got && got->topic == "personal_assistant:changed") break;
  }
  ASSERT_TRUE(got && got->topic == "personal_assistant:changed");
  EXPECT_EQ(*got->payload, nlohmann::json::object());
}

}  // namespace
}  // namespace ov::core::session
