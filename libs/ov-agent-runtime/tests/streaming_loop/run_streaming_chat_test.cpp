// The round loop frame over real loopback HTTP: the Chat Completions adapter against a
// scripted server and the evaluation program's fake provider, a real sessions.db and a real
// agents folder.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loop_test_support.hpp"
#include "ov/agent_runtime/chat_dispatch/chat_dispatch.hpp"
#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"
#include "ov/agent_runtime/streaming_loop/run_streaming_chat.hpp"
#include "ov/base/log.hpp"
#include "ov/core/agent/context_compaction.hpp"
#include "ov/core/agent/context_ops.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using loop_test::chat_sse_answer;
using loop_test::LoopEventLog;
using loop_test::LoopBench;
using loop_test::ScriptedChatServer;
using json = nlohmann::json;
using namespace std::chrono_literals;

class RoundLoopTest : public ::testing::Test {
 protected:
  // Runs one turn of `agent` with `message` through chat dispatch.
  StreamingChatResult run_turn(core::AssistantAgent& agent, std::string message = "Check the task state.") {
    ChatDispatchRequest request{.agent = agent, .message = std::move(message)};
    request.cancel = cancel_;
    request.on_event = events_.callback();
    request.client = &bench_.client();
    return dispatch_chat(request);
  }

  LoopBench bench_;
  LoopEventLog events_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(RoundLoopTest, AnAnswerWithoutToolsEndsTheTurnAfterOneRound) {
  ScriptedChatServer server({chat_sse_answer("All done.", {}, 40, 7)});
  auto agent = bench_.agent(server.base_url(), "loop-model");
  const StreamingChatResult r = run_turn(*agent);

  EXPECT_EQ(r.text, "All done.");
  EXPECT_FALSE(r.thinking.has_value());
  EXPECT_EQ(r.summary.total_rounds, 1u);
  EXPECT_FALSE(r.summary.hit_round_limit);
  EXPECT_FALSE(r.summary.rounds_exhausted);
  EXPECT_EQ(summary_message(r.summary), "OpenAIChat chat complete: 9chars, 1 rounds, usage in=40/out=7");
  ASSERT_EQ(server.seen().size(), 1u);

  // The conversation now ends with the user message and the reply.
  const ov::json::Value history = core::committed_context_snapshot(*agent);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["role"], "user");
  EXPECT_EQ(history[0]["content"], "Check the task state.");
  EXPECT_EQ(history[1]["role"], "assistant");
  EXPECT_EQ(history[1]["content"], "All done.");
  EXPECT_EQ(r.summary.history_length, 2u);

  const std::vector<json> usage = events_.of_type("usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["input_tokens"], 40);
  EXPECT_EQ(usage[0]["output_tokens"], 7);
}

TEST_F(RoundLoopTest, AReplyWithoutTextFailsTheTurn) {
  ScriptedChatServer server({chat_sse_answer("")});
  auto agent = bench_.agent(server.base_url(), "loop-model");
  EXPECT_EQ(ov::testing::error_of([&] { run_turn(*agent); }), "No content received from OpenAIChat API");
}

TEST_F(RoundLoopTest, ToolsOnTheOnlyAllowedRoundFailTheTurnAndTheRequestCarriedNoTools) {
  bench_.write_agent("eval-anchor", R"({"name":"Eval anchor","capabilities":{"maxToolRounds":1}})");
  ScriptedChatServer server({chat_sse_answer("", {{"c1", "read", R"({"path":"a"})"}})});
  auto agent = bench_.agent(server.base_url(), "loop-model");
  EXPECT_EQ(ov::testing::error_of([&] { run_turn(*agent); }),
            "provider requested tools on the final tools-disabled round");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_FALSE(server.seen()[0].contains("tools"));
}

TEST_F(RoundLoopTest, ATurnCancelledAfterAToolRequestReturnsThatResponsesText) {
  ScriptedChatServer server({chat_sse_answer("Partial answer", {{"c1", "read", "{}"}})});
  auto agent = bench_.agent(server.base_url(), "loop-model");
  ChatCompletionsSettings settings;
  settings.base_url = server.base_url();
  settings.model_id = "loop-model";
  settings.thinking_style = core::ThinkingStyle::None;
  settings.allow_private_network = true;
  ChatCompletionsAdapter inner(settings);
  loop_test::ReshapingAdapter adapter(inner, [this](core::StreamRoundResult&) { cancel_->store(true); });
  const StreamingChatResult r = run_streaming_chat({.agent = *agent,
                                                    .adapter = adapter,
                                                    .model_id = "loop-model",
                                                    .message = "go",
                                                    .user_content = "go",
                                                    .cancel = cancel_,
                                                    .on_event = events_.callback(),
                                                    .client = &bench_.client()});
  EXPECT_EQ(r.text, "Partial answer");
  EXPECT_TRUE(r.summary.cancelled);
  EXPECT_FALSE(r.summary.hit_round_limit);
  EXPECT_EQ(r.summary.total_rounds, 1u);
  EXPECT_EQ(server.seen().size(), 1u);  // no tool ran and no second round went out
}

TEST_F(RoundLoopTest, ATurnCancelledBeforeItsFirstRoundSendsNothing) {
  ScriptedChatServer server({chat_sse_answer("never")});
  auto agent = bench_.agent(server.base_url(), "loop-model");
  cancel_->store(true);
  const StreamingChatResult r = run_turn(*agent);
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.summary.cancelled);
  EXPECT_EQ(r.summary.total_rounds, 0u);
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(RoundLoopTest, ATurnStartSummaryWorksOnTheConversationWithTheTurnsMessageAndTheTurnGoesOnFromIt) {
  ScriptedChatServer server({chat_sse_answer("Summarised and answered.")});
  auto agent = bench_.agent(server.base_url(), "loop-model");
  core::replace_committed_context(*agent, json::array({{{"role", "user"}, {"content", "old question"}},
                                                       {{"role", "assistant"}, {"content", "old answer"}}}));
  json seen_by_compaction;
  const core::ContextCompactionRunner previous = core::set_context_compaction_runner(
      [&](core::AssistantAgent& a, const core::ContextCompactionRequest&) {
        seen_by_compaction = core::committed_context_snapshot(a);
        // The summary replaces the earlier exchange and keeps the current user message.
        core::replace_committed_context(a, json::array({{{"role", "user"}, {"content", "[summary] old exchange"}},
                                                        seen_by_compaction.back()}));
        core::CompactionOutcome out;
        out.summary_applied = true;
        out.reason = "summarized";
        return out;
      });
  const std::string text = run_turn(*agent, "new question").text;
  core::set_context_compaction_runner(previous);
  EXPECT_EQ(text, "Summarised and answered.");

  ASSERT_EQ(seen_by_compaction.size(), 3u);
  EXPECT_EQ(seen_by_compaction[2]["content"], "new question");
  ASSERT_EQ(server.seen().size(), 1u);
  const std::string sent = server.seen()[0]["messages"].dump();
  EXPECT_NE(sent.find("[summary] old exchange"), std::string::npos) << sent;
  EXPECT_NE(sent.find("new question"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("old answer"), std::string::npos) << sent;
  const ov::json::Value history = core::committed_context_snapshot(*agent);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[2]["content"], "Summarised and answered.");
}

TEST_F(RoundLoopTest, TheRoundLimitComesFromTheAgentDefinition) {
  struct Case {
    const char* name;
    const char* agent_json;  // nullptr: no agent.json
    core::ToolScope scope;
    std::uint32_t configured;
    std::uint32_t limit;
  };
  const Case cases[] = {
      {"no file", nullptr, core::ToolScope::Unrestricted, 0, agent_loop::kUnlimitedRounds},
      {"limit three", R"({"capabilities":{"maxToolRounds":3}})", core::ToolScope::Unrestricted, 3, 3},
      {"no limit", R"({"capabilities":{"maxToolRounds":0}})", core::ToolScope::Unrestricted, 0,
       agent_loop::kUnlimitedRounds},
      // An unreadable definition only lifts the limit.
      {"duplicate name", R"({"name":"a","name":"b","capabilities":{"maxToolRounds":3}})",
       core::ToolScope::Unrestricted, 0, agent_loop::kUnlimitedRounds},
      {"restricted view", R"({"capabilities":{"maxToolRounds":30}})", core::ToolScope::RestrictedMessagingView, 6, 6},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "agent-" + std::to_string(n++);
    if (c.agent_json != nullptr) bench_.write_agent(id, c.agent_json);
    auto agent = bench_.agent("http://127.0.0.1:9", "loop-model", id);
    agent->bind_session(nullptr, id, bench_.session_id(), core::TurnInputs{.tool_scope = c.scope});
    const agent_loop::RoundLedger ledger = round_ledger_for(*agent);
    EXPECT_EQ(ledger.configured_limit, c.configured);
    EXPECT_EQ(ledger.round_limit, c.limit);
  }
}

TEST(RoundLoopTexts, TheReplyFollowsTheEndOfLoopRules) {
  struct Case {
    const char* name;
    LoopTexts texts;
    const char* reply;  // nullptr: the turn fails
    const char* turn_text;
  };
  const Case cases[] = {
      {"answer wins", {.turn_text = "ab", .answer_text = "b", .latest_text = "b"}, "b", "ab"},
      {"cancelled keeps the latest text", {.turn_text = "ab", .latest_text = "b", .cancelled = true}, "b", "ab"},
      {"cancelled with an empty latest text", {.turn_text = "a", .latest_text = "", .cancelled = true}, "a", "a"},
      {"cancelled and empty", {.cancelled = true}, "", ""},
      {"hook stop without text", {.stopped_by_hook = true}, "(stopped by PostToolBatch hook)",
       "(stopped by PostToolBatch hook)"},
      {"no text at all", {}, nullptr, ""},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply == nullptr) {
      EXPECT_EQ(ov::testing::error_of([&] { choose_reply_text(c.texts, "Codex"); }), "No content received from Codex API");
      continue;
    }
    EXPECT_EQ(choose_reply_text(c.texts, "OpenAIChat"), c.reply);
    EXPECT_EQ(c.texts.turn_text, c.turn_text);
  }
}

TEST(RoundLoopSummary, DetailsCarryTheSummaryWithSortedKeys) {
  RoundLoopSummary s;
  s.provider = "OpenAIChat";
  s.model = "m";
  s.text_length = 81;
  s.total_rounds = 3;
  s.hit_round_limit = true;
  s.rounds_exhausted = true;
  s.history_length = 7;
  s.usage.input_tokens = 192;
  s.usage.output_tokens = 48;
  s.usage.last_cache_read_input_tokens = 5;
  EXPECT_EQ(summary_details(s).dump(),
            R"({"cancelled":false,"history_length":7,"hit_round_limit":true,"model":"m","provider":"OpenAIChat",)"
            R"("rounds_exhausted":true,"text_length":81,"total_rounds":3,"usage":{"cache_creation":0,"cache_read":0,)"
            R"("input_tokens":192,"last_cache_creation":0,"last_cache_read":5,"output_tokens":48}})");
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
