// ov/agent_runtime/streaming_loop/loop_utilities.hpp: small operations the round loop uses
// between provider requests: waiting for the turn's Stop, joining two optional texts, and
// appending the assistant's tool-call round in the provider's format to both histories.
//
//   if (watch_turn_cancel_flag(cancel, std::chrono::milliseconds(500))) { ... stopped ... }
//   std::optional<std::string> note = join_optional_texts(first, second);  // "a\n\nb"
//
// Thread safety: the flag is read without a lock from any thread; the rest are plain
// functions of their arguments.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/agent/streaming_adapter.hpp"

namespace ov::agent_runtime::streaming_loop {

// How often a wait looks at the turn's cancellation flag.
inline constexpr std::chrono::milliseconds kCancelFlagPoll{25};

// Waits until `cancel` is set: looks at once, then after every 25 ms. Answers true when the
// flag was seen set, false when `limit` passed first (a wait never lasts longer than that).
bool watch_turn_cancel_flag(const std::atomic<bool>& cancel, std::chrono::milliseconds limit);

// Both present and non-empty: the first, a blank line ("\n\n") and the second; only one: that
// one; neither: none. An empty text counts as absent.
std::optional<std::string> join_optional_texts(const std::optional<std::string>& first,
                                               const std::optional<std::string>& second);

// Lets the adapter build the assistant message of the round's tool calls (and their results)
// in its request format, and appends what it built to `first`, then to `second` (when not
// null), in that order.
void append_assistant_tool_calls(core::StreamingAdapter& adapter, std::vector<nlohmann::json>& first,
                                 std::vector<nlohmann::json>* second, std::uint32_t round,
                                 const core::StreamRoundResult& response,
                                 const std::vector<core::ExecutedToolCall>& calls);

}  // namespace ov::agent_runtime::streaming_loop
