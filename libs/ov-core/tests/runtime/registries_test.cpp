#include "ov/core/runtime/registries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/core/tools/tool_exec_context.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

ToolRegistration tool(std::string name, std::vector<std::string> aliases = {}) {
  return {.name = std::move(name),
          .aliases = std::move(aliases),
          .make_handler = [] { return std::make_shared<ToolHandler>(); }};
}

TEST(TaskRegistry, RunsInRegistrationOrderAndRefusesAfterConsumption) {
  TaskRegistry registry(kStartupTasksConsumed);
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(registry.add({.name = "t" + std::to_string(i), .run = [&ran, i] { ran.push_back(i); }}),
              std::nullopt);
  }
  std::vector<StartupTask> tasks = registry.take_all();
  EXPECT_TRUE(registry.consumed());

  bool late_ran = false;
  EXPECT_EQ(registry.add({.name = "late", .run = [&] { late_ran = true; }}),
            std::string(kStartupTasksConsumed));
  EXPECT_TRUE(registry.take_all().empty()) << "a second consumer gets nothing";

  for (StartupTask& t : tasks) t.run();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(late_ran);
}

TEST(ToolRegistry, FindsNothingBeforeFreezingAndEveryNameAfter) {
  ToolRegistry registry;
  ASSERT_EQ(registry.add({tool("write_file", {"write"}), tool("read_file")}), std::nullopt);
  ASSERT_EQ(registry.add({tool("bash")}), std::nullopt);
  EXPECT_EQ(registry.find("bash"), nullptr) << "lookups go through the map built at freezing";

  registry.freeze();
  for (const char* name : {"write_file", "write", "read_file", "bash"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(registry.find(name), nullptr);
    EXPECT_NE(registry.find(name)->make_handler(), nullptr);
  }
  EXPECT_EQ(registry.find("write")->name, "write_file");
  EXPECT_EQ(registry.find("missing"), nullptr);
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"bash", "read_file", "write_file"}));
}

TEST(ToolRegistry, RefusesABadBatchWholeAndLeavesTheRegistryUnchanged) {
  struct Case {
    const char* name;
    std::vector<ToolRegistration> batch;
    const char* refusal;
  };
  ToolRegistration no_factory = tool("nofactory");
  no_factory.make_handler = nullptr;
  const std::vector<Case> cases = {
      {"empty name", {tool("fresh"), tool("")}, "tool registry (invalid registration ``)"},
      {"no handler constructor", {tool("fresh"), no_factory}, "tool registry (invalid registration `nofactory`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRegistry registry;
    ASSERT_EQ(registry.add({tool("bash", {"sh"})}), std::nullopt);
    EXPECT_EQ(registry.add(c.batch), std::string(c.refusal));
    EXPECT_EQ(registry.names(), std::vector<std::string>{"bash"});
  }
}

// A key that two registrations claim is a wiring bug: building the map aborts and names it.
TEST(ToolRegistryDeathTest, AbortsTheBuildOnAKeyTakenTwice) {
  struct Case {
    const char* name;
    std::vector<ToolRegistration> batch;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"taken name", {tool("fresh"), tool("bash")}, "bash"},
      {"name taken by an alias", {tool("sh")}, "sh"},
      {"alias taken by a name", {tool("fresh", {"bash"})}, "bash"},
      {"twice in one batch", {tool("fresh"), tool("fresh")}, "fresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRegistry registry;
    ASSERT_EQ(registry.add({tool("bash", {"sh"})}), std::nullopt);
    ASSERT_EQ(registry.add(c.batch), std::nullopt) << "duplicates are found when the map is built";
    EXPECT_DEATH(registry.freeze(), std::string("duplicate tool registration: ") + c.key);
  }
}

TEST(ToolRegistry, RefusesRegistrationAfterFreezing) {
  ToolRegistry registry;
  ASSERT_EQ(registry.add({tool("bash")}), std::nullopt);
  registry.freeze();
  EXPECT_EQ(registry.add({tool("late")}), std::string(kToolRegistryFrozen));
  EXPECT_EQ(registry.find("late"), nullptr);
  EXPECT_EQ(registry.names(), std::vector<std::string>{"bash"});
}

// Answers with the tool's name as its context saw it and the argument "x".
class EchoHandler final : public ToolHandler {
 public:
  std::string run(const nlohmann::json& arguments, tools::ToolExecContext& context) override {
    return context.tool_name + ":" + arguments.value("x", "");
  }
};

TEST(ToolRegistry, RunsACallThroughTheHandlerOfTheNameOrAlias) {
  ToolRegistry registry;
  ASSERT_EQ(registry.add({{.name = "echo", .aliases = {"say"}, .make_handler = [] { return std::make_shared<EchoHandler>(); }},
                          tool("bare")}),
            std::nullopt);
  tools::ToolExecContext context;
  context.tool_name = "say";
  const nlohmann::json arguments = {{"x", "hi"}};
  EXPECT_EQ(ov::testing::error_of([&] { execute_tool_call(registry, context, "echo", arguments); }),
            "Unknown tool: echo")
      << "nothing runs before the registry is frozen";
  registry.freeze();
  EXPECT_EQ(execute_tool_call(registry, context, "say", arguments), "say:hi");
  EXPECT_EQ(ov::testing::error_of([&] { execute_tool_call(registry, context, "Echo", arguments); }),
            "Unknown tool: Echo");
  EXPECT_EQ(ov::testing::error_of([&] { execute_tool_call(registry, context, "bare", arguments); }),
            "tool handler has no run operation");
}

TEST(ToolCatalogue, ListsTheConcurrentSafeDefinitionsInOrder) {
  ToolCatalogue catalogue;
  ASSERT_EQ(catalogue.add({{.name = "read", .concurrent_safe = true},
                           {.name = "exec"},
                           {.name = "grep", .concurrent_safe = true}}),
            std::nullopt);
  EXPECT_EQ(concurrent_safe_tool_names(catalogue), (std::vector<std::string>{"read", "grep"}));
}

TEST(RequireRegisteredDeathTest, AbortsWithTheWiringMessageAndTheRule) {
  EXPECT_DEATH(require_registered(std::string(kToolRegistryFrozen),
                                  "ov_updater::wire() must run before ov_core::init_runtime freezes the tool registry"),
               "ov_updater::wire\\(\\) must run before .*: tool registry \\(already frozen");
}

TEST(StartupSlots, RunsAFilledStepAndWarnsOnceForAnEmptyOne) {
  StartupSlots slots;
  int runs = 0;
  EXPECT_TRUE(slots.fill(StartupSlot::Hooks, [&] { ++runs; }));
  EXPECT_FALSE(slots.fill(StartupSlot::Hooks, [&] { runs += 100; })) << "the first step is kept";
  EXPECT_FALSE(slots.fill(StartupSlot::TeamCleanup, nullptr));

  EXPECT_TRUE(slots.run(StartupSlot::Hooks));
  EXPECT_EQ(runs, 1);

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(slots.run(StartupSlot::TeamCleanup));
  EXPECT_FALSE(slots.run(StartupSlot::TeamCleanup));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[app_init] startup step `team_cleanup` is not wired; skipping\n");
}

TEST(StartupSlots, PassesAStepFailureToTheCaller) {
  StartupSlots slots;
  ASSERT_TRUE(slots.fill(StartupSlot::CronStore, [] { throw std::runtime_error("disk full"); }));
  EXPECT_THROW(slots.run(StartupSlot::CronStore), std::runtime_error);
}

}  // namespace
}  // namespace ov::core
