// Test tools and slot fixtures that the gate and approval tests share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/core/config/config_store.hpp"
#include "ov/core/tools/approval_step.hpp"
#include "ov/core/tools/tool_exec_context.hpp"
#include "ov/core/tools/tool_gate.hpp"
#include "ov/core/tools/tool_registry.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::tools::test {

// What the test tools saw of their calls.
struct ToolTrace {
  std::mutex m;
  std::vector<nlohmann::json> arguments;                 // guarded by m
  std::vector<std::optional<ApprovalOrigin>> origins;    // guarded by m
  std::vector<bool> exec_pre_approved;                   // guarded by m
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> finished{false};

  std::size_t calls() {
    std::lock_guard lock(m);
    return arguments.size();
  }
  std::optional<ApprovalOrigin> last_origin() {
    std::lock_guard lock(m);
    return origins.empty() ? std::nullopt : origins.back();
  }
};

// The kinds of test tool.
enum class TestToolKind {
  Echo,             // answers "echo:" and its arguments
  Failing,          // throws "tool broke"
  Slow,             // waits `delay` or until its cancellation, then answers "slow done"
  IgnoresCancel,    // waits `delay` whatever happens, then answers "stubborn done"
  ConcurrentSafe,   // waits `delay` and counts how many calls ran at once
};

class TestTool final : public ToolHandler {
 public:
  TestTool(TestToolKind kind, std::shared_ptr<ToolTrace> trace, std::chrono::milliseconds delay)
      : kind_(kind), trace_(std::move(trace)), delay_(delay) {}

  std::string run(const nlohmann::json& arguments, ToolExecContext& context) override {
    {
      std::lock_guard lock(trace_->m);
      trace_->arguments.push_back(arguments);
      trace_->origins.push_back(context.approval_origin);
      trace_->exec_pre_approved.push_back(context.exec_pre_approved);
    }
    const int now = ++trace_->in_flight;
    int most = trace_->most_in_flight.load();
    while (now > most && !trace_->most_in_flight.compare_exchange_weak(most, now)) {
    }
    struct Leave {
      ToolTrace& t;
      ~Leave() {
        --t.in_flight;
        t.finished = true;
      }
    } leave{*trace_};
    const auto until = std::chrono::steady_clock::now() + delay_;
    switch (kind_) {
      case TestToolKind::Echo:
        return "echo:" + arguments.dump();
      case TestToolKind::Failing:
        throw ov::Error("tool broke");
      case TestToolKind::Slow:
        while (std::chrono::steady_clock::now() < until) {
          if (context.cancel.stop_requested()) {
            trace_->saw_cancel = true;
            return "slow stopped";
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return "slow done";
      case TestToolKind::IgnoresCancel:
      case TestToolKind::ConcurrentSafe:
        while (std::chrono::steady_clock::now() < until) {
          if (context.cancel.stop_requested()) trace_->saw_cancel = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return kind_ == TestToolKind::IgnoresCancel ? "stubborn done" : "safe done";
    }
    return "";
  }

 private:
  TestToolKind kind_;
  std::shared_ptr<ToolTrace> trace_;
  std::chrono::milliseconds delay_;
};

inline ToolRegistration test_tool(std::string name, TestToolKind kind, std::shared_ptr<ToolTrace> trace,
                                  std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                                  std::vector<std::string> aliases = {}) {
  return {.name = std::move(name),
          .aliases = std::move(aliases),
          .make_handler = [kind, trace, delay] { return std::make_shared<TestTool>(kind, trace, delay); }};
}

// A temporary data directory with the default configuration, and every slot of the gate and
// the approval step empty again afterwards.
class GateSlotsFixture : public ::testing::Test {
 protected:
  GateSlotsFixture() { ov::core::detail::reset_config_state_for_testing(); }
  ~GateSlotsFixture() override {
    set_permission_evaluator({});
    set_approval_prompter({});
    set_pre_tool_use_hooks({});
    set_managed_home_check({});
    set_tool_gate_settings({});
    ov::core::detail::reset_config_state_for_testing();
  }

  // An evaluator that consults the engine for every call and answers `verdict`.
  static void evaluator_answering(PermissionVerdict verdict, bool needs = true, bool override_active = false) {
    set_permission_evaluator({.needs_evaluation = [needs](const PermissionQuery&) { return needs; },
                              .evaluate = [verdict](const PermissionQuery&) { return verdict; },
                              .override_active = [override_active] { return override_active; }});
  }

  ov::testing::TempDataDir data_;
};

}  // namespace ov::core::tools::test
