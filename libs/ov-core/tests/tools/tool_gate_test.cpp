#include "ov/core/tools/tool_gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/core/agent/fingerprints.hpp"
#include "ov/core/permission/approval_error.hpp"
#include "ov/core/permission/approval_reason.hpp"
#include "ov/core/permission/permission_engine.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/log_capture.hpp"
#include "tools/tool_gate_test_support.hpp"

namespace ov::core::tools {
namespace {

using namespace std::chrono_literals;
using permission::ApprovalReason;
using test::GateSlotsFixture;
using test::TestToolKind;
using test::ToolTrace;
using test::test_tool;
using Verdict = PermissionVerdict::Kind;

class ToolGate : public GateSlotsFixture {
 protected:
  // A fresh registry holding one tool of `kind` under each of `names`.
  static std::unique_ptr<ToolRegistry> registry_with(const std::vector<std::string>& names, TestToolKind kind,
                                                     const std::shared_ptr<ToolTrace>& trace,
                                                     std::chrono::milliseconds delay = 0ms) {
    auto registry = std::make_unique<ToolRegistry>();
    std::vector<ToolRegistration> batch;
    for (const std::string& name : names) batch.push_back(test_tool(name, kind, trace, delay));
    EXPECT_EQ(registry->add(std::move(batch)), std::nullopt);
    registry->freeze();
    return registry;
  }
};

// One table of the ways a call is refused or let through before its handler runs.
TEST_F(ToolGate, RefusesOrRunsACallByTheContextThePermissionDecisionAndTheApproval) {
  struct Case {
    std::string label;
    std::string tool = "echo";
    std::function<void(ToolExecContext&)> context = [](ToolExecContext&) {};
    std::optional<PermissionVerdict> verdict;  // nothing: the permission engine decides
    bool needs_evaluation = true;
    std::optional<ApprovalAnswer> answer;      // nothing: no approval gate is wired
    std::optional<PreToolUseOutcome> hook;     // nothing: no pre-use hooks are wired
    nlohmann::json arguments = nlohmann::json::object();
    std::string error;                         // empty: the tool runs
    std::optional<ApprovalOrigin> origin = {};
    int prompts = -1;                          // -1: not checked
  };
  const ApprovalAnswer allow_once{.kind = ApprovalAnswer::Kind::AllowOnce};
  const std::vector<Case> cases = {
      {.label = "a tool outside the context's group",
       .context = [](ToolExecContext& c) { c.tool_restriction = 2; },
       .error = "Tool is unavailable in this restricted context"},
      {.label = "a long-term memory tool in an incognito session",
       .tool = "save_memory",
       .context = [](ToolExecContext& c) { c.incognito = true; },
       .verdict = PermissionVerdict{.kind = Verdict::Allow},
       .error = "Incognito restriction: long-term memory tool 'save_memory' is unavailable in this session."},
      {.label = "a long-term memory tool in an ordinary session",
       .tool = "save_memory",
       .verdict = PermissionVerdict{.kind = Verdict::Allow},
       .origin = ApprovalOrigin::PolicyAllow},
      {.label = "the workflow tool outside a session with Workflow Mode",
       .tool = "workflow",
       .verdict = PermissionVerdict{.kind = Verdict::Allow},
       .error = "workflow requires an active session with Workflow Mode enabled."},
      {.label = "denied by name, compared normalised",
       .context = [](ToolExecContext& c) { c.denied_tools = {"ECHO"}; },
       .error = "Tool policy restriction: tool 'echo' is denied in the current agent context."},
      {.label = "denied by a pattern",
       .context = [](ToolExecContext& c) { c.denied_tools = {"ec*"}; },
       .error = "Tool policy restriction: tool 'echo' is denied in the current agent context."},
      {.label = "outside the active skill's tools",
       .context = [](ToolExecContext& c) { c.skill_allowed_tools = {"read"}; },
       .error = "Skill restriction: tool 'echo' is not allowed by the active skill."},
      {.label = "outside the plan-mode list",
       .context = [](ToolExecContext& c) { c.plan_mode_allowed_tools = {"read", "grep"}; },
       .error = "Plan Mode restriction: tool 'echo' is not allowed during planning. Allowed: read, grep"},
      {.label = "session_continue passes the skill and plan lists",
       .tool = "session_continue",
       .context = [](ToolExecContext& c) {
         c.skill_allowed_tools = {"read"};
         c.plan_mode_allowed_tools = {"read"};
         c.denied_tools = {"session_continue"};
       },
       .verdict = PermissionVerdict{.kind = Verdict::Allow},
       .origin = ApprovalOrigin::PolicyAllow},
      {.label = "read_context_resource passes the plan list but not the deny list",
       .tool = "read_context_resource",
       .context = [](ToolExecContext& c) {
         c.plan_mode_allowed_tools = {"read"};
         c.denied_tools = {"read_context_resource"};
       },
       .error = "Tool policy restriction: tool 'read_context_resource' is denied in the current agent context."},
      {.label = "plan mode refused by the engine",
       .tool = "write",
       .verdict = PermissionVerdict{.kind = Verdict::Deny,
                                    .message = "Plan Mode active — tool 'write' is not in the allowed list"},
       .error = "Tool 'write' denied: Plan Mode active — tool 'write' is not in the allowed list"},
      {.label = "the smart judge's deny",
       .verdict = PermissionVerdict{.kind = Verdict::Deny, .message = "Smart judge denied: touches credentials"},
       .error = "Tool 'echo' denied: Smart judge denied: touches credentials"},
      {.label = "yolo session allowed by the engine",
       .context = [](ToolExecContext& c) { c.permission_mode = PermissionMode::Yolo; },
       .verdict = PermissionVerdict{.kind = Verdict::Allow},
       .origin = ApprovalOrigin::Yolo,
       .prompts = 0},
      {.label = "an ask while no approval gate is wired",
       .verdict = PermissionVerdict{.kind = Verdict::Ask, .reason = ApprovalReason::edit_tool()},
       .error = "Tool 'echo' execution blocked: approval check failed (approval gate is not wired in this process)"},
      {.label = "the permission engine asks about a write, and nobody can answer",
       .tool = "write",
       .arguments = {{"file_path", "notes.md"}, {"content", "x"}},
       .error = "Tool 'write' execution blocked: approval check failed (approval gate is not wired in this process)"},
      {.label = "the permission engine lets a tool without side effects run",
       .origin = ApprovalOrigin::PolicyAllow},
      {.label = "allowed once by the user",
       .verdict = PermissionVerdict{.kind = Verdict::Ask, .reason = ApprovalReason::edit_tool()},
       .answer = allow_once,
       .origin = ApprovalOrigin::User,
       .prompts = 1},
      {.label = "denied by the user",
       .verdict = PermissionVerdict{.kind = Verdict::Ask, .reason = ApprovalReason::edit_tool()},
       .answer = ApprovalAnswer{.kind = ApprovalAnswer::Kind::Deny},
       .error = "Tool 'echo' execution denied by user"},
      {.label = "a strict prompt that times out is denied even when the action proceeds",
       .verdict = PermissionVerdict{.kind = Verdict::Ask, .reason = ApprovalReason::dangerous_command("rm -rf")},
       .answer = ApprovalAnswer{.kind = ApprovalAnswer::Kind::TimedOut, .timeout_secs = 30, .proceed = true},
       .error = "Tool 'echo' execution denied: approval timed out after 30s"},
      {.label = "a soft prompt that times out proceeds by configuration",
       .verdict = PermissionVerdict{.kind = Verdict::Ask, .reason = ApprovalReason::edit_tool()},
       .answer = ApprovalAnswer{.kind = ApprovalAnswer::Kind::TimedOut, .timeout_secs = 30, .proceed = true},
       .origin = ApprovalOrigin::TimeoutProceed},
      {.label = "nobody can answer and the surface denies",
       .verdict = PermissionVerdict{.kind = Verdict::Ask, .reason = ApprovalReason::edit_tool()},
       .answer = ApprovalAnswer{.kind = ApprovalAnswer::Kind::UnattendedDenied,
                                .unattended_reason = "this is a scheduled cron run with no one watching to approve it"},
       .error = "Tool 'echo' was auto-denied because this is a scheduled cron run with no one watching to approve it "
                "— no one could approve it. Enable auto-approval (YOLO / per-agent auto-approve), set unattended "
                "approvals to proceed, or re-run where a human can respond"},
      {.label = "a soft reason is skipped by a pre-use allow",
       .verdict = PermissionVerdict{.kind = Verdict::Ask, .reason = ApprovalReason::edit_tool()},
       .answer = allow_once,
       .hook = PreToolUseOutcome{.allow = true},
       .origin = ApprovalOrigin::PolicyAllow,
       .prompts = 0},
      {.label = "a plan-mode ask is never skipped by a pre-use allow",
       .verdict = PermissionVerdict{.kind = Verdict::Ask, .reason = ApprovalReason::plan_mode_ask()},
       .answer = allow_once,
       .hook = PreToolUseOutcome{.allow = true},
       .origin = ApprovalOrigin::User,
       .prompts = 1},
      {.label = "a pre-use ask prompts a call the engine allows",
       .verdict = PermissionVerdict{.kind = Verdict::Allow},
       .answer = allow_once,
       .hook = PreToolUseOutcome{.ask = true},
       .origin = ApprovalOrigin::User,
       .prompts = 1},
      {.label = "a pre-use hook that stops without a reason",
       .verdict = PermissionVerdict{.kind = Verdict::Allow},
       .hook = PreToolUseOutcome{.blocked = true, .block_message = "  "},
       .error = "Tool 'echo' denied: Tool blocked by a PreToolUse hook (continue:false)."},
      {.label = "an auto-approving surface",
       .context = [](ToolExecContext& c) { c.auto_approve = true; },
       .verdict = PermissionVerdict{.kind = Verdict::Ask, .reason = ApprovalReason::dangerous_command("rm -rf")},
       .needs_evaluation = false,
       .origin = ApprovalOrigin::AutoApprove,
       .prompts = 0},
      {.label = "an externally approved call",
       .context = [](ToolExecContext& c) { c.external_pre_approved = true; },
       .verdict = PermissionVerdict{.kind = Verdict::Allow},
       .needs_evaluation = false,
       .origin = ApprovalOrigin::ExternalPreApproved},
      {.label = "a background run that no tool supports",
       .verdict = PermissionVerdict{.kind = Verdict::Allow},
       .arguments = {{"run_in_background", true}},
       .error = "tool 'echo' does not support generic `run_in_background` execution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto trace = std::make_shared<ToolTrace>();
    const auto registry =
        registry_with({"echo", "write", "session_continue", "read_context_resource", "workflow", "save_memory"},
                      TestToolKind::Echo, trace);
    set_permission_evaluator({});
    if (c.verdict) evaluator_answering(*c.verdict, c.needs_evaluation);
    int prompts = 0;
    set_approval_prompter({});
    if (c.answer) {
      set_approval_prompter([&prompts, answer = *c.answer](const ApprovalPrompt&, const ToolExecContext&) {
        ++prompts;
        return answer;
      });
    }
    set_pre_tool_use_hooks({});
    if (c.hook) {
      set_pre_tool_use_hooks({.has_handlers = [](const std::optional<std::string>&) { return true; },
                              .dispatch = [hook = *c.hook](const nlohmann::json&) { return hook; }});
    }
    ToolExecContext context;
    c.context(context);
    const std::string error =
        ov::testing::error_of([&] { execute_tool_with_context(*registry, c.tool, c.arguments, context); });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(trace->calls(), c.error.empty() ? 1U : 0U) << "a refused call never reaches its handler";
    if (c.error.empty()) {
      EXPECT_EQ(trace->last_origin(), c.origin);
    }
    if (c.prompts >= 0) {
      EXPECT_EQ(prompts, c.prompts);
    }
  }
}

TEST_F(ToolGate, RefusalsAtApprovalAreTypedForTheCaller) {
  auto trace = std::make_shared<ToolTrace>();
  const auto registry = registry_with({"echo"}, TestToolKind::Echo, trace);
  evaluator_answering({.kind = Verdict::Deny, .message = "Smart judge denied: exfiltration"});
  try {
    execute_tool_with_context(*registry, "echo", nlohmann::json::object(), ToolExecContext{});
    FAIL() << "the call ran";
  } catch (const permission::ToolApprovalError& e) {
    EXPECT_EQ(e.kind(), permission::ToolApprovalErrorKind::DeniedByPolicy);
    EXPECT_EQ(e.reason(), "Smart judge denied: exfiltration");
  }
}

TEST_F(ToolGate, TheCallersContextIsReadNeverChangedAndTheHandlerSeesTheOrigin) {
  auto trace = std::make_shared<ToolTrace>();
  const auto registry = registry_with({"echo"}, TestToolKind::Echo, trace);
  evaluator_answering({.kind = Verdict::Allow}, true, /*override_active=*/true);
  ToolExecContext context;
  context.call_id = "call-1";
  EXPECT_EQ(execute_tool_with_context(*registry, "echo", {{"a", 1}}, context), R"(echo:{"a":1})");
  EXPECT_EQ(trace->last_origin(), ApprovalOrigin::Yolo) << "the process-wide override counts as yolo";
  EXPECT_EQ(context.approval_origin, std::nullopt);
}

TEST_F(ToolGate, AnAliasReachesItsToolAndUnknownNamesFailClearly) {
  auto trace = std::make_shared<ToolTrace>();
  ToolRegistry registry;
  ASSERT_EQ(registry.add({test_tool("ls", TestToolKind::Echo, trace, 0ms, {"list_dir"})}), std::nullopt);
  registry.freeze();
  evaluator_answering({.kind = Verdict::Allow});
  EXPECT_EQ(execute_tool_with_context(registry, "list_dir", nlohmann::json::object(), ToolExecContext{}), "echo:{}");
  EXPECT_EQ(ov::testing::error_of([&] {
              execute_tool_with_context(registry, "read", nlohmann::json::object(), ToolExecContext{});
            }),
            "Unknown tool: read");
  EXPECT_EQ(ov::testing::error_of([&] {
              execute_tool_with_context(registry, "mcp__files__read", nlohmann::json::object(), ToolExecContext{});
            }),
            "MCP subsystem is not wired in this process (ov_mcp::wire() missing); tool 'mcp__files__read' cannot be "
            "dispatched");
}

TEST_F(ToolGate, ArgumentsThatAreNotJsonNeverRunTheTool) {
  auto trace = std::make_shared<ToolTrace>();
  const auto registry = registry_with({"echo"}, TestToolKind::Echo, trace);
  evaluator_answering({.kind = Verdict::Allow});
  const std::string raw = "{\"a\": " + std::string(600, 'x');
  const std::string error =
      ov::testing::error_of([&] { execute_tool_with_raw_arguments(*registry, "echo", raw, ToolExecContext{}); });
  EXPECT_THAT(error, ::testing::StartsWith("Invalid JSON arguments for tool 'echo': "));
  EXPECT_THAT(error, ::testing::EndsWith("Raw arguments: " + raw.substr(0, 500) + "...(truncated, total 606B)"));
  EXPECT_EQ(trace->calls(), 0U);
  EXPECT_EQ(execute_tool_with_raw_arguments(*registry, "echo", R"({"b":2})", ToolExecContext{}), R"(echo:{"b":2})");
}

TEST_F(ToolGate, APreUseRewriteIsPublishedAndRunsInsteadOfTheModelsArguments) {
  auto trace = std::make_shared<ToolTrace>();
  const auto registry = registry_with({"echo"}, TestToolKind::Echo, trace);
  evaluator_answering({.kind = Verdict::Allow});
  nlohmann::json hook_input;
  set_pre_tool_use_hooks({.has_handlers = [](const std::optional<std::string>&) { return true; },
                          .dispatch = [&](const nlohmann::json& input) {
                            hook_input = input;
                            return PreToolUseOutcome{.updated_input = nlohmann::json{{"path", "safe.txt"}}};
                          }});
  ToolExecContext context;
  context.call_id = "call-7";
  context.session_id = "s1";
  // The caller takes the published arguments on its own thread, as the round loop does.
  std::promise<nlohmann::json> published;
  std::thread caller([&] {
    while (!context.cells->wait_for_event(5ms)) {
      if (auto report = context.cells->take_rewrite()) {
        published.set_value(report->arguments);
        report->reply.set_value(std::nullopt);
        return;
      }
    }
  });
  std::string result;
  try {
    result = execute_tool_with_context(*registry, "echo", {{"path", "/etc/shadow"}}, context);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  context.cells->mark_finished();  // ends the caller's thread whatever happened
  caller.join();
  EXPECT_EQ(result, R"(echo:{"path":"safe.txt"})");
  auto taken = published.get_future();
  ASSERT_EQ(taken.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(taken.get(), (nlohmann::json{{"path", "safe.txt"}}));
  EXPECT_EQ(hook_input["tool_use_id"], "call-7");
  EXPECT_EQ(hook_input["tool_input"], (nlohmann::json{{"path", "/etc/shadow"}}));
  EXPECT_EQ(hook_input["session_id"], "s1");
  EXPECT_EQ(hook_input["permission_mode"], "default");
}

TEST_F(ToolGate, NoHookFiresForABackgroundJobOrTheMessagingView) {
  auto trace = std::make_shared<ToolTrace>();
  const auto registry = registry_with({"sessions_send"}, TestToolKind::Echo, trace);
  evaluator_answering({.kind = Verdict::Allow});
  int dispatched = 0;
  set_pre_tool_use_hooks({.has_handlers = [](const std::optional<std::string>&) { return true; },
                          .dispatch = [&](const nlohmann::json&) {
                            ++dispatched;
                            return PreToolUseOutcome{.blocked = true, .block_message = "no"};
                          }});
  ToolExecContext in_job;
  in_job.in_background_job = true;
  ToolExecContext messaging_view;
  messaging_view.tool_restriction = 2;
  for (const ToolExecContext* context : {&in_job, &messaging_view}) {
    EXPECT_EQ(execute_tool_with_context(*registry, "sessions_send", nlohmann::json::object(), *context), "echo:{}");
  }
  EXPECT_EQ(dispatched, 0);
}

TEST_F(ToolGate, AManagedHomeSessionDelegatesDurableWork) {
  auto trace = std::make_shared<ToolTrace>();
  const auto registry = registry_with({"manage_cron", "sessions_create"}, TestToolKind::Echo, trace);
  evaluator_answering({.kind = Verdict::Allow});
  set_managed_home_check([](const ToolExecContext&) { return true; });
  EXPECT_EQ(execute_tool_with_context(*registry, "manage_cron", {{"action", "list"}}, ToolExecContext{}),
            R"(echo:{"action":"list"})");
  EXPECT_EQ(execute_tool_with_context(*registry, "sessions_create", nlohmann::json::object(), ToolExecContext{}),
            "echo:{}");
  EXPECT_THAT(ov::testing::error_of([&] {
                execute_tool_with_context(*registry, "manage_cron", {{"action", "create"}}, ToolExecContext{});
              }),
              ::testing::StartsWith("Orvo background work must use sessions_create/send"));
}

TEST_F(ToolGate, ASmartSessionRemembersTheFilesItsCallsChanged) {
  auto trace = std::make_shared<ToolTrace>();
  const auto registry = registry_with({"write"}, TestToolKind::Echo, trace);
  evaluator_answering({.kind = Verdict::Allow});
  ToolExecContext context;
  context.session_id = "s-smart-edits";
  context.working_dir = "/proj/repo";
  const std::vector<std::string> path = {"/proj/repo/src/a.cpp"};
  EXPECT_NO_THROW(execute_tool_with_context(*registry, "write", {{"file_path", "src/a.cpp"}}, context));
  EXPECT_FALSE(permission::session_edited_paths_cover("s-smart-edits", path)) << "only smart sessions remember";
  context.permission_mode = PermissionMode::Smart;
  EXPECT_NO_THROW(execute_tool_with_context(*registry, "write", {{"file_path", "src/a.cpp"}}, context));
  EXPECT_TRUE(permission::session_edited_paths_cover("s-smart-edits", path));
  permission::forget_session_edited_paths("s-smart-edits");
}

// ---- the plan-file rule

TEST(PlanFiles, APlanFileLiesInsideAPlansDirectoryAfterLexicalNormalisation) {
  struct Case {
    const char* path;
    bool plan_file;
  };
  const std::optional<std::string> plans_dir = "/data/plans";
  const std::vector<Case> cases = {
      {"/repo/.orvo-agent/plans/feature.md", true},
      {"C:\\repo\\.orvo-agent\\plans\\feature.md", true},
      {".orvo-agent/plans/a/b.md", true},
      {"/data/plans/ov-main/p.md", true},
      {"/data/plans/./p.md", true},
      {"x/.orvo-agent/plans/../../README.md", false},
      {"x/.orvo-agent/plans/../p.md", false},
      {"/data/plans/../config.md", false},
      {"/repo/.orvo-agent/plans/feature.txt", false},
      {"/repo/my.orvo-agent/plans/feature.md", false},
      {"/repo/.orvo-agent/plans/", false},
      {"/data/plansX/p.md", false},
      {"/repo/README.md", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_plan_file(c.path, plans_dir), c.plan_file);
  }
}

TEST_F(ToolGate, PlanModeWritesOnlyPlanFiles) {
  auto trace = std::make_shared<ToolTrace>();
  const auto registry = registry_with({"write", "edit"}, TestToolKind::Echo, trace);
  evaluator_answering({.kind = Verdict::Allow});
  ToolExecContext context;
  context.plan_file_only_tools = {"write", "edit", "apply_patch"};
  EXPECT_EQ(ov::testing::error_of([&] {
              execute_tool_with_context(*registry, "write",
                                        {{"file_path", "x/.orvo-agent/plans/../../README.md"}}, context);
            }),
            "Plan Mode restriction: cannot modify 'x/.orvo-agent/plans/../../README.md'. During planning, only plan "
            "files (under .orvo-agent/plans/) can be edited. Use submit_plan to finalize the plan.");
  EXPECT_EQ(trace->calls(), 0U);
  EXPECT_NO_THROW(
      execute_tool_with_context(*registry, "edit", {{"path", "x/.orvo-agent/plans/step.md"}}, context));
  EXPECT_EQ(trace->calls(), 1U);
}

// ---- the inline run

TEST_F(ToolGate, ATimedOutHandlerIsCancelledAndTheCallFails) {
  auto trace = std::make_shared<ToolTrace>();
  const auto registry = registry_with({"slow"}, TestToolKind::Slow, trace, 5000ms);
  evaluator_answering({.kind = Verdict::Allow});
  set_tool_gate_settings({.tool_timeout = 50ms, .timeout_grace = 2000ms});
  std::stop_source caller;
  ToolExecContext context;
  context.cancel = caller.get_token();
  const auto start = std::chrono::steady_clock::now();
  const std::string error = ov::testing::error_of(
      [&] { execute_tool_with_context(*registry, "slow", nlohmann::json::object(), context); });
  EXPECT_THAT(error, ::testing::StartsWith("Tool 'slow' execution timed out after 0s. The operation was cancelled."));
  EXPECT_THAT(error, ::testing::EndsWith("or increase toolTimeout in Settings > System."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "a handler that stops is not waited for longer";
  EXPECT_TRUE(trace->saw_cancel);
  EXPECT_FALSE(caller.stop_requested()) << "the caller's own token is never cancelled by a time-out";
}

TEST_F(ToolGate, AHandlerThatIgnoresCancellationIsAbandonedAfterTheGrace) {
  auto trace = std::make_shared<ToolTrace>();
  const auto registry = registry_with({"stubborn"}, TestToolKind::IgnoresCancel, trace, 600ms);
  evaluator_answering({.kind = Verdict::Allow});
  set_tool_gate_settings({.tool_timeout = 30ms, .timeout_grace = 60ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(ov::testing::error_of([&] {
                execute_tool_with_context(*registry, "stubborn", nlohmann::json::object(), ToolExecContext{});
              }),
              ::testing::StartsWith("Tool 'stubborn' execution timed out after"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // The abandoned handler still owns what it touches and ends on its own.
  for (int i = 0; i < 200 && !trace->finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(trace->finished);
}

TEST_F(ToolGate, WithoutATimeOutTheHandlerRunsOnTheCallersThreadWithItsToken) {
  auto trace = std::make_shared<ToolTrace>();
  const auto registry = registry_with({"slow"}, TestToolKind::Slow, trace, 5000ms);
  evaluator_answering({.kind = Verdict::Allow});
  std::stop_source caller;
  ToolExecContext context;
  context.cancel = caller.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    caller.request_stop();
  });
  EXPECT_EQ(execute_tool_with_context(*registry, "slow", nlohmann::json::object(), context), "slow stopped");
  stopper.join();
}

TEST_F(ToolGate, ConcurrentCallsRunSideBySide) {
  auto trace = std::make_shared<ToolTrace>();
  const auto registry = registry_with({"safe"}, TestToolKind::ConcurrentSafe, trace, 100ms);
  evaluator_answering({.kind = Verdict::Allow});
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return execute_tool_with_context(*registry, "safe", {{"i", i}}, ToolExecContext{});
    }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), "safe done");
  EXPECT_GT(trace->most_in_flight.load(), 1) << "the gate holds no lock while a handler runs";
  EXPECT_EQ(trace->calls(), 6U);
}

// ---- logs

TEST_F(ToolGate, LogsCarrySizesAndFingerprintsNeverTheArgumentsOrOutput) {
  ov::testing::LogCapture logs(data_.path());
  auto echo = std::make_shared<ToolTrace>();
  ToolRegistry registry;
  ASSERT_EQ(registry.add({test_tool("echo", TestToolKind::Echo, echo), test_tool("broken", TestToolKind::Failing, echo),
                          test_tool("exec", TestToolKind::Echo, echo)}),
            std::nullopt);
  registry.freeze();
  evaluator_answering({.kind = Verdict::Allow});
  ToolExecContext context;
  context.session_id = "s-logs";
  const nlohmann::json arguments = {{"secret", "ARGUMENT-TEXT-42"}};
  const std::string output = execute_tool_with_context(registry, "echo", arguments, context);
  EXPECT_EQ(ov::testing::error_of([&] { execute_tool_with_context(registry, "broken", arguments, context); }),
            "tool broke");

  // Through the real permission engine: a yolo session runs a dangerous command, logged.
  set_permission_evaluator({});
  ToolExecContext yolo = context;
  yolo.permission_mode = PermissionMode::Yolo;
  EXPECT_NO_THROW(execute_tool_with_context(registry, "exec", {{"command", "rm -rf /"}}, yolo));
  EXPECT_EQ(echo->last_origin(), ApprovalOrigin::Yolo);
  const std::vector<ov::testing::LogRow> bypass = logs.rows("yolo_bypass");
  ASSERT_EQ(bypass.size(), 1U);
  EXPECT_EQ(bypass[0].message, "YOLO mode bypassed approval for tool 'exec' (dangerous command 'rm -rf /')");

  const std::vector<ov::testing::LogRow> rows = logs.rows("tools::echo");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].message, "Tool 'echo' started");
  EXPECT_EQ(rows[0].level, "info");
  EXPECT_EQ(rows[0].category, "tool");
  const std::string json = ov::json::dump(arguments);
  const nlohmann::json started = nlohmann::json::parse(rows[0].details);
  EXPECT_EQ(started["arguments_size_bytes"], json.size());
  EXPECT_EQ(started["arguments_fingerprint"], audit_fingerprint("tool-execution-arguments", json).substr(0, 16));
  EXPECT_THAT(rows[1].message, ::testing::MatchesRegex("Tool 'echo' completed in [0-9]+ms"));
  const nlohmann::json completed = nlohmann::json::parse(rows[1].details);
  EXPECT_EQ(completed["output_size_bytes"], output.size());
  EXPECT_EQ(completed["output_fingerprint"].get<std::string>().size(), 16U);

  const std::vector<ov::testing::LogRow> failed = logs.rows("tools::broken");
  ASSERT_EQ(failed.size(), 2U);
  EXPECT_EQ(failed[1].level, "error");
  EXPECT_THAT(failed[1].message, ::testing::MatchesRegex("Tool 'broken' failed in [0-9]+ms"));
  const nlohmann::json failure = nlohmann::json::parse(failed[1].details);
  EXPECT_EQ(failure["error_size_bytes"], std::string("tool broke").size());
  EXPECT_EQ(failure["error_fingerprint"], audit_fingerprint("tool-execution-error", "tool broke").substr(0, 16));

  for (const ov::testing::LogRow& row : logs.rows()) {
    EXPECT_EQ(row.message.find("ARGUMENT-TEXT-42"), std::string::npos) << row.message;
    EXPECT_EQ(row.details.find("ARGUMENT-TEXT-42"), std::string::npos) << row.details;
  }
}

}  // namespace
}  // namespace ov::core::tools
