#include "ov/core/runtime/stream_recovery.hpp"

#include <poll.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/ids.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/subprocess.hpp"
#include "ov/core/session/interrupted_commit.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/stream_spool.hpp"
#include "ov/testing/temp_dir.hpp"
#include "runtime/stream_recovery_support.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::core {
namespace {

using ov::testing::error_of;

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;
using json = nlohmann::json;
using testing::journal_batch;
using testing::start_test_run;
using testing::TestRun;
using testing::text_delta;

std::string tool_call(const std::string& id, const std::string& name, const std::string& arguments) {
  return json{{"type", "tool_call"}, {"call_id", id}, {"name", name}, {"arguments", arguments}, {"replay_safe", false}}
      .dump();
}
std::string tool_result(const std::string& id, const std::string& result, bool is_error = false) {
  return json{{"type", "tool_result"}, {"call_id", id},        {"name", "tool"},       {"result", result},
              {"duration_ms", 3},      {"is_error", is_error}, {"replay_safe", false}, {"tool_metadata", nullptr}}
      .dump();
}
std::string thinking_delta(const std::string& content) {
  return json{{"type", "thinking_delta"}, {"content", content}}.dump();
}

// Decoded events as the journal decoder hands them over, numbered from `first`.
std::vector<session::DecodedStreamEvent> decoded(const std::vector<std::string>& events, std::uint64_t first = 1) {
  std::vector<session::DecodedStreamEvent> out;
  std::uint64_t seq = first;
  for (const std::string& text : events) {
    session::DecodedStreamEvent event;
    event.attempt_no = 1;
    event.seq_start = seq;
    event.seq = seq++;
    event.event = text;
    const json parsed = json::parse(text);
    const std::string type = parsed.value("type", "");
    if (type == "text_delta") event.kind = session::StreamEventKind::TextDelta;
    if (type == "thinking_delta") event.kind = session::StreamEventKind::ThinkingDelta;
    if (type == "tool_call") event.kind = session::StreamEventKind::ToolCall;
    if (type == "tool_result") event.kind = session::StreamEventKind::ToolResult;
    event.content = parsed.value("content", "");
    out.push_back(std::move(event));
  }
  return out;
}

// ----- the pieces -----

TEST(StreamRecoveryTexts, ReasonsNotesAndNoticesFollowTheCause) {
  EXPECT_EQ(recovery_interrupt_reason(true), "crash_recovery");
  EXPECT_EQ(recovery_interrupt_reason(false), "shutdown");
  EXPECT_EQ(recovery_history_note(true),
            "[系统事件] 上一轮回复意外中断(进程异常退出)。上方已产生的部分内容已保留,但可能不完整。");
  EXPECT_EQ(recovery_history_note(false),
            "[系统事件] "
            "应用在此轮回复过程中被关闭。上方已产生的部分内容和工具调用已保留。用户重新打开会话后,请从中断处继续。");
  EXPECT_EQ(recovery_user_notice(true), "上次会话异常中断,已保留中断前的内容");
  EXPECT_EQ(recovery_user_notice(false), "应用已关闭,中断前的内容已保留");

  const session::NewMessage notice = build_turn_notice_message("n", true);
  EXPECT_EQ(notice.role, session::MessageRole::Event);
  EXPECT_EQ(notice.is_error, true);
  EXPECT_FALSE(notice.timestamp.empty());
  EXPECT_EQ(build_turn_notice_message("n", false).is_error, std::nullopt);
  const session::NewMessage answer = build_assistant_text_message("hi");
  EXPECT_EQ(answer.role, session::MessageRole::Assistant);
  EXPECT_EQ(answer.content, "hi");
}

TEST(StreamRecoveryPieces, ProviderShapes) {
  const std::vector<std::pair<std::string, std::optional<ApiType>>> cases = {
      {"anthropic", ApiType::Anthropic},
      {"openai_chat", ApiType::OpenaiChat},
      {"openai-chat", ApiType::OpenaiChat},
      {"openai", ApiType::OpenaiChat},
      {"openai_responses", ApiType::OpenaiResponses},
      {"openai-responses", ApiType::OpenaiResponses},
      {"responses", ApiType::OpenaiResponses},
      {"codex", ApiType::Codex},
      {"Anthropic", std::nullopt},
      {"", std::nullopt},
      {"gemini", std::nullopt},
  };
  for (const auto& [text, shape] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_provider_shape(text), shape);
  }
}

TEST(StreamRecoveryPieces, SnapshotOwnerPrefixAndNames) {
  const std::string run = "0f1e2d3c-4b5a-4968-8776-655443322110";
  const std::string prefix = "context-snapshot-run_0f1e2d3c4b5a49688776655443322110-";
  EXPECT_EQ(parse_typed_resource_owner(run), prefix);
  EXPECT_EQ(parse_typed_resource_owner("0F1E2D3C-4B5A-4968-8776-655443322110"), prefix);
  EXPECT_EQ(error_of([] { parse_typed_resource_owner("run-1"); }), "typed-resource persistence owner is not a UUID");

  const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
      {prefix + "plan.md", run},
      {prefix + "a-b-c", run},
      {prefix, std::nullopt},                                                      // no rest
      {"context-snapshot-run_0f1e2d3c4b5a4968877665544332211-x", std::nullopt},    // 31 digits
      {"context-snapshot-run_0f1e2d3c4b5a49688776655443322110x-x", std::nullopt},  // 33 characters
      {"context-snapshot-run_0f1e2d3c-4b5a-4968-8776-655443322110-x", std::nullopt},
      {"context-snapshot-run_zf1e2d3c4b5a49688776655443322110-x", std::nullopt},
      {"notes.md", std::nullopt},
  };
  for (const auto& [name, owner] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(typed_snapshot_owner_run(name), owner);
  }
}

TEST(RemoveBeneath, RemovesOneEntryWithoutFollowingLinks) {
  ov::testing::TempDir dir;
  dir.write("root/a/file.txt", "x");
  dir.write("outside/secret.txt", "keep");
  fs::create_symlink(dir / "outside/secret.txt", dir / "root/a/link.txt");
  fs::create_directory_symlink(dir / "outside", dir / "root/hop");
  const fs::path root = dir / "root";

  remove_beneath(root, "a/file.txt");
  EXPECT_FALSE(fs::exists(dir / "root/a/file.txt"));
  remove_beneath(root, "a//link.txt");
  EXPECT_FALSE(fs::is_symlink(dir / "root/a/link.txt"));
  EXPECT_TRUE(fs::exists(dir / "outside/secret.txt")) << "a link is removed, never its target";

  const auto os_errno = [&](const fs::path& r, const fs::path& rel) {
    try {
      remove_beneath(r, rel);
    } catch (const ov::OsError& e) {
      return e.errno_value();
    }
    return 0;
  };
  EXPECT_EQ(os_errno(root, "a/missing.txt"), ENOENT);
  // A link on the way is refused by the kernel as a loop or as not a directory.
  EXPECT_THAT(os_errno(root, "hop/secret.txt"), ::testing::AnyOf(ELOOP, ENOTDIR));
  EXPECT_THAT(os_errno(dir / "root/hop", "secret.txt"), ::testing::AnyOf(ELOOP, ENOTDIR));
  EXPECT_NE(os_errno(root, "a"), 0) << "a directory is not removed";
  EXPECT_TRUE(fs::exists(dir / "outside/secret.txt"));

  const std::string refused = "beneath-open requires an absolute root and a non-empty normal relative path";
  for (const char* rel : {"a/../b", "./a", "/etc/passwd", ""}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(error_of([&] { remove_beneath(root, rel); }), refused);
  }
  EXPECT_EQ(error_of([&] { remove_beneath("relative/root", "a"); }), refused);
  EXPECT_EQ(error_of([&] { remove_beneath("/srv/../etc", "a"); }),
            "canonical beneath-open root has an invalid component");
}

TEST(RebuildTurnMessages, ProviderShapes) {
  const auto events =
      decoded({thinking_delta("plan "), text_delta("Answer "), tool_call("c1", "read", R"({"path":"a"})"),
               tool_call("c2", "list", "not json"), tool_result("c1", "body"), text_delta("done")});
  struct Case {
    std::optional<ApiType> shape;
    json expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       json::parse(
           R"([{"role":"assistant","content":[{"type":"thinking","thinking":"plan"},{"type":"text","text":"Answer done"},
         {"type":"tool_use","id":"c1","name":"read","input":{"path":"a"}},{"type":"tool_use","id":"c2","name":"list","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"body"},
         {"type":"tool_result","tool_use_id":"c2","content":"Tool execution was interrupted","is_error":true}]}])")},
      {ApiType::OpenaiChat,
       json::parse(R"([{"role":"assistant","content":"Answer done","reasoning_content":"plan","tool_calls":[
         {"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},
         {"id":"c2","type":"function","function":{"name":"list","arguments":"not json"}}]},
         {"role":"tool","tool_call_id":"c1","content":"body"},
         {"role":"tool","tool_call_id":"c2","content":"Tool execution was interrupted"}])")},
      {ApiType::OpenaiResponses,
       json::parse(
           R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"plan\n\nAnswer done"}],"status":"completed"},
         {"type":"function_call","call_id":"c1","name":"read","arguments":"{\"path\":\"a\"}"},
         {"type":"function_call","call_id":"c2","name":"list","arguments":"not json"},
         {"type":"function_call_output","call_id":"c1","output":"body"},
         {"type":"function_call_output","call_id":"c2","output":"Tool execution was interrupted"}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape ? std::string(to_string(*c.shape)) : "none");
    json context = json::array({{{"role", "user"}, {"content", "hi"}}});
    rebuild_turn_messages_from_stream(context, events, 0, c.shape);
    json expected = json::array({{{"role", "user"}, {"content", "hi"}}});
    for (const json& m : c.expected) expected.push_back(m);
    EXPECT_EQ(context, expected);
  }

  // Events at or below the checkpoint are already in the context; blank answers add nothing.
  json context = json::array();
  rebuild_turn_messages_from_stream(context, decoded({text_delta("old"), text_delta("  \n ")}), 1, ApiType::Codex);
  EXPECT_EQ(context, json::array());
}

TEST(RebuildTurnMessages, RefusesEventsThatCannotBecomeMessages) {
  auto straddling = decoded({text_delta("a"), text_delta("b")});
  straddling[1].seq_start = 1;
  straddling[1].seq = 3;
  auto broken = decoded({text_delta("a"), text_delta("b")});
  broken[1].event = "{oops";
  struct Case {
    const char* name;
    std::vector<session::DecodedStreamEvent> events;
    std::uint64_t checkpoint;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"straddles", straddling, 1, "journal segment 1..3 straddles context checkpoint 1"},
      {"invalid json", broken, 0, "invalid journal event at seq 2 while rebuilding context: "},
      {"no call id", decoded({tool_call("", "read", "{}")}), 0, "tool_call at seq 1 has no call_id"},
      {"duplicate call", decoded({tool_call("c", "read", "{}"), tool_call("c", "read", "{}")}), 0,
       "duplicate durable tool_call id c"},
      {"result without call", decoded({tool_result("c", "x")}), 0, "tool_result has no durable tool_call c"},
      {"second result", decoded({tool_call("c", "read", "{}"), tool_result("c", "x"), tool_result("c", "y")}), 0,
       "duplicate durable tool_result for c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json context = json::array({"kept"});
    EXPECT_THAT(error_of([&] { rebuild_turn_messages_from_stream(context, c.events, c.checkpoint, std::nullopt); }),
                ::testing::StartsWith(c.error));
    EXPECT_EQ(context, json::array({"kept"})) << "a failed rebuild appends nothing";
  }
}

TEST(JournalAssistantText, TrailingAnswerAndVisibleOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string text;
    bool output;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "", false},
      {"after tool call", {text_delta("A"), tool_call("c", "t", "{}"), text_delta("B"), text_delta("C")}, "BC", true},
      {"thinking last", {text_delta("A"), thinking_delta("x")}, "", true},
      {"only empty text and a call", {text_delta(""), tool_call("c", "t", "{}")}, "", false},
      {"one thinking character", {thinking_delta("x")}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(journal_assistant_text(decoded(c.events)), c.text);
    EXPECT_EQ(journal_has_assistant_output(decoded(c.events)), c.output);
  }
}

// ----- typed-resource snapshot reconciliation -----

class ReconcileSnapshotsTest : public ::testing::Test {
 public:  // the damage cases of the table reach in
  ov::testing::TempDataDir data_;
  std::string run_id_ = "0f1e2d3c-4b5a-4968-8776-655443322110";
  std::string prefix_ = parse_typed_resource_owner(run_id_);
  std::string other_prefix_ = parse_typed_resource_owner("11111111-2222-4333-8444-555555555555");
  session::StreamRunRecord run_{.run_id = run_id_, .session_id = "sess-1", .status = "interrupted"};
  std::vector<session::StreamAttemptRecord> attempts_;
  std::vector<session::StreamJournalBlock> blocks_;

  // Journals `events` as the next block of attempt `attempt_no`.
  void journal(std::int64_t attempt_no, const std::vector<std::string>& events) {
    while (static_cast<std::int64_t>(attempts_.size()) < attempt_no) {
      attempts_.push_back({.run_id = run_id_,
                           .attempt_no = static_cast<std::int64_t>(attempts_.size()) + 1,
                           .durable_seq = run_.durable_seq});
    }
    const auto first = static_cast<std::uint64_t>(run_.durable_seq) + 1;
    const session::JournalBatch batch = journal_batch(run_id_, static_cast<std::uint32_t>(blocks_.size()), first,
                                                      events, static_cast<std::uint32_t>(attempt_no));
    const std::string payload = session::encode_journal_payload(batch.events);
    blocks_.push_back({.run_id = run_id_,
                       .attempt_no = batch.attempt_no,
                       .block_no = batch.block_no,
                       .seq_start = batch.seq_start,
                       .seq_end = batch.seq_end,
                       .checksum = session::journal_checksum(payload),
                       .payload = payload});
    run_.durable_seq = static_cast<std::int64_t>(batch.seq_end);
    attempts_[attempt_no - 1].durable_seq = run_.durable_seq;
  }
  std::string committed(const std::vector<std::string>& names, int version = 2) {
    json snapshots = json::array();
    for (const std::string& name : names) snapshots.push_back({{"snapshotName", name}});
    return json{{"type", "initial_context_committed"},
                {"resourceSnapshotVersion", version},
                {"attemptNo", 1},
                {"fileSnapshots", snapshots}}
        .dump();
  }
  fs::path file(const std::string& name) { return data_.write("attachments/sess-1/" + name, "snapshot"); }
};

TEST_F(ReconcileSnapshotsTest, RemovesOnlyTheRunsUncommittedFiles) {
  json event = json::parse(committed({prefix_ + "a.md"}));
  event["fileSnapshots"].push_back({{"snapshotName", nullptr}});
  event["fileSnapshots"].push_back({{"kind", "file"}});
  journal(1, {event.dump(), text_delta("x")});
  const fs::path a = file(prefix_ + "a.md");
  const fs::path b = file(prefix_ + "b.md");
  const fs::path foreign = file(other_prefix_ + "b.md");
  const fs::path plain = file("upload.png");
  EXPECT_EQ(reconcile_run_typed_snapshots(run_, attempts_, blocks_), 1u);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(plain));
}

TEST_F(ReconcileSnapshotsTest, OlderSnapshotVersionCommitsNothing) {
  journal(1, {committed({prefix_ + "a.md"}, 1)});
  file(prefix_ + "a.md");
  file(prefix_ + "b.md");
  EXPECT_EQ(reconcile_run_typed_snapshots(run_, attempts_, blocks_), 2u);
}

TEST_F(ReconcileSnapshotsTest, MissingDirectoryRemovesNothing) {
  journal(1, {text_delta("x")});
  EXPECT_EQ(reconcile_run_typed_snapshots(run_, attempts_, blocks_), 0u);
}

TEST_F(ReconcileSnapshotsTest, AJournalThatCannotBeTrustedKeepsEveryFile) {
  struct Case {
    const char* name;
    std::function<void(ReconcileSnapshotsTest&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"attempts 1 and 3",
       [](auto& t) {
         t.attempts_.push_back({.run_id = t.run_id_, .attempt_no = 3, .durable_seq = t.run_.durable_seq});
       },
       "typed-resource stream attempt metadata is incomplete"},
      {"block of an unknown attempt", [](auto& t) { t.blocks_[0].attempt_no = 2; },
       "typed-resource journal has no matching attempt metadata"},
      {"checksum", [](auto& t) { t.blocks_[0].checksum[0] = t.blocks_[0].checksum[0] == '0' ? '1' : '0'; },
       "typed-resource journal checksum mismatch at 1..2"},
      {"foreign run", [](auto& t) { t.blocks_[0].run_id = "other"; }, "typed-resource journal run identity mismatch"},
      {"durable mismatch", [](auto& t) { t.run_.durable_seq = 5; },
       "typed-resource run durable sequence mismatch: attempts=2 run=5"},
      {"attempt durable mismatch",
       [](auto& t) {
         t.attempts_[0].durable_seq = 1;
         t.run_.durable_seq = 1;
       },
       "typed-resource journal durable sequence mismatch: attempt 1 journal=2 metadata=1"},
      {"name climbs out",
       [](auto& t) {
         t.blocks_.clear();
         t.attempts_.clear();
         t.run_.durable_seq = 0;
         t.journal(1, {t.committed({t.prefix_ + "../x"}), text_delta("x")});
       },
       "typed-resource journal snapshot is not owned by this run"},
      {"name not a string",
       [](auto& t) {
         t.blocks_.clear();
         t.attempts_.clear();
         t.run_.durable_seq = 0;
         t.journal(1, {json{{"type", "initial_context_committed"},
                            {"resourceSnapshotVersion", 2},
                            {"fileSnapshots", json::array({{{"snapshotName", 7}}})}}
                           .dump(),
                       text_delta("x")});
       },
       "typed-resource snapshot name is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blocks_.clear();
    attempts_.clear();
    run_.durable_seq = 0;
    journal(1, {committed({prefix_ + "a.md"}), text_delta("x")});
    const fs::path b = file(prefix_ + "b.md");
    c.damage(*this);
    EXPECT_EQ(error_of([&] { reconcile_run_typed_snapshots(run_, attempts_, blocks_); }), c.error);
    EXPECT_TRUE(fs::exists(b));
  }
}

// ----- the whole pass -----

class StreamRecoveryTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir data_;
  std::shared_ptr<session::SessionDB> db_ = session::SessionDB::open(data_ / "sessions.db");
  std::vector<RecoveryLogLine> log_;

  void recover(bool crashed) {
    recover_streams_at_startup(*db_, crashed, [&](const RecoveryLogLine& line) { log_.push_back(line); });
  }
  std::vector<std::string> messages_of_log() const {
    std::vector<std::string> out;
    for (const RecoveryLogLine& line : log_) out.push_back(line.level + " " + line.source + " " + line.message);
    return out;
  }

  struct RunRow {
    std::string status;
    std::int64_t accepted = 0, durable = 0, checkpoint = 0, committed = 0;
    std::optional<std::string> error;
  };
  RunRow run_row(const std::string& run_id) {
    auto reader = db_->acquire_reader();
    SQLite::Statement q(reader.db(),
                        "SELECT status, accepted_seq, durable_seq, checkpoint_seq, committed_seq, error "
                        "FROM chat_stream_runs WHERE run_id = ?1");
    q.bind(1, run_id);
    EXPECT_TRUE(q.executeStep());
    RunRow row{q.getColumn(0).getString(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64(),
               q.getColumn(3).getInt64(),  q.getColumn(4).getInt64(), std::nullopt};
    if (!q.getColumn(5).isNull()) row.error = q.getColumn(5).getString();
    return row;
  }
  std::vector<std::string> turn_row(const std::string& turn_id) {
    auto reader = db_->acquire_reader();
    SQLite::Statement q(
        reader.db(),
        "SELECT status, COALESCE(interrupt_reason, ''), COALESCE(error, '') FROM chat_turns WHERE id = ?1");
    q.bind(1, turn_id);
    EXPECT_TRUE(q.executeStep());
    return {q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()};
  }
  // "role|content|is_error" of the session's messages, oldest first.
  std::vector<std::string> messages(const std::string& session_id) {
    auto reader = db_->acquire_reader();
    SQLite::Statement q(reader.db(),
                        "SELECT role, content, COALESCE(is_error, 0) FROM messages WHERE session_id = ?1 ORDER BY id");
    q.bind(1, session_id);
    std::vector<std::string> out;
    while (q.executeStep()) {
      out.push_back(
          fmt::format("{}|{}|{}", q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt()));
    }
    return out;
  }
  std::pair<std::optional<std::string>, std::int64_t> session_context(const std::string& session_id) {
    auto reader = db_->acquire_reader();
    SQLite::Statement q(reader.db(), "SELECT context_json, context_revision FROM sessions WHERE id = ?1");
    q.bind(1, session_id);
    EXPECT_TRUE(q.executeStep());
    std::optional<std::string> text;
    if (!q.getColumn(0).isNull()) text = q.getColumn(0).getString();
    return {text, q.getColumn(1).getInt64()};
  }
  void exec(const std::string& sql, const std::vector<std::string>& args = {}) {
    auto writer = db_->lock_writer();
    SQLite::Statement st(writer.db(), sql);
    for (std::size_t i = 0; i < args.size(); ++i) st.bind(static_cast<int>(i + 1), args[i]);
    st.exec();
  }
  fs::path spool(const std::string& run_id) const { return data_ / "stream_spool" / (run_id + ".log"); }
  std::vector<std::string> quarantined(const std::string& run_id) const {
    std::vector<std::string> out;
    if (!fs::exists(data_ / "stream_spool")) return out;
    for (const auto& entry : fs::directory_iterator(data_ / "stream_spool")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(run_id + ".corrupt.")) out.push_back(name);
    }
    return out;
  }
  static std::uint64_t payload_bytes(const std::vector<session::JournalBatch>& batches) {
    std::uint64_t total = 0;
    for (const auto& batch : batches) total += session::encode_journal_payload(batch.events).size();
    return total;
  }
};

TEST_F(StreamRecoveryTest, NothingToRecoverLogsAndWritesNothing) {
  const std::string session_id = session::create_session(*db_, "ov-main").id;
  const auto before = session_context(session_id);
  recover(true);
  EXPECT_THAT(log_, IsEmpty());
  EXPECT_THAT(messages(session_id), IsEmpty());
  EXPECT_EQ(session_context(session_id), before);
}

TEST_F(StreamRecoveryTest, ConvergesARunningRunWithTheTextsOfItsCause) {
  for (const bool crashed : {true, false}) {
    SCOPED_TRACE(crashed ? "crash" : "clean shutdown");
    log_.clear();
    const TestRun run = start_test_run(*db_);
    const std::vector<session::JournalBatch> batches = {
        journal_batch(run.run_id, 0, 1, {text_delta("Hello "), tool_call("c1", "read", R"({"path":"a"})")}),
        journal_batch(run.run_id, 1, 3, {tool_result("c1", "file body"), text_delta("world"), text_delta("!")}),
    };
    for (const auto& batch : batches) {
      session::append_journal_batch(*db_, batch);
      session::append_stream_spool(run.run_id, batch);  // the same batches also reached the spool
    }
    // A snapshot file the run froze but never committed.
    const fs::path stray =
        data_.write("attachments/" + run.session_id + "/" + parse_typed_resource_owner(run.run_id) + "x.md", "frozen");

    recover(crashed);

    const RunRow row = run_row(run.run_id);
    EXPECT_EQ(row.status, "recovered");
    EXPECT_EQ(std::vector<std::int64_t>({row.accepted, row.durable, row.checkpoint, row.committed}),
              std::vector<std::int64_t>({5, 5, 5, 5}));
    EXPECT_EQ(row.error, std::nullopt);
    EXPECT_EQ(turn_row(run.turn_id),
              (std::vector<std::string>{"interrupted", std::string(recovery_interrupt_reason(crashed)), ""}));
    const std::vector<std::string> stored = messages(run.session_id);
    ASSERT_GE(stored.size(), 2u);
    EXPECT_EQ(stored[stored.size() - 2], "assistant|world!|0");
    EXPECT_EQ(stored.back(), fmt::format("event|{}|{}", recovery_user_notice(crashed), crashed ? 1 : 0));

    const auto [context_text, revision] = session_context(run.session_id);
    ASSERT_TRUE(context_text.has_value());
    EXPECT_EQ(json::parse(*context_text),
              json::parse(fmt::format(
                  R"([{{"role":"assistant","content":[{{"type":"text","text":"Hello world!"}},
                      {{"type":"tool_use","id":"c1","name":"read","input":{{"path":"a"}}}}]}},
                      {{"role":"user","content":[{{"type":"tool_result","tool_use_id":"c1","content":"file body"}}]}},
                      {{"role":"assistant","content":{}}}])",
                  json(std::string(recovery_history_note(crashed))).dump())));
    EXPECT_EQ(revision, 1);

    EXPECT_FALSE(fs::exists(spool(run.run_id)));
    EXPECT_THAT(quarantined(run.run_id), IsEmpty());
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_THAT(messages_of_log(),
                ElementsAre(fmt::format("info context_materialization_recovery removed 1 uncommitted typed-resource "
                                        "snapshot(s) for run {}",
                                        run.run_id),
                            fmt::format("info stream_recovery recovered durable stream run {} through seq 5 bytes={}",
                                        run.run_id, payload_bytes(batches))));
  }
}

TEST_F(StreamRecoveryTest, ARunThatJournalledNothingEndsWithTheNoticeAlone) {
  const TestRun run = start_test_run(*db_, "channel", std::nullopt);
  recover(false);
  EXPECT_EQ(run_row(run.run_id).status, "recovered");
  EXPECT_EQ(turn_row(run.turn_id), (std::vector<std::string>{"interrupted", "shutdown", ""}));
  EXPECT_EQ(messages(run.session_id), std::vector<std::string>{fmt::format("event|{}|0", recovery_user_notice(false))});
  EXPECT_EQ(json::parse(session_context(run.session_id).first.value()),
            json::array({{{"role", "assistant"}, {"content", std::string(recovery_history_note(false))}}}));
}

TEST_F(StreamRecoveryTest, ATornJournalBlockSettlesTheRunThroughItsIntactPrefix) {
  const TestRun run = start_test_run(*db_);
  session::append_journal_batch(*db_, journal_batch(run.run_id, 0, 1, {text_delta("kept "), text_delta("text")}));
  session::append_journal_batch(*db_, journal_batch(run.run_id, 1, 3, {text_delta(" lost")}));
  // A torn write: the second block's bytes no longer match its checksum.
  exec("UPDATE chat_stream_journal SET payload = CAST(?1 AS BLOB) WHERE run_id = ?2 AND block_no = 1",
       {"[{\"seq\":3,\"event\":{\"type\":\"text_delta\",\"text\":\" LOST\"}}]", run.run_id});

  recover(true);

  const RunRow row = run_row(run.run_id);
  EXPECT_EQ(row.status, "recovered");
  EXPECT_EQ(row.committed, 2);
  ASSERT_TRUE(row.error.has_value());
  EXPECT_THAT(*row.error, HasSubstr("checksum"));
  const std::vector<std::string> stored = messages(run.session_id);
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(stored[stored.size() - 2], "assistant|kept text|0");
  ASSERT_FALSE(log_.empty());
  EXPECT_THAT(log_.back().message, HasSubstr("(truncated at corruption/gap)"));
}

TEST_F(StreamRecoveryTest, ImportsTheIntactPrefixOfADamagedSpoolAndQuarantinesIt) {
  const TestRun run = start_test_run(*db_, "http", "openai-chat");
  const auto first = journal_batch(run.run_id, 0, 1, {text_delta("one "), text_delta("two ")});
  const auto second = journal_batch(run.run_id, 1, 3, {text_delta("three "), text_delta("four")});
  session::append_journal_batch(*db_, first);
  session::append_stream_spool(run.run_id, first);
  session::append_stream_spool(run.run_id, second);  // only the spool got this one
  {
    std::ofstream torn(spool(run.run_id), std::ios::binary | std::ios::app);
    torn.write("\x10\x00\x00", 3);
  }

  recover(true);

  const std::string damage = "truncated stream spool header at frame 3";
  const RunRow row = run_row(run.run_id);
  EXPECT_EQ(row.status, "recovered");
  EXPECT_EQ(row.durable, 4);
  EXPECT_EQ(row.error, damage);
  EXPECT_EQ(turn_row(run.turn_id), (std::vector<std::string>{"interrupted", "crash_recovery", damage}));
  const std::vector<std::string> stored = messages(run.session_id);
  EXPECT_THAT(stored, Contains("assistant|one two three four|0"));
  const json context = json::parse(session_context(run.session_id).first.value());
  EXPECT_EQ(context[0], json::parse(R"({"role":"assistant","content":"one two three four"})"));

  EXPECT_FALSE(fs::exists(spool(run.run_id)));
  EXPECT_EQ(quarantined(run.run_id).size(), 1u);
  EXPECT_THAT(messages_of_log(),
              ElementsAre(fmt::format("warn stream_recovery emergency spool for run {} has a damaged tail: {}",
                                      run.run_id, damage),
                          fmt::format("info stream_recovery recovered durable stream run {} through seq 4 bytes={} "
                                      "(truncated at corruption/gap)",
                                      run.run_id, payload_bytes({first, second}))));
}

TEST_F(StreamRecoveryTest, AFailedGroupImportKeepsTheSpoolPrefixThatFits) {
  const TestRun run = start_test_run(*db_);
  const auto first = journal_batch(run.run_id, 0, 1, {text_delta("kept ")});
  const auto second = journal_batch(run.run_id, 1, 2, {text_delta("also kept")});
  const auto gapped = journal_batch(run.run_id, 2, 7, {text_delta("lost")});
  const auto after = journal_batch(run.run_id, 3, 8, {text_delta("never tried")});
  for (const auto& batch : {first, second, gapped, after}) session::append_stream_spool(run.run_id, batch);

  recover(true);

  const RunRow row = run_row(run.run_id);
  EXPECT_EQ(row.status, "recovered");
  EXPECT_EQ(row.durable, 2);
  ASSERT_TRUE(row.error.has_value());
  EXPECT_THAT(*row.error, ::testing::StartsWith("spool import stopped at seq 7..7: "));
  EXPECT_THAT(messages(run.session_id), Contains("assistant|kept also kept|0"));
  const std::vector<std::string> lines = messages_of_log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0],
              ::testing::StartsWith(fmt::format(
                  "warn stream_recovery group spool import failed for run {}, scanning prefix: ", run.run_id)));
  EXPECT_THAT(lines[1], ::testing::StartsWith(fmt::format(
                            "warn stream_recovery spool import stopped for run {} at seq 7..7: ", run.run_id)));
  EXPECT_THAT(lines[1], HasSubstr("journal gap"));
  EXPECT_EQ(lines[2], fmt::format("info stream_recovery recovered durable stream run {} through seq 2 bytes={} "
                                  "(truncated at corruption/gap)",
                                  run.run_id, payload_bytes({first, second})));
  // The batches that fit nowhere exist only in the spool: it is kept for inspection.
  EXPECT_FALSE(fs::exists(spool(run.run_id)));
  ASSERT_EQ(quarantined(run.run_id).size(), 1u);
  const auto kept = session::read_stream_spool(run.run_id);  // nothing under the live name
  EXPECT_TRUE(kept.batches.empty());
}

TEST_F(StreamRecoveryTest, LeftoverSpoolsFollowTheirRunsState) {
  const TestRun research = start_test_run(*db_, "assistant_research");
  session::append_stream_spool(research.run_id, journal_batch(research.run_id, 0, 1, {text_delta("r")}));
  const std::string orphan = ov::new_uuid_v4();
  session::append_stream_spool(orphan, journal_batch(orphan, 0, 1, {text_delta("o")}));
  // An ended run whose spooled batch is already in its journal: the spool is only a copy.
  const TestRun ended = start_test_run(*db_);
  const auto stored_batch = journal_batch(ended.run_id, 0, 1, {text_delta("e")});
  session::append_journal_batch(*db_, stored_batch);
  session::interrupt_stream_run(*db_, ended.run_id, session::ChatTurnStatus::Interrupted, "user_stop", std::nullopt);
  session::append_stream_spool(ended.run_id, stored_batch);
  // An ended run whose spooled batch never reached its journal: the spool is all there is.
  const TestRun unsaved = start_test_run(*db_);
  session::interrupt_stream_run(*db_, unsaved.run_id, session::ChatTurnStatus::Interrupted, "user_stop", std::nullopt);
  session::append_stream_spool(unsaved.run_id, journal_batch(unsaved.run_id, 0, 1, {text_delta("u")}));

  recover(false);

  EXPECT_EQ(run_row(research.run_id).status, "running") << "research runs are not converged at start-up";
  EXPECT_TRUE(fs::exists(spool(research.run_id)));
  EXPECT_FALSE(fs::exists(spool(orphan)));
  EXPECT_EQ(quarantined(orphan).size(), 1u) << "an orphan spool is kept for inspection";
  EXPECT_FALSE(fs::exists(spool(ended.run_id)));
  EXPECT_THAT(quarantined(ended.run_id), IsEmpty());
  EXPECT_EQ(run_row(ended.run_id).status, "interrupted");
  EXPECT_FALSE(fs::exists(spool(unsaved.run_id)));
  EXPECT_EQ(quarantined(unsaved.run_id).size(), 1u);
}

// A stored context that does not read as a list of messages must not be replaced by an empty
// one: the run is left running, with its spool, for a later repair.
TEST_F(StreamRecoveryTest, UnreadableCheckpointLeavesTheRunForRepair) {
  struct Case {
    const char* name;
    const char* stored;
    bool recovered;
  };
  const std::vector<Case> cases = {
      {"not json", "{not json", false},
      {"an object", R"({"role":"user","content":"hi"})", false},
      {"a list of numbers", "[1,2]", false},
      {"json null", "null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    const TestRun run = start_test_run(*db_);
    exec("UPDATE sessions SET context_json = ?1 WHERE id = ?2", {c.stored, run.session_id});
    const auto batch = journal_batch(run.run_id, 0, 1, {text_delta("partial")});
    session::append_journal_batch(*db_, batch);
    session::append_stream_spool(run.run_id, batch);
    const auto before = session_context(run.session_id);

    recover(true);

    if (c.recovered) {
      EXPECT_EQ(run_row(run.run_id).status, "recovered");
      continue;
    }
    EXPECT_EQ(run_row(run.run_id).status, "running");
    EXPECT_EQ(turn_row(run.turn_id)[0], "running");
    EXPECT_EQ(session_context(run.session_id), before);
    EXPECT_THAT(messages(run.session_id), IsEmpty());
    EXPECT_TRUE(fs::exists(spool(run.run_id)));
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0].level, "warn");
    EXPECT_THAT(log_[0].message,
                HasSubstr(fmt::format("cannot parse trusted context checkpoint for run {}; leaving it for repair",
                                      run.run_id)));
    // Settle it so that it does not take part in the next case.
    session::interrupt_stream_run(*db_, run.run_id, session::ChatTurnStatus::Failed, std::nullopt, std::nullopt);
    session::remove_stream_spool(run.run_id);
  }
}

TEST_F(StreamRecoveryTest, DrainsPendingSnapshotCleanupsTheRowsOwn) {
  const std::string run_a = "0f1e2d3c-4b5a-4968-8776-655443322110";
  const std::string prefix_a = parse_typed_resource_owner(run_a);
  const std::string prefix_b = parse_typed_resource_owner("11111111-2222-4333-8444-555555555555");
  ov::testing::TempDir elsewhere;
  elsewhere.write(prefix_a + "linked.md", "outside");
  fs::create_directories(data_ / "attachments");
  fs::create_directory_symlink(elsewhere.path(), data_ / "attachments" / "sess-link");
  struct Row {
    std::string run_id, session_id, name;
    int pending;
    bool file;
    bool removed;  // the file and the row are gone afterwards
  };
  const std::vector<Row> rows = {
      {run_a, "sess-a", prefix_a + "one.md", 1, true, true},
      {run_a, "sess-a", prefix_a + "gone.md", 1, false, true},
      {run_a, "sess-a", prefix_b + "theirs.md", 1, true, false},
      {run_a, "sess-a", "/" + prefix_a + "abs.md", 1, false, false},
      {run_a, "sess-a", "sub/" + prefix_a + "deep.md", 1, false, false},
      {"not-a-uuid", "sess-a", prefix_a + "bad-owner.md", 1, true, false},
      {run_a, "..", prefix_a + "up.md", 1, false, false},
      {run_a, "sess-link", prefix_a + "linked.md", 1, false, false},
      {run_a, "sess-a", prefix_a + "published.md", 0, true, false},
  };
  for (const Row& row : rows) {
    exec(
        "INSERT INTO chat_stream_typed_snapshots (run_id, session_id, snapshot_name, cleanup_pending, created_at) "
        "VALUES (?1, ?2, ?3, ?4, '2026-01-01T00:00:00+00:00')",
        {row.run_id, row.session_id, row.name, std::to_string(row.pending)});
    if (row.file) data_.write("attachments/" + row.session_id + "/" + row.name, "snapshot");
  }

  recover(true);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto reader = db_->acquire_reader();
    SQLite::Statement q(reader.db(), "SELECT COUNT(*) FROM chat_stream_typed_snapshots WHERE snapshot_name = ?1");
    q.bind(1, row.name);
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getInt(), row.removed ? 0 : 1);
    if (row.file) {
      EXPECT_EQ(fs::exists(data_ / "attachments" / row.session_id / row.name), !row.removed);
    }
  }
  EXPECT_TRUE(fs::exists(elsewhere / (prefix_a + "linked.md"))) << "links are never followed";
  const std::vector<std::string> lines = messages_of_log();
  const std::string left = "warn context_materialization_gc left pending typed-resource snapshot for run ";
  EXPECT_THAT(
      lines,
      ElementsAre(left + run_a + " in place: typed-resource cleanup row is not owned by its run",
                  left + run_a + " in place: typed-resource cleanup row is not owned by its run",
                  left + run_a + " in place: typed-resource cleanup row is not owned by its run",
                  left + "not-a-uuid in place: typed-resource persistence owner is not a UUID",
                  left + run_a + " in place: typed-resource cleanup session id is not one path component",
                  ::testing::StartsWith(left + run_a +
                                        " in place: remove expired typed-resource snapshot "
                                        "attachments/sess-link/"),
                  "info context_materialization_gc removed 2 expired typed-resource snapshot(s) during startup"));
}

TEST_F(StreamRecoveryTest, SnapshotRowsFlaggedByAFailedPublicationAreDrained) {
  const TestRun run = start_test_run(*db_);
  const std::string prefix = parse_typed_resource_owner(run.run_id);
  // The run committed both snapshots: only the flag can have them removed.
  session::append_journal_batch(
      *db_, journal_batch(run.run_id, 0, 1,
                          {json{{"type", "initial_context_committed"},
                                {"resourceSnapshotVersion", 2},
                                {"attemptNo", 1},
                                {"fileSnapshots", json::array({{{"snapshotName", prefix + "one.md"}},
                                                               {{"snapshotName", prefix + "two.md"}}})}}
                               .dump()}));
  session::interrupt_stream_run(*db_, run.run_id, session::ChatTurnStatus::Interrupted, "user_stop", std::nullopt);
  const std::string dir = "attachments/" + run.session_id + "/";
  const fs::path one = data_.write(dir + prefix + "one.md", "1");
  const fs::path two = data_.write(dir + prefix + "two.md", "2");
  for (const fs::path& file : {one, two}) {
    exec("INSERT INTO chat_stream_typed_snapshots (run_id, session_id, snapshot_name, cleanup_pending, created_at) "
         "VALUES (?1, ?2, ?3, 0, 't')",
         {run.run_id, run.session_id, file.filename().string()});
  }
  {
    auto writer = db_->lock_writer();
    EXPECT_EQ(session::mark_typed_snapshots_cleanup_pending(writer.db(), run.run_id, run.session_id), 2u);
  }

  recover(true);

  EXPECT_FALSE(fs::exists(one));
  EXPECT_FALSE(fs::exists(two));
  auto reader = db_->acquire_reader();
  SQLite::Statement q(reader.db(), "SELECT COUNT(*) FROM chat_stream_typed_snapshots");
  q.executeStep();
  EXPECT_EQ(q.getColumn(0).getInt(), 0);
}

TEST_F(StreamRecoveryTest, ARecoveredRunLeavesNoRequestPlanOpen) {
  const TestRun run = start_test_run(*db_);
  session::append_journal_batch(*db_, journal_batch(run.run_id, 0, 1, {text_delta("partial")}));
  // The main request of the run was being sent when the process died.
  exec("INSERT INTO request_projection_plans (request_plan_id, session_id, branch_id, run_id, attempt_no, "
       "request_role, request_sequence, expected_canonical_generation, expected_context_revision, "
       "cache_identity_hash, provider_id, model_id, request_shape, writer_version, renderer_version, "
       "policy_fingerprint, counter_profile, payload_availability, projection_bytes, final_capacity_count_json, "
       "prepared_body_fingerprint, prepared_body_bytes, endpoint_kind, content_type, state, created_at, updated_at) "
       "VALUES ('plan-1', ?1, 'main', ?2, 1, 'main_continuation', 0, 0, 0, 'cache', 'p', 'm', 'anthropic', 1, 1, "
       "'policy', 'counter', 'unavailable', 0, '{}', ?3, 10, 'chat', 'application/json', 'prepared', 't', 't')",
       {run.session_id, run.run_id, std::string(64, 'a')});
  exec("UPDATE request_projection_plans SET state = 'context_committed'");
  exec("UPDATE request_projection_plans SET state = 'dispatching', request_attempt_id = 'a', dispatch_started_at = 't'");

  recover(true);

  EXPECT_EQ(run_row(run.run_id).status, "recovered");
  auto reader = db_->acquire_reader();
  SQLite::Statement q(reader.db(), "SELECT state || '/' || terminal_outcome FROM request_projection_plans");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "send_unknown/crash_recovery_dispatch_unknown");
}

TEST_F(StreamRecoveryTest, ReconcilesSnapshotsOfRunsThatAlreadyEnded) {
  const TestRun ended = start_test_run(*db_);
  const std::string prefix = parse_typed_resource_owner(ended.run_id);
  session::append_journal_batch(
      *db_, journal_batch(ended.run_id, 0, 1,
                          {json{{"type", "initial_context_committed"},
                                {"resourceSnapshotVersion", 2},
                                {"attemptNo", 1},
                                {"fileSnapshots", json::array({{{"snapshotName", prefix + "keep.md"}}})}}
                               .dump(),
                           text_delta("x")}));
  session::interrupt_stream_run(*db_, ended.run_id, session::ChatTurnStatus::Interrupted, "user_stop", std::nullopt);
  const TestRun research = start_test_run(*db_, "assistant_research");
  const std::string dir = "attachments/" + ended.session_id + "/";
  const fs::path keep = data_.write(dir + prefix + "keep.md", "k");
  const fs::path drop = data_.write(dir + prefix + "drop.md", "d");
  const fs::path unknown_owner = data_.write(dir + parse_typed_resource_owner(ov::new_uuid_v4()) + "u.md", "u");
  const fs::path running = data_.write(
      "attachments/" + research.session_id + "/" + parse_typed_resource_owner(research.run_id) + "r.md", "r");

  recover(true);

  EXPECT_TRUE(fs::exists(keep));
  EXPECT_FALSE(fs::exists(drop));
  EXPECT_TRUE(fs::exists(unknown_owner));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_THAT(messages_of_log(),
              ElementsAre(fmt::format("info context_materialization_recovery removed 1 terminal-run uncommitted "
                                      "typed-resource snapshot(s) for run {}",
                                      ended.run_id)));
}

TEST_F(StreamRecoveryTest, AFailingRunListingSkipsTheLaterSteps) {
  const std::string orphan = ov::new_uuid_v4();
  session::append_stream_spool(orphan, journal_batch(orphan, 0, 1, {text_delta("o")}));
  exec("DROP TABLE chat_stream_runs");

  recover(true);

  EXPECT_TRUE(fs::exists(spool(orphan))) << "the leftover-spool step did not run";
  EXPECT_THAT(quarantined(orphan), IsEmpty());
  ASSERT_FALSE(log_.empty());
  EXPECT_THAT(log_.back().message, HasSubstr("cannot enumerate unfinished stream runs: "));
}

// A process killed with SIGKILL in the middle of a streamed turn: the next start-up settles
// its run exactly once, with every journalled delta, and a second pass changes nothing.
TEST_F(StreamRecoveryTest, AKilledProcessIsRecoveredExactlyOnce) {
  ov::CommandSpec spec{.argv = {OV_STREAM_CRASH_CHILD}};
  spec.stdout_mode = ov::StdioMode::Pipe;
  ov::Subprocess child = ov::Subprocess::spawn(spec);  // inherits OV_DATA_DIR of data_

  // Wait for its "ready" line, with a deadline.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ASSERT_GT(left.count(), 0) << "the child never became ready; got: " << line;
    pollfd fd{child.stdout_fd(), POLLIN, 0};
    ASSERT_GE(::poll(&fd, 1, static_cast<int>(left.count())), 0);
    if ((fd.revents & (POLLIN | POLLHUP)) == 0) continue;
    char buffer[256];
    const ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer);
    ASSERT_GT(n, 0) << "the child ended before it was ready: " << line;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream words(line);
  std::string ready;
  TestRun run;
  words >> ready >> run.session_id >> run.run_id >> run.turn_id;
  ASSERT_EQ(ready, "ready") << line;

  child.kill();
  EXPECT_EQ(child.wait().signal, SIGKILL);

  // A fresh handle on what the dead process left.
  db_.reset();
  db_ = session::SessionDB::open(data_ / "sessions.db");
  ASSERT_EQ(run_row(run.run_id).status, "running");
  ASSERT_TRUE(fs::exists(spool(run.run_id)));

  recover(true);

  const RunRow row = run_row(run.run_id);
  EXPECT_EQ(row.status, "recovered");
  EXPECT_EQ(std::vector<std::int64_t>({row.accepted, row.durable, row.checkpoint, row.committed}),
            std::vector<std::int64_t>({4, 4, 4, 4}));
  EXPECT_EQ(turn_row(run.turn_id), (std::vector<std::string>{"interrupted", "crash_recovery", ""}));
  const std::vector<std::string> stored = messages(run.session_id);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "assistant|Alpha beta gamma delta|0"), 1);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), fmt::format("event|{}|1", recovery_user_notice(true))), 1);
  EXPECT_FALSE(fs::exists(spool(run.run_id)));
  EXPECT_THAT(quarantined(run.run_id), IsEmpty());
  const auto recovered_lines = std::count_if(log_.begin(), log_.end(), [](const RecoveryLogLine& l) {
    return l.message.starts_with("recovered durable stream run ");
  });
  EXPECT_EQ(recovered_lines, 1);

  // Nothing is left to do: a second pass logs and changes nothing.
  const auto context_before = session_context(run.session_id);
  log_.clear();
  recover(true);
  EXPECT_THAT(log_, IsEmpty());
  EXPECT_EQ(messages(run.session_id), stored);
  EXPECT_EQ(session_context(run.session_id), context_before);
  EXPECT_EQ(run_row(run.run_id).status, "recovered");
}

}  // namespace
}  // namespace ov::core
