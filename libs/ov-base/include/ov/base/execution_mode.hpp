// ov/base/execution_mode.hpp: a session's persistent execution mode (stored in the sessions
// table, chosen with /mode, also accepted as a workflow run's executionMode).
#pragma once

#include <optional>
#include <string_view>

namespace ov {

// Ordinals 0 to 3 in declaration order.
enum class ExecutionMode { Off = 0, Guarded = 1, Deep = 2, Autonomous = 3 };

// "off", "guarded", "deep", "autonomous".
std::string_view to_string(ExecutionMode mode);

// The four texts, matched exactly (lower case); nothing for anything else.
std::optional<ExecutionMode> parse_execution_mode(std::string_view text);

// Like parse_execution_mode, with Off for anything unrecognised (the empty text included).
ExecutionMode parse_execution_mode_or_off(std::string_view text);

}  // namespace ov
