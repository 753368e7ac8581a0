#include "ov/agent_runtime/engine/initial_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/turn_end_test_support.hpp"
#include "ov/core/session/messages.hpp"
#include "ov/core/session/typed_mentions.hpp"

namespace ov::agent_runtime::engine {
namespace {

using core::MentionKind;
using ::testing::HasSubstr;

// A receipt mention of the user's message anchored at [start, end).
ReceiptMention receipt_mention(std::string id, std::uint64_t start, std::uint64_t end,
                               MentionResolutionStatus status = MentionResolutionStatus::Resolved) {
  return ReceiptMention{.display_label = "label",
                        .kind = MentionKind::File,
                        .mention_id = std::move(id),
                        .source_anchor = core::InlineAnchor{"item-1", "sha256:d", start, end},
                        .status = status,
                        .target_id = "a.txt"};
}

TEST(InitialContextEvent, KeysAreSortedAndALaterPassIsAReplay) {
  const TypedMentionReceipt receipt{.canonical_text_fingerprint = "c", .context_fingerprint = "x"};
  const std::vector<SelectedAgentRecord> agents = {{.agent_ref = "agent_ref_1",
                                                    .mention_id = "m0",
                                                    .agent_id = "helper",
                                                    .display_name = "Helper",
                                                    .session_id = "s",
                                                    .current_agent_id = "ov-main"}};
  InitialContextCommit commit{.receipt = &receipt,
                              .agent_bindings = &agents,
                              .skill_allowed_tools = {"read"},
                              .run_context_source = RunContextSource::CrossSession,
                              .attempt_no = 1};
  EXPECT_EQ(initial_context_event_json(commit),
            R"({"agentBindings":[{"agentId":"helper","bindingRef":"agent_ref_1","displayAlias":"Helper",)"
            R"("mentionId":"m0","parentSessionId":"s","parentTurnId":null,"principalAgentId":"ov-main"}],)"
            R"("attemptNo":1,"fileSnapshots":[],"receipt":{"canonicalTextFingerprint":"c","contextFingerprint":"x",)"
            R"("contractVersion":3,"legacyCompatibility":false,"mentionWireVersion":1,"mentions":[]},)"
            R"("replayed":false,"resourceSnapshotVersion":2,"revision":0,"runContextSource":"cross_session",)"
            R"("skillAllowedTools":["read"],"type":"initial_context_committed"})");
  commit.attempt_no = 2;
  commit.run_context_source.reset();
  const nlohmann::json replay = nlohmann::json::parse(initial_context_event_json(commit));
  EXPECT_TRUE(replay["replayed"].get<bool>());
  EXPECT_TRUE(replay["runContextSource"].is_null());
}

class InitialContextTest : public testing::TurnEndTest {
 protected:
  const std::string message = "Read @a.txt and @b.txt";  // spans [5,11) and [16,22)
  std::int64_t user_message_id = 0;
  TypedMentionReceipt receipt;
  std::shared_ptr<std::atomic<bool>> committed = std::make_shared<std::atomic<bool>>(false);

  void SetUp() override {
    TurnEndTest::SetUp();
    core::session::NewMessage user{.role = core::session::MessageRole::User, .content = message};
    user.attachments_meta = R"({"source":"composer","files":[1]})";
    user_message_id = core::session::append_message(*db, session, user);
    exec("UPDATE chat_turns SET user_message_id = " + std::to_string(user_message_id) + " WHERE id = '" + turn + "'");
    receipt.canonical_text_fingerprint = core::canonical_text_fingerprint(message);
    receipt.context_fingerprint = "ctx";
    receipt.mentions = {receipt_mention("m0", 5, 11),
                        receipt_mention("m1", 16, 22, MentionResolutionStatus::Rejected)};
  }

  InitialContextCommit commit_of(std::uint32_t attempt) {
    return InitialContextCommit{.sink = coordinator.get(),
                                .db = db,
                                .session_id = session,
                                .chat_turn_id = turn,
                                .user_message = message,
                                .receipt = &receipt,
                                .attempt_no = attempt,
                                .committed = committed};
  }

  std::string stored_meta() {
    return text("SELECT attachments_meta FROM messages WHERE id = " + std::to_string(user_message_id));
  }
};

TEST_F(InitialContextTest, EveryPassJournalsItsContextAndProjectsTheResolvedMentions) {
  const InitialContextOutcome first = commit_initial_context(commit_of(1));
  EXPECT_GT(first.durable_seq, 0u);
  EXPECT_TRUE(first.projected);
  EXPECT_TRUE(committed->load());
  EXPECT_EQ(number("SELECT COUNT(*) FROM chat_stream_journal WHERE payload LIKE '%initial_context_committed%'"), 1);

  const nlohmann::ordered_json meta = nlohmann::ordered_json::parse(stored_meta());
  // Keys the message had keep their place; only the receipt is added.
  EXPECT_EQ(meta.begin().key(), "source");
  EXPECT_EQ(meta["files"], nlohmann::ordered_json::array({1}));
  const auto& projected = meta["typed_mention_receipt"];
  EXPECT_EQ(projected.dump(),
            R"({"canonicalTextFingerprint":")" + receipt.canonical_text_fingerprint +
                R"(","contextFingerprint":"ctx","mentionWireVersion":1,"mentions":[{"displayLabel":"label",)"
                R"("endUtf8":11,"kind":"file","mentionId":"m0","origin":"first_party_composer_gesture",)"
                R"("raw":"@a.txt","startUtf8":5,"status":"resolved","targetId":"a.txt"}],)"
                R"("promptContractVersion":3,"receiptVersion":1,"sourceJournalSeq":)" +
                std::to_string(first.durable_seq) + "}");

  // A retry pass records its own event and moves the receipt to its newer sequence number.
  ASSERT_EQ(coordinator->begin_attempt("p", "m", "openai_chat"), 2u);
  const InitialContextOutcome second = commit_initial_context(commit_of(2));
  EXPECT_GT(second.durable_seq, first.durable_seq);
  EXPECT_EQ(nlohmann::json::parse(stored_meta())["typed_mention_receipt"]["sourceJournalSeq"], second.durable_seq);
  EXPECT_THAT(text("SELECT payload FROM chat_stream_journal WHERE attempt_no = 2"),
              HasSubstr(R"("attemptNo":2)"));
}

TEST_F(InitialContextTest, AReceiptThatDoesNotMatchTheStoredMessageWritesNothing) {
  // `sql` runs before the commit with $SESSION and $MESSAGE replaced by the ids.
  struct Case {
    const char* name;
    std::string sql;
    std::function<void(TypedMentionReceipt&)> change;
  };
  const auto keep = [](TypedMentionReceipt&) {};
  const Case cases[] = {
      {"incognito session", "UPDATE sessions SET incognito = 1 WHERE id = '$SESSION'", keep},
      {"message edited after the turn started",
       "UPDATE messages SET content = 'Read @a.txt and @b.txt!' WHERE id = $MESSAGE", keep},
      {"overlapping spans", "",
       [](TypedMentionReceipt& r) { r.mentions = {receipt_mention("m0", 5, 11), receipt_mention("m1", 7, 22)}; }},
      {"span beyond the message", "",
       [](TypedMentionReceipt& r) { r.mentions = {receipt_mention("m0", 5, 11), receipt_mention("m1", 50, 51)}; }},
      {"only unresolved mentions", "",
       [](TypedMentionReceipt& r) {
         r.mentions = {receipt_mention("m0", 5, 11, MentionResolutionStatus::Unavailable)};
       }},
      {"legacy receipt", "", [](TypedMentionReceipt& r) { r.legacy_compatibility = true; }},
  };
  const TypedMentionReceipt original = receipt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE sessions SET incognito = 0");
    exec("UPDATE messages SET content = '" + message + "', attachments_meta = NULL WHERE id = " +
         std::to_string(user_message_id));
    receipt = original;
    if (!c.sql.empty()) {
      std::string sql = c.sql;
      if (const auto at = sql.find("$SESSION"); at != std::string::npos) sql.replace(at, 8, session);
      if (const auto at = sql.find("$MESSAGE"); at != std::string::npos) {
        sql.replace(at, 8, std::to_string(user_message_id));
      }
      exec(sql);
    }
    c.change(receipt);
    const InitialContextOutcome outcome = commit_initial_context(commit_of(1));
    EXPECT_FALSE(outcome.projected);
    EXPECT_TRUE(committed->load());  // the event itself is always recorded
    EXPECT_EQ(stored_meta(), "<null>");
  }
}

TEST(TypedSnapshotCleanup, RemovesOnlyTheTurnsUncommittedSnapshotFiles) {
  ov::testing::TempDataDir dir;
  const std::filesystem::path attachments = dir.path() / "attachments" / "s1";
  std::filesystem::create_directories(attachments);
  const auto touch = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };
  touch(attachments / "context-snapshot-run_a");
  touch(attachments / "context-snapshot-run_b");
  touch(attachments / "notes.txt");
  touch(dir.path() / "context-snapshot-run_outside");

  auto committed = std::make_shared<std::atomic<bool>>(true);
  { TypedSnapshotCleanupGuard guard("s1", {"context-snapshot-run_a"}, committed); }
  EXPECT_TRUE(std::filesystem::exists(attachments / "context-snapshot-run_a"));  // committed: kept

  committed->store(false);
  {
    TypedSnapshotCleanupGuard guard("s1",
                                    {"context-snapshot-run_a", "notes.txt", "../../context-snapshot-run_outside",
                                     "context-snapshot-run_missing"},
                                    committed);
  }
  EXPECT_FALSE(std::filesystem::exists(attachments / "context-snapshot-run_a"));
  EXPECT_TRUE(std::filesystem::exists(attachments / "context-snapshot-run_b"));
  EXPECT_TRUE(std::filesystem::exists(attachments / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "context-snapshot-run_outside"));

  // A session id that is not one path component removes nothing.
  { TypedSnapshotCleanupGuard guard("../attachments/s1", {"context-snapshot-run_b"}, committed); }
  EXPECT_TRUE(std::filesystem::exists(attachments / "context-snapshot-run_b"));
}

}  // namespace
}  // namespace ov::agent_runtime::engine
