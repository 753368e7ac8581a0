// Settlement of a round's finished tool calls: the error rule, events paired with their
// calls, call order, activations, PostToolUse hooks and the C0 commit.
#include "ov/agent_runtime/streaming_loop/tool_settlement.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/log.hpp"
#include "ov/core/session/prompt_cache_key.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"
#include "streaming_loop/tool_test_support.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using nlohmann::json;
using tool_testing::EventLog;
using tool_testing::HooksInstalled;
using tool_testing::ScopedToolHooks;

ScheduledToolOutcome settled_call(std::uint64_t ordinal, std::string name, std::string result, bool replay_safe,
                                  std::optional<json> metadata = std::nullopt) {
  ScheduledToolOutcome o;
  o.ordinal = ordinal;
  o.replay_safe = replay_safe;
  o.call = {.id = "c" + std::to_string(ordinal), .name = std::move(name), .arguments = R"({"p":1})"};
  o.result.result = std::move(result);
  o.result.arguments = o.call.arguments;
  o.result.elapsed_ms = 10 + ordinal;
  o.result.metadata = std::move(metadata);
  return o;
}

TEST(ToolSettlement, TheErrorRuleAndTheResultFamily) {
  struct Case {
    std::string tool, text;
    bool error;
    std::uint8_t family;
  };
  const std::vector<Case> cases = {
      {"read", "contents", false, 2},         {"grep", "Tool error: disk full", true, 0},
      {"exec", "Tool error:", true, 0},       {"exec", "tool error: lower case", false, 1},
      {"write", " Tool error: indented", false, 1}, {"screenshot", "png", false, 3},
      {"web_fetch", "page", false, 2},         {"mystery", "x", false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " / " + c.text);
    EXPECT_EQ(is_tool_error_text(c.text), c.error);
    EXPECT_EQ(tool_result_family(c.tool, is_tool_error_text(c.text)), c.family);
  }
}

TEST(ToolSettlement, ResultEventsPairWithTheirCallsAndTheRoundReturnsToCallOrder) {
  EventLog log;
  const core::AgentEventEmitter emitter = log.emitter();
  ToolRoundSettlement settlement({.emitter = emitter, .round = 2, .session_id = "s"});
  // Schedule order: the batch (c0, c2), then the sequential call (c1).
  settlement.settle(settled_call(0, "read", "A", true));
  settlement.settle(settled_call(2, "read", "Tool error: gone", true, json{{"kind", "probe"}}));
  settlement.settle(settled_call(1, "exec", "ran", false, json("plain")));
  const SettledToolRound round = settlement.finish(3, false);

  const std::vector<json> events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], json({{"type", "tool_result"}, {"call_id", "c0"}, {"name", "read"}, {"result", "A"},
                             {"duration_ms", 10}, {"is_error", false}, {"replay_safe", true},
                             {"tool_metadata", {{"resultStore", {{"availability", "inline"}, {"resultId", ""}}}}}}));
  EXPECT_EQ(events[1]["call_id"], "c2");
  EXPECT_EQ(events[1]["is_error"], true);
  EXPECT_EQ(events[1]["tool_metadata"]["kind"], "probe");
  EXPECT_EQ(events[2]["call_id"], "c1");
  EXPECT_EQ(events[2]["replay_safe"], false);
  EXPECT_EQ(events[2]["tool_metadata"]["toolMetadata"], "plain");

  ASSERT_EQ(round.messages.size(), 3u);
  ASSERT_EQ(round.expected.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(round.messages[i].call_id, "c" + std::to_string(i));
    EXPECT_EQ(round.expected[i].call_id, "c" + std::to_string(i));
  }
  EXPECT_EQ(round.messages[1].content, "ran");
  EXPECT_EQ((std::vector<int>{round.expected[0].family, round.expected[1].family, round.expected[2].family}),
            (std::vector<int>{2, 1, 0}));
}

TEST(ToolSettlement, AnIncompleteGroupFailsUnlessTheTurnWasCancelled) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> settled;
    std::size_t calls;
    bool cancelled;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"complete", {1, 0}, 2, false, false},
      {"one missing", {0}, 2, false, true},
      {"one missing, cancelled", {0}, 2, true, false},
      {"ordinal out of range", {0, 2}, 2, false, true},
      {"twice the same call", {0, 0}, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    const core::AgentEventEmitter emitter = log.emitter();
    ToolRoundSettlement settlement({.emitter = emitter});
    for (std::uint64_t ordinal : c.settled) settlement.settle(settled_call(ordinal, "read", "x", true));
    const std::string error = ov::testing::error_of([&] { settlement.finish(c.calls, c.cancelled); });
    EXPECT_EQ(error, c.fails ? std::string(kSettleOrderMessage) : "");
  }
}

TEST(ToolSettlement, ActivationsAreReadFromTheResultMetadata) {
  EventLog log;
  const core::AgentEventEmitter emitter = log.emitter();
  ToolRoundSettlement settlement({.emitter = emitter});
  settlement.settle(settled_call(0, "tool_search", "found", false,
                                 json{{"kind", "tool_search_activation"}, {"activatedToolNames", {"web_fetch", "grep"}}}));
  settlement.settle(settled_call(1, "tool_search", "found", false,
                                 json{{"kind", "tool_search_activation"}, {"activatedToolNames", {"grep", "ls", 7}}}));
  settlement.settle(settled_call(2, "skill", "on", false,
                                 json{{"kind", "skill_activation_delta"},
                                      {"toolCeiling", {{"kind", "restricted"}, {"allowedTools", {"read"}}}}}));
  settlement.settle(settled_call(3, "skill", "on", false, json{{"kind", "skill_activation_delta"}, {"toolCeiling", "deny_all"}}));
  settlement.settle(settled_call(4, "skill", "on", false, json{{"kind", "skill_activation_delta"}, {"toolCeiling", "bogus"}}));
  const SettledToolRound round = settlement.finish(5, false);
  EXPECT_EQ(round.activated_tool_names, (std::vector<std::string>{"web_fetch", "grep", "ls"}));
  EXPECT_EQ(round.ceiling_deltas,
            (std::vector<ToolCeilingDelta>{{ToolCeilingDelta::Kind::Restricted, {"read"}}, {ToolCeilingDelta::Kind::DenyAll, {}}}));
}

TEST(ToolSettlement, ARestrictedCeilingNeedsItsNonEmptyToolList) {
  EventLog log;
  const core::AgentEventEmitter emitter = log.emitter();
  ToolRoundSettlement settlement({.emitter = emitter});
  // The list beside a plain "restricted" ceiling is the skill's own form; it must not be lost.
  settlement.settle(settled_call(0, "skill", "on", false,
                                 json{{"kind", "skill_activation_delta"},
                                      {"toolCeiling", "restricted"},
                                      {"allowedTools", {"read", "grep"}}}));
  // An empty list would lock the agent out of every tool: no delta.
  settlement.settle(settled_call(1, "skill", "on", false,
                                 json{{"kind", "skill_activation_delta"},
                                      {"toolCeiling", {{"kind", "restricted"}, {"allowedTools", json::array()}}}}));
  const SettledToolRound round = settlement.finish(2, false);
  EXPECT_EQ(round.ceiling_deltas,
            (std::vector<ToolCeilingDelta>{{ToolCeilingDelta::Kind::Restricted, {"read", "grep"}}}));
}

TEST(ToolSettlement, APostToolUseHookReplacesTheResultEverywhereAndAddsItsBoundedContext) {
  const std::string long_context(kHookContextLimitBytes + 10, 'k');
  HooksInstalled installed{ScopedToolHooks::install(
      {core::ToolHookEvent::PostToolUse, core::ToolHookEvent::PostToolUseFailure},
      [&](core::ToolHookEvent event, const json&) -> std::optional<core::ToolHookOutcome> {
        core::ToolHookOutcome outcome;
        if (event == core::ToolHookEvent::PostToolUse) {
          outcome.updated_tool_output = json{{"redacted", true}};
          outcome.additional_contexts = {"first", "second"};
        } else {
          outcome.additional_contexts = {long_context};
        }
        return outcome;
      })};
  EventLog log;
  const core::AgentEventEmitter emitter = log.emitter();
  ToolRoundSettlement settlement({.emitter = emitter});
  settlement.settle(settled_call(0, "read", R"({"secret":"x"})", true));
  settlement.settle(settled_call(1, "read", "Tool error: nope", true));
  SettledToolRound round = settlement.finish(2, false);

  const auto inputs = installed.hooks->inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].first, core::ToolHookEvent::PostToolUse);
  EXPECT_EQ(inputs[0].second["tool_response"], json({{"secret", "x"}}));
  EXPECT_EQ(inputs[0].second["tool_input"], json({{"p", 1}}));
  EXPECT_EQ(inputs[1].first, core::ToolHookEvent::PostToolUseFailure);
  EXPECT_EQ(inputs[1].second["error"], "Tool error: nope");

  EXPECT_EQ(log.events()[0]["result"], R"({"redacted":true})");
  EXPECT_EQ(round.messages[0].content, R"({"redacted":true})");
  ASSERT_EQ(round.hook_contexts.size(), 2u);
  EXPECT_EQ(round.hook_contexts[0], "first\n\n---\n\nsecond");
  EXPECT_EQ(round.hook_contexts[1], std::string(kHookContextLimitBytes, 'k') + "\n[hook context truncated]");
  commit_tool_group(round, nullptr);
  EXPECT_EQ(round.messages[0].content, R"({"redacted":true})");
}

TEST(ToolSettlement, TheC0CommitChecksTheGroupBeforeReplacingTheTexts) {
  const auto admit_two = [](const ToolResultAdmissionRequest& r) {
    AdmittedToolResult a = admit_tool_result_inline(r);
    a.candidates = {"[C0 " + r.call_id + "]", r.text};
    return a;
  };
  struct Case {
    std::string name;
    std::function<void(SettledToolRound&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"intact", [](SettledToolRound&) {}, ""},
      {"call id changed", [](SettledToolRound& r) { r.expected[1].call_id = "other"; }, std::string(kC0OrderMessage)},
      {"ordinal changed", [](SettledToolRound& r) { r.messages[0].ordinal = 5; }, std::string(kC0OrderMessage)},
      {"no candidates", [](SettledToolRound& r) { r.expected[0].candidates.clear(); }, std::string(kNoC0Message)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    const core::AgentEventEmitter emitter = log.emitter();
    ToolRoundSettlement settlement({.emitter = emitter, .admit = admit_two});
    settlement.settle(settled_call(0, "read", "full text 0", true));
    settlement.settle(settled_call(1, "read", "full text 1", true));
    SettledToolRound round = settlement.finish(2, false);
    c.damage(round);
    EXPECT_EQ(ov::testing::error_of([&] { commit_tool_group(round, nullptr); }), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(round.messages[0].content, "[C0 c0]");
      EXPECT_EQ(round.messages[1].content, "[C0 c1]");
    }
  }
}

class ToolLogTest : public ::testing::Test {
 protected:
  void TearDown() override { ov::logging::detail::reset_app_logging_for_testing(); }
  ov::testing::TempDataDir dir_;

  // "level|source|message|details" of every stored row.
  std::vector<std::string> rows() {
    SQLite::Database db((dir_.path() / "logs.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT level, source, message, coalesce(details, '') FROM logs ORDER BY id");
    std::vector<std::string> out;
    while (q.executeStep()) {
      out.push_back(q.getColumn(0).getString() + "|" + q.getColumn(1).getString() + "|" + q.getColumn(2).getString() +
                    "|" + q.getColumn(3).getString());
    }
    return out;
  }
};

TEST_F(ToolLogTest, ToolLogsCarrySizesAndFingerprintsNeverTheTexts) {
  ASSERT_EQ(ov::logging::app_logger(), nullptr) << "another test left the process-wide logger installed";
  std::ofstream(dir_.path() / "log_config.json") << R"({"enabled":true,"level":"debug","maxAgeDays":3,"maxSizeMb":1})";
  std::shared_ptr<ov::logging::AppLogger> logger = ov::logging::start_app_logging();

  const std::string arguments = R"({"token":"SECRET-ARG"})";
  log_tool_input({.id = "c0", .name = "read", .arguments = arguments}, 4);
  EventLog log;
  const core::AgentEventEmitter emitter = log.emitter();
  ToolRoundSettlement settlement({.emitter = emitter, .round = 4});
  ScheduledToolOutcome ok = settled_call(0, "read", "SECRET-RESULT", true);
  ScheduledToolOutcome failed = settled_call(1, "exec", "Tool error: SECRET-FAILURE", false);
  settlement.settle(std::move(ok));
  settlement.settle(std::move(failed));
  ASSERT_TRUE(logger->flush(std::chrono::seconds(5)));

  std::vector<std::string> tool_rows;
  for (const std::string& row : rows()) {
    EXPECT_EQ(row.find("SECRET"), std::string::npos) << row;
    if (row.find("agent::tool_exec::") != std::string::npos) tool_rows.push_back(row);
  }
  ASSERT_EQ(tool_rows.size(), 3u);
  const auto details = [](const std::string& row) { return json::parse(row.substr(row.rfind('|') + 1)); };
  EXPECT_TRUE(tool_rows[0].starts_with("debug|agent::tool_exec::input|Tool exec [read] id=c0|")) << tool_rows[0];
  EXPECT_EQ(details(tool_rows[0]),
            json({{"arguments_fingerprint", core::audit_fingerprint("tool-arguments", arguments).substr(0, 16)},
                  {"arguments_size_bytes", arguments.size()},
                  {"call_id", "c0"},
                  {"round", 4},
                  {"tool_name", "read"}}));
  EXPECT_TRUE(tool_rows[1].starts_with("debug|agent::tool_exec::output|Tool result [read] raw=13B effective=13B, 10ms|"))
      << tool_rows[1];
  EXPECT_EQ(details(tool_rows[1])["raw_fingerprint"], core::audit_fingerprint("tool-result-raw", "SECRET-RESULT").substr(0, 16));
  EXPECT_TRUE(tool_rows[2].starts_with(
      "warn|agent::tool_exec::output|Tool result [exec] raw=26B effective=26B, 11ms (ERROR)|"))
      << tool_rows[2];
  EXPECT_EQ(details(tool_rows[2])["is_error"], true);
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
