// Whole turns through chat dispatch and the round loop: the evaluation program's fake provider
// and scripted Chat Completions servers on loopback, the real Chat Completions adapter, a real
// sessions.db and agents folder, and tool calls on real threads.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loop_test_support.hpp"
#include "ov/agent_runtime/chat_dispatch/chat_dispatch.hpp"
#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"
#include "ov/agent_runtime/streaming_loop/run_streaming_chat.hpp"
#include "ov/agent_runtime/streaming_loop/tool_call.hpp"
#include "ov/agent_runtime/streaming_loop/turn_start_compaction.hpp"
#include "ov/base/log.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/agent/context_compaction.hpp"
#include "ov/core/session/compaction_recovery.hpp"
#include "ov/core/agent/agent_loader.hpp"
#include "ov/core/agent/context_ops.hpp"
#include "ov/eval/model_fake/fake_provider.hpp"
#include "ov/eval/model_fake/fake_replies.hpp"
#include "ov/testing/error_of.hpp"
#include "tool_test_support.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kSmokeReply = "Fake-provider smoke completed: the artifact, Goal state, and trace were verified.";

// A tool definition in the provider-neutral function form.
json turn_tool(std::string name) {
  return {{"name", std::move(name)},
          {"description", "test tool"},
          {"parameters", {{"type", "object"}, {"properties", json::object()}}}};
}

class RoundLoopTurnTest : public ::testing::Test {
 protected:
  ChatDispatchRequest request(core::AssistantAgent& agent, std::string message = "Run the OV-GL-001 smoke.") {
    ChatDispatchRequest r{.agent = agent, .message = std::move(message)};
    r.cancel = cancel_;
    r.on_event = events_.callback();
    r.client = &bench_.client();
    return r;
  }
  // The system messages of a recorded Chat Completions request, joined.
  static std::string system_text(const json& body) {
    std::string text;
    for (const json& m : body.value("messages", json::array())) {
      if (m.value("role", "") != "system") continue;
      text += m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      text += "\n";
    }
    return text;
  }

  // The turn's tools run without a permission engine; what the gate decides is tested with it.
  tool_testing::AllowAllToolCalls allow_all_;
  loop_test::LoopBench bench_;
  loop_test::LoopEventLog events_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(RoundLoopTurnTest, TheSmokeTurnAnswersEveryCallAndLogsItsSummary) {
  ASSERT_EQ(ov::logging::app_logger(), nullptr) << "another test left the process-wide logger installed";
  std::shared_ptr<ov::logging::AppLogger> logger = ov::logging::start_app_logging();
  bench_.write_agent("eval-anchor", R"({"name":"Eval anchor"})");
  eval::FakeProvider provider = eval::run_smoke_fake_provider(R"({"status":"done"})");
  auto agent = bench_.agent(provider.base_url(), eval::kFakeProviderModelId);

  const StreamingChatResult r = dispatch_chat(request(*agent));
  EXPECT_EQ(r.text, kSmokeReply);
  EXPECT_EQ(r.summary.total_rounds, 9u);
  EXPECT_FALSE(r.summary.hit_round_limit);
  EXPECT_FALSE(r.summary.rounds_exhausted);
  // Nine requests of 64 input and 16 output tokens each.
  EXPECT_EQ(summary_message(r.summary), "OpenAIChat chat complete: 81chars, 9 rounds, usage in=576/out=144");

  // Eight tool rounds with nine calls; nothing is registered, so each is an unknown tool, and
  // every call's event has its result's event.
  const std::vector<json> calls = events_.of_type("tool_call");
  const std::vector<json> results = events_.of_type("tool_result");
  ASSERT_EQ(calls.size(), 9u);
  ASSERT_EQ(results.size(), 9u);
  std::map<std::string, std::string> name_of_call;
  for (const json& c : calls) name_of_call[c["call_id"]] = c["name"];
  EXPECT_EQ(name_of_call.size(), 9u);
  for (const json& result : results) {
    SCOPED_TRACE(result.dump());
    ASSERT_TRUE(name_of_call.contains(result["call_id"]));
    EXPECT_EQ(result["name"], name_of_call[result["call_id"]]);
    EXPECT_EQ(result["result"], "Tool error: Unknown tool: " + result["name"].get<std::string>());
    EXPECT_EQ(result["is_error"], true);
  }

  // The conversation: the user message, eight rounds of calls and results, the reply.
  const ov::json::Value history = core::committed_context_snapshot(*agent);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back()["content"], kSmokeReply);

  ASSERT_TRUE(logger->flush(5s));
  SQLite::Database logs((bench_.data().path() / "logs.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(logs, "SELECT message, details FROM logs WHERE source = 'agent::chat::done'");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "OpenAIChat chat complete: 81chars, 9 rounds, usage in=576/out=144");
  EXPECT_EQ(json::parse(q.getColumn(1).getString())["hit_round_limit"], false);
  ov::logging::detail::reset_app_logging_for_testing();
}

TEST_F(RoundLoopTurnTest, ALimitedTurnSendsItsLastRoundWithoutToolsAndFailsWhenToolsAreStillAskedFor) {
  bench_.write_agent("eval-anchor", R"({"name":"Eval anchor","capabilities":{"maxToolRounds":3}})");
  // The fake provider asks for a tool whatever it is offered.
  eval::FakeProvider provider = eval::run_smoke_fake_provider(R"({"status":"done"})");
  auto fake_agent = bench_.agent(provider.base_url(), eval::kFakeProviderModelId);
  EXPECT_EQ(ov::testing::error_of([&] { dispatch_chat(request(*fake_agent)); }),
            "provider requested tools on the final tools-disabled round");

  // The requests themselves, from a server that always asks for "read".
  loop_test::ScriptedChatServer server({loop_test::chat_sse_answer("", {{"c", "read", R"({"path":"a"})"}})});
  auto agent = bench_.agent(server.base_url(), "loop-model");
  const auto registry = tool_testing::frozen_registry({{"read", [](const json&, auto&) { return "content"; }}});
  ChatDispatchRequest r = request(*agent);
  r.tools = {turn_tool("read")};
  r.tool_registry = registry.get();
  EXPECT_EQ(ov::testing::error_of([&] { dispatch_chat(r); }),
            "provider requested tools on the final tools-disabled round");
  const std::vector<json> seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(seen[i].contains("tools"));
    EXPECT_EQ(system_text(seen[i]).find("# Tool-Call Limit Reached"), std::string::npos);
  }
  EXPECT_FALSE(seen[2].contains("tools"));
  EXPECT_NE(system_text(seen[2]).find("# Tool-Call Limit Reached\n\nThis is the final allowed response for this user "
                                      "turn: the tool-call limit of 3 rounds has been reached"),
            std::string::npos)
      << system_text(seen[2]);
}

TEST_F(RoundLoopTurnTest, AnAnswerOnTheLastAllowedRoundHitsTheLimitWithoutExhaustingIt) {
  bench_.write_agent("eval-anchor", R"({"name":"Eval anchor","capabilities":{"maxToolRounds":2}})");
  loop_test::ScriptedChatServer server({loop_test::chat_sse_answer("Looking.", {{"c", "read", "{}"}}, 30, 5),
                                        loop_test::chat_sse_answer("Here it is.", {}, 40, 6)});
  auto agent = bench_.agent(server.base_url(), "loop-model");
  const auto registry = tool_testing::frozen_registry({{"read", [](const json&, auto&) { return "content"; }}});
  ChatDispatchRequest r = request(*agent);
  r.tools = {turn_tool("read")};
  r.tool_registry = registry.get();
  const StreamingChatResult result = dispatch_chat(r);
  EXPECT_EQ(result.text, "Here it is.");
  EXPECT_EQ(result.summary.total_rounds, 2u);
  EXPECT_TRUE(result.summary.hit_round_limit);
  EXPECT_FALSE(result.summary.rounds_exhausted);
  // The turn text is every response's text; the reply is the answer's.
  EXPECT_EQ(summary_message(result.summary), "OpenAIChat chat complete: 19chars, 2 rounds, usage in=70/out=11");
  ASSERT_EQ(server.seen().size(), 2u);
  EXPECT_FALSE(server.seen()[1].contains("tools")) << "the last allowed round is offered no tools";
}

// The Chat Completions stream refuses a call whose arguments do not parse, so the broken text
// comes from an adapter that passes argument texts on as the provider sent them.
TEST_F(RoundLoopTurnTest, MalformedArgumentsGetAToolErrorAndTheTurnGoesOn) {
  const std::string raw = "{\"path\": \"" + std::string(600 - 11, 'a') + "\"";  // 600 bytes, unterminated
  ASSERT_EQ(raw.size(), 600u);
  loop_test::ScriptedChatServer server(
      {loop_test::chat_sse_answer("", {{"bad", "x", "{}"}}), loop_test::chat_sse_answer("Recovered.")});
  auto agent = bench_.agent(server.base_url(), "loop-model");
  std::atomic<int> runs{0};
  const auto registry = tool_testing::frozen_registry({{"x", [&](const json&, auto&) {
                                                          ++runs;
                                                          return std::string("ran");
                                                        }}});
  ChatCompletionsSettings settings;
  settings.base_url = server.base_url();
  settings.model_id = "loop-model";
  settings.thinking_style = core::ThinkingStyle::None;
  settings.allow_private_network = true;
  ChatCompletionsAdapter inner(settings);
  loop_test::ReshapingAdapter adapter(inner, [&](core::StreamRoundResult& r) {
    for (core::StreamToolCall& call : r.tool_calls) call.arguments = raw;
  });
  const StreamingChatResult result = run_streaming_chat({.agent = *agent,
                                                         .adapter = adapter,
                                                         .model_id = "loop-model",
                                                         .message = "go",
                                                         .user_content = "go",
                                                         .cancel = cancel_,
                                                         .on_event = events_.callback(),
                                                         .client = &bench_.client(),
                                                         .tools = {turn_tool("x")},
                                                         .tool_registry = registry.get()});
  EXPECT_EQ(result.text, "Recovered.");
  EXPECT_EQ(runs.load(), 0);

  const std::vector<json> results = events_.of_type("tool_result");
  ASSERT_EQ(results.size(), 1u);
  const std::string text = results[0]["result"];
  EXPECT_TRUE(text.starts_with("Tool error: Invalid JSON arguments for tool 'x': ")) << text;
  EXPECT_TRUE(text.ends_with(". Raw arguments: " + raw.substr(0, 500) + "...(truncated, total 600B)")) << text;
  // The model saw the error as the call's result in the next request.
  ASSERT_EQ(server.seen().size(), 2u);
  EXPECT_NE(server.seen()[1].dump().find("Invalid JSON arguments for tool 'x'"), std::string::npos);
}

TEST_F(RoundLoopTurnTest, ACallCancelledWithTheTurnAnswersTheCancellationText) {
  loop_test::ScriptedChatServer server({loop_test::chat_sse_answer("Working on it.", {{"slow", "x", "{}"}})});
  auto agent = bench_.agent(server.base_url(), "loop-model");
  std::atomic<bool> started{false};
  const auto registry = tool_testing::frozen_registry({{"x", [&](const json&, core::tools::ToolExecContext& ctx) {
                                                          started = true;
                                                          // Runs until the turn is stopped (bounded).
                                                          const auto deadline = std::chrono::steady_clock::now() + 10s;
                                                          while (!ctx.cancel.stop_requested() &&
                                                                 std::chrono::steady_clock::now() < deadline) {
                                                            std::this_thread::sleep_for(5ms);
                                                          }
                                                          return std::string("finished anyway");
                                                        }}});
  ChatDispatchRequest r = request(*agent);
  r.tools = {turn_tool("x")};
  r.tool_registry = registry.get();
  std::jthread stopper([&](std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!started && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    cancel_->store(true);
  });
  const StreamingChatResult result = dispatch_chat(r);
  EXPECT_EQ(result.text, "Working on it.");
  EXPECT_TRUE(result.summary.cancelled);
  const std::vector<json> results = events_.of_type("tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"], cancelled_tool_call_text("x"));
  EXPECT_TRUE(results[0]["result"].get<std::string>().starts_with(
      "Tool error: Tool 'x' execution was cancelled by the user. "));
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(RoundLoopTurnTest, ConcurrentSafeCallsRunAtMostEightAtOnce) {
  std::vector<loop_test::ScriptedToolCall> calls;
  for (int i = 0; i < 10; ++i) calls.push_back({"c" + std::to_string(i), "probe", "{}"});
  loop_test::ScriptedChatServer server({loop_test::chat_sse_answer("", calls), loop_test::chat_sse_answer("Probed.")});
  auto agent = bench_.agent(server.base_url(), "loop-model");
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  const auto registry = tool_testing::frozen_registry({{"probe", [&](const json&, auto&) {
                                                          const int now = ++running;
                                                          int seen = peak.load();
                                                          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                                                          }
                                                          std::this_thread::sleep_for(100ms);
                                                          --running;
                                                          return std::string("ok");
                                                        }}});
  ChatDispatchRequest r = request(*agent);
  r.tools = {turn_tool("probe")};
  r.tool_registry = registry.get();
  r.concurrent_safe_tools = std::vector<std::string>{"probe"};
  EXPECT_EQ(dispatch_chat(r).text, "Probed.");
  EXPECT_LE(peak.load(), 8);
  EXPECT_GT(peak.load(), 1) << "the calls ran one after another";
  EXPECT_EQ(events_.of_type("tool_result").size(), 10u);
}

TEST_F(RoundLoopTurnTest, AnAgentDefinitionWithADuplicateKeyOnlyLiftsTheRoundLimit) {
  bench_.write_agent("eval-anchor", R"({"name":"a","name":"b","capabilities":{"maxToolRounds":1}})");
  const std::vector<std::string> chain = ov::testing::error_chain_of([] { core::load_agent("eval-anchor"); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "Failed to parse " + (bench_.data().path() / "agents/eval-anchor/agent.json").string());
  EXPECT_TRUE(chain[1].starts_with("duplicate field `name`")) << chain[1];
  eval::FakeProvider provider = eval::run_smoke_fake_provider(R"({"status":"done"})");
  auto agent = bench_.agent(provider.base_url(), eval::kFakeProviderModelId);
  const StreamingChatResult r = dispatch_chat(request(*agent));
  EXPECT_EQ(r.text, kSmokeReply);
  EXPECT_EQ(r.summary.total_rounds, 9u);
  EXPECT_FALSE(r.summary.hit_round_limit);
}

TEST_F(RoundLoopTurnTest, TwoTurnsOfASessionAwaitingATier3SummaryGetOneClaimAndOneRefusalBeforeAnyRequest) {
  {
    auto writer = bench_.db().lock_writer();
    ov::sqlite::in_transaction(writer.db(), [&] {
      core::session::set_compaction_recovery_requirement(writer.db(), bench_.session_id(),
                                                         core::session::CompactionRecoveryChange::RequireEmergencyOverflow);
    });
  }
  loop_test::ScriptedChatServer server({loop_test::chat_sse_answer("never sent")});
  // The claiming turn's compaction waits until the other turn has its answer, so both turns
  // stand in the gate together; then its summary fails.
  std::promise<void> loser_done;
  std::shared_future<void> loser_done_f = loser_done.get_future().share();
  std::atomic<int> compactions{0};
  const core::ContextCompactionRunner previous =
      core::set_context_compaction_runner([&](core::AssistantAgent&, const core::ContextCompactionRequest&) {
        ++compactions;
        EXPECT_EQ(loser_done_f.wait_for(10s), std::future_status::ready);
        core::CompactionOutcome out;
        out.kind = core::CompactionRunKind::NotPerformed;
        out.error = core::CompactionError{"summary failed", std::nullopt};
        return out;
      });
  auto run_turn = [&] {
    auto agent = bench_.agent(server.base_url(), "loop-model");
    std::vector<std::string> chain = ov::testing::error_chain_of([&] {
      ChatDispatchRequest r{.agent = *agent, .message = "continue"};
      r.client = &bench_.client();
      dispatch_chat(r);
    });
    if (chain.size() == 2 && chain[1] != "summary failed") loser_done.set_value();
    return chain;
  };
  auto first = std::async(std::launch::async, run_turn);
  auto second = std::async(std::launch::async, run_turn);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  const std::vector<std::vector<std::string>> chains{first.get(), second.get()};
  core::set_context_compaction_runner(previous);

  EXPECT_EQ(compactions.load(), 1);
  // The loser read the requirement before the winner's claim (and lost the claim) or after it
  // (and found the attempt in progress).
  const auto refused = [](const std::vector<std::string>& chain) {
    return chain.size() == 2 && chain[0] == "context compaction recovery failed closed" &&
           (chain[1] == "Tier 3 recovery attempt was already claimed; refusing concurrent Provider request" ||
            chain[1] == kTier3InProgressRefusal);
  };
  const std::vector<std::string> claimed{"context compaction recovery failed closed", "summary failed"};
  EXPECT_TRUE((refused(chains[0]) && chains[1] == claimed) || (refused(chains[1]) && chains[0] == claimed))
      << ::testing::PrintToString(chains);
  EXPECT_TRUE(server.seen().empty()) << "neither turn may reach the provider";
  EXPECT_EQ(core::session::tier3_recovery_status(bench_.db(), bench_.session_id()),
            core::session::Tier3RecoveryState::Exhausted);
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
