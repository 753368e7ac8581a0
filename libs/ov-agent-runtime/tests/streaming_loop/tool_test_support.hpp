// Tools that tests register in a registry of their own, and a collector of the events a round's
// tool phase emits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/core/agent/agent_events.hpp"
#include "ov/core/events/tool_hooks.hpp"
#include "ov/core/runtime/registries.hpp"
#include "ov/core/tools/approval_step.hpp"
#include "ov/core/tools/tool_exec_context.hpp"

namespace ov::agent_runtime::streaming_loop::tool_testing {

using ToolBody = std::function<std::string(const nlohmann::json& arguments, core::tools::ToolExecContext& context)>;

// A handler that runs `body`.
class FunctionTool final : public core::ToolHandler {
 public:
  explicit FunctionTool(ToolBody body) : body_(std::move(body)) {}
  std::string run(const nlohmann::json& arguments, core::tools::ToolExecContext& context) override {
    return body_(arguments, context);
  }

 private:
  ToolBody body_;
};

// A frozen registry holding the given tools.
inline std::unique_ptr<core::ToolRegistry> frozen_registry(std::vector<std::pair<std::string, ToolBody>> tools) {
  auto registry = std::make_unique<core::ToolRegistry>();
  std::vector<core::ToolRegistration> registrations;
  for (auto& [name, body] : tools) {
    registrations.push_back({.name = name, .aliases = {}, .make_handler = [body] {
                               return std::make_shared<FunctionTool>(body);
                             }});
  }
  EXPECT_EQ(registry->add(std::move(registrations)), std::nullopt);
  registry->freeze();
  return registry;
}

// Collects the events that reach the stream route, from any thread.
class EventLog {
 public:
  core::AgentEventEmitter emitter() {
    return core::AgentEventEmitter{.session_id = "s-tools",
                                   .turn_id = std::nullopt,
                                   .gate = {},
                                   .output_pending = std::make_shared<std::atomic<bool>>(false),
                                   .accept = [this](std::string_view, std::optional<std::string_view>,
                                                    std::string_view event) {
                                     std::lock_guard lock(m_);
                                     events_.push_back(nlohmann::json::parse(event));
                                     return true;
                                   }};
  }
  core::AgentEventCallback callback() {
    return [this](std::string_view event) {
      std::lock_guard lock(m_);
      events_.push_back(nlohmann::json::parse(event));
    };
  }
  std::vector<nlohmann::json> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  // "type:call_id" of each event, in order.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const nlohmann::json& e : events()) {
      out.push_back(e.value("type", "") + ":" + e.value("call_id", ""));
    }
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<nlohmann::json> events_;
};

}  // namespace ov::agent_runtime::streaming_loop::tool_testing

namespace ov::agent_runtime::streaming_loop::tool_testing {

// A hook dispatcher installed for one test: answers "handles" for the listed events and
// replies with the outcome `answer` gives; records every input it was given. Removed (the
// previous one restored) at scope end.
class ScopedToolHooks : public core::ToolHookDispatcher {
 public:
  using Answer = std::function<std::optional<core::ToolHookOutcome>(core::ToolHookEvent, const nlohmann::json&)>;

  static std::shared_ptr<ScopedToolHooks> install(std::vector<core::ToolHookEvent> events, Answer answer) {
    auto hooks = std::make_shared<ScopedToolHooks>(std::move(events), std::move(answer));
    hooks->previous_ = core::set_tool_hook_dispatcher(hooks);
    return hooks;
  }
  ScopedToolHooks(std::vector<core::ToolHookEvent> events, Answer answer)
      : events_(std::move(events)), answer_(std::move(answer)) {}
  void uninstall() { core::set_tool_hook_dispatcher(previous_); }

  bool handles(core::ToolHookEvent event, const std::optional<std::string>&) override {
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  std::optional<core::ToolHookOutcome> dispatch(core::ToolHookEvent event, const std::optional<std::string>&,
                                                const nlohmann::json& input) override {
    {
      std::lock_guard lock(m_);
      inputs_.emplace_back(event, input);
    }
    return answer_(event, input);
  }
  std::vector<std::pair<core::ToolHookEvent, nlohmann::json>> inputs() {
    std::lock_guard lock(m_);
    return inputs_;
  }

 private:
  std::vector<core::ToolHookEvent> events_;
  Answer answer_;
  std::shared_ptr<core::ToolHookDispatcher> previous_;
  std::mutex m_;
  std::vector<std::pair<core::ToolHookEvent, nlohmann::json>> inputs_;
};

// Keeps a hook dispatcher installed while it lives.
struct HooksInstalled {
  std::shared_ptr<ScopedToolHooks> hooks;
  ~HooksInstalled() { hooks->uninstall(); }
};

}  // namespace ov::agent_runtime::streaming_loop::tool_testing

namespace ov::agent_runtime::streaming_loop::tool_testing {

// Lets every call through the tool gate's permission step without asking (no permission
// engine consulted) while it lives, so that a test of the loop's own mechanics runs its
// tools; the previous evaluator is restored at scope end.
class AllowAllToolCalls {
 public:
  AllowAllToolCalls()
      : previous_(core::tools::set_permission_evaluator(
            {.needs_evaluation = [](const core::tools::PermissionQuery&) { return false; }})) {}
  ~AllowAllToolCalls() { core::tools::set_permission_evaluator(std::move(previous_)); }
  AllowAllToolCalls(const AllowAllToolCalls&) = delete;
  AllowAllToolCalls& operator=(const AllowAllToolCalls&) = delete;

 private:
  core::tools::PermissionEvaluator previous_;
};

}  // namespace ov::agent_runtime::streaming_loop::tool_testing
