// ov/eval/parent_watchdog.hpp: ends an evaluation child whose starting process has gone.
//
// A process that starts orvo-agent-eval as a child (campaign runners, the App-control
// runner) puts its own PID into "OV_EVAL_PARENT_PID". The child then watches that process
// from a thread named "eval-parent-watchdog": once the recorded process is neither its
// parent any more nor alive, the child kills its whole process group with SIGKILL and
// exits with status 137, so no orphaned evaluation tree keeps running.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace ov::eval {

// The environment variable that names the evaluation parent.
inline constexpr const char* kParentPidVariable = "OV_EVAL_PARENT_PID";

// Checks the variable's value and returns the parent PID. Throws ov::Error:
//   "evaluation parent PID is not valid UTF-8";
//   "parsing evaluation parent PID" over the number's error (see unsigned_decimal.hpp);
//   "evaluation parent PID is invalid" for 0 or for `own_pid`.
std::uint32_t parse_parent_pid(std::string_view value, pid_t own_pid);

// When "OV_EVAL_PARENT_PID" is set (even to an empty text), validates it and starts the
// detached watchdog thread; when it is absent, does nothing. Throws the errors of
// parse_parent_pid, or "starting evaluation parent watchdog" over the system error when
// the thread cannot be started. Call once, before the command line is parsed.
void arm_parent_watchdog_from_environment();

}  // namespace ov::eval
