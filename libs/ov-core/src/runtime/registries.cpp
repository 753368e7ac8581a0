#include "ov/core/runtime/registries.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"

namespace ov::core {

TaskRegistry::TaskRegistry(std::string_view refusal) : refusal_(refusal), tasks_(std::vector<StartupTask>{}) {}

std::optional<std::string> TaskRegistry::add(StartupTask task) {
  std::lock_guard lock(m_);
  if (!tasks_) return refusal_;
  tasks_->push_back(std::move(task));
  return std::nullopt;
}

std::vector<StartupTask> TaskRegistry::take_all() {
  std::lock_guard lock(m_);
  if (!tasks_) return {};
  std::vector<StartupTask> taken = std::move(*tasks_);
  tasks_.reset();
  return taken;
}

bool TaskRegistry::consumed() const {
  std::lock_guard lock(m_);
  return !tasks_.has_value();
}

TaskRegistry& init_task_registry() {
  static TaskRegistry registry(kInitTasksConsumed);
  return registry;
}

TaskRegistry& startup_task_registry() {
  static TaskRegistry registry(kStartupTasksConsumed);
  return registry;
}

std::optional<std::string> register_startup_task(TaskList list, StartupTask task) {
  TaskRegistry& registry = list == TaskList::Init ? init_task_registry() : startup_task_registry();
  return registry.add(std::move(task));
}

void start_background_tasks() {
  for (StartupTask& task : startup_task_registry().take_all()) {
    // The future is dropped on purpose: the pool reports a task's failure itself.
    (void)ov::rt::spawn(task.name, std::move(task.run));
  }
}

void require_registered(const std::optional<std::string>& refusal, std::string_view wire_message) {
  if (refusal) ov::fatal(fmt::format("{}: {}", wire_message, *refusal));
}

namespace {
constexpr std::array<std::string_view, kStartupSlotCount> kSlotNames = {
    "shell_environment_warmup", "knowledge_index",  "knowledge_seed", "hooks",
    "memory_store",             "cron_store",       "subagent_cleanup", "team_cleanup",
    "dreaming_recovery",        "channel_hooks",
};
static_assert(static_cast<std::size_t>(StartupSlot::ChannelHooks) + 1 == kStartupSlotCount);
}  // namespace

std::string_view to_string(StartupSlot slot) { return kSlotNames.at(static_cast<std::size_t>(slot)); }

bool StartupSlots::fill(StartupSlot slot, StartupStep step) {
  if (!step) return false;
  std::lock_guard lock(m_);
  StartupStep& cell = steps_.at(static_cast<std::size_t>(slot));
  if (cell) return false;
  cell = std::move(step);
  return true;
}

bool StartupSlots::filled(StartupSlot slot) const {
  std::lock_guard lock(m_);
  return static_cast<bool>(steps_.at(static_cast<std::size_t>(slot)));
}

bool StartupSlots::run(StartupSlot slot) {
  const auto index = static_cast<std::size_t>(slot);
  StartupStep step;
  bool warn = false;
  {
    std::lock_guard lock(m_);
    step = steps_.at(index);
    if (!step && !warned_[index]) warned_[index] = warn = true;
  }
  if (step) {
    // Run outside the lock: a step may fill or consult other slots.
    step();
    return true;
  }
  if (warn) {
    if (ov::logging::app_logger() != nullptr) {
      OV_LOG_WARN("app_init", "startup_slots", "startup step `{}` is not wired; skipping", to_string(slot));
    } else {
      std::fprintf(stderr, "[app_init] startup step `%s` is not wired; skipping\n",
                   std::string(to_string(slot)).c_str());
    }
  }
  return false;
}

StartupSlots& startup_slots() {
  static StartupSlots slots;
  return slots;
}

namespace {
struct RegistriesCell {
  std::mutex m;
  std::shared_ptr<const CoreRuntimeRegistries> value;  // guarded by m
};
RegistriesCell& registries_cell() {
  static RegistriesCell cell;
  return cell;
}
}  // namespace

bool publish_core_runtime_registries(CoreRuntimeRegistries registries) {
  RegistriesCell& cell = registries_cell();
  std::lock_guard lock(cell.m);
  if (cell.value) return false;
  cell.value = std::make_shared<const CoreRuntimeRegistries>(std::move(registries));
  return true;
}

std::shared_ptr<const CoreRuntimeRegistries> core_runtime_registries() {
  RegistriesCell& cell = registries_cell();
  std::lock_guard lock(cell.m);
  return cell.value;
}

}  // namespace ov::core

namespace ov::core {

namespace {
struct GitControlCell {
  std::mutex m;
  std::shared_ptr<GitControlRuntime> runtime;  // guarded by m
};
GitControlCell& git_control_cell() {
  static GitControlCell cell;
  return cell;
}
}  // namespace

bool register_git_control_runtime(std::shared_ptr<GitControlRuntime> runtime) {
  if (!runtime) return false;
  GitControlCell& cell = git_control_cell();
  std::lock_guard lock(cell.m);
  if (cell.runtime) return false;
  cell.runtime = std::move(runtime);
  return true;
}

std::shared_ptr<GitControlRuntime> git_control_runtime() {
  GitControlCell& cell = git_control_cell();
  std::lock_guard lock(cell.m);
  return cell.runtime;
}

std::optional<std::string> ToolCatalogue::add(std::vector<ToolDefinition> definitions) {
  std::lock_guard lock(m_);
  std::set<std::string, std::less<>> taken;
  for (const ToolDefinition& d : definitions_) taken.insert(d.name);
  // Check the whole batch first, so that a refusal leaves nothing behind.
  for (const ToolDefinition& d : definitions) {
    if (d.name.empty()) return std::string("tool catalogue (invalid definition ``)");
    if (!taken.insert(d.name).second) return fmt::format("tool catalogue (duplicate tool definition `{}`)", d.name);
  }
  for (ToolDefinition& d : definitions) definitions_.push_back(std::move(d));
  return std::nullopt;
}

std::vector<ToolDefinition> ToolCatalogue::definitions() const {
  std::lock_guard lock(m_);
  return definitions_;
}

std::vector<std::string> concurrent_safe_tool_names(const ToolCatalogue& catalogue) {
  std::vector<std::string> names;
  for (const ToolDefinition& d : catalogue.definitions()) {
    if (d.concurrent_safe) names.push_back(d.name);
  }
  return names;
}

ToolCatalogue& tool_catalogue() {
  static ToolCatalogue catalogue;
  return catalogue;
}

}  // namespace ov::core
