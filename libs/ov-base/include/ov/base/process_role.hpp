// ov/base/process_role.hpp: the two process-wide facts recorded once by the core start-up:
// the process role text ("eval", "desktop", "mcp", ...) and the instance role (Primary, the
// holder of the runtime lock, or Secondary).
//
// Both are set-once cells: the first write wins, later writes are ignored, readers never
// block. Thread safety: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ov {

// Records the process role the first time; later calls change nothing. True when this call
// recorded it.
bool set_process_role(std::string_view role);
// The recorded role, or nothing before the core start-up records it.
std::optional<std::string> process_role();
// Whether the recorded role is "desktop" (false while none is recorded).
bool is_desktop();

// Records the instance role the first time it is called (true: Secondary, false: Primary);
// later calls are ignored and do not fail.
void set_secondary_instance(bool secondary);
// The recorded instance role. True while nothing is recorded, so Primary-only work
// (schedulers, workflow launch, research, run-now of scheduled jobs) stays off in a process
// whose role is not yet decided.
bool is_secondary_instance();

// The instance-role election of the core start-up, after the process role is recorded.
// The role "mcp" records Secondary without touching the lock. Any other role tries to take
// the runtime lock ({data}/runtime.lock) without waiting: when this process takes it, the
// file is rewritten with three lines (process id, Unix time in seconds, role), the lock is
// kept for the life of the process and Primary is recorded; when another process holds it,
// Secondary is recorded; when the attempt fails, "[runtime_lock] failed to acquire <path>:
// <error> — running as Secondary" goes to standard error and Secondary is recorded.
// Returns what this election found (true: Secondary); as with set_secondary_instance, only
// the first record of the process counts. Call it once per process.
bool elect_instance_role(std::string_view role);

namespace detail {
// Test support only (production records each role once): forgets both recorded roles, so
// that a test can record them again. Call it only while no other thread reads the roles:
// readers take the recorded role text without a lock. The runtime lock an election took is
// kept.
void reset_process_roles_for_testing();
}  // namespace detail

}  // namespace ov
