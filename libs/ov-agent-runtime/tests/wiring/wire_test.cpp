// The library's wiring: both core slots filled once, in order, and the executor handing an
// admitted turn to its body exactly once. Slot registrations are process-wide and set once,
// so the wiring cases run in child processes (death-test style) and leave this process alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ov/agent_runtime/turn_executor.hpp"
#include "ov/agent_runtime/wire.hpp"
#include "ov/core/agent/side_query.hpp"
#include "ov/core/chat_engine/turn_admission.hpp"
#include "ov/core/chat_engine/turn_kernel.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::agent_runtime {
namespace {

using core::chat_engine::AdmittedTurnParams;
using core::chat_engine::AgentTurnOutcome;

class NoOneShot final : public core::compaction::OneShotAdapter {
 public:
  core::compaction::OneShotResult one_shot(const core::compaction::OneShotRequest&) override {
    throw ov::Error("unused");
  }
};

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(WireTest, WiringTwiceFillsBothSlotsOnce) {
  EXPECT_EXIT(
      {
        core::set_one_shot_runtime(nullptr);
        wire();
        const auto runtime = core::one_shot_runtime();
        const bool executor = static_cast<bool>(core::chat_engine::agent_turn_executor().get());
        wire();  // no effect, no abort
        std::exit(runtime && executor && core::one_shot_runtime() == runtime ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(WireTest, AFilledSlotAbortsWiringWithItsRule) {
  EXPECT_DEATH(
      {
        core::set_one_shot_runtime(std::make_shared<NoOneShot>());
        wire();
      },
      "ov-agent-runtime one-shot Provider runtime must register exactly once");
  EXPECT_DEATH(
      {
        core::set_one_shot_runtime(nullptr);
        core::chat_engine::agent_turn_executor().set([](AdmittedTurnParams) { return AgentTurnOutcome{}; });
        wire();
      },
      "ov-agent-runtime executor must be registered exactly once");
}

TEST(TurnExecutor, ReleasesAnArmedGuardBeforeTheBodyRunsOnce) {
  std::vector<std::string> order;
  core::chat_engine::set_abandoned_stream_recovery(
      [&](core::chat_engine::AbandonedStreamRun run) { order.push_back("recover " + run.stream_run_id); });
  int runs = 0;
  const auto executor = make_agent_turn_executor([&](AdmittedTurnParams params) {
    ++runs;
    order.push_back("body " + params.turn.session_id);
    EXPECT_FALSE(params.stream_run_guard.has_value());
    return AgentTurnOutcome{.response = "ok"};
  });
  AdmittedTurnParams params;
  params.turn.session_id = "s1";
  params.stream_run_guard.emplace("s1", "run-1", std::nullopt, nullptr, core::ChatSource::Desktop);
  EXPECT_EQ(executor(std::move(params)).response, "ok");
  core::chat_engine::set_abandoned_stream_recovery(nullptr);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"recover run-1", "body s1"}));
}

TEST(TurnExecutor, ATurnWithoutAModelIsRefusedBeforeAnythingIsSent) {
  const auto executor = make_agent_turn_executor();
  AdmittedTurnParams params;
  params.turn.session_id = "s1";
  try {
    executor(std::move(params));
    ADD_FAILURE() << "the turn ran";
  } catch (const core::chat_engine::ChatTurnError& e) {
    EXPECT_EQ(e.kind(), core::chat_engine::ChatTurnErrorKind::Rejected);
    EXPECT_EQ(std::string(e.what()), "No model configured for chat execution");
  }
}

}  // namespace
}  // namespace ov::agent_runtime
