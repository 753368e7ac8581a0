// Waiting for Stop, joining optional texts, appending the tool-call round.

#include "ov/agent_runtime/streaming_loop/loop_utilities.hpp"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

namespace ov::agent_runtime::streaming_loop {

bool watch_turn_cancel_flag(const std::atomic<bool>& cancel, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (cancel.load(std::memory_order_acquire)) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(kCancelFlagPoll, deadline - now));
  }
}

std::optional<std::string> join_optional_texts(const std::optional<std::string>& first,
                                               const std::optional<std::string>& second) {
  const bool has_first = first && !first->empty();
  const bool has_second = second && !second->empty();
  if (has_first && has_second) return *first + "\n\n" + *second;
  if (has_first) return *first;
  if (has_second) return *second;
  return std::nullopt;
}

void append_assistant_tool_calls(core::StreamingAdapter& adapter, std::vector<nlohmann::json>& first,
                                 std::vector<nlohmann::json>* second, std::uint32_t round,
                                 const core::StreamRoundResult& response,
                                 const std::vector<core::ExecutedToolCall>& calls) {
  const std::size_t before = first.size();
  adapter.append_assistant_tool_round(first, round, response, calls);
  if (second != nullptr) {
    second->insert(second->end(), first.begin() + static_cast<std::ptrdiff_t>(before), first.end());
  }
}

}  // namespace ov::agent_runtime::streaming_loop
