// The round loop's small helpers: the Stop wait and the joining of optional texts.
#include "ov/agent_runtime/streaming_loop/loop_utilities.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace ov::agent_runtime::streaming_loop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LoopUtilities, TheStopWaitSeesTheFlagWithinOneLookAndNeverOutlivesItsLimit) {
  std::atomic<bool> cancel{true};
  Clock::time_point start = Clock::now();
  EXPECT_TRUE(watch_turn_cancel_flag(cancel, 5s));
  EXPECT_LT(Clock::now() - start, 10ms) << "a flag already set is seen without sleeping";

  cancel = false;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    cancel = true;
  });
  start = Clock::now();
  EXPECT_TRUE(watch_turn_cancel_flag(cancel, 5s));
  EXPECT_LT(Clock::now() - start, 1s);

  std::atomic<bool> never{false};
  start = Clock::now();
  EXPECT_FALSE(watch_turn_cancel_flag(never, 60ms));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 60ms);
  EXPECT_LT(took, 1s);
}

TEST(LoopUtilities, JoinedTextsSkipWhatIsEmpty) {
  struct Case {
    std::optional<std::string> first, second, joined;
  };
  const Case cases[] = {
      {"a", "b", "a\n\nb"},
      {"", "b", "b"},
      {"a", std::nullopt, "a"},
      {std::nullopt, "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first.value_or("<none>") + "|" + c.second.value_or("<none>"));
    EXPECT_EQ(join_optional_texts(c.first, c.second), c.joined);
  }
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
