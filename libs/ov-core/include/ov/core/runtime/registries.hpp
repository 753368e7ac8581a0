// ov/core/runtime/registries.hpp: the process-wide registries through which feature libraries
// reach the core, and the start-up slots that later subsystems fill.
//
// A feature library's wire() fills the registries before init_runtime runs. Each registry is
// open until its consumer takes the contents (init tasks: init_runtime; start-up tasks:
// start_background_tasks) or freezes it (tools: init_runtime); after that a registration is
// refused with a text that states the rule, and the wire() that tried aborts the process with
// a message of its own through require_registered:
//
//   void wire() {
//     ov::core::require_registered(
//         ov::core::register_tool_handlers({{.name = "weather", .make_handler = make_weather}}),
//         "ov_weather::wire() must run before ov_core::init_runtime freezes the tool registry");
//   }
//
// Registries are classes, so tests build their own; the process-wide instances are reached
// through the accessors below. Thread safety: every method may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/tools/tool_registry.hpp"

namespace ov::core {

namespace session {
class SessionDB;
}  // namespace session

// The refusal texts of the task registries once consumed (the tool registry's is in
// tools/tool_registry.hpp).
inline constexpr std::string_view kStartupTasksConsumed =
    "startup tasks (already consumed — register before start_background_tasks)";
inline constexpr std::string_view kInitTasksConsumed =
    "init tasks (already consumed — register before init_runtime)";

// A unit of work handed to the core at wiring time and run once by the registry's consumer.
struct StartupTask {
  std::string name;  // for logs: which task failed
  std::function<void()> run;
};

// An ordered list of tasks, open until take_all() consumes it.
class TaskRegistry {
 public:
  // `refusal` is the text returned for a registration after consumption.
  explicit TaskRegistry(std::string_view refusal);

  // Appends `task`; nothing on success, the refusal text once the list was consumed (the task
  // is dropped, the list unchanged).
  [[nodiscard]] std::optional<std::string> add(StartupTask task);
  // Removes and returns every task in registration order; the list is consumed from now on.
  // A second call returns nothing.
  std::vector<StartupTask> take_all();
  bool consumed() const;

 private:
  const std::string refusal_;
  mutable std::mutex m_;
  std::optional<std::vector<StartupTask>> tasks_;  // guarded by m_; nullopt once consumed
};

// Selects the list a start-up task goes to.
enum class TaskList {
  Init,     // run by init_runtime once the core is up, in registration order
  Startup,  // started by start_background_tasks; every wire() of the program uses this one
};

TaskRegistry& init_task_registry();
TaskRegistry& startup_task_registry();
[[nodiscard]] std::optional<std::string> register_startup_task(TaskList list, StartupTask task);

// Takes the start-up task list and starts each task on the worker pool, in registration
// order; a task's failure is reported by the pool and does not stop the others. Later
// registrations are refused. A second call starts nothing.
void start_background_tasks();

// For wire(): does nothing when `refusal` is empty; otherwise aborts the process with
// "<wire_message>: <refusal>". A late registration is a wiring bug of the program.
void require_registered(const std::optional<std::string>& refusal, std::string_view wire_message);

// Start-up steps that belong to subsystems wired from other libraries. init_runtime runs
// them at fixed places of its order; a library fills its slot from wire().
enum class StartupSlot {
  ShellEnvironmentWarmup,  // computes the login-shell environment ahead of first use
  KnowledgeIndex,          // initialises the knowledge index
  KnowledgeSeed,           // seeds the default knowledge base (Primary)
  Hooks,                   // builds the process-wide hook set from the configuration
  MemoryStore,             // opens and publishes the memory store (fatal on failure)
  // Opens the scheduled-job database (fatal on failure), then marks the scheduled jobs of
  // finished loops completed (failures of that repair are logged, not fatal).
  CronStore,
  SubagentCleanup,         // settles orphaned sub-agent runs (Primary)
  TeamCleanup,             // settles teams left running (Primary)
  DreamingRecovery,        // recovers dreaming runs and locks (Primary)
  ChannelHooks,            // hands the channel store to the channel framework
};
inline constexpr std::size_t kStartupSlotCount = 10;

// "shell_environment_warmup", "knowledge_index", ... (the enumerator in snake case).
std::string_view to_string(StartupSlot slot);

using StartupStep = std::function<void()>;

// One step per slot, each filled once.
class StartupSlots {
 public:
  // Fills `slot`; false (and the first step kept) when it is filled already or `step` is
  // empty.
  bool fill(StartupSlot slot, StartupStep step);
  bool filled(StartupSlot slot) const;
  // Runs the slot's step and returns true; its exceptions go on to the caller. An empty slot
  // runs nothing and returns false; the first time each empty slot is used in the life of
  // this object it writes one warning "startup step `<slot>` is not wired; skipping" (to the
  // logger, category "app_init", source "startup_slots", or to standard error with the tag
  // "[app_init]" while no logger runs).
  bool run(StartupSlot slot);

 private:
  mutable std::mutex m_;
  std::array<StartupStep, kStartupSlotCount> steps_;  // guarded by m_
  std::array<bool, kStartupSlotCount> warned_{};      // guarded by m_
};

StartupSlots& startup_slots();

// The Git-control runtime of the version-control library, as start-up recovery sees it.
class GitControlRuntime {
 public:
  virtual ~GitControlRuntime() = default;
  // Settles the Git operations a previous process left in flight and returns how many it
  // settled. Throws on failure.
  virtual std::uint64_t reconcile_interrupted_operations(session::SessionDB& db) = 0;
};

// Fills the process-wide Git-control slot once; false (the first kept) when it is filled
// already or `runtime` is empty.
bool register_git_control_runtime(std::shared_ptr<GitControlRuntime> runtime);
// The registered runtime, or nullptr when the version-control library is not wired.
std::shared_ptr<GitControlRuntime> git_control_runtime();

// What the model is told about one tool. The tool library fills the catalogue; init_runtime
// compares it with the dispatch handlers of the tool registry when it freezes them.
struct ToolDefinition {
  std::string name;
  // Whether calls of the tool may run side by side with other concurrent-safe calls of the
  // same round (read-only tools). The round loop runs them as one bounded parallel batch,
  // every other call alone and in the model's order.
  bool concurrent_safe = false;
};

// The tool catalogue: definitions in the order they were added.
class ToolCatalogue {
 public:
  // Appends every definition, in order. Refused as a whole, the catalogue unchanged, when a
  // definition has an empty name ("tool catalogue (invalid definition ``)") or a name that is
  // taken already or twice in the batch ("tool catalogue (duplicate tool definition `<name>`)").
  [[nodiscard]] std::optional<std::string> add(std::vector<ToolDefinition> definitions);
  std::vector<ToolDefinition> definitions() const;

 private:
  mutable std::mutex m_;
  std::vector<ToolDefinition> definitions_;  // guarded by m_
};

ToolCatalogue& tool_catalogue();

// The names of the concurrent-safe definitions of `catalogue`.
std::vector<std::string> concurrent_safe_tool_names(const ToolCatalogue& catalogue);

// The registries of running work that init_runtime creates empty once per process.
struct CoreRuntimeRegistries {
  // The reasoning effort of calls that name none, from the configuration's reasoningEffort.
  std::string default_reasoning_effort;
};

// Publishes the registries once; later calls change nothing and return false.
bool publish_core_runtime_registries(CoreRuntimeRegistries registries);
// The published registries, or nullptr before init_runtime created them.
std::shared_ptr<const CoreRuntimeRegistries> core_runtime_registries();

}  // namespace ov::core
