#include "ov/core/session/live_transcript.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/paths.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/events/hook_presence.hpp"
#include "ov/core/session/messages.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/temp_dir.hpp"
#include "session/session_test_support.hpp"

namespace ov::core::session {
namespace {

using test::message;
namespace fs = std::filesystem;

// Stands in for the hooks library: user-level hooks on or off, and the directories that have
// an effective hook set.
class FakeHooks : public HookPresenceProvider {
 public:
  bool user = false;
  std::set<fs::path> dirs;
  bool has_user_hooks(const AppConfig&) const override { return user; }
  bool has_hooks_for_dir(const AppConfig&, const fs::path& dir) const override { return dirs.count(dir) > 0; }
};

// Registers a provider for the lifetime of the object and puts the previous one back.
class ScopedHooks {
 public:
  explicit ScopedHooks(std::shared_ptr<const HookPresenceProvider> provider)
      : previous_(set_hook_presence_provider(std::move(provider))) {}
  ~ScopedHooks() { set_hook_presence_provider(previous_); }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;

 private:
  std::shared_ptr<const HookPresenceProvider> previous_;
};

class LiveTranscriptTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  ov::testing::TempDir workspace;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");

  LiveTranscriptTest() { detail::reset_config_state_for_testing(); }
  ~LiveTranscriptTest() override { detail::reset_config_state_for_testing(); }

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }
  // A configuration that trusts one hook workspace, with hooks switched on or off.
  void trust_a_workspace(bool disable_all_hooks) {
    nlohmann::json config = {
        {"providers", nlohmann::json::array()},
        {"disableAllHooks", disable_all_hooks},
        {"hookWorkspaceTrusts",
         {{{"canonicalPath", workspace.path().string()}, {"projectHash", "p"}, {"localHash", "l"}}}}};
    dir.write("config.json", config.dump());
    detail::reset_config_state_for_testing();
    ASSERT_EQ(cached_config()->hook_workspace_trusts.size(), 1u) << "the test configuration must load";
  }
  std::vector<nlohmann::json> lines_of(const std::string& session_id) {
    std::vector<nlohmann::json> lines;
    const fs::path path = live_transcript_path(session_id);
    if (!fs::exists(path)) return lines;
    const std::string text = ov::testing::TempDir::read(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }
};

TEST(TranscriptLineTest, KeysComeInFileOrderForTextAndToolMessages) {
  NewMessage user = message(MessageRole::User, "hello \"there\"");
  EXPECT_EQ(transcript_line_json(build_transcript_line("s-1", 42, user, "2024-01-01T00:00:00+00:00", "/w")),
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hello \"there\""}]},)"
            R"("timestamp":"2024-01-01T00:00:00+00:00","uuid":"msg_42","sessionId":"s-1","cwd":"/w","version":"1"})");

  NewMessage tool = message(MessageRole::Tool, "ignored for tools");
  tool.tool_result = "done";
  EXPECT_EQ(transcript_line_json(build_transcript_line("s-1", 7, tool, "t", "")),
            R"({"type":"tool_result","message":{"role":"tool","content":[{"type":"tool_result","tool_use_id":"",)"
            R"("content":"done","is_error":false}]},"timestamp":"t","uuid":"msg_7","sessionId":"s-1","cwd":"",)"
            R"("version":"1"})");
}

TEST(TranscriptLineTest, RolesMapToTheirTranscriptTypes) {
  struct Case {
    MessageRole role;
    std::string type, message_role, block_type;
  };
  const std::vector<Case> cases = {
      {MessageRole::User, "user", "user", "text"},
      {MessageRole::Assistant, "assistant", "assistant", "text"},
      {MessageRole::TextBlock, "assistant", "assistant", "text"},
      {MessageRole::ThinkingBlock, "assistant", "assistant", "text"},
      {MessageRole::Event, "system", "system", "text"},
      {MessageRole::Tool, "tool_result", "tool", "tool_result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.role)));
    const auto line = nlohmann::json::parse(
        transcript_line_json(build_transcript_line("s", 1, message(c.role, "body"), "t", "")));
    EXPECT_EQ(line["type"], c.type);
    EXPECT_EQ(line["message"]["role"], c.message_role);
    ASSERT_EQ(line["message"]["content"].size(), 1u);
    EXPECT_EQ(line["message"]["content"][0]["type"], c.block_type);
  }
}

TEST(TranscriptLineTest, ToolErrorFlagIsTrueOnlyWhenSetAndTrue) {
  for (const auto& [flag, expected] : std::vector<std::pair<std::optional<bool>, bool>>{
           {std::nullopt, false}, {false, false}, {true, true}}) {
    SCOPED_TRACE(flag ? (*flag ? "true" : "false") : "absent");
    NewMessage tool = message(MessageRole::Tool);
    tool.tool_call_id = "call-9";
    tool.is_error = flag;
    const TranscriptLine line = build_transcript_line("s", 1, tool, "t", "");
    EXPECT_EQ(std::get<TranscriptToolResult>(line.message.content),
              (TranscriptToolResult{"call-9", "", expected}));
  }
}

TEST(TranscriptLineTest, StoredMessageGivesTheSameLineAsTheMessageItWasWrittenFrom) {
  NewMessage m = message(MessageRole::Tool, "c");
  m.tool_call_id = "call-1";
  m.tool_result = "r";
  m.is_error = true;
  SessionMessage stored;
  stored.id = 5;
  stored.session_id = "s";
  stored.role = MessageRole::Tool;
  stored.content = "c";
  stored.timestamp = "t";
  stored.tool_call_id = "call-1";
  stored.tool_result = "r";
  stored.is_error = true;
  EXPECT_EQ(build_transcript_line(stored, "/w"), build_transcript_line("s", 5, m, "t", "/w"));
}

TEST_F(LiveTranscriptTest, WrittenOnlyWhenSomeHookCouldReadIt) {
  const fs::path hooked = fs::canonical(workspace.path());
  const fs::path unhooked = fs::canonical(workspace.path()) / "plain";
  fs::create_directories(unhooked);
  struct Case {
    std::string label;
    bool provider;             // a hooks provider is registered
    bool user_hooks;           // ... with user-level hooks
    std::optional<bool> trust; // a trusted hook workspace, with disableAllHooks as given
    std::optional<fs::path> working_dir;
    bool incognito;
    std::optional<std::string> cwd;  // nothing: no file
  };
  const std::vector<Case> cases = {
      {"no hooks configured anywhere", false, false, std::nullopt, hooked, false, std::nullopt},
      {"provider without any hooks", true, false, std::nullopt, hooked, false, std::nullopt},
      {"user hooks, no working directory", true, true, std::nullopt, std::nullopt, false, ""},
      {"user hooks, working directory", true, true, std::nullopt, unhooked, false, unhooked.string()},
      {"user hooks, incognito", true, true, std::nullopt, hooked, true, std::nullopt},
      {"trusted workspace, directory with hooks", true, false, false, hooked, false, hooked.string()},
      {"trusted workspace, directory without hooks", true, false, false, unhooked, false, std::nullopt},
      {"trusted workspace, no working directory", true, false, false, std::nullopt, false, std::nullopt},
      {"trusted workspace, hooks switched off", true, false, true, hooked, false, std::nullopt},
      {"trusted workspace, incognito", true, false, false, hooked, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(dir / "config.json");
    detail::reset_config_state_for_testing();
    if (c.trust) trust_a_workspace(*c.trust);
    auto hooks = std::make_shared<FakeHooks>();
    hooks->user = c.user_hooks;
    hooks->dirs = {hooked};
    ScopedHooks scoped(c.provider ? hooks : nullptr);

    const auto s = create_session(*db, "ov-main");
    if (c.working_dir) update_session_working_dir(*db, s.id, c.working_dir->string());
    if (c.incognito) exec("UPDATE sessions SET incognito = 1 WHERE id = '" + s.id + "'");
    NewMessage m = message(MessageRole::User, "hi");
    m.timestamp = "2024-03-04T05:06:07+00:00";
    const std::int64_t id = append_message(*db, s.id, m);

    const auto lines = lines_of(s.id);
    if (!c.cwd) {
      EXPECT_TRUE(lines.empty());
      EXPECT_FALSE(fs::exists(ov::session_dir(s.id))) << "nothing is created for an unread transcript";
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["cwd"], *c.cwd);
    EXPECT_EQ(lines[0]["uuid"], "msg_" + std::to_string(id));
    EXPECT_EQ(lines[0]["sessionId"], s.id);
    EXPECT_EQ(lines[0]["timestamp"], "2024-03-04T05:06:07+00:00");
  }
}

TEST_F(LiveTranscriptTest, LinesAppendInOrderAndCarryTheStoredTimestamp) {
  auto hooks = std::make_shared<FakeHooks>();
  hooks->user = true;
  ScopedHooks scoped(hooks);
  const auto s = create_session(*db, "ov-main");
  const std::int64_t first = append_message(*db, s.id, message(MessageRole::User, "question"));
  NewMessage tool = message(MessageRole::Tool);
  tool.tool_result = "output";
  const std::int64_t second = append_message(*db, s.id, tool);

  const auto lines = lines_of(s.id);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["uuid"], "msg_" + std::to_string(first));
  EXPECT_EQ(lines[0]["message"]["content"][0]["text"], "question");
  EXPECT_EQ(lines[1]["uuid"], "msg_" + std::to_string(second));
  EXPECT_EQ(lines[1]["message"]["content"][0],
            (nlohmann::json{{"type", "tool_result"}, {"tool_use_id", ""}, {"content", "output"}, {"is_error", false}}));
  // An empty timestamp was stored as the current time; the line carries the stored value.
  auto reader = db->acquire_reader();
  EXPECT_EQ(lines[0]["timestamp"],
            reader.db().execAndGet("SELECT timestamp FROM messages WHERE id = " + std::to_string(first)).getString());
}

TEST_F(LiveTranscriptTest, TheFileIsReadableByItsOwnerOnlyWhateverTheUmask) {
  auto hooks = std::make_shared<FakeHooks>();
  hooks->user = true;
  ScopedHooks scoped(hooks);
  const auto s = create_session(*db, "ov-main");
  const mode_t old_umask = ::umask(0);
  append_message(*db, s.id, message(MessageRole::User, "private words"));
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat(live_transcript_path(s.id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LiveTranscriptTest, ResearchSessionsGetNoTranscript) {
  auto hooks = std::make_shared<FakeHooks>();
  hooks->user = true;
  ScopedHooks scoped(hooks);
  const auto s = create_session(*db, "ov-main");
  exec("UPDATE sessions SET kind = 'personal_assistant_research' WHERE id = '" + s.id + "'");
  append_live_transcript(*db, s.id, 1, message(MessageRole::User), "t");
  EXPECT_FALSE(fs::exists(live_transcript_path(s.id)));
}

TEST_F(LiveTranscriptTest, AWriteFailureNeverFailsTheMessage) {
  auto hooks = std::make_shared<FakeHooks>();
  hooks->user = true;
  ScopedHooks scoped(hooks);
  const auto s = create_session(*db, "ov-main");
  // A plain file where the session directory belongs makes the append fail.
  dir.write("sessions/" + s.id, "not a directory");
  std::int64_t id = 0;
  EXPECT_NO_THROW(id = append_message(*db, s.id, message(MessageRole::User, "kept")));
  EXPECT_GT(id, 0);
  EXPECT_EQ(load_session_messages(*db, s.id).size(), 1u);
  EXPECT_NO_THROW(append_live_transcript(*db, "bad/id", 1, message(MessageRole::User), "t"));
}

}  // namespace
}  // namespace ov::core::session
