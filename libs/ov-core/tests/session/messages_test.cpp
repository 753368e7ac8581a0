#include "ov/core/session/messages.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/error_of.hpp"
#include "session/session_test_support.hpp"

namespace ov::core::session {
namespace {

using test::message;
using ov::testing::error_of;

using ::testing::HasSubstr;


// `text` with its first `from` replaced by `to` (a throw when `from` is missing).
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}

std::vector<std::int64_t> ids_of(const std::vector<SessionMessage>& page) {
  std::vector<std::int64_t> ids;
  for (const auto& m : page) ids.push_back(m.id);
  return ids;
}

class MessagesTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }
  std::string query_text(const std::string& sql) {
    auto w = db->lock_writer();
    return w.db().execAndGet(sql).getString();
  }
  std::int64_t query_int(const std::string& sql) {
    auto w = db->lock_writer();
    return w.db().execAndGet(sql).getInt64();
  }
  // Writes one message per role letter ('u' user, 'a' assistant, 't' tool) and returns the ids.
  std::vector<std::int64_t> conversation(const std::string& session_id, std::string_view roles) {
    std::vector<std::int64_t> ids;
    for (char r : roles) {
      const MessageRole role = r == 'u' ? MessageRole::User : r == 't' ? MessageRole::Tool : MessageRole::Assistant;
      ids.push_back(append_message(*db, session_id, message(role, std::string(1, r))));
    }
    return ids;
  }
};

TEST(MessageRoleTest, NamesRoundTripAndUnknownTextsReadAsUser) {
  for (MessageRole role : {MessageRole::User, MessageRole::Assistant, MessageRole::Event, MessageRole::Tool,
                           MessageRole::TextBlock, MessageRole::ThinkingBlock}) {
    SCOPED_TRACE(std::string(to_string(role)));
    EXPECT_EQ(parse_message_role(to_string(role)), role);
  }
  for (std::string_view text : {"system", "", "Assistant", "tool "}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(parse_message_role(text), MessageRole::User);
  }
}

TEST_F(MessagesTest, EveryFieldRoundTripsAndIsSentInCamelCase) {
  const auto s = create_session(*db, "ov-main");
  NewMessage m = message(MessageRole::Tool, "ran it");
  m.timestamp = "2024-05-01T10:00:00+00:00";
  m.attachments_meta = "[]";
  m.model = "model-x";
  m.tokens_in = 10;
  m.tokens_out = 20;
  m.reasoning_effort = "high";
  m.tool_call_id = "call-1";
  m.tool_name = "shell";
  m.tool_arguments = R"({"cmd":"ls"})";
  m.tool_result = "a\nb";
  m.tool_duration_ms = 1234;
  m.is_error = false;
  m.thinking = "hmm";
  m.ttft_ms = 99;
  m.tokens_in_last = 5;
  m.tokens_cache_creation = 6;
  m.tokens_cache_read = 7;
  m.tool_metadata = R"({"k":1})";
  m.stream_status = "complete";
  m.source = "desktop";
  m.queue_request_id = "req-1";
  m.persistence_run_id = "run-1";
  m.logical_block_seq = 3;
  const std::int64_t id = append_message(*db, s.id, m);

  const auto all = load_session_messages(*db, s.id);
  ASSERT_EQ(all.size(), 1u);
  const SessionMessage& read = all.front();
  const SessionMessage expected{id, s.id, MessageRole::Tool, "ran it", "2024-05-01T10:00:00+00:00", "[]", "model-x",
                                10, 20, "high", "call-1", "shell", R"({"cmd":"ls"})", "a\nb", 1234, false, "hmm", 99,
                                5, 6, 7, R"({"k":1})", "complete", "run-1"};
  EXPECT_EQ(read, expected);
  // The columns the client record leaves out are stored too.
  EXPECT_EQ(query_text("SELECT source || '|' || queue_request_id || '|' || logical_block_seq || '|' || is_error "
                       "FROM messages WHERE id = " + std::to_string(id)),
            "desktop|req-1|3|0");

  const nlohmann::ordered_json json = read;
  EXPECT_EQ(json["sessionId"], s.id);
  EXPECT_EQ(json["role"], "tool");
  EXPECT_EQ(json["toolCallId"], "call-1");
  EXPECT_EQ(json["toolDurationMs"], 1234);
  EXPECT_EQ(json["isError"], false);
  EXPECT_EQ(json["tokensCacheRead"], 7);
  EXPECT_EQ(json["persistenceRunId"], "run-1");
  EXPECT_FALSE(json.contains("session_id"));
  EXPECT_FALSE(json.contains("source"));

  // Absent values are stored as NULL and come back absent.
  const std::int64_t bare = append_message(*db, s.id, message(MessageRole::User, "hi"));
  const SessionMessage plain = load_session_messages(*db, s.id).back();
  EXPECT_EQ(plain.id, bare);
  EXPECT_EQ(plain.is_error, std::nullopt);
  EXPECT_EQ(plain.tokens_in, std::nullopt);
  // Absent values leave their keys out rather than writing null.
  EXPECT_FALSE(nlohmann::ordered_json(plain).contains("model"));
}

TEST(SessionMessageJson, KeepsDeclarationOrderAndLeavesOutOnlyAbsentFields) {
  SessionMessage full{7, "s1", MessageRole::Tool, "c", "t", "[]", "m", 1, 2, "high", "call", "shell", "{}", "r",
                      3, false, "th", 4, 5, 6, 8, "{}", "complete", "run"};
  const nlohmann::ordered_json json = full;
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "role", "content", "timestamp", "attachmentsMeta",
                                            "model", "tokensIn", "tokensOut", "reasoningEffort", "toolCallId",
                                            "toolName", "toolArguments", "toolResult", "toolDurationMs", "isError",
                                            "thinking", "ttftMs", "tokensInLast", "tokensCacheCreation",
                                            "tokensCacheRead", "toolMetadata", "streamStatus", "persistenceRunId"}));
  // A false isError is a value, not an absence.
  EXPECT_EQ(json["isError"], false);

  const SessionMessage bare{9, "s1", MessageRole::ThinkingBlock, "hmm", "t"};
  EXPECT_EQ(nlohmann::ordered_json(bare).dump(),
            R"({"id":9,"sessionId":"s1","role":"thinking_block","content":"hmm","timestamp":"t"})");
}

TEST(SessionMessageExport, SwitchesChooseMessagesAndKeys) {
  SessionMessage user{1, "s", MessageRole::User, "hi", "t"};
  user.attachments_meta = R"([{"name":"a.txt"}])";
  SessionMessage event{2, "s", MessageRole::Event, "{}", "t"};
  SessionMessage thinking{3, "s", MessageRole::ThinkingBlock, "hmm", "t"};
  SessionMessage tool{4, "s", MessageRole::Tool, "", "t"};
  tool.tool_call_id = "call-1";
  tool.tool_name = "shell";
  tool.tool_arguments = R"({"z":1,"a":[true]})";
  tool.tool_result = "ok";
  tool.tool_duration_ms = 12;
  tool.tool_metadata = "not json {";
  SessionMessage reply{5, "s", MessageRole::Assistant, "done", "t"};
  reply.thinking = "because";
  reply.tool_call_id = "stray";
  const std::vector<SessionMessage> all{user, event, thinking, tool, reply};

  struct Case {
    const char* name;
    MessageExportOptions options;
    std::vector<std::string> exported;  // each message's dump, in order
  };
  const Case cases[] = {
      {"no switches",
       {},
       {R"({"id":1,"sessionId":"s","role":"user","content":"hi","timestamp":"t","attachmentsMeta":"[{\"name\":\"a.txt\"}]"})",
        R"({"id":5,"sessionId":"s","role":"assistant","content":"done","timestamp":"t"})"}},
      {"thinking",
       {.thinking = true},
       {R"({"id":1,"sessionId":"s","role":"user","content":"hi","timestamp":"t","attachmentsMeta":"[{\"name\":\"a.txt\"}]"})",
        R"({"id":3,"sessionId":"s","role":"thinking_block","content":"hmm","timestamp":"t"})",
        R"({"id":5,"sessionId":"s","role":"assistant","content":"done","timestamp":"t","thinking":"because"})"}},
      {"tools",
       {.tools = true},
       {R"({"id":1,"sessionId":"s","role":"user","content":"hi","timestamp":"t","attachmentsMeta":[{"name":"a.txt"}]})",
        R"({"id":4,"sessionId":"s","role":"tool","content":"","timestamp":"t","toolCallId":"call-1","toolName":"shell",)"
        R"("toolArguments":{"z":1,"a":[true]},"toolResult":"ok","toolDurationMs":12,"toolMetadata":"not json {"})",
        R"({"id":5,"sessionId":"s","role":"assistant","content":"done","timestamp":"t","toolCallId":"stray"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    export_messages_json(all, c.options, [&](nlohmann::ordered_json&& json) { got.push_back(json.dump()); });
    EXPECT_EQ(got, c.exported);
  }
}

TEST(JoinParagraphs, JoinsWithABlankLineAndGivesNothingForNoTexts) {
  EXPECT_EQ(join_paragraphs({}), std::nullopt);
  EXPECT_EQ(join_paragraphs({"a"}), "a");
  EXPECT_EQ(join_paragraphs({"a", "b c", ""}), "a\n\nb c\n\n");
}

class TurnTailTest : public MessagesTest {
 protected:
  std::string sid = create_session(*db, "ov-main").id;

  std::int64_t add(MessageRole role, std::string content, const std::function<void(NewMessage&)>& more = {}) {
    NewMessage m = message(role, std::move(content));
    if (more) more(m);
    return append_message(*db, sid, m);
  }
};

TEST_F(TurnTailTest, GathersWhatTheTurnProducedAfterItsLastUserMessage) {
  add(MessageRole::User, "first question");
  add(MessageRole::Assistant, "old answer");
  add(MessageRole::Tool, "", [](NewMessage& m) { m.tool_call_id = "old-call"; });
  add(MessageRole::User, "second question");
  add(MessageRole::ThinkingBlock, "  let me think \n");
  add(MessageRole::TextBlock, " part one ");
  add(MessageRole::Tool, "", [](NewMessage& m) {
    m.tool_call_id = "c1";
    m.tool_name = "shell";
    m.tool_arguments = R"({"cmd":"ls"})";
    m.tool_result = "a b";
    m.tool_duration_ms = 5;
    m.is_error = true;
  });
  add(MessageRole::Tool, "", [](NewMessage& m) { m.tool_call_id = "c2"; });  // still running
  add(MessageRole::Tool, "no id");                                          // contributes nothing
  add(MessageRole::Event, "{\"type\":\"x\"}");
  add(MessageRole::ThinkingBlock, "   ");
  const std::int64_t reply = add(MessageRole::Assistant, "part two");
  add(MessageRole::Assistant, " \t ");  // blank: a reply, but no text

  const TurnTail tail = load_turn_tail(*db, sid, 4);
  EXPECT_EQ(tail.reason, 4);
  EXPECT_EQ(tail.user_content, "second question");
  EXPECT_TRUE(tail.has_assistant_reply);
  EXPECT_EQ(tail.last_assistant_message_id, reply + 1);
  EXPECT_EQ(tail.assistant_text, "part one\n\npart two");
  EXPECT_EQ(tail.thinking_text, "let me think");
  EXPECT_EQ(tail.tool_calls, (std::vector<TurnTailToolCall>{{"c1", "shell", R"({"cmd":"ls"})"}, {"c2", "", ""}}));
  EXPECT_EQ(tail.tool_results, (std::vector<TurnTailToolResult>{{"c1", "shell", R"({"cmd":"ls"})", "a b", true}}));
}

TEST_F(TurnTailTest, EndsEmptyWhenTheUserMessageIsLastAndReadsEverythingWithoutOne) {
  add(MessageRole::Assistant, "greeting");
  add(MessageRole::User, "question");
  TurnTail tail = load_turn_tail(*db, sid, 0);
  EXPECT_EQ(tail.user_content, "question");
  EXPECT_FALSE(tail.has_assistant_reply);
  EXPECT_TRUE(tail.tool_calls.empty());
  EXPECT_TRUE(tail.tool_results.empty());
  EXPECT_EQ(tail.assistant_text, std::nullopt);
  EXPECT_EQ(tail.thinking_text, std::nullopt);

  const std::string other = create_session(*db, "ov-main").id;
  const std::int64_t only = append_message(*db, other, message(MessageRole::Assistant, "hello"));
  tail = load_turn_tail(*db, other, 0);
  EXPECT_EQ(tail.user_content, std::nullopt);
  EXPECT_TRUE(tail.has_assistant_reply);
  EXPECT_EQ(tail.last_assistant_message_id, only);
  EXPECT_EQ(tail.assistant_text, "hello");
}

TEST_F(TurnTailTest, AFailedReadGivesAnEmptyTailInsteadOfAnError) {
  add(MessageRole::User, "question");
  add(MessageRole::Assistant, "answer");
  exec("DROP VIEW assistant_visible_messages");
  TurnTail tail;
  EXPECT_NO_THROW(tail = load_turn_tail(*db, sid, 2));
  EXPECT_EQ(tail.reason, 2);
  EXPECT_EQ(tail.user_content, std::nullopt);
  EXPECT_FALSE(tail.has_assistant_reply);
  EXPECT_EQ(tail.assistant_text, std::nullopt);
}

TEST_F(MessagesTest, EmptyTimestampBecomesNowAndUpdatedAtAlwaysGetsNow) {
  const auto s = create_session(*db, "ov-main");
  struct Case {
    std::string given;
    bool kept;
  };
  for (const Case& c : {Case{"", false}, Case{"2001-02-03T04:05:06+00:00", true}}) {
    SCOPED_TRACE(c.given);
    exec("UPDATE sessions SET updated_at = '1999-01-01T00:00:00+00:00'");
    NewMessage m = message(MessageRole::User);
    m.timestamp = c.given;
    const std::int64_t id = append_message(*db, s.id, m);
    const std::string stored = query_text("SELECT timestamp FROM messages WHERE id = " + std::to_string(id));
    if (c.kept) {
      EXPECT_EQ(stored, c.given);
    } else {
      EXPECT_THAT(stored, ::testing::MatchesRegex(test::kNowTimestampPattern));
      EXPECT_GT(stored, "2020");
    }
    const std::string updated = query_text("SELECT updated_at FROM sessions WHERE id = '" + s.id + "'");
    EXPECT_THAT(updated, ::testing::MatchesRegex(test::kNowTimestampPattern));
    EXPECT_GT(updated, "2020") << "updated_at takes the current time, never the message's own";
  }
}

TEST_F(MessagesTest, AppendsToOneSessionGetIncreasingIds) {
  const auto s = create_session(*db, "ov-main");
  const auto ids = conversation(s.id, "uatua");
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids_of(load_session_messages(*db, s.id)), ids);
}

TEST_F(MessagesTest, UnreadChangeIsAnnouncedOnlyForAssistantRepliesInAnnouncedDomains) {
  init_event_bus();
  const auto regular = create_session(*db, "ov-main");
  const auto cron = create_session(*db, "ov-main");
  const auto child = create_child_session(*db, "ov-main", regular.id);
  const auto incognito = create_session(*db, "ov-main");
  exec("UPDATE sessions SET is_cron = 1 WHERE id = '" + cron.id + "'");
  exec("UPDATE sessions SET incognito = 1 WHERE id = '" + incognito.id + "'");

  struct Case {
    std::string label;
    std::string session_id;
    MessageRole role;
    std::optional<std::string> domain;  // nothing: no announcement
  };
  const std::vector<Case> cases = {
      {"assistant in a regular session", regular.id, MessageRole::Assistant, "regular"},
      {"assistant in a cron session", cron.id, MessageRole::Assistant, "cron"},
      {"assistant in a sub-agent child", child.id, MessageRole::Assistant, std::nullopt},
      {"assistant in an incognito session", incognito.id, MessageRole::Assistant, std::nullopt},
      {"text block in a regular session", regular.id, MessageRole::TextBlock, std::nullopt},
      {"user in a regular session", regular.id, MessageRole::User, std::nullopt},
      {"tool in a cron session", cron.id, MessageRole::Tool, std::nullopt},
      {"event in a regular session", regular.id, MessageRole::Event, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto events = event_bus()->subscribe();
    append_message(*db, c.session_id, message(c.role));
    // A marker emitted afterwards shows that nothing else was announced in between.
    emit_event("test:marker", nlohmann::json::object());
    std::vector<Event> seen;
    while (true) {
      auto e = events->receive_for(std::chrono::seconds(5));
      ASSERT_TRUE(e.has_value());
      if (e->topic == "test:marker") break;
      if (e->topic == "session:unread_changed") seen.push_back(*e);
    }
    if (c.domain) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(*seen[0].payload, (nlohmann::json{{"sessionId", c.session_id}, {"domain", *c.domain}}));
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST_F(MessagesTest, ResearchSessionsAreRefusedAndNothingIsWritten) {
  const auto s = create_session(*db, "ov-main");
  exec("UPDATE sessions SET kind = 'personal_assistant_research', updated_at = 'old' WHERE id = '" + s.id + "'");
  EXPECT_EQ(error_of([&] { append_message(*db, s.id, message(MessageRole::User)); }),
            "Private research messages require sealed stream persistence");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(query_text("SELECT updated_at FROM sessions"), "old");

  // The sealed path writes through insert_message; the history reads never show it.
  {
    auto w = db->lock_writer();
    insert_message(w.db(), s.id, message(MessageRole::User), "2024-01-01T00:00:00+00:00");
  }
  EXPECT_TRUE(load_session_messages(*db, s.id).empty());
  EXPECT_EQ(load_latest_history_page(*db, s.id, 10).total_count, 0);
  EXPECT_TRUE(load_messages_after(*db, s.id, 0, 10).messages.empty());
}

TEST_F(MessagesTest, InsertMessageJoinsTheCallersTransaction) {
  const auto s = create_session(*db, "ov-main");
  {
    auto w = db->lock_writer();
    SQLite::Transaction tx(w.db());
    insert_message(w.db(), s.id, message(MessageRole::User), "t");
    // Dropped without commit: the row goes with the transaction.
  }
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_THAT(error_of([&] {
                auto w = db->lock_writer();
                insert_message(w.db(), "no-such-session", message(MessageRole::User), "t");
              }),
              HasSubstr("FOREIGN KEY"));
}

TEST_F(MessagesTest, StoredRowsMapByTheirColumnTypes) {
  const auto s = create_session(*db, "ov-main");
  const std::string sid = "'" + s.id + "'";
  exec("INSERT INTO messages (id, session_id, role, content, timestamp, is_error) VALUES "
       "(1, " + sid + ", 'system', 'x', 't', NULL), (2, " + sid + ", 'assistant', 'x', 't', 0), "
       "(3, " + sid + ", 'tool', 'x', 't', 7)");
  const auto all = load_session_messages(*db, s.id);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].role, MessageRole::User) << "a role outside the six reads as user";
  EXPECT_EQ(all[0].is_error, std::nullopt);
  EXPECT_EQ(all[1].is_error, false);
  EXPECT_EQ(all[2].is_error, true) << "any non-zero value is an error";

  const std::string strict_head =
      "SELECT id, session_id, role, content, timestamp, attachments_meta, model, tokens_in, tokens_out, "
      "reasoning_effort, tool_call_id, tool_name, tool_arguments, tool_result, tool_duration_ms, is_error, "
      "thinking, ttft_ms, tokens_in_last, tokens_cache_creation, tokens_cache_read";
  struct Case {
    std::string label;
    std::string sql;
    std::string error;  // empty: maps, with the three trailing values absent
  };
  const std::vector<Case> cases = {
      {"without the trailing columns", strict_head + " FROM messages WHERE id = 2", ""},
      {"trailing columns of another type", strict_head + ", 1, 2.5, x'00' FROM messages WHERE id = 2", ""},
      {"a number where text is required",
       replaced(strict_head, "session_id, role,", "session_id, 5 AS role,") +
           " FROM messages WHERE id = 2",
       "column 2 (role) holds integer, expected text"},
      {"text where a number is required",
       replaced(strict_head, "tokens_in,", "'many' AS tokens_in,") + " FROM messages WHERE id = 2",
       "column 7 (tokens_in) holds text, expected integer or null"},
      {"a NULL timestamp", replaced(strict_head, "timestamp,", "NULL AS timestamp,") +
                               " FROM messages WHERE id = 2",
       "column 4 (timestamp) holds null, expected text"},
  };
  auto reader = db->acquire_reader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SQLite::Statement st(reader.db(), c.sql);
    ASSERT_TRUE(st.executeStep());
    if (c.error.empty()) {
      const SessionMessage m = session_message_from_row(st);
      EXPECT_EQ(m.id, 2);
      EXPECT_EQ(m.tool_metadata, std::nullopt);
      EXPECT_EQ(m.stream_status, std::nullopt);
      EXPECT_EQ(m.persistence_run_id, std::nullopt);
    } else {
      EXPECT_THAT(error_of([&] { session_message_from_row(st); }), HasSubstr(c.error));
    }
  }
}

TEST_F(MessagesTest, AnUnmappableRowFailsTheWholeHistoryRead) {
  const auto s = create_session(*db, "ov-main");
  conversation(s.id, "ua");
  exec("UPDATE messages SET tokens_in = 'lots' WHERE role = 'assistant'");
  EXPECT_THAT(error_of([&] { load_session_messages(*db, s.id); }), HasSubstr("tokens_in"));
  EXPECT_THAT(error_of([&] { load_latest_history_page(*db, s.id, 1); }), HasSubstr("tokens_in"));
}

TEST_F(MessagesTest, LatestPageStartsAtTheUserMessageOfItsTurn) {
  const auto s = create_session(*db, "ov-main");
  const auto other = create_session(*db, "ov-main");
  // Another session's user message sits between this session's rows: it must not be taken
  // as this session's turn boundary.
  const auto a = conversation(s.id, "uat");
  conversation(other.id, "u");
  const auto b = conversation(s.id, "aua");
  const auto c = conversation(other.id, "u");
  const auto d = conversation(s.id, "at");
  // s: u0 a1 t2 a3 u4 a5 a6 t7
  struct Case {
    std::int64_t limit;
    std::vector<std::int64_t> ids;
    bool has_older;
  };
  const std::vector<Case> cases = {
      {1, {b[1], b[2], d[0], d[1]}, true},       // t7 extended back to u4
      {4, {b[1], b[2], d[0], d[1]}, true},       // already starts at u4
      {5, {a[0], a[1], a[2], b[0], b[1], b[2], d[0], d[1]}, false},  // a3 extended to u0
      {100, {a[0], a[1], a[2], b[0], b[1], b[2], d[0], d[1]}, false},
      {0, {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.limit);
    const HistoryPage page = load_latest_history_page(*db, s.id, k.limit);
    EXPECT_EQ(ids_of(page.messages), k.ids);
    EXPECT_EQ(page.has_older, k.has_older);
    EXPECT_EQ(page.total_count, 8);
  }
  (void)c;
}

TEST_F(MessagesTest, WithoutAnEarlierUserMessageThePageExtendsToTheFirstVisibleMessage) {
  const auto s = create_session(*db, "ov-main");
  const auto ids = conversation(s.id, "aata");
  const HistoryPage page = load_latest_history_page(*db, s.id, 2);
  EXPECT_EQ(ids_of(page.messages), ids);
  EXPECT_FALSE(page.has_older);

  const HistoryPage empty = load_latest_history_page(*db, "no-such-session", 5);
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_EQ(empty.total_count, 0);
  EXPECT_FALSE(empty.has_older);
}

TEST_F(MessagesTest, ALongTurnExtendsThePageWithoutAnUpperBound) {
  const auto s = create_session(*db, "ov-main");
  const std::int64_t user = append_message(*db, s.id, message(MessageRole::User, "start"));
  {
    auto w = db->lock_writer();
    SQLite::Transaction tx(w.db());
    for (int i = 0; i < 250; ++i) insert_message(w.db(), s.id, message(MessageRole::TextBlock), "t");
    tx.commit();
  }
  const HistoryPage page = load_latest_history_page(*db, s.id, 3);
  ASSERT_EQ(page.messages.size(), 251u);
  EXPECT_EQ(page.messages.front().id, user);
  EXPECT_FALSE(page.has_older);
}

TEST_F(MessagesTest, AlignmentLeavesPagesThatNeedNoneAlone) {
  const auto s = create_session(*db, "ov-main");
  const auto ids = conversation(s.id, "uaua");
  auto reader = db->acquire_reader();
  const auto all = load_session_messages(*db, s.id);
  struct Case {
    std::string label;
    std::vector<SessionMessage> page;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"starts at a user message", {all[2], all[3]}, {ids[2], ids[3]}},
      {"first message of the session", {all[0]}, {ids[0]}},
      {"starts mid-turn", {all[3]}, {ids[2], ids[3]}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.label);
    align_user_boundary(reader.db(), s.id, c.page);
    EXPECT_EQ(ids_of(c.page), c.expected);
  }
}

TEST_F(MessagesTest, PagesAfterAMessageRunToTheEndOfTheirTurn) {
  const auto s = create_session(*db, "ov-main");
  const auto m = conversation(s.id, "uaatuta");
  // s: u0 a1 a2 t3 u4 t5 a6
  struct Case {
    std::string label;
    std::int64_t after;
    std::int64_t limit;
    std::vector<std::int64_t> ids;
    bool has_newer;
  };
  const std::vector<Case> cases = {
      {"extended to just before the next user message", 0, 2, {m[0], m[1], m[2], m[3]}, true},
      {"ending right before a user message stays", m[0], 3, {m[1], m[2], m[3]}, true},
      {"the last turn runs to the last message", m[3], 2, {m[4], m[5], m[6]}, false},
      {"a limit covering the rest", m[4], 10, {m[5], m[6]}, false},
      {"after the last message", m[6], 5, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const MessagesAfterPage page = load_messages_after(*db, s.id, c.after, c.limit);
    EXPECT_EQ(ids_of(page.messages), c.ids);
    EXPECT_EQ(page.has_newer, c.has_newer);
  }
}

TEST_F(MessagesTest, PagingForwardVisitsEveryMessageOnce) {
  const auto s = create_session(*db, "ov-main");
  const auto m = conversation(s.id, "uatatauaua");
  // s: u0 a1 t2 a3 t4 a5 | u6 a7 | u8 a9 -- three turns, the last one ending the session.
  // Every page ends at the end of a turn, so a page cut short inside the last turn shows
  // here even with a limit of 1; limits that do and do not divide the ten messages.
  const std::vector<std::int64_t> first(m.begin(), m.begin() + 6);
  const std::vector<std::int64_t> second{m[6], m[7]};
  const std::vector<std::int64_t> third{m[8], m[9]};
  const std::vector<std::int64_t> last_two_turns{m[6], m[7], m[8], m[9]};
  const std::vector<std::int64_t> first_two_turns(m.begin(), m.begin() + 8);
  struct Case {
    std::int64_t limit;
    std::vector<std::vector<std::int64_t>> pages;
  };
  const Case cases[] = {
      {1, {first, second, third}},    {2, {first, second, third}}, {3, {first, last_two_turns}},
      {4, {first, last_two_turns}},   {5, {first, last_two_turns}}, {7, {first_two_turns, third}},
      {10, {m}},                      {11, {m}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    std::vector<std::vector<std::int64_t>> pages;
    std::vector<std::int64_t> seen;
    std::int64_t after = 0;
    bool has_newer = true;
    for (int round = 0; round < 20 && has_newer; ++round) {
      const MessagesAfterPage page = load_messages_after(*db, s.id, after, c.limit);
      ASSERT_FALSE(page.messages.empty()) << "a page that said newer messages exist led to none";
      pages.push_back(ids_of(page.messages));
      seen.insert(seen.end(), pages.back().begin(), pages.back().end());
      has_newer = page.has_newer;
      after = page.messages.back().id;
    }
    EXPECT_EQ(seen, m);
    EXPECT_EQ(pages, c.pages);
    EXPECT_FALSE(has_newer) << "the page holding the last message still says newer messages exist";
    EXPECT_FALSE(load_messages_after(*db, s.id, after, c.limit).has_newer);
  }
}

}  // namespace
}  // namespace ov::core::session
