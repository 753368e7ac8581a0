#include "ov/core/tools/tool_registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov/core/tools/builtin_registry.hpp"
#include "ov/core/tools/tool_exec_context.hpp"
#include "ov/testing/error_of.hpp"
#include "tools/tool_gate_test_support.hpp"

namespace ov::core::tools {
namespace {

using test::TestToolKind;
using test::ToolTrace;
using test::test_tool;

TEST(BuiltinToolRegistry, ReservesTheCoreToolsAndTheirAliasesInOrder) {
  const std::vector<ToolRegistration> builtins = builtin_tool_registrations();
  ASSERT_EQ(builtins.size(), kBuiltinToolCount);
  EXPECT_EQ(builtins.front().name, "exec");
  EXPECT_EQ(builtins.back().name, "send_attachment");
  ToolRegistry registry(builtins);
  registry.freeze();
  EXPECT_EQ(registry.key_count(), kBuiltinToolKeyCount);
  struct Alias {
    const char* alias;
    const char* tool;
  };
  for (const Alias& a : {Alias{"read_file", "read"}, Alias{"write_file", "write"}, Alias{"patch_file", "edit"},
                         Alias{"list_dir", "ls"}}) {
    SCOPED_TRACE(a.alias);
    EXPECT_EQ(registry.canonical_name(a.alias), a.tool);
  }
  for (const char* unchanged : {"read", "mcp__fs__read", "frobnicate"}) {
    EXPECT_EQ(registry.canonical_name(unchanged), unchanged);
  }
  // Reserved, not served: the handlers of these tools are not part of this program yet.
  EXPECT_EQ(registry.find("read"), nullptr);
  EXPECT_TRUE(registry.names().empty());
  ToolExecContext context;
  EXPECT_EQ(ov::testing::error_of([&] { execute_tool_call(registry, context, "read_file", nlohmann::json::object()); }),
            "Unknown tool: read_file");
}

TEST(BuiltinToolRegistry, FeatureToolsFollowTheBuiltinsAndAnAliasReachesTheSameHandler) {
  auto trace = std::make_shared<ToolTrace>();
  ToolRegistry registry(builtin_tool_registrations());
  ASSERT_EQ(registry.add({test_tool("note_rename", TestToolKind::Echo, trace, {}, {"note_move"})}), std::nullopt);
  EXPECT_EQ(registry.find("note_rename"), nullptr) << "nothing is served before the build";
  EXPECT_EQ(registry.canonical_name("note_move"), "note_rename") << "the first canonical lookup builds the map";
  EXPECT_EQ(registry.key_count(), kBuiltinToolKeyCount + 2);
  ToolExecContext context;
  EXPECT_EQ(execute_tool_call(registry, context, "note_move", {{"to", "b"}}), R"(echo:{"to":"b"})");
  EXPECT_EQ(registry.add({test_tool("late", TestToolKind::Echo, trace)}), std::string(kToolRegistryFrozen));
  EXPECT_EQ(registry.find("late"), nullptr);
}

TEST(BuiltinToolRegistryDeathTest, AFeatureTakingABuiltinNameOrAliasAbortsTheBuild) {
  auto trace = std::make_shared<ToolTrace>();
  for (const ToolRegistration& clash : {test_tool("exec", TestToolKind::Echo, trace),
                                        test_tool("my_ls", TestToolKind::Echo, trace, {}, {"list_dir"})}) {
    const std::string key = clash.aliases.empty() ? clash.name : clash.aliases.front();
    SCOPED_TRACE(key);
    ToolRegistry registry(builtin_tool_registrations());
    ASSERT_EQ(registry.add({clash}), std::nullopt);
    EXPECT_DEATH(registry.freeze(), "duplicate tool registration: " + key);
  }
}

TEST(ToolExecContext, DefaultsAndPathsOfACallBuiltFromNothing) {
  const ToolExecContext empty;
  EXPECT_EQ(empty.permission_mode, PermissionMode::Default);
  EXPECT_EQ(empty.background_mode, BackgroundMode::Auto);
  EXPECT_FALSE(empty.tool_restriction.has_value());
  EXPECT_FALSE(empty.approval_origin.has_value());
  EXPECT_EQ(empty.working_dir_or_default(), ".");
  EXPECT_EQ(empty.resolve_tool_path("notes/a.md"), "./notes/a.md");
  EXPECT_EQ(empty.resolve_tool_path("/etc/hosts"), "/etc/hosts");

  ov::testing::ScopedEnv home("HOME", "/home/tester");
  ToolExecContext context;
  context.fallback_working_dir = "/session";
  EXPECT_EQ(context.working_dir_or_default(), "/session");
  context.working_dir = "/worktree";
  context.turn_run_id = "turn-1";
  EXPECT_EQ(context.working_dir_or_default(), "/worktree");
  EXPECT_EQ(context.effective_working_dir(), "/worktree");
  EXPECT_EQ(context.resolve_tool_path("src/x.cpp"), "/worktree/src/x.cpp");
  EXPECT_EQ(context.resolve_tool_path("~/notes.md"), "/home/tester/notes.md");
  EXPECT_EQ(context.resolve_tool_path("/abs"), "/abs");
  EXPECT_EQ(context.assistant_execution_id(), "turn-1");
  context.execution_run_id = "exec-1";
  EXPECT_EQ(context.assistant_execution_id(), "exec-1");
}

TEST(ToolExecContext, AChildCancellationFollowsItsParentButNeverTheReverse) {
  std::stop_source parent;
  ToolExecContext context;
  context.cancel = parent.get_token();
  const auto child = context.child_cancel();
  child->cancel();
  EXPECT_TRUE(child->token().stop_requested());
  EXPECT_FALSE(parent.stop_requested());

  const auto second = context.child_cancel();
  parent.request_stop();
  EXPECT_TRUE(second->token().stop_requested());

  // Without a parent that can stop, the child is still cancellable on its own.
  const auto orphan = ToolExecContext{}.child_cancel();
  EXPECT_TRUE(orphan->token().stop_possible());
  orphan->cancel();
  EXPECT_TRUE(orphan->token().stop_requested());
}

TEST(ApprovalOrigin, WordsRoundTripInTheirOrder) {
  const std::vector<std::string> words = {"user", "timeout_proceed", "unattended_proceed", "yolo",
                                          "auto_approve", "external_pre_approved", "policy_allow"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    EXPECT_EQ(to_string(static_cast<ApprovalOrigin>(i)), words[i]);
    EXPECT_EQ(parse_approval_origin(words[i]), static_cast<ApprovalOrigin>(i));
  }
  EXPECT_EQ(parse_approval_origin("User"), std::nullopt);
}

}  // namespace
}  // namespace ov::core::tools
