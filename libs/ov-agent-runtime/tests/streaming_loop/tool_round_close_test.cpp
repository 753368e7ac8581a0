// A whole tool round on real threads, from the calls through settlement to the close with the
// Chat Completions adapter's history rendering, and the ways a close can end the loop.
#include "ov/agent_runtime/streaming_loop/tool_round_close.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_engine/coordinator_test_support.hpp"
#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/testing/error_of.hpp"
#include "streaming_loop/tool_test_support.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using nlohmann::json;
using tool_testing::EventLog;
using tool_testing::frozen_registry;
using tool_testing::HooksInstalled;
using tool_testing::ScopedToolHooks;

// One round of a turn with tool calls: the ledger in ToolsRunning, the response, and what the
// close acts on.
struct ToolRoundFixture {
  agent_loop::RoundLedger ledger = agent_loop::RoundLedger::with_limit(0);
  agent_loop::RoundView view;
  core::StreamRoundResult response;
  ChatCompletionsAdapter adapter{ChatCompletionsSettings{.base_url = "http://127.0.0.1:9", .model_id = "m"}};
  std::vector<json> request_history{json{{"role", "user"}, {"content", "go"}}};
  std::vector<json> conversation{json{{"role", "user"}, {"content", "go"}}};
  std::atomic<bool> cancel{false};
  std::atomic<bool> memory_written{false};
  std::optional<std::string> plan_id;
  std::vector<std::string> pushed_contexts;
  int drained = 0;
  std::vector<bool> maintained;
  EventLog log;
  core::AgentEventEmitter emitter = log.emitter();

  explicit ToolRoundFixture(std::vector<ModelToolCall> calls) {
    EXPECT_TRUE(ledger.open_round());
    view = ledger.view();
    response.text = "let me look";
    response.tool_calls = std::move(calls);
    EXPECT_EQ(agent_loop::complete_response(ledger, view, true), agent_loop::ResponseOutcome::RunTools);
    agent_loop::expect_state(ledger, view, agent_loop::LoopState::ToolsRequested);
    ledger.state = agent_loop::LoopState::ToolsRunning;
  }

  // Runs the calls and settles them.
  SettledToolRound run(const core::ToolRegistry& registry, const std::vector<std::string>& safe) {
    const core::tools::ToolExecContext round_context;
    ToolRoundSettlement settlement({.emitter = emitter, .round = view.round, .session_id = "s",
                                    .admit = [](const ToolResultAdmissionRequest& r) {
                                      AdmittedToolResult a = admit_tool_result_inline(r);
                                      a.candidates = {"C0(" + r.text + ")", r.text};
                                      return a;
                                    }});
    run_tool_calls({.calls = response.tool_calls, .registry = registry, .concurrent_safe = safe,
                    .round_context = round_context, .cancel = cancel, .emitter = emitter, .round = view.round},
                   [&](ScheduledToolOutcome o) { settlement.settle(std::move(o)); });
    return settlement.finish(response.tool_calls.size(), cancel.load());
  }

  ToolRoundCloseResult close(SettledToolRound& settled, core::chat_engine::TurnDurabilitySink* sink = nullptr,
                             std::function<bool()> execution_closed = {}, bool restricted_view = false) {
    ToolRoundCloseInputs in{.ledger = ledger,
                            .view = view,
                            .response = response,
                            .settled = settled,
                            .adapter = adapter,
                            .request_history = request_history,
                            .conversation = &conversation,
                            .cancel = cancel,
                            .sink = sink,
                            .request_plan_id = plan_id,
                            .session_id = "s",
                            .restricted_view = restricted_view,
                            .hook_input_base = json{{"hook_event_name", "PostToolBatch"}},
                            .push_hook_context = [this](std::string text) { pushed_contexts.push_back(std::move(text)); },
                            .rebuild_tool_set = {},
                            .execution_closed = std::move(execution_closed),
                            .drain_steering = [this] { ++drained; },
                            .maintain_context = [this](bool stopped) { maintained.push_back(stopped); },
                            .memory_written = &memory_written};
    return close_tool_round(in);
  }
};

std::unique_ptr<core::ToolRegistry> round_close_registry() {
  return frozen_registry({{"read", [](const json& a, core::tools::ToolExecContext&) { return "read " + a.dump(); }},
                          {"project_memory", [](const json&, core::tools::ToolExecContext&) -> std::string {
                             throw ov::Error("memory store offline");
                           }}});
}

TEST(ToolRoundClose, ARoundRunsSettlesAndClosesIntoTheNextRound) {
  tool_testing::AllowAllToolCalls allow_all;
  auto registry = round_close_registry();
  ToolRoundFixture f({{.id = "a", .name = "read", .arguments = R"({"p":1})"},
                  {.id = "b", .name = "project_memory", .arguments = "{}"},
                  {.id = "c", .name = "nope", .arguments = "{"}});
  SettledToolRound settled = f.run(*registry, {"read"});
  const ToolRoundCloseResult r = f.close(settled);

  EXPECT_EQ(r.end, ToolRoundEnd::NextRound);
  EXPECT_EQ(f.ledger.state, agent_loop::LoopState::Ready);
  EXPECT_EQ(f.ledger.next_round, 1u);
  EXPECT_EQ(f.drained, 1);
  EXPECT_EQ(f.maintained, std::vector<bool>{false});
  EXPECT_TRUE(f.memory_written.load()) << "a failed project_memory call still counts";

  // tool_call and tool_result events pair up by call id.
  std::vector<std::string> calls, results;
  for (const json& e : f.log.events()) {
    (e["type"] == "tool_call" ? calls : results).push_back(e["call_id"].get<std::string>());
  }
  std::sort(calls.begin(), calls.end());
  std::sort(results.begin(), results.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(results, calls);

  // The assistant message with its calls, then each result in its minimal rendering.
  ASSERT_EQ(f.request_history.size(), 5u);
  EXPECT_EQ(f.request_history[1]["role"], "assistant");
  EXPECT_EQ(f.request_history[1]["tool_calls"].size(), 3u);
  EXPECT_EQ(f.request_history[2]["content"], R"(C0(read {"p":1}))");
  EXPECT_EQ(f.request_history[3]["content"], "C0(Tool error: memory store offline)");
  EXPECT_TRUE(f.request_history[4]["content"].get<std::string>().starts_with(
      "C0(Tool error: Invalid JSON arguments for tool 'nope': "));
  EXPECT_EQ(f.conversation, f.request_history);
}

TEST(ToolRoundClose, APostToolBatchHookStopsTheLoopWithoutDrainingSteering) {
  tool_testing::AllowAllToolCalls allow_all;
  struct Case {
    std::string name;
    core::ToolHookOutcome outcome;
    std::optional<std::string> stop;
  };
  core::ToolHookOutcome halt;
  halt.continue_run = false;
  halt.additional_contexts = {"look at the logs"};
  core::ToolHookOutcome block;
  block.decision = 3;
  block.decision_reason = "policy";
  core::ToolHookOutcome allow;
  allow.decision = 2;
  allow.decision_reason = "fine";
  const std::vector<Case> cases = {
      {"continue false without reason", halt, ""},
      {"blocking decision", block, "policy"},
      {"non-blocking decision", allow, std::nullopt},
  };
  auto registry = round_close_registry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HooksInstalled installed{ScopedToolHooks::install(
        {core::ToolHookEvent::PostToolBatch},
        [&](core::ToolHookEvent, const json&) -> std::optional<core::ToolHookOutcome> { return c.outcome; })};
    ToolRoundFixture f({{.id = "a", .name = "read", .arguments = R"({"p":1})"}});
    SettledToolRound settled = f.run(*registry, {});
    const ToolRoundCloseResult r = f.close(settled);
    EXPECT_EQ(r.stop_reason, c.stop);
    EXPECT_EQ(r.end, c.stop ? ToolRoundEnd::HookStop : ToolRoundEnd::NextRound);
    EXPECT_EQ(f.ledger.state, c.stop ? agent_loop::LoopState::Finished : agent_loop::LoopState::Ready);
    EXPECT_EQ(f.drained, c.stop ? 0 : 1);
    EXPECT_EQ(f.maintained, std::vector<bool>{c.stop.has_value()});

    // The hooks saw the working texts, before the minimal rendering.
    const auto inputs = installed.hooks->inputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].second["tool_names"], json({"read"}));
    EXPECT_EQ(inputs[0].second["tool_calls"][0],
              json({{"tool_name", "read"}, {"tool_input", {{"p", 1}}}, {"tool_response", R"(read {"p":1})"}}));
    EXPECT_EQ(inputs[0].second["round"], 0);
    EXPECT_EQ(inputs[0].second["hook_event_name"], "PostToolBatch");
  }
}

TEST(ToolRoundClose, NoPostToolBatchHookRunsInTheRestrictedMessagingView) {
  auto registry = round_close_registry();
  HooksInstalled installed{ScopedToolHooks::install({core::ToolHookEvent::PostToolBatch},
                                                    [](core::ToolHookEvent, const json&) {
                                                      core::ToolHookOutcome stop;
                                                      stop.continue_run = false;
                                                      return std::optional<core::ToolHookOutcome>(stop);
                                                    })};
  ToolRoundFixture f({{.id = "a", .name = "read", .arguments = "{}"}});
  SettledToolRound settled = f.run(*registry, {});
  const ToolRoundCloseResult r = f.close(settled, nullptr, {}, /*restricted_view=*/true);
  EXPECT_EQ(r.end, ToolRoundEnd::NextRound);
  EXPECT_TRUE(installed.hooks->inputs().empty());
}

TEST(ToolRoundClose, AClosedAssistantExecutionEndsTheLoopAndLeavesThePlanToTheCommit) {
  auto registry = round_close_registry();
  ToolRoundFixture f({{.id = "a", .name = "read", .arguments = "{}"}});
  f.plan_id = "plan-1";
  SettledToolRound settled = f.run(*registry, {});
  const ToolRoundCloseResult r = f.close(settled, nullptr, [] { return true; });
  EXPECT_EQ(r.end, ToolRoundEnd::ExecutionClosed);
  EXPECT_EQ(f.ledger.state, agent_loop::LoopState::Finished);
  EXPECT_EQ(f.plan_id, "plan-1");
  EXPECT_EQ(f.drained, 0);

  // A failing query counts as "not closed".
  ToolRoundFixture g({{.id = "a", .name = "read", .arguments = "{}"}});
  SettledToolRound again = g.run(*registry, {});
  EXPECT_EQ(g.close(again, nullptr, []() -> bool { throw ov::Error("db locked"); }).end, ToolRoundEnd::NextRound);
}

class ToolRoundCloseDurableTest : public core::chat_engine::testing::CoordinatorTest {};

TEST_F(ToolRoundCloseDurableTest, ARequestPlanThatCannotBeClosedFailsTheTurn) {
  const auto coordinator = core::chat_engine::StreamCoordinator::from_admission(params_for(open_turn(new_session())));
  coordinator->begin_attempt("p", "m", "openai_chat");
  auto registry = round_close_registry();
  ToolRoundFixture f({{.id = "a", .name = "read", .arguments = "{}"}});
  f.plan_id = "no-such-plan";
  SettledToolRound settled = f.run(*registry, {});
  EXPECT_EQ(ov::testing::error_of([&] { f.close(settled, coordinator.get()); }),
            "request durability failed after dispatch claim while closing a durable tool round");
  EXPECT_EQ(f.plan_id, std::nullopt);
}

TEST_F(ToolRoundCloseDurableTest, AnEndedResearchRunOfTheExecutionEndsTheLoop) {
  {
    auto w = db->lock_writer();
    w.db().exec(R"sql(
INSERT INTO assistant_research_runs (id, session_id, home_session_id, execution_id, state, instance_id,
  policy_revision, global_stop_epoch, home_stop_epoch, created_at)
  VALUES ('rr1', 'research-a', 'home', 'exec-ended', 'completed', 'i', 1, 0, 0, 0),
         ('rr2', 'research-b', 'home', 'exec-running', 'running', 'i', 1, 0, 0, 0);
)sql");
  }
  auto registry = round_close_registry();
  for (const auto& [execution, end] : std::vector<std::pair<std::string, ToolRoundEnd>>{
           {"exec-ended", ToolRoundEnd::ExecutionClosed}, {"exec-running", ToolRoundEnd::NextRound}}) {
    SCOPED_TRACE(execution);
    ToolRoundFixture f({{.id = "a", .name = "read", .arguments = "{}"}});
    SettledToolRound settled = f.run(*registry, {});
    EXPECT_EQ(f.close(settled, nullptr, assistant_execution_check(db, execution)).end, end);
  }
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
