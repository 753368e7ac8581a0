// The post-tool hooks of one call: what the handlers are given, how their output replaces the
// result, and the bound on the context they add.
#include "ov/agent_runtime/streaming_loop/post_tool_hooks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "streaming_loop/tool_test_support.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using nlohmann::json;
using tool_testing::HooksInstalled;
using tool_testing::ScopedToolHooks;

TEST(PostToolHooks, HookContextIsBoundedAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string context;
    std::string expected;
  };
  const std::string exact(kHookContextLimitBytes, 'k');
  // A two-byte character whose second byte would be byte 8193: dropped whole.
  const std::string straddling = std::string(kHookContextLimitBytes - 1, 'k') + "\xC3\xA9" + "tail";
  const Case cases[] = {
      {"exactly the limit", exact, exact},
      {"one byte more", exact + "x", exact + "\n[hook context truncated]"},
      {"a character across the limit", straddling,
       std::string(kHookContextLimitBytes - 1, 'k') + "\n[hook context truncated]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bound_hook_context(c.context), c.expected);
  }
}

TEST(PostToolHooks, HandlersSeeTheCallAndMayReplaceTheResult) {
  HooksInstalled installed{ScopedToolHooks::install(
      {core::ToolHookEvent::PostToolUse, core::ToolHookEvent::PostToolUseFailure},
      [](core::ToolHookEvent event, const json&) -> std::optional<core::ToolHookOutcome> {
        core::ToolHookOutcome outcome;
        if (event == core::ToolHookEvent::PostToolUse) {
          outcome.updated_tool_output = json{{"redacted", true}};
          outcome.additional_contexts = {"first", "second"};
        }
        return outcome;
      })};
  std::string result = "plain text, not JSON";
  const PostToolHookResult ok = run_post_tool_hooks(
      {.session_id = "s1", .tool_name = "read", .call_id = "c1", .arguments = R"({"path":"a"})", .duration_ms = 7},
      result, /*failed=*/false);
  EXPECT_TRUE(ok.replaced);
  EXPECT_EQ(result, R"({"redacted":true})");
  EXPECT_EQ(ok.context, "first\n\n---\n\nsecond");

  std::string error = "Tool error: boom";
  const PostToolHookResult failed =
      run_post_tool_hooks({.session_id = "s1", .tool_name = "exec", .call_id = "c2", .arguments = "{not json"}, error,
                          /*failed=*/true);
  EXPECT_FALSE(failed.replaced);
  EXPECT_EQ(error, "Tool error: boom");
  EXPECT_EQ(failed.context, std::nullopt);

  const auto inputs = installed.hooks->inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].second["tool_response"], "plain text, not JSON") << "a non-JSON result goes as a string";
  EXPECT_EQ(inputs[0].second["tool_input"], json({{"path", "a"}}));
  EXPECT_EQ(inputs[0].second["tool_use_id"], "c1");
  EXPECT_EQ(inputs[1].second["hook_event_name"], "PostToolUseFailure");
  EXPECT_EQ(inputs[1].second["error"], "Tool error: boom");
  EXPECT_EQ(inputs[1].second["tool_input"], "{not json");
}

TEST(PostToolHooks, WithoutHandlersOrInTheRestrictedViewNothingRuns) {
  // No dispatcher wired: no hook fires.
  std::string result = "kept";
  EXPECT_FALSE(run_post_tool_hooks({.session_id = "s1", .tool_name = "read", .call_id = "c1", .arguments = "{}"},
                                   result, false)
                   .replaced);
  EXPECT_EQ(result, "kept");

  HooksInstalled installed{ScopedToolHooks::install(
      {core::ToolHookEvent::PostToolUse},
      [](core::ToolHookEvent, const json&) -> std::optional<core::ToolHookOutcome> {
        core::ToolHookOutcome outcome;
        outcome.updated_tool_output = json("replaced");
        return outcome;
      })};
  run_post_tool_hooks({.session_id = "s1", .tool_name = "read", .call_id = "c1", .arguments = "{}",
                       .hooks_disabled = true},
                      result, false);
  run_post_tool_hooks({.session_id = "s1", .tool_name = "read", .call_id = "c1", .arguments = "{}"}, result,
                      /*failed=*/true);  // no PostToolUseFailure handler
  EXPECT_EQ(result, "kept");
  EXPECT_TRUE(installed.hooks->inputs().empty()) << "no hook input is built";
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
