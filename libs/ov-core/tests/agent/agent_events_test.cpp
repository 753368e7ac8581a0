#include "ov/core/agent/agent_events.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/core/agent/compaction_progress.hpp"
#include "ov/core/agent/stream_gate.hpp"
#include "ov/core/session/active_turns.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

using session::ChatTurnStatus;

// A real sessions.db with `chat_turns` rows, the process's running-turn registry, and a sink
// that records what reached the stream.
class AgentEventsTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<session::SessionDB> db = session::SessionDB::open(dir / "sessions.db");
  std::vector<session::ActiveTurnGuard> registered;  // released with the fixture
  struct Delivered {
    std::string session_id;
    std::optional<std::string> turn_id;
    std::string json;
  };
  std::vector<Delivered> delivered;
  std::shared_ptr<std::atomic<bool>> pending = std::make_shared<std::atomic<bool>>(true);

  void SetUp() override {
    exec("INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 't', 't')");
  }

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }

  void add_turn(const std::string& id, const std::string& status, const char* reason = nullptr) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(),
                         "INSERT INTO chat_turns (id, session_id, source, status, interrupt_reason, started_at,"
                         " updated_at) VALUES (?1, 's1', 'desktop', ?2, ?3, 't', 't')");
    st.bind(1, id);
    st.bind(2, status);
    if (reason != nullptr) {
      st.bind(3, reason);
    } else {
      st.bind(3);
    }
    st.exec();
  }

  void register_turn(const std::string& session_id, const std::string& turn_id, bool cancel_requested = false) {
    const auto entry = session::active_turn_of(session_id);
    if (!entry || entry->turn_id != turn_id) {
      registered.push_back(session::register_active_turn(session_id, turn_id, ChatSource::Desktop));
    }
    if (cancel_requested) session::cancel_active_turn(session_id, std::string_view(turn_id));
  }

  void clear_registry() {
    for (auto& guard : registered) session::release_active_turn_guard_any(guard);
    registered.clear();
  }

  StreamGate gate() { return session_stream_gate(db); }

  AgentEventEmitter emitter(std::optional<std::string> turn_id) {
    AgentEventEmitter e;
    e.session_id = "s1";
    e.turn_id = std::move(turn_id);
    e.gate = gate();
    e.output_pending = pending;
    e.accept = [this](std::string_view session_id, std::optional<std::string_view> turn, std::string_view json) {
      delivered.push_back({std::string(session_id), turn ? std::optional<std::string>(*turn) : std::nullopt,
                           std::string(json)});
      return true;
    };
    return e;
  }
};

TEST_F(AgentEventsTest, GateFollowsRegistryThenTurnRow) {
  add_turn("t-running", "running");
  add_turn("t-cancelling", "cancelling");
  add_turn("t-completed", "completed");
  add_turn("t-interrupted", "interrupted", "user_stop");
  add_turn("t-failed", "failed");
  const StreamGate g = gate();
  struct Case {
    const char* name;
    std::optional<std::string> registered;  // turn id in the registry for s1
    bool cancel_requested;
    std::optional<std::string> turn;
    bool accepts;
  };
  const Case cases[] = {
      {"route without turn", "other", true, std::nullopt, true},
      {"registered turn", "t-completed", false, "t-completed", true},
      {"registered turn cancelled", "t-running", true, "t-running", false},
      {"another turn registered", "t-running", false, "t-cancelling", false},
      {"no entry, running row", std::nullopt, false, "t-running", true},
      {"no entry, cancelling row", std::nullopt, false, "t-cancelling", true},
      {"no entry, completed row", std::nullopt, false, "t-completed", false},
      {"no entry, interrupted row", std::nullopt, false, "t-interrupted", false},
      {"no entry, failed row", std::nullopt, false, "t-failed", false},
      {"no entry, no row", std::nullopt, false, "t-unknown", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_registry();
    if (c.registered) {
      register_turn("s1", *c.registered, c.cancel_requested);
    }
    std::optional<std::string_view> turn;
    if (c.turn) {
      turn = *c.turn;
    }
    EXPECT_EQ(stream_accepts_events(g, "s1", turn), c.accepts);
  }
}

TEST_F(AgentEventsTest, UnreadableTurnRowLetsEventsThrough) {
  add_turn("t-done", "completed");
  exec("DROP TABLE chat_turns");
  EXPECT_TRUE(stream_accepts_events(gate(), "s1", std::string_view("t-done")));
  EXPECT_EQ(load_turn_terminal_state(gate(), "t-done"), std::nullopt);
}

TEST_F(AgentEventsTest, TerminalStateOnlyForSettledRows) {
  add_turn("t-running", "running");
  add_turn("t-cancelling", "cancelling", "user_stop");
  add_turn("t-interrupted", "interrupted", "user_stop");
  add_turn("t-failed", "failed");
  const StreamGate g = gate();
  EXPECT_EQ(load_turn_terminal_state(g, ""), std::nullopt);
  EXPECT_EQ(load_turn_terminal_state(g, "t-running"), std::nullopt);
  EXPECT_EQ(load_turn_terminal_state(g, "t-cancelling"), std::nullopt);
  EXPECT_EQ(load_turn_terminal_state(g, "t-missing"), std::nullopt);
  const auto interrupted = load_turn_terminal_state(g, "t-interrupted");
  ASSERT_TRUE(interrupted.has_value());
  EXPECT_EQ(interrupted->status, ChatTurnStatus::Interrupted);
  EXPECT_EQ(interrupted->interrupt_reason, "user_stop");
  const auto failed = load_turn_terminal_state(g, "t-failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, ChatTurnStatus::Failed);
  EXPECT_EQ(failed->interrupt_reason, std::nullopt);
}

TEST(StreamContentEventTest, RecognisesOnlyCompactContentTypes) {
  struct Case {
    const char* json;
    bool content;
  };
  const Case cases[] = {
      {R"({"content":"hi","type":"text_delta"})", true},
      {R"({"content":"hm","type":"thinking_delta"})", true},
      {R"({"arguments":"{}","type":"tool_call"})", true},
      {R"({"result":"ok","type":"tool_result"})", true},
      {R"({"content":"hi","type": "text_delta"})", false},
      {R"({"type":"usage"})", false},
      {R"({"data":{"phase":"preparing"},"type":"context_compaction_progress"})", false},
      {R"({"type":"text"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(is_streaming_content_event(c.json), c.content);
  }
}

TEST_F(AgentEventsTest, ToolEventsHaveTheirExactBytes) {
  add_turn("t1", "running");
  register_turn("s1", "t1");
  const auto e = emitter("t1");
  emit_tool_call(e, "call_1", "read", R"({"path":"a.txt"})", true);
  tools::MediaItem image{"file:///w/a.png", "a.png", "image/png", 42, tools::MediaKind::Image, "/w/a.png", "A plot"};
  tools::MediaItem file{"https://x/f.csv", "f.csv", "text/csv", 7, tools::MediaKind::File, std::nullopt,
                        std::nullopt};
  const nlohmann::json metadata = {{"z", 1}, {"a", true}};
  emit_tool_result(e, "call_1", "read", "line\n\"quoted\"", 15, false, {image, file}, &metadata, true);
  emit_tool_result(e, "call_2", "exec", "boom", 3, true, {}, nullptr, false);
  ASSERT_EQ(delivered.size(), 3u);
  for (const auto& d : delivered) {
    EXPECT_EQ(d.session_id, "s1");
    EXPECT_EQ(d.turn_id, "t1");
  }
  EXPECT_EQ(delivered[0].json,
            R"({"arguments":"{\"path\":\"a.txt\"}","call_id":"call_1","name":"read","replay_safe":true,)"
            R"("type":"tool_call"})");
  EXPECT_EQ(delivered[1].json,
            R"({"call_id":"call_1","duration_ms":15,"is_error":false,"media_items":[)"
            R"({"caption":"A plot","kind":"image","localPath":"/w/a.png","mimeType":"image/png","name":"a.png",)"
            R"("sizeBytes":42,"url":"file:///w/a.png"},)"
            R"({"kind":"file","mimeType":"text/csv","name":"f.csv","sizeBytes":7,"url":"https://x/f.csv"}],)"
            R"("name":"read","replay_safe":true,"result":"line\n\"quoted\"","tool_metadata":{"a":true,"z":1},)"
            R"("type":"tool_result"})");
  EXPECT_EQ(delivered[2].json,
            R"({"call_id":"call_2","duration_ms":3,"is_error":true,"name":"exec","replay_safe":false,)"
            R"("result":"boom","tool_metadata":null,"type":"tool_result"})");
  EXPECT_FALSE(pending->load()) << "content events clear the output-pending flag";
}

TEST_F(AgentEventsTest, UsageEventKeepsOnlyCoveredCounts) {
  UsageRecord usage;
  usage.input_tokens = 1000;
  usage.output_tokens = 50;
  usage.cache_creation_input_tokens = 20;
  usage.cache_read_input_tokens = 300;
  usage.context_input_tokens = 1320;
  usage.fresh_input_tokens = 1020;
  usage.last_input_tokens = 400;
  usage.last_context_input_tokens = 520;
  usage.last_fresh_input_tokens = 420;
  usage.last_cache_creation_input_tokens = 20;
  usage.last_cache_read_input_tokens = 100;
  usage.input_coverage = UsageCoverage::Complete;
  usage.output_coverage = UsageCoverage::Partial;
  usage.token_accounting_observations = {R"({"operationKey":"main","inputCoverage":"complete"})"};

  const auto e = emitter(std::nullopt);
  emit_usage(e, usage, "m-1", 812, false);
  UsageRecord no_input = usage;
  no_input.input_coverage = UsageCoverage::Missing;
  no_input.output_coverage = UsageCoverage::Missing;
  no_input.token_accounting_observations.clear();
  emit_usage(e, no_input, "m-1", std::nullopt, false);

  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].turn_id, std::nullopt);
  EXPECT_EQ(delivered[0].json,
            R"({"cache_creation_input_tokens":20,"cache_read_input_tokens":300,"context_input_tokens":1320,)"
            R"("fresh_input_tokens":1020,"input_coverage":"complete","input_tokens":1000,)"
            R"("last_cache_creation_input_tokens":20,"last_cache_read_input_tokens":100,)"
            R"("last_context_input_tokens":520,"last_fresh_input_tokens":420,"last_input_tokens":400,)"
            R"("model":"m-1","output_coverage":"partial","output_tokens":50,)"
            R"("token_accounting_observations":[{"inputCoverage":"complete","operationKey":"main"}],)"
            R"("ttft_ms":812,"type":"usage"})");
  EXPECT_EQ(delivered[1].json,
            R"({"input_coverage":"missing","model":"m-1","output_coverage":"missing","type":"usage"})");
  EXPECT_TRUE(pending->load()) << "usage is no content event";
}

TEST_F(AgentEventsTest, RefusedTurnGetsNothingAndKeepsOutputPending) {
  add_turn("t-old", "completed");
  const auto settled = emitter("t-old");
  emit_tool_call(settled, "c", "read", "{}", true);
  EXPECT_FALSE(emit_compaction_progress(settled, "preparing", {.messages_to_summarize = 4}));

  add_turn("t-stopped", "cancelling");
  register_turn("s1", "t-stopped", /*cancel_requested=*/true);
  const auto stopped = emitter("t-stopped");
  emit_tool_result(stopped, "c", "read", "late", 1, false, {}, nullptr, true);
  EXPECT_FALSE(emit_compaction_progress(stopped, "summarizing", {.messages_to_summarize = 4}));

  EXPECT_TRUE(delivered.empty());
  EXPECT_TRUE(pending->load());
}

TEST_F(AgentEventsTest, CompactionProgressHasItsExactBytes) {
  add_turn("t1", "running");
  register_turn("s1", "t1");
  const auto turn_route = emitter("t1");
  EXPECT_TRUE(emit_compaction_progress(turn_route, "preparing", {.messages_to_summarize = 12}));
  EXPECT_TRUE(emit_compaction_progress(turn_route, "restoring_files",
                                       {.messages_to_summarize = 12, .files_recovered = 3}));
  EXPECT_TRUE(emit_compaction_progress(turn_route, "preserving_runtime_state",
                                       {.messages_to_summarize = 12, .warning_count = 0}));
  // The on-demand route has no turn: the gate passes even while another turn is cancelled.
  register_turn("s1", "t1", /*cancel_requested=*/true);
  EXPECT_TRUE(emit_compaction_progress(emitter(std::nullopt), "failed"));
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_EQ(delivered[0].json,
            R"({"data":{"kind":"summary","messages_to_summarize":12,"phase":"preparing"},)"
            R"("type":"context_compaction_progress"})");
  EXPECT_EQ(delivered[1].json,
            R"({"data":{"files_recovered":3,"kind":"summary","messages_to_summarize":12,"phase":"restoring_files"},)"
            R"("type":"context_compaction_progress"})");
  EXPECT_EQ(delivered[2].json,
            R"({"data":{"kind":"summary","messages_to_summarize":12,"phase":"preserving_runtime_state",)"
            R"("warning_count":0},"type":"context_compaction_progress"})");
  EXPECT_EQ(delivered[3].json, R"({"data":{"kind":"summary","phase":"failed"},"type":"context_compaction_progress"})");
  EXPECT_EQ(delivered[3].turn_id, std::nullopt);
  EXPECT_TRUE(pending->load());
}

TEST(AgentCallbackEventsTest, DeltasAndRewrittenArgumentsHaveTheirExactBytes) {
  std::vector<std::string> seen;
  const AgentEventCallback callback = [&](std::string_view json) { seen.emplace_back(json); };
  emit_text_delta(callback, "Hello \"w\"\n");
  emit_thinking_delta(callback, "hmm");
  emit_tool_call_args_rewritten(callback, "call_9", R"({"cmd":"ls"})");
  emit_text_delta(callback, "bad \xff byte");
  emit_text_delta(AgentEventCallback{}, "nobody listens");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], R"({"content":"Hello \"w\"\n","type":"text_delta"})");
  EXPECT_EQ(seen[1], R"({"content":"hmm","type":"thinking_delta"})");
  EXPECT_EQ(seen[2], R"({"arguments":"{\"cmd\":\"ls\"}","call_id":"call_9","type":"tool_call_args_rewritten"})");
  EXPECT_EQ(seen[3], "{\"content\":\"bad \xef\xbf\xbd byte\",\"type\":\"text_delta\"}");
}

TEST(AgentToolFailureTest, InterruptedFailureCarriesTheSideEffectWarning) {
  const tools::ToolFailure failure = interrupted_tool_failure("cancelled by user");
  EXPECT_EQ(failure.failure_class, tools::ToolFailureClass::InterruptedWhileRunning);
  EXPECT_EQ(failure.message, "cancelled by user");
}

}  // namespace
}  // namespace ov::core
