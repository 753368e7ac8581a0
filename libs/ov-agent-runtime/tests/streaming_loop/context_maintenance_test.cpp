#include "ov/agent_runtime/streaming_loop/context_maintenance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/config/provider_config.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using nlohmann::json;
using ov::core::AssistantAgent;
using ov::core::CompactionOutcome;
using ov::core::ContextCompactionRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ScopedMaintenanceRunner {
 public:
  explicit ScopedMaintenanceRunner(ov::core::ContextCompactionRunner runner)
      : previous_(ov::core::set_context_compaction_runner(std::move(runner))) {}
  ~ScopedMaintenanceRunner() { ov::core::set_context_compaction_runner(std::move(previous_)); }

 private:
  ov::core::ContextCompactionRunner previous_;
};

json maint_user(std::string text) { return {{"role", "user"}, {"content", std::move(text)}}; }
json maint_calls(std::vector<std::string> ids) {
  json tool_calls = json::array();
  for (const std::string& id : ids) {
    tool_calls.push_back({{"id", id}, {"type", "function"}, {"function", {{"name", "read"}, {"arguments", "{}"}}}});
  }
  return {{"role", "assistant"}, {"content", ""}, {"tool_calls", tool_calls}};
}
json maint_result(std::string id) { return {{"role", "tool"}, {"tool_call_id", std::move(id)}, {"content", "ok"}}; }

std::vector<ExpectedToolResult> maint_expected(std::vector<std::string> ids) {
  std::vector<ExpectedToolResult> out;
  for (std::string& id : ids) out.push_back({.call_id = std::move(id), .tool_name = "read"});
  return out;
}

std::vector<std::string> maint_call_ids(const std::vector<ExpectedToolResult>& expected) {
  std::vector<std::string> ids;
  for (const ExpectedToolResult& e : expected) ids.push_back(e.call_id);
  return ids;
}

TEST(MidLoopTier3ThrottleTest, AllowsTwoSummariesThreeRoundsApart) {
  MidLoopTier3Throttle throttle = MidLoopTier3Throttle::for_turn(false);
  struct Step {
    std::uint32_t round;
    bool allowed;
  };
  const Step steps[] = {{3, true}, {5, false}, {6, true}, {20, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.round);
    EXPECT_EQ(throttle.allow(s.round), s.allowed);
  }
  EXPECT_EQ(throttle.attempts, 2U);
  EXPECT_EQ(throttle.last_round, 6U);

  MidLoopTier3Throttle after_turn_start_summary = MidLoopTier3Throttle::for_turn(true);
  EXPECT_FALSE(after_turn_start_summary.allow(0));
  EXPECT_FALSE(after_turn_start_summary.allow(10));
}

TEST(CurrentToolGroupTest, CapturesTheLastRoundsResultsWithTheirRoundAndOwner) {
  const json history = json::array({maint_user("first"), maint_calls({"a"}), maint_result("a"), maint_user("second"),
                                    maint_calls({"c1", "c2"}), maint_result("c1"), maint_result("c2")});
  const PendingToolGroup group = capture_current_tool_group(history, maint_expected({"c1", "c2"}));
  EXPECT_EQ(group.group_start, 4U);
  EXPECT_EQ(group.owning_user_index, 3U);
  EXPECT_EQ(maint_call_ids(group.expected), (std::vector<std::string>{"c1", "c2"}));
}

TEST(CurrentToolGroupTest, RefusesGroupsThatAreNotOneCompleteOwnedRound) {
  struct Case {
    const char* name;
    json history;
    std::vector<std::string> ids;
    std::string_view error;
  };
  const Case cases[] = {
      {"results of other calls",
       json::array({maint_user("q"), maint_calls({"x"}), maint_result("x")}),
       {"c1"},
       kGroupNotLocated},
      {"only part of the results",
       json::array({maint_user("q"), maint_calls({"c1", "c2"}), maint_result("c1")}),
       {"c1", "c2"},
       kGroupNotLocated},
      {"no expected calls",
       json::array({maint_user("q"), maint_calls({"c1"}), maint_result("c1")}),
       {},
       kGroupNotLocated},
      {"round with an unanswered call",
       json::array({maint_user("q"), maint_calls({"c1", "c2", "c3"}), maint_result("c1"), maint_result("c2")}),
       {"c1", "c2"},
       kGroupNotOneRound},
      {"no genuine user before the round",
       json::array({json{{"role", "system"}, {"content", "s"}}, maint_calls({"c1"}), maint_result("c1")}),
       {"c1"},
       kGroupNoOwningUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { (void)capture_current_tool_group(c.history, maint_expected(c.ids)); },
                ::testing::ThrowsMessage<ov::Error>(::testing::StrEq(std::string(c.error))));
  }
}

class ContextMaintenanceTest : public ::testing::Test {
 protected:
  std::shared_ptr<AssistantAgent> agent = [] {
    ov::core::ProviderConfig provider;
    provider.id = "prov";
    provider.name = "Provider";
    provider.api_type = ov::core::ApiType::OpenaiChat;
    provider.base_url = "http://127.0.0.1:9/v1";
    provider.api_key = "key";
    return AssistantAgent::new_from_provider(provider, "m");
  }();
  // About 73,000 model-neutral tokens: with the 16,384-token reserve, 0.9 of a 100,000 window.
  json big_history = json::array({maint_user(std::string(200000, 'x'))});
  json small_history = json::array({maint_user("hello")});
  int checkpoints = 0;
  std::vector<ContextCompactionRequest> requests;
  CompactionOutcome outcome;
  ScopedMaintenanceRunner runner{[this](AssistantAgent&, const ContextCompactionRequest& request) {
    requests.push_back(request);
    return outcome;
  }};

  MaintenanceInputs inputs(std::uint32_t round, const json& history) {
    MaintenanceInputs in;
    in.round = round;
    in.context = &history;
    in.system_prompt = "system";
    in.compaction_threshold = 0.8;
    in.context_window = 100000;
    in.checkpoint_turn_context = [this] { ++checkpoints; };
    return in;
  }
};

TEST_F(ContextMaintenanceTest, ACapturedGroupOrASmallContextOnlyCheckpoints) {
  MidLoopTier3Throttle throttle = MidLoopTier3Throttle::for_turn(false);
  struct Case {
    const char* name;
    const json* history;
    bool captured;
    bool enabled;
  };
  const Case cases[] = {
      {"group captured next to a full window", &big_history, true, true},
      {"below the threshold", &small_history, false, true},
      {"compaction switched off", &big_history, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checkpoints = 0;
    MaintenanceInputs in = inputs(1, *c.history);
    in.compaction_enabled = c.enabled;
    const MaintenanceResult r = maintain_context_between_rounds(*agent, in, c.captured, throttle);
    EXPECT_FALSE(r.compaction_ran);
    EXPECT_EQ(checkpoints, 1);
  }
  EXPECT_THAT(requests, IsEmpty());
  EXPECT_EQ(throttle.attempts, 0U);
}

TEST_F(ContextMaintenanceTest, ASummaryThatLeavesTooLittleRoomStopsFurtherMidLoopSummaries) {
  MidLoopTier3Throttle throttle = MidLoopTier3Throttle::for_turn(false);
  outcome.summary_applied = true;
  outcome.tokens_after = 70000;  // 0.70 of the window, above the floor 0.8 - 0.15
  outcome.trigger = ov::core::Tier3Trigger::HighWatermark;
  const MaintenanceResult r = maintain_context_between_rounds(*agent, inputs(3, big_history), false, throttle);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_TRUE(requests[0].tier3_allowed);
  EXPECT_EQ(requests[0].output_reserve, 16384U);
  EXPECT_EQ(requests[0].token_estimate, r.next_request_estimate);
  EXPECT_GE(r.next_request_estimate, 80000U);
  EXPECT_EQ(checkpoints, 1);
  EXPECT_EQ(r.next_projection_mode, ov::core::RequestProjectionMode::SummaryOnce);
  EXPECT_EQ(r.next_trigger, ov::core::Tier3Trigger::HighWatermark);
  EXPECT_TRUE(throttle.disabled);

  (void)maintain_context_between_rounds(*agent, inputs(7, big_history), false, throttle);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_FALSE(requests[1].tier3_allowed) << "disabled for the rest of the turn";
}

TEST_F(ContextMaintenanceTest, ASummaryThatMadeRoomKeepsTheThrottleOpen) {
  MidLoopTier3Throttle throttle = MidLoopTier3Throttle::for_turn(false);
  outcome.summary_applied = true;
  outcome.tokens_after = 20000;
  (void)maintain_context_between_rounds(*agent, inputs(3, big_history), false, throttle);
  EXPECT_FALSE(throttle.disabled);
  (void)maintain_context_between_rounds(*agent, inputs(6, big_history), false, throttle);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_TRUE(requests[1].tier3_allowed);
}

TEST_F(ContextMaintenanceTest, AnOutcomeErrorFailsClosedUnlessTheSummaryWasCancelled) {
  MidLoopTier3Throttle throttle = MidLoopTier3Throttle::for_turn(false);
  outcome.error = ov::core::CompactionError{"summary failed", std::nullopt};
  try {
    (void)maintain_context_between_rounds(*agent, inputs(2, big_history), false, throttle);
    FAIL() << "expected the loop to end";
  } catch (const ov::Error& e) {
    EXPECT_THAT(ov::error_chain(e), ElementsAre(std::string(kMidLoopFailedClosed), "summary failed"));
  }
  EXPECT_EQ(checkpoints, 1) << "the context is checkpointed before the outcome is judged";

  outcome.tier3_cancelled = true;
  EXPECT_NO_THROW((void)maintain_context_between_rounds(*agent, inputs(3, big_history), false, throttle));
}

TEST_F(ContextMaintenanceTest, WithoutACompactionRunTheTurnGoesOn) {
  // No runner installed: nothing is compacted and nothing fails, since no summary is required.
  ov::core::ContextCompactionRunner previous = ov::core::set_context_compaction_runner({});
  MidLoopTier3Throttle throttle = MidLoopTier3Throttle::for_turn(false);
  MaintenanceResult r;
  EXPECT_NO_THROW(r = maintain_context_between_rounds(*agent, inputs(2, big_history), false, throttle));
  EXPECT_TRUE(r.compaction_ran);
  EXPECT_FALSE(r.next_projection_mode.has_value());
  ov::core::set_context_compaction_runner(std::move(previous));
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
