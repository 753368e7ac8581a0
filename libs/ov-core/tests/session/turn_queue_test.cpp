#include "ov/core/session/turn_queue.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/active_turns.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stop_fence.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/error_of.hpp"
#include "session_test_support.hpp"

namespace ov::core::session {
namespace {

using ov::testing::error_of;

using ::testing::ElementsAre;

std::vector<std::string> request_ids(const std::vector<QueuedTurnUserMessage>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.request_id);
  return ids;
}

class TurnQueueTest : public ::testing::Test {
 protected:
  TurnQueueTest() {
    init_event_bus();
    events_ = event_bus()->subscribe();
  }
  ~TurnQueueTest() override {
    set_queued_attachment_cleanup({});
  }

  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");
  EventBus::Subscription events_;

  std::string new_session() { return create_session(*db, "ov-main").id; }

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }
  void exec(const std::string& sql, const std::vector<std::string>& params) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(), sql);
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    st.exec();
  }

  static NewQueuedTurnUserMessage message(std::string request_id, std::string session_id,
                                          std::string text = "hello",
                                          QueuedMessageSource source = QueuedMessageSource::Desktop) {
    return test::queued_message(std::move(request_id), std::move(session_id), std::move(text), source);
  }

  // The queue events emitted so far, as "operation:requestId" ("operation:null" for none).
  std::vector<std::string> queue_events() { return test::queue_events(events_); }
};

TEST_F(TurnQueueTest, EnqueueStoresTheRowAsQueuedWithItsColumnsAndAnnouncesIt) {
  const std::string sid = new_session();
  auto m = message("req-1", sid, "summarise this");
  m.display_text = "summarise";
  m.plan_mode = "plan";
  m.skill_allowed_tools = {"read_file", "grep"};
  m.plan_comment = ov::json::Value{{"text", "tighten step 2"}};
  m.is_plan_trigger = true;
  m.attachments = {Attachment{.name = "a.txt", .mime_type = "text/plain", .source = "upload",
                              .file_path = "/tmp/a.txt", .quote_project_root = QuoteProjectRoot{2, "/p"}}};

  const EnqueueOutcome out = enqueue_turn_user_message(*db, m);

  EXPECT_TRUE(out.inserted);
  const QueuedTurnUserMessage& row = out.row;
  EXPECT_EQ(row.request_id, "req-1");
  EXPECT_EQ(row.session_id, sid);
  EXPECT_EQ(row.turn_id, std::nullopt);
  EXPECT_EQ(row.message, "summarise this");
  EXPECT_EQ(row.display_text, "summarise");
  EXPECT_EQ(row.attachments_json,
            R"([{"name":"a.txt","mime_type":"text/plain","source":"upload","file_path":"/tmp/a.txt",)"
            R"("quote_project_root":{"index":2,"path":"/p"}}])");
  EXPECT_TRUE(row.is_plan_trigger);
  EXPECT_FALSE(row.goal_trigger);
  EXPECT_EQ(row.plan_comment_json, R"({"text":"tighten step 2"})");
  EXPECT_EQ(row.options_json,
            R"({"planMode":"plan","workflowMode":null,"incomingTurn":null,)"
            R"("skillAllowedTools":["read_file","grep"],"uiDispatchFingerprint":null})");
  EXPECT_EQ(row.source, QueuedMessageSource::Desktop);
  EXPECT_EQ(row.source_ref, std::nullopt);
  EXPECT_EQ(row.channel_origin_json, std::nullopt);
  EXPECT_EQ(row.mode, QueuedMessageMode::Queue);
  EXPECT_EQ(row.status, QueuedMessageStatus::Queued);
  EXPECT_FALSE(row.created_at.empty());
  EXPECT_EQ(row.created_at, row.updated_at);
  EXPECT_EQ(queued_attachments(row), m.attachments);

  EXPECT_EQ(load_queued_turn_user_message(*db, sid, "req-1"), row);
  EXPECT_EQ(load_queued_turn_user_message(*db, "other-session", "req-1"), std::nullopt);
  EXPECT_THAT(queue_events(), ElementsAre("enqueued:req-1"));
}

TEST_F(TurnQueueTest, EventPayloadNamesSessionRequestAndOperation) {
  const std::string sid = new_session();
  enqueue_turn_user_message(*db, message("req-1", sid));
  emit_turn_queue_changed(sid, std::nullopt, "held_after_stop");

  auto first = events_->try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->topic, "chat:turn_queue_changed");
  EXPECT_EQ(*first->payload, (nlohmann::json{{"sessionId", sid}, {"requestId", "req-1"}, {"operation", "enqueued"}}));
  auto second = events_->try_receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second->payload,
            (nlohmann::json{{"sessionId", sid}, {"requestId", nullptr}, {"operation", "held_after_stop"}}));
}

TEST_F(TurnQueueTest, TypedTurnIsStoredInItsWireFormAndSidecarsMustPairWithTargets) {
  const std::string sid = new_session();
  const std::string text = "see @src/a.cpp and @plan:abcd:v2";
  IncomingTurnWire turn;
  turn.prompt_contract_version = 3;
  turn.mention_wire_version = 1;
  turn.user_input = {"item-1", 1, text, "sha256:" + ov::crypto::sha256_hex(text)};
  turn.mentions = {
      {"m0", MentionKind::File, "src/a.cpp", "a.cpp", BindingOrigin::FirstPartyComposerGesture,
       InlineAnchor{"item-1", turn.user_input.digest, 4, 14}},
      {"m1", MentionKind::Plan, "abcd:v2", "plan", BindingOrigin::ExplicitApiBinding,
       InlineAnchor{"item-1", turn.user_input.digest, 19, 32}},
  };
  const Attachment file_sidecar{.name = "a.cpp", .mime_type = "text/plain", .source = "mention"};
  const Attachment plan_sidecar{.name = "plan.md", .mime_type = "text/markdown", .source = "plan_mention"};

  struct Case {
    const char* name;
    std::vector<Attachment> attachments;
    bool with_turn;
    bool accepted;
  };
  const Case cases[] = {
      {"one sidecar per target", {file_sidecar, plan_sidecar}, true, true},
      {"missing plan sidecar", {file_sidecar}, true, false},
      {"extra file sidecar", {file_sidecar, file_sidecar, plan_sidecar}, true, false},
      {"sidecar without typed turn", {file_sidecar}, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = message("req-" + std::to_string(n++), sid, text);
    m.attachments = c.attachments;
    if (c.with_turn) m.typed_turn = turn;
    const std::string error = error_of([&] { enqueue_turn_user_message(*db, m); });
    EXPECT_EQ(error, c.accepted ? ""
                                : "typed resource attachments do not exactly match the unique File/Plan sidecar targets");
  }

  // The stored incoming turn reads back as the same typed turn.
  const auto row = load_queued_turn_user_message(*db, sid, "req-0");
  ASSERT_TRUE(row.has_value());
  const auto options = nlohmann::json::parse(*row->options_json);
  const auto back = ov::json::parse_as<IncomingTurnWire>(options["incomingTurn"].dump());
  EXPECT_EQ(back.user_input.digest, turn.user_input.digest);
  ASSERT_EQ(back.mentions.size(), 2u);
  EXPECT_EQ(back.mentions[1].target_id, "abcd:v2");
  EXPECT_EQ(std::get<InlineAnchor>(back.mentions[1].source_anchor).end_utf8, 32u);
  EXPECT_TRUE(options["uiDispatchFingerprint"].is_null());

  // A typed turn that does not describe the text is refused by its own validation.
  auto bad = message("req-bad", sid, "other text");
  bad.typed_turn = turn;
  EXPECT_NE(error_of([&] { enqueue_turn_user_message(*db, bad); }), "");
}

TEST_F(TurnQueueTest, InputChecksRefuseBeforeAnyDatabaseAccessAndAcceptTheLimits) {
  // The session does not exist: a message that passes the checks gets "session does not exist".
  const std::string kNoSession = "session does not exist";
  const std::string hex64 = std::string(32, 'a') + std::string(32, 'F');
  auto with = [](auto edit) {
    auto m = message("req", "missing-session");
    edit(m);
    return m;
  };
  using S = QueuedMessageSource;
  struct Case {
    const char* name;
    NewQueuedTurnUserMessage m;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"channel without origin", with([](auto& m) { m.source = S::Channel; }),
       "Channel-managed queued message requires routing origin"},
      {"desktop with origin", with([](auto& m) { m.channel_origin = ov::json::Value::object(); }),
       "non-Channel queued message cannot carry routing origin"},
      {"http with origin", with([](auto& m) { m.source = S::Http; m.channel_origin = ov::json::Value::object(); }),
       "non-Channel queued message cannot carry routing origin"},
      {"scheduled with origin",
       with([](auto& m) { m.source = S::Scheduled; m.channel_origin = ov::json::Value::object(); }),
       "non-Channel queued message cannot carry routing origin"},
      {"fingerprint on desktop", with([&](auto& m) { m.ui_dispatch_fingerprint = hex64; }),
       "invalid queued UI dispatch fingerprint"},
      {"fingerprint on channel",
       with([&](auto& m) { m.source = S::Channel; m.channel_origin = ov::json::Value::object();
                           m.ui_dispatch_fingerprint = hex64; }),
       "invalid queued UI dispatch fingerprint"},
      {"fingerprint of 63 digits", with([&](auto& m) { m.source = S::Http; m.ui_dispatch_fingerprint = hex64.substr(1); }),
       "invalid queued UI dispatch fingerprint"},
      {"fingerprint not hex",
       with([&](auto& m) { m.source = S::Http; m.ui_dispatch_fingerprint = std::string(63, 'a') + "g"; }),
       "invalid queued UI dispatch fingerprint"},
      {"message one byte over", with([](auto& m) { m.message.assign(kMaxQueuedMessageBytes + 1, 'x'); }),
       "queued message is too large"},
      {"display text one byte over", with([](auto& m) { m.display_text = std::string(kMaxQueuedMessageBytes + 1, 'x'); }),
       "queued message is too large"},
      {"65 attachments", with([](auto& m) { m.attachments.assign(65, Attachment{.name = "a", .mime_type = "t"}); }),
       "too many queued attachments (maximum 64)"},
      {"attachment metadata over 8 MiB",
       with([](auto& m) { m.attachments = {Attachment{.name = "a", .mime_type = "t", .data = std::string(kMaxQueuedAttachmentJsonBytes, 'x')}}; }),
       "queued attachment metadata is too large"},
      // At the limits the checks pass and the database is asked.
      {"message of exactly 1 MiB", with([](auto& m) { m.message.assign(kMaxQueuedMessageBytes, 'x'); }), kNoSession},
      {"64 attachments", with([](auto& m) { m.attachments.assign(64, Attachment{.name = "a", .mime_type = "t"}); }),
       kNoSession},
      {"fingerprint on http, mixed case", with([&](auto& m) { m.source = S::Http; m.ui_dispatch_fingerprint = hex64; }),
       kNoSession},
      {"channel with origin", with([](auto& m) { m.source = S::Channel; m.channel_origin = ov::json::Value::object(); }),
       kNoSession},
      {"assistant message is not checked for origin",
       with([](auto& m) { m.source = S::PersonalAssistant; m.channel_origin = ov::json::Value::object(); }),
       kNoSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { enqueue_turn_user_message(*db, c.m); }), c.error);
  }
  EXPECT_TRUE(queue_events().empty());
}

TEST_F(TurnQueueTest, RowsOfASessionFormAFifoAndRemovalKeepsTheOrder) {
  const std::string a = new_session();
  const std::string b = new_session();
  for (const auto& [request, session] : std::vector<std::pair<std::string, std::string>>{
           {"a-1", a}, {"b-1", b}, {"a-2", a}, {"a-3", a}}) {
    enqueue_turn_user_message(*db, message(request, session));
  }
  EXPECT_THAT(request_ids(list_queued_turn_user_messages(*db, a)), ElementsAre("a-1", "a-2", "a-3"));
  EXPECT_THAT(request_ids(list_queued_turn_user_messages(*db, b)), ElementsAre("b-1"));

  remove_queued_turn_user_message(*db, a, "a-2");
  enqueue_turn_user_message(*db, message("a-4", a));
  EXPECT_THAT(request_ids(list_queued_turn_user_messages(*db, a)), ElementsAre("a-1", "a-3", "a-4"));
  // Removal needs the right session too.
  remove_queued_turn_user_message(*db, b, "a-1");
  EXPECT_TRUE(load_queued_turn_user_message(*db, a, "a-1").has_value());
}

TEST_F(TurnQueueTest, RepeatedEnqueueReturnsTheStoredRowWithoutWritingOrAnnouncing) {
  const std::string sid = new_session();
  const auto first = enqueue_turn_user_message(*db, message("req-1", sid, "first text"));
  // A replay of a desktop message need not repeat its text: the stored row wins.
  const auto again = enqueue_turn_user_message(*db, message("req-1", sid, "edited text"));

  EXPECT_TRUE(first.inserted);
  EXPECT_FALSE(again.inserted);
  EXPECT_EQ(again.row, first.row);
  EXPECT_EQ(list_queued_turn_user_messages(*db, sid).size(), 1u);
  EXPECT_THAT(queue_events(), ElementsAre("enqueued:req-1"));
}

TEST_F(TurnQueueTest, ReplayThatDiffersInIdentityIsAConflict) {
  const std::string sid = new_session();
  const std::string other = new_session();
  const std::string fp_a(64, 'a');
  const std::string fp_b(64, 'b');
  using S = QueuedMessageSource;
  auto http = message("http-1", sid, "hi", S::Http);
  http.ui_dispatch_fingerprint = fp_a;
  enqueue_turn_user_message(*db, http);
  enqueue_turn_user_message(*db, message("sched-1", sid, "nightly report", S::Scheduled), std::string("42"));

  struct Case {
    const char* name;
    NewQueuedTurnUserMessage m;
    std::optional<std::string> source_ref;
  };
  auto edit = [](NewQueuedTurnUserMessage m, auto f) {
    f(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"other session", edit(http, [&](auto& m) { m.session_id = other; }), std::nullopt},
      {"other source", edit(http, [](auto& m) { m.source = S::Desktop; m.ui_dispatch_fingerprint.reset(); }), std::nullopt},
      {"other fingerprint", edit(http, [&](auto& m) { m.ui_dispatch_fingerprint = fp_b; }), std::nullopt},
      {"fingerprint dropped", edit(http, [](auto& m) { m.ui_dispatch_fingerprint.reset(); }), std::nullopt},
      {"source_ref added", edit(http, [](auto&) {}), std::string("7")},
      {"scheduled text changed", message("sched-1", sid, "another report", S::Scheduled), std::string("42")},
      {"scheduled source_ref changed", message("sched-1", sid, "nightly report", S::Scheduled), std::string("43")},
      {"scheduled run under another request", message("sched-2", sid, "nightly report", S::Scheduled), std::string("42")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { enqueue_turn_user_message(*db, c.m, c.source_ref); }),
              "queued message idempotency conflict");
  }
  EXPECT_EQ(list_queued_turn_user_messages(*db, sid).size(), 2u);
  EXPECT_TRUE(list_queued_turn_user_messages(*db, other).empty());
  // The exact repeat of the scheduled run is a replay.
  EXPECT_FALSE(enqueue_turn_user_message(*db, message("sched-1", sid, "nightly report", S::Scheduled), std::string("42"))
                   .inserted);
}

TEST_F(TurnQueueTest, QueueHoldsAtMostOneHundredRowsCountingHeldOnes) {
  const std::string sid = new_session();
  const std::string other = new_session();
  enqueue_turn_user_message(*db, message("held", sid));
  exec("UPDATE queued_turn_user_messages SET status = 'held_after_stop' WHERE request_id = 'held'");
  {
    auto w = db->lock_writer();
    SQLite::Transaction tx(w.db());
    SQLite::Statement st(w.db(),
                         "INSERT INTO queued_turn_user_messages (request_id, session_id, message, created_at, "
                         "updated_at) VALUES (?1, ?2, 'x', 't', 't')");
    for (int i = 0; i < 98; ++i) {
      st.bind(1, "fill-" + std::to_string(i));
      st.bind(2, sid);
      st.exec();
      st.reset();
    }
    tx.commit();
  }
  EXPECT_TRUE(enqueue_turn_user_message(*db, message("100th", sid)).inserted);
  queue_events();

  EXPECT_EQ(error_of([&] { enqueue_turn_user_message(*db, message("101st", sid)); }),
            "message queue is full (maximum 100 items per session)");
  EXPECT_EQ(load_queued_turn_user_message(*db, sid, "101st"), std::nullopt);
  EXPECT_TRUE(queue_events().empty());
  // A replay of a stored row is not a new row, and other sessions have their own limit.
  EXPECT_FALSE(enqueue_turn_user_message(*db, message("100th", sid)).inserted);
  EXPECT_TRUE(enqueue_turn_user_message(*db, message("other-1", other)).inserted);
}

TEST_F(TurnQueueTest, TargetSessionMustExistBeWritableAndForScheduledBeAnOrdinaryConversation) {
  const std::string kScheduled = "scheduled turns require an active regular non-Channel session";
  struct Case {
    const char* name;
    std::string setup;  // run with ?1 = the session id; empty for none
    QueuedMessageSource source;
    std::string error;
  };
  using S = QueuedMessageSource;
  const std::string import_sql =
      "INSERT INTO session_import_sources (provider, source_id, session_id, content_hash, imported_at) "
      "VALUES ('x', ?1, ?1, 'h', 't')";
  const std::vector<Case> cases = {
      {"ordinary, scheduled", "", S::Scheduled, ""},
      {"ordinary, desktop", "", S::Desktop, ""},
      {"imported, desktop", import_sql, S::Desktop, "imported session is read-only"},
      {"imported, scheduled", import_sql, S::Scheduled, kScheduled},
      {"archived", "UPDATE sessions SET archived_at = 't' WHERE id = ?1", S::Scheduled, kScheduled},
      {"archived, desktop", "UPDATE sessions SET archived_at = 't' WHERE id = ?1", S::Desktop, ""},
      {"incognito", "UPDATE sessions SET incognito = 1 WHERE id = ?1", S::Scheduled, kScheduled},
      {"scheduled-job session", "UPDATE sessions SET is_cron = 1 WHERE id = ?1", S::Scheduled, kScheduled},
      {"sub-agent session", "UPDATE sessions SET parent_session_id = 'parent' WHERE id = ?1", S::Scheduled,
       kScheduled},
      {"side chat", "UPDATE sessions SET kind = 'side' WHERE id = ?1", S::Scheduled, kScheduled},
      {"channel-bound",
       "INSERT INTO channel_conversations (channel_id, account_id, chat_id, session_id, created_at, updated_at) "
       "VALUES ('im', 'acct', 'chat', ?1, 't', 't')",
       S::Scheduled, kScheduled},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = new_session();
    if (!c.setup.empty()) exec(c.setup, {sid});
    const std::string request = "req-" + std::to_string(n);
    const std::optional<std::string> ref =
        c.source == S::Scheduled ? std::optional<std::string>(std::to_string(++n)) : std::nullopt;
    EXPECT_EQ(error_of([&] { enqueue_turn_user_message(*db, message(request, sid, "hi", c.source), ref); }), c.error);
    EXPECT_EQ(load_queued_turn_user_message(*db, sid, request).has_value(), c.error.empty());
  }
  EXPECT_EQ(error_of([&] { enqueue_turn_user_message(*db, message("r", "no-such-session")); }),
            "session does not exist");
  EXPECT_EQ(error_of([&] {
              enqueue_turn_user_message(*db, message("r", "no-such-session", "hi", S::Scheduled), std::string("9"));
            }),
            kScheduled);
}

TEST_F(TurnQueueTest, StopAfterAdmissionRefusesNewRowsButNotReplays) {
  const std::string sid = new_session();
  StopFence admission;
  {
    auto w = db->lock_writer();
    admission = capture_stop_fence(w.db(), sid);
  }
  EXPECT_TRUE(enqueue_turn_user_message(*db, message("before", sid), std::nullopt, &admission).inserted);

  exec("UPDATE runtime_control_epochs SET epoch = epoch + 1 WHERE key = 'global_stop'");
  queue_events();
  EXPECT_EQ(error_of([&] { enqueue_turn_user_message(*db, message("after", sid), std::nullopt, &admission); }),
            "foreground request crossed a durable Stop fence");
  EXPECT_EQ(load_queued_turn_user_message(*db, sid, "after"), std::nullopt);
  EXPECT_FALSE(enqueue_turn_user_message(*db, message("before", sid), std::nullopt, &admission).inserted);
  // Without an admission there is no fence to cross.
  EXPECT_TRUE(enqueue_turn_user_message(*db, message("after", sid)).inserted);
  EXPECT_THAT(queue_events(), ElementsAre("enqueued:after"));
}

TEST_F(TurnQueueTest, ScheduledSourceRefMustBeACanonicalPositiveRunLogId) {
  const std::string kPositive = "scheduled source_ref must be a positive decimal run log id";
  const std::string kCanonical = "scheduled source_ref must be a canonical decimal run log id";
  const std::pair<const char*, std::string> cases[] = {
      {"1", ""},
      {"18446744073709551615", ""},
      {"0", kPositive},
      {"", kPositive},
      {"+", kPositive},
      {"-1", kPositive},
      {"-0", kPositive},
      {" 1", kPositive},
      {"1 ", kPositive},
      {"12a", kPositive},
      {"18446744073709551616", kPositive},
      {"+5", kCanonical},
      {"007", kCanonical},
      {"+0", kPositive},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of([&] { validate_scheduled_source_ref(text); }), error);
  }

  const std::string sid = new_session();
  enqueue_turn_user_message(*db, message("sched-1", sid, "run", QueuedMessageSource::Scheduled), std::string("42"));
  const auto found = find_scheduled_queued_message(*db, "42");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->request_id, "sched-1");
  EXPECT_EQ(found->source_ref, "42");
  EXPECT_EQ(find_scheduled_queued_message(*db, "43"), std::nullopt);
  EXPECT_EQ(error_of([&] { find_scheduled_queued_message(*db, "042"); }), kCanonical);
}

TEST_F(TurnQueueTest, RemovalDeletesARowInAnyStatusReleasesItsFilesAndAlwaysAnnounces) {
  const std::string sid = new_session();
  std::vector<std::string> cleaned;
  set_queued_attachment_cleanup([&](std::string_view, std::string_view request, const std::vector<Attachment>& list) {
    cleaned.push_back(std::string(request) + ":" + std::to_string(list.size()));
  });
  for (const auto& [name, status] : kQueuedMessageStatusNames) {
    SCOPED_TRACE(std::string(status));
    const std::string request = "req-" + std::string(status);
    auto m = message(request, sid);
    m.attachments = {Attachment{.name = "a", .mime_type = "t", .source = "upload", .file_path = "/x/a"}};
    enqueue_turn_user_message(*db, m);
    exec("UPDATE queued_turn_user_messages SET status = ?1, turn_id = 'turn-1' WHERE request_id = ?2",
         {std::string(status), request});
    ASSERT_EQ(load_queued_turn_user_message(*db, sid, request)->status, name);
    queue_events();

    remove_queued_turn_user_message(*db, sid, request);
    EXPECT_EQ(load_queued_turn_user_message(*db, sid, request), std::nullopt);
    EXPECT_THAT(queue_events(), ElementsAre("removed:" + request));
  }
  EXPECT_EQ(cleaned.size(), std::size(kQueuedMessageStatusNames));
  EXPECT_EQ(cleaned.front(), "req-queued:1");

  cleaned.clear();
  remove_queued_turn_user_message(*db, sid, "never-queued");
  EXPECT_TRUE(cleaned.empty());
  EXPECT_THAT(queue_events(), ElementsAre("removed:never-queued"));
}

TEST_F(TurnQueueTest, RemovalStandsWhenTheStoredAttachmentsCannotBeRead) {
  const std::string sid = new_session();
  int calls = 0;
  set_queued_attachment_cleanup([&](auto, auto, const auto&) { ++calls; });
  enqueue_turn_user_message(*db, message("req-1", sid));
  exec("UPDATE queued_turn_user_messages SET attachments_json = 'not json' WHERE request_id = 'req-1'");
  queue_events();

  EXPECT_EQ(error_of([&] { remove_queued_turn_user_message(*db, sid, "req-1"); }), "");
  EXPECT_EQ(load_queued_turn_user_message(*db, sid, "req-1"), std::nullopt);
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(queue_events(), ElementsAre("removed:req-1"));
}

TEST_F(TurnQueueTest, RowsSurviveReopeningTheDatabase) {
  const std::string sid = new_session();
  enqueue_turn_user_message(*db, message("req-1", sid, "one"));
  enqueue_turn_user_message(*db, message("req-2", sid, "two", QueuedMessageSource::Channel));
  const auto before = list_queued_turn_user_messages(*db, sid);
  db.reset();

  db = SessionDB::open(dir / "sessions.db");
  const auto after = list_queued_turn_user_messages(*db, sid);
  EXPECT_EQ(after, before);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].channel_origin_json, R"({"channel":"im"})");
  EXPECT_FALSE(enqueue_turn_user_message(*db, message("req-1", sid, "one")).inserted);
}

TEST_F(TurnQueueTest, TransitionsMoveARowOnlyWhenTheirGuardHolds) {
  using S = QueuedMessageSource;
  using St = QueuedMessageStatus;
  using M = QueuedMessageMode;
  // The row under test is "row" of the case's session; `setup` runs with ?1 = that session.
  // An empty turn stands for a NULL `turn_id`.
  struct Row {
    S source;
    St status;
    M mode;
    const char* turn;
  };
  struct After {
    bool deleted = false;
    St status = St::Queued;
    M mode = M::Queue;
    const char* turn = "";
  };
  enum class Op { Arm, ClaimChannel, ClaimScheduled, ClaimScheduledOtherRun, BeginInsertion, BeginInsertionOtherTurn,
                  ReturnFallback, ReturnHeld, ReleaseTurn, ResumeChannel, Remove };
  struct Case {
    const char* name;
    Row row;
    std::string setup;
    Op op;
    bool changed;
    After after;       // when changed
    std::string event;  // "" for none
  };
  const std::string ahead =
      "INSERT INTO queued_turn_user_messages (id, request_id, session_id, message, source, status, created_at, "
      "updated_at) VALUES ((SELECT MIN(id) - 1 FROM queued_turn_user_messages), 'ahead-' || ?1, ?1, 'x', '%source', '%status', 't', 't')";
  auto row_ahead = [&](const char* source, const char* status) {
    std::string sql = ahead;
    sql.replace(sql.find("%source"), 7, source);
    sql.replace(sql.find("%status"), 7, status);
    return sql;
  };
  const std::string running_turn =
      "INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at) "
      "VALUES ('run-' || ?1, ?1, 'desktop', 'running', 't', 't')";
  const std::string direct =
      "INSERT INTO direct_turn_admissions (session_id, turn_id, source, created_at) VALUES (?1, 'd-' || ?1, 'http', 't')";
  const std::string undecodable = "UPDATE queued_turn_user_messages SET attachments_json = '[{' WHERE session_id = ?1";
  const char* const t1 = "t-1";
  const char* const fresh = "t-new";
  const Row channel_queued{S::Channel, St::Queued, M::Queue, ""};
  const Row scheduled_queued{S::Scheduled, St::Queued, M::Queue, ""};
  const Row waiting{S::Channel, St::WaitingToolBoundary, M::ForceInsert, t1};
  const Row inserting{S::Channel, St::Inserting, M::ForceInsert, t1};
  const After dispatching{false, St::Dispatching, M::Queue, fresh};
  const After fallback{false, St::FallbackAfterReply, M::Queue, ""};
  const After unchanged{};  // not read: the row keeps its setup
  const After removed{true, St::Queued, M::Queue, ""};

  const Case cases[] = {
      {"channel head is claimed", channel_queued, "", Op::ClaimChannel, true, dispatching, "dispatching:row"},
      {"fallback head is claimed", {S::Channel, St::FallbackAfterReply, M::Queue, ""}, "",
       Op::ClaimChannel, true, dispatching, "dispatching:row"},
      {"desktop row ahead blocks the claim", channel_queued, row_ahead("desktop", "queued"), Op::ClaimChannel,
       false, unchanged, ""},
      {"held row ahead is outside the queue", channel_queued, row_ahead("channel", "held_after_stop"),
       Op::ClaimChannel, true, dispatching, "dispatching:row"},
      {"running turn blocks the claim", channel_queued, running_turn, Op::ClaimChannel, false, unchanged, ""},
      {"direct admission blocks the claim", channel_queued, direct, Op::ClaimChannel, false, unchanged, ""},
      {"held row is not claimed", {S::Channel, St::HeldAfterStop, M::Queue, ""}, "", Op::ClaimChannel,
       false, unchanged, ""},
      {"desktop row is never claimed", {S::Desktop, St::Queued, M::Queue, ""}, "", Op::ClaimChannel,
       false, unchanged, ""},
      {"undecodable channel row is held", channel_queued, undecodable, Op::ClaimChannel, true,
       {false, St::HeldAfterStop, M::Queue, ""}, "sidecar_decode_failed:row"},
      {"scheduled run claims its row", scheduled_queued, "", Op::ClaimScheduled, true, dispatching,
       "dispatching:row"},
      {"another run cannot claim it", scheduled_queued, "", Op::ClaimScheduledOtherRun, false, unchanged, ""},
      {"dispatching row ahead blocks the scheduled claim", scheduled_queued, row_ahead("channel", "dispatching"),
       Op::ClaimScheduled, false, unchanged, ""},
      {"channel head is armed for the running turn", channel_queued, "", Op::Arm, true,
       {false, St::WaitingToolBoundary, M::ForceInsert, t1}, "waiting_tool_boundary:row"},
      {"a row behind the head is not armed", channel_queued, row_ahead("desktop", "queued"), Op::Arm, false, unchanged, ""},
      {"a dispatching row is not armed", {S::Channel, St::Dispatching, M::Queue, fresh}, "", Op::Arm, false, unchanged, ""},
      {"undecodable row is held instead of armed", channel_queued, undecodable, Op::Arm, true,
       {false, St::HeldAfterStop, M::Queue, ""}, "sidecar_decode_failed:row"},
      {"tool boundary starts insertion", waiting, "", Op::BeginInsertion, true,
       {false, St::Inserting, M::ForceInsert, t1}, "inserting:row"},
      {"another turn's boundary leaves it", waiting, "", Op::BeginInsertionOtherTurn, false, unchanged, ""},
      {"closed insertion falls back after the reply", waiting, "", Op::ReturnFallback, true, fallback,
       "fallback_after_reply:row"},
      {"closed insertion holds after a Stop", waiting, "", Op::ReturnHeld, true,
       {false, St::HeldAfterStop, M::Queue, ""}, "held_after_stop:row"},
      {"an inserting row is not returned", inserting, "", Op::ReturnFallback, false, unchanged, ""},
      {"turn end gives an inserting row back", inserting, "", Op::ReleaseTurn, true, fallback,
       "fallback_after_reply:row"},
      {"turn end gives a waiting row back", waiting, "", Op::ReleaseTurn, true, fallback, "fallback_after_reply:row"},
      {"turn end leaves a dispatching row", {S::Channel, St::Dispatching, M::Queue, t1}, "", Op::ReleaseTurn, false,
       {}, ""},
      {"resume requeues held channel rows", {S::Channel, St::HeldAfterStop, M::Queue, ""}, "",
       Op::ResumeChannel, true, {false, St::Queued, M::Queue, ""}, "resumed_after_stop:null"},
      {"resume leaves held scheduled rows", {S::Scheduled, St::HeldAfterStop, M::Queue, ""}, "",
       Op::ResumeChannel, false, unchanged, ""},
      {"removal deletes a claimed row", {S::Channel, St::Dispatching, M::Queue, t1}, "", Op::Remove, true,
       removed, "removed:row"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = new_session();
    const std::string request = "row-" + std::to_string(n);
    const std::string ref = std::to_string(++n);
    enqueue_turn_user_message(*db, message(request, sid, "hi", c.row.source),
                              c.row.source == S::Scheduled ? std::optional<std::string>(ref) : std::nullopt);
    exec("UPDATE queued_turn_user_messages SET status = ?2, mode = ?3, turn_id = ?4, updated_at = 'old' "
         "WHERE request_id = ?1",
         {request, std::string(to_string(c.row.status)), std::string(to_string(c.row.mode)),
          std::string(c.row.turn)});
    if (*c.row.turn == '\0') exec("UPDATE queued_turn_user_messages SET turn_id = NULL WHERE request_id = ?1", {request});
    if (!c.setup.empty()) exec(c.setup, {sid});
    queue_events();

    bool changed = false;
    switch (c.op) {
      case Op::Arm: {
        const std::string error = error_of([&] {
          arm_queued_message_for_insertion(*db, sid, request, "t-1", RunningTurnState{"t-1", false, false, true});
        });
        changed = error.empty() || error.starts_with("queued message sidecar cannot be safely decoded: ");
        break;
      }
      case Op::ClaimChannel: {
        const QueueClaim claim = claim_channel_queue_head(*db, sid, request, "t-new");
        changed = claim != QueueClaim::NotClaimed;
        break;
      }
      case Op::ClaimScheduled: changed = claim_scheduled_queued_message(*db, request, ref, "t-new"); break;
      case Op::ClaimScheduledOtherRun: changed = claim_scheduled_queued_message(*db, request, "999", "t-new"); break;
      case Op::BeginInsertion: changed = !begin_queued_insertion(*db, sid, "t-1").empty(); break;
      case Op::BeginInsertionOtherTurn: changed = !begin_queued_insertion(*db, sid, "t-2").empty(); break;
      case Op::ReturnFallback:
        changed = return_uninserted_queued_message(*db, sid, request, "t-1", St::FallbackAfterReply);
        break;
      case Op::ReturnHeld: changed = return_uninserted_queued_message(*db, sid, request, "t-1", St::HeldAfterStop); break;
      case Op::ReleaseTurn: changed = release_turn_queued_messages(*db, sid, "t-1") > 0; break;
      case Op::ResumeChannel: changed = resume_held_channel_queue(*db, sid) > 0; break;
      case Op::Remove:
        remove_queued_turn_user_message(*db, sid, request);
        changed = true;
        break;
    }
    EXPECT_EQ(changed, c.changed);
    const auto row = load_queued_turn_user_message(*db, sid, request);
    std::string event = c.event;
    if (const auto at = event.find(":row"); at != std::string::npos) event.replace(at + 1, 3, request);
    EXPECT_EQ(queue_events(), event.empty() ? std::vector<std::string>{} : std::vector<std::string>{event});
    if (c.changed && c.after.deleted) {
      EXPECT_EQ(row, std::nullopt);
      continue;
    }
    ASSERT_TRUE(row.has_value());
    const After expected = c.changed ? c.after : After{false, c.row.status, c.row.mode, c.row.turn};
    EXPECT_EQ(row->status, expected.status);
    EXPECT_EQ(row->mode, expected.mode);
    EXPECT_EQ(row->turn_id.value_or(""), std::string(expected.turn));
    EXPECT_EQ(row->updated_at == "old", !c.changed);
  }
}

TEST_F(TurnQueueTest, ArmingNeedsAnInsertableRunningTurnAndADecodableRow) {
  const std::string sid = new_session();
  enqueue_turn_user_message(*db, message("c-1", sid, "hi", QueuedMessageSource::Channel));
  const RunningTurnState ok{"t-1", false, false, true};
  struct Case {
    const char* name;
    std::optional<RunningTurnState> running;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no running turn", std::nullopt, "no active turn for session"},
      {"another turn runs", RunningTurnState{"t-2", false, false, true}, "active turn id does not match"},
      {"turn is cancelling", RunningTurnState{"t-1", true, false, true}, "active turn is cancelling"},
      {"turn is finishing", RunningTurnState{"t-1", false, true, true}, "active turn is finishing"},
      {"turn takes no insertions", RunningTurnState{"t-1", false, false, false},
       "active turn source does not support insertion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { arm_queued_message_for_insertion(*db, sid, "c-1", "t-1", c.running); }), c.error);
    EXPECT_EQ(load_queued_turn_user_message(*db, sid, "c-1")->status, QueuedMessageStatus::Queued);
  }
  EXPECT_EQ(error_of([&] { arm_queued_message_for_insertion(*db, sid, "missing", "t-1", ok); }),
            "queued message is no longer insertable");

  exec("UPDATE queued_turn_user_messages SET options_json = '{\"incomingTurn\":{\"bad\":1}}' WHERE request_id = 'c-1'");
  EXPECT_EQ(error_of([&] { arm_queued_message_for_insertion(*db, sid, "c-1", "t-1", ok); }),
            "queued message sidecar cannot be safely decoded: incomingTurn is not a supported typed turn");
  EXPECT_EQ(load_queued_turn_user_message(*db, sid, "c-1")->status, QueuedMessageStatus::HeldAfterStop);
}

TEST_F(TurnQueueTest, InsertionTakesEveryWaitingRowOfTheTurnInFifoOrder) {
  const std::string sid = new_session();
  for (const char* request : {"c-1", "c-2", "c-3"}) {
    enqueue_turn_user_message(*db, message(request, sid, "hi", QueuedMessageSource::Channel));
  }
  exec("UPDATE queued_turn_user_messages SET mode = 'force_insert', status = 'waiting_tool_boundary', "
       "turn_id = 't-1' WHERE session_id = ?1 AND request_id IN ('c-1', 'c-3')",
       {sid});
  queue_events();

  EXPECT_THAT(begin_queued_insertion(*db, sid, "t-1"), ElementsAre("c-1", "c-3"));
  EXPECT_THAT(queue_events(), ElementsAre("inserting:null"));
  EXPECT_EQ(release_turn_queued_messages(*db, sid, "t-1"), 2u);
  EXPECT_THAT(queue_events(), ElementsAre("fallback_after_reply:null"));
  EXPECT_EQ(error_of([&] {
              return_uninserted_queued_message(*db, sid, "c-2", "t-1", QueuedMessageStatus::Dispatching);
            }),
            "invalid status for an uninserted queued message: dispatching");
  // Given back rows are waiting again, in their old order.
  for (const auto& row : list_queued_turn_user_messages(*db, sid)) {
    SCOPED_TRACE(row.request_id);
    EXPECT_TRUE(row.status == QueuedMessageStatus::FallbackAfterReply || row.request_id == "c-2");
    EXPECT_EQ(row.mode, QueuedMessageMode::Queue);
  }
  EXPECT_EQ(claim_channel_queue_head(*db, sid, "c-2", "t-2"), QueueClaim::NotClaimed);
  EXPECT_EQ(claim_channel_queue_head(*db, sid, "c-1", "t-2"), QueueClaim::Claimed);
}

TEST_F(TurnQueueTest, AStoredRowWithAnUnknownStateIsReportedNotGuessed) {
  const std::string sid = new_session();
  enqueue_turn_user_message(*db, message("req-1", sid));
  exec("UPDATE queued_turn_user_messages SET status = 'consumed' WHERE request_id = 'req-1'");
  const std::string error = error_of([&] { list_queued_turn_user_messages(*db, sid); });
  EXPECT_THAT(error, ::testing::StartsWith("reading queued message req-1: unknown variant `consumed`")) << error;
  // The row itself is untouched and can still be removed.
  remove_queued_turn_user_message(*db, sid, "req-1");
  EXPECT_TRUE(list_queued_turn_user_messages(*db, sid).empty());
}

TEST_F(TurnQueueTest, SessionIsBusyWhileATurnRunsARowWaitsOrAStopGateHolds) {
  struct Case {
    const char* name;
    std::string setup;  // ?1 = the session id
    bool stop_gate;
    std::optional<SessionBusyReason> busy;
  };
  using R = SessionBusyReason;
  const std::string turn =
      "INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at) "
      "VALUES ('t-' || ?1, ?1, 'desktop', '%s', 't', 't')";
  auto turn_in = [&](const char* status) {
    std::string sql = turn;
    sql.replace(sql.find("%s"), 2, status);
    return sql;
  };
  const std::string row =
      "INSERT INTO queued_turn_user_messages (request_id, session_id, message, status, created_at, updated_at) "
      "VALUES ('q-' || ?1, ?1, 'x', '%s', 't', 't')";
  auto row_in = [&](std::string_view status) {
    std::string sql = row;
    sql.replace(sql.find("%s"), 2, status);
    return sql;
  };
  std::vector<Case> cases = {
      {"idle", "", false, std::nullopt},
      {"running turn", turn_in("running"), false, R::TurnRunning},
      {"cancelling turn", turn_in("cancelling"), false, R::TurnRunning},
      {"completed turn", turn_in("completed"), false, std::nullopt},
      {"interrupted turn", turn_in("interrupted"), false, std::nullopt},
      {"direct admission",
       "INSERT INTO direct_turn_admissions (session_id, turn_id, source, created_at) VALUES (?1, 'd-' || ?1, 'http', 't')",
       false, R::DirectAdmission},
      {"stop gate", "", true, R::StopHold},
  };
  for (const auto& [status, text] : kQueuedMessageStatusNames) {
    cases.push_back({text.data(), row_in(text), false,
                     is_active_status(status) ? std::optional<R>(R::QueuedAhead) : std::nullopt});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = new_session();
    const std::string other = new_session();
    if (!c.setup.empty()) exec(c.setup, {sid});
    // A Stop of the session still cancelling its work holds the session's gate.
    std::optional<SessionStopGateGuard> gate;
    if (c.stop_gate) gate.emplace(acquire_session_stop_gate(sid));
    auto w = db->lock_writer();
    EXPECT_EQ(session_busy_reason(w.db(), sid), c.busy);
    EXPECT_EQ(session_busy_reason(w.db(), other), std::nullopt);
  }
}

TEST_F(TurnQueueTest, SecondAdmissionWhileATurnRunsIsQueued) {
  const std::string sid = new_session();
  auto first = admit_turn_user_message(*db, message("req-1", sid), "turn-1");
  ASSERT_TRUE(first.direct.has_value());
  EXPECT_FALSE(first.queued.has_value());
  EXPECT_EQ(first.direct->turn_id, "turn-1");
  EXPECT_EQ(first.direct->source, "desktop");
  EXPECT_FALSE(ov::try_lock_file(db->turn_lock_file(sid)).has_value()) << "the turn lock is held";
  EXPECT_TRUE(queue_events().empty());

  // While the first turn holds the session, later messages wait in order.
  auto second = admit_turn_user_message(*db, message("req-2", sid, "hi", QueuedMessageSource::Http), "turn-2");
  EXPECT_FALSE(second.direct.has_value());
  ASSERT_TRUE(second.queued.has_value());
  EXPECT_EQ(second.busy, SessionBusyReason::TurnRunning);
  EXPECT_EQ(second.queued->row.status, QueuedMessageStatus::Queued);
  auto third = admit_turn_user_message(*db, message("req-3", sid), "turn-3");
  EXPECT_TRUE(third.queued.has_value());
  EXPECT_THAT(request_ids(list_queued_turn_user_messages(*db, sid)), ElementsAre("req-2", "req-3"));
  EXPECT_THAT(queue_events(), ElementsAre("enqueued:req-2", "enqueued:req-3"));

  // A release by another turn is refused and changes nothing.
  DirectTurnAdmission impostor{sid, "turn-9", "desktop", ov::LockFile(-1)};
  EXPECT_EQ(error_of([&] { release_direct_turn_admission(*db, impostor); }),
            "direct turn does not own the durable admission");

  // Once the first turn ends, the queue keeps its order: a new message goes behind it.
  release_direct_turn_admission(*db, *first.direct);
  EXPECT_TRUE(ov::try_lock_file(db->turn_lock_file(sid)).has_value()) << "the turn lock was released";
  auto fourth = admit_turn_user_message(*db, message("req-4", sid), "turn-4");
  EXPECT_TRUE(fourth.queued.has_value());
  EXPECT_EQ(fourth.busy, SessionBusyReason::QueuedAhead);

  // A turn recorded as running (in another process, without this lock) also queues.
  const std::string busy = new_session();
  exec("INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at) "
       "VALUES ('t-x', ?1, 'channel', 'running', 't', 't')",
       {busy});
  auto queued = admit_turn_user_message(*db, message("req-5", busy), "turn-5");
  EXPECT_EQ(queued.busy, SessionBusyReason::TurnRunning);
  EXPECT_TRUE(queued.queued.has_value());

  // A Stop gate of the session holds new turns back too; other sessions start theirs.
  const std::string gated = new_session();
  const std::string free = new_session();
  SessionStopGateGuard gate = acquire_session_stop_gate(gated);
  auto held = admit_turn_user_message(*db, message("req-6", gated), "turn-6");
  EXPECT_EQ(held.busy, SessionBusyReason::StopHold);
  EXPECT_TRUE(held.queued.has_value());
  EXPECT_TRUE(admit_turn_user_message(*db, message("req-7", free), "turn-7").direct.has_value());
}

TEST_F(TurnQueueTest, AdmissionRefusesScheduledMessagesAndUnknownSessions) {
  const std::string sid = new_session();
  EXPECT_EQ(error_of([&] {
              admit_turn_user_message(*db, message("r1", sid, "x", QueuedMessageSource::Scheduled), "turn-1");
            }),
            "Scheduled-managed messages require the typed scheduled enqueue");
  EXPECT_EQ(error_of([&] { admit_turn_user_message(*db, message("r2", "no-such-session"), "turn-2"); }),
            "session does not exist");
  EXPECT_EQ(error_of([&] { admit_turn_user_message(*db, message("r3", sid), ""); }), "turn id must not be empty");
  // The message is checked even when the session is free.
  auto big = message("r4", sid);
  big.message.assign(kMaxQueuedMessageBytes + 1, 'x');
  EXPECT_EQ(error_of([&] { admit_turn_user_message(*db, big, "turn-4"); }), "queued message is too large");
  auto w = db->lock_writer();
  EXPECT_EQ(session_busy_reason(w.db(), sid), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Steering into the running turn, the fallback after its reply, and admissions.

TEST_F(TurnQueueTest, SteeringRefusalsOfTheRegistryAreOutcomesThatChangeNothing) {
  struct Case {
    const char* name;
    const char* registered_turn;  // nullptr: no entry
    ChatSource source;
    bool cancel;
    bool close_window;
    const char* reason;
  };
  const Case cases[] = {
      {"no running turn", nullptr, ChatSource::Channel, false, false, "no active turn for session"},
      {"another turn runs", "t-2", ChatSource::Channel, false, false, "active turn id does not match"},
      {"the turn was stopped", "t-1", ChatSource::Channel, true, false, "active turn is cancelling"},
      {"the reply is done", "t-1", ChatSource::Channel, false, true, "active turn is finishing"},
      {"a desktop turn", "t-1", ChatSource::Desktop, false, false, "active turn source does not support insertion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = new_session();
    const std::string request = "c-" + sid;
    enqueue_turn_user_message(*db, message(request, sid, "hi", QueuedMessageSource::Channel));
    std::optional<ActiveTurnGuard> guard;
    if (c.registered_turn != nullptr) guard.emplace(register_active_turn(sid, c.registered_turn, c.source));
    if (c.cancel) cancel_active_turn(sid, std::nullopt);
    if (c.close_window) close_turn_insertion_window(sid, c.registered_turn);
    queue_events();

    const ForceInsertOutcome out = force_insert_queued_channel_message(*db, sid, "t-1", request);
    EXPECT_FALSE(out.accepted);
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_EQ(out.request_id, request);
    ASSERT_TRUE(out.row.has_value());
    EXPECT_EQ(out.row->status, QueuedMessageStatus::Queued);
    EXPECT_EQ(out.row->turn_id, std::nullopt);
    EXPECT_TRUE(queue_events().empty());
  }
}

TEST_F(TurnQueueTest, SteeringArmsTheHeadOfTheQueueOnly) {
  const std::string sid = new_session();
  for (const char* request : {"c-1", "c-2"}) {
    enqueue_turn_user_message(*db, message(request, sid, "hi", QueuedMessageSource::Channel));
  }
  ActiveTurnGuard guard = register_active_turn(sid, "t-1", ChatSource::Channel);
  queue_events();

  const ForceInsertOutcome second = force_insert_queued_channel_message(*db, sid, "t-1", "c-2");
  EXPECT_FALSE(second.accepted);
  EXPECT_EQ(second.reason, "queued message is no longer insertable");
  EXPECT_EQ(second.row->status, QueuedMessageStatus::Queued);

  const ForceInsertOutcome head = force_insert_queued_channel_message(*db, sid, "t-1", "c-1");
  EXPECT_TRUE(head.accepted);
  EXPECT_EQ(head.reason, std::nullopt);
  EXPECT_EQ(head.row->status, QueuedMessageStatus::WaitingToolBoundary);
  EXPECT_EQ(head.row->mode, QueuedMessageMode::ForceInsert);
  EXPECT_EQ(head.row->turn_id, "t-1");
  EXPECT_THAT(queue_events(), ElementsAre("waiting_tool_boundary:c-1"));
  // The armed row still heads the queue, so the one behind it waits.
  EXPECT_FALSE(force_insert_queued_channel_message(*db, sid, "t-1", "c-2").accepted);
  EXPECT_EQ(force_insert_queued_channel_message(*db, sid, "t-1", "missing").row, std::nullopt);
}

TEST_F(TurnQueueTest, AMessageThatNeedsItsOwnTurnFallsBackInsteadOfJoining) {
  const std::string sid = new_session();
  auto m = message("c-1", sid, "hi", QueuedMessageSource::Channel);
  m.skill_allowed_tools = {"read_file"};
  enqueue_turn_user_message(*db, m);
  ActiveTurnGuard guard = register_active_turn(sid, "t-1", ChatSource::Channel);
  queue_events();

  const ForceInsertOutcome out = force_insert_queued_channel_message(*db, sid, "t-1", "c-1");
  EXPECT_FALSE(out.accepted);
  EXPECT_EQ(out.reason, "queued message is no longer insertable");
  EXPECT_EQ(out.row->status, QueuedMessageStatus::FallbackAfterReply);
  EXPECT_EQ(out.row->mode, QueuedMessageMode::Queue);
  EXPECT_EQ(out.row->turn_id, std::nullopt);
  EXPECT_THAT(queue_events(), ElementsAre("fallback_after_reply:c-1"));
}

TEST_F(TurnQueueTest, AnUndecodableSidecarIsParkedAndReported) {
  struct Case {
    const char* options_json;
    const char* why;
  };
  const Case cases[] = {
      {"[1]", "options_json is not a JSON object"},
      {"{", "options_json is not a JSON object"},
      {R"({"incomingTurn":{"bad":1}})", "incomingTurn is not a supported typed turn"},
      {R"({"skillAllowedTools":["a",2]})", "skillAllowedTools must be an array containing only strings"},
      {R"({"skillAllowedTools":"a"})", "skillAllowedTools must be an array containing only strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options_json);
    const std::string sid = new_session();
    const std::string request = "c-" + sid;
    enqueue_turn_user_message(*db, message(request, sid, "hi", QueuedMessageSource::Channel));
    exec("UPDATE queued_turn_user_messages SET options_json = ?2 WHERE session_id = ?1", {sid, c.options_json});
    ActiveTurnGuard guard = register_active_turn(sid, "t-1", ChatSource::Channel);
    queue_events();

    EXPECT_EQ(error_of([&] { force_insert_queued_channel_message(*db, sid, "t-1", request); }),
              std::string("queued message sidecar cannot be safely decoded: ") + c.why);
    const auto row = load_queued_turn_user_message(*db, sid, request);
    EXPECT_EQ(row->status, QueuedMessageStatus::HeldAfterStop);
    EXPECT_EQ(row->mode, QueuedMessageMode::Queue);
    EXPECT_EQ(row->turn_id, std::nullopt);
    EXPECT_THAT(queue_events(), ElementsAre("sidecar_decode_failed:" + request));
  }
}

TEST_F(TurnQueueTest, AfterTheReplySteeredMessagesFallBackAndNoMoreAreTaken) {
  const std::string sid = new_session();
  for (const char* request : {"c-1", "c-2"}) {
    enqueue_turn_user_message(*db, message(request, sid, "hi", QueuedMessageSource::Channel));
  }
  ActiveTurnGuard guard = register_active_turn(sid, "t-1", ChatSource::Channel);
  ASSERT_TRUE(force_insert_queued_channel_message(*db, sid, "t-1", "c-1").accepted);
  exec("UPDATE queued_turn_user_messages SET status = 'inserting' WHERE request_id = 'c-1'");
  queue_events();

  fall_back_force_inserts_after_reply(*db, sid, "t-1");
  const auto row = load_queued_turn_user_message(*db, sid, "c-1");
  EXPECT_EQ(row->status, QueuedMessageStatus::FallbackAfterReply);
  EXPECT_EQ(row->mode, QueuedMessageMode::Queue);
  EXPECT_EQ(row->turn_id, std::nullopt);
  EXPECT_THAT(queue_events(), ElementsAre("fallback_after_reply:null"));
  EXPECT_EQ(active_turn_of(sid)->insert_open, 0);
  EXPECT_EQ(force_insert_queued_channel_message(*db, sid, "t-1", "c-1").reason, "active turn is finishing");

  // Nothing left to give back: no event.
  fall_back_force_inserts_after_reply(*db, sid, "t-1");
  EXPECT_TRUE(queue_events().empty());
}

TEST_F(TurnQueueTest, ThePersonalAssistantEnqueuesWhileTheQueueHoldsFewerThanAHundredRows) {
  const std::string sid = new_session();
  for (int i = 0; i < 98; ++i) {
    exec("INSERT INTO queued_turn_user_messages (request_id, session_id, message, status, created_at, updated_at)"
         " VALUES (?1, ?2, 'x', ?3, 't', 't')",
         {"fill-" + std::to_string(i), sid, i % 2 == 0 ? "held_after_stop" : "queued"});
  }
  auto enqueue = [&](const std::string& request) {
    auto w = db->lock_writer();
    SQLite::Transaction tx(w.db(), SQLite::TransactionBehavior::IMMEDIATE);
    enqueue_personal_assistant_request_message(w.db(), request, sid, "check the mail");
    tx.commit();
  };
  enqueue("pa-99");  // the 99th row
  const auto row = load_queued_turn_user_message(*db, sid, "pa-99");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->source, QueuedMessageSource::PersonalAssistant);
  EXPECT_EQ(row->source_ref, "pa-99");
  EXPECT_EQ(row->message, "check the mail");
  EXPECT_EQ(row->attachments_json, "[]");
  EXPECT_EQ(row->options_json, "{}");
  EXPECT_EQ(row->mode, QueuedMessageMode::Queue);
  EXPECT_EQ(row->status, QueuedMessageStatus::Queued);
  EXPECT_EQ(row->created_at, row->updated_at);

  enqueue("pa-100");  // 99 rows before it: accepted
  EXPECT_EQ(error_of([&] { enqueue("pa-101"); }), "target message queue is full");
  EXPECT_EQ(list_queued_turn_user_messages(*db, sid).size(), 100u);
}

TEST_F(TurnQueueTest, ADirectAdmissionIsConsumedOnlyByItsOwnTurn) {
  const std::string sid = new_session();
  auto consume = [&](const char* turn, const char* source) {
    auto w = db->lock_writer();
    return consume_direct_turn_admission(w.db(), sid, turn, source);
  };
  EXPECT_FALSE(consume("turn-1", "desktop"));
  exec("INSERT INTO direct_turn_admissions (session_id, turn_id, source, created_at) VALUES (?1, 'turn-1', 'desktop', 't')",
       {sid});
  EXPECT_EQ(error_of([&] { consume("turn-2", "desktop"); }), "direct turn does not own the durable admission");
  EXPECT_EQ(error_of([&] { consume("turn-1", "http"); }), "direct turn does not own the durable admission");
  EXPECT_TRUE(consume("turn-1", "desktop"));
  EXPECT_FALSE(consume("turn-1", "desktop"));
}

TEST_F(TurnQueueTest, TheTurnReleasedNoticeNamesOnlyTheSession) {
  queue_events();
  emit_turn_released("s-1");
  EXPECT_THAT(queue_events(), ElementsAre("turn_released:null"));
}

// The lock file's name is the key's BLAKE3 digest as Debian's b3sum prints it.
std::string b3sum_of_file(const std::filesystem::path& file) {
  const std::string command = "b3sum --no-names '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = ::pclose(pipe);
  if (status != 0) return "b3sum failed (install it with scripts/bootstrap): " + out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(SessionKeyLockFile, IsNamedByTheKeysDigestAndHeldByOneOpenFile) {
  ov::testing::TempDir dir;
  for (const std::string& key : {std::string("session-1"), std::string("\xe4\xbc\x9a\xe8\xa9\xb1 2", 8), std::string()}) {
    SCOPED_TRACE(key);
    const std::filesystem::path key_file = dir.write("key.bin", key);
    const std::string digest = b3sum_of_file(key_file);
    ASSERT_EQ(digest.size(), 64u) << digest;

    std::optional<ov::LockFile> first = lock_session_key_file(dir.path(), key);
    ASSERT_TRUE(first.has_value());
    const std::filesystem::path file = dir / digest;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << "no lock file named " << digest;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::fcntl(first->fd(), F_GETFD) & FD_CLOEXEC, 0);

    // A second open file of the same key finds the lock held.
    EXPECT_FALSE(lock_session_key_file(dir.path(), key).has_value());
    first.reset();
    std::optional<ov::LockFile> again = lock_session_key_file(dir.path(), key);
    EXPECT_TRUE(again.has_value());
  }
  EXPECT_THROW(lock_session_key_file(dir / "key.bin", "x"), ov::OsError);  // a file, not a directory
}

}  // namespace
}  // namespace ov::core::session
