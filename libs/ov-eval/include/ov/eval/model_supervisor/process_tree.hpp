// ov/eval/model_supervisor/process_tree.hpp: stopping the supervised product server together
// with every process it started, from the Linux process table in /proc.
//
// The server may keep forking while it is being stopped, so the tree is frozen with SIGSTOP
// while it is discovered (a stopped member cannot fork), then every member gets SIGKILL and
// the call waits until all of them are gone:
//
//   ov::Subprocess server = ov::Subprocess::spawn(spec);
//   ...
//   ov::eval::stop_supervised_process_tree(server);  // throws when a member survives 2 s
//
// Isolated mode: with OV_MODEL_EVAL_ISOLATED_PID_NAMESPACE set to exactly "1" AND this process
// outside the initial PID namespace, every process of the namespace other than this process
// and its ancestors counts as part of the tree (the supervisor was started in a namespace of
// its own, so everything else in it belongs to the server). In the initial namespace the
// switch would reach every process the user may signal; there it is refused with a warning
// and only the server's descendants are stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace ov {
class Subprocess;
}  // namespace ov

namespace ov::eval {

// The isolation switch; only the exact value "1" turns it on.
inline constexpr const char* kIsolatedPidNamespaceVariable = "OV_MODEL_EVAL_ISOLATED_PID_NAMESPACE";

// Process id to parent process id, read fresh from /proc.
using ProcessTable = std::map<std::int32_t, std::int32_t>;

// Every process of /proc whose "stat" can be read and parsed. Entries that vanish while the
// table is read are skipped. Throws ov::Error "reading /proc process table" (over the OS
// error) when /proc cannot be listed.
ProcessTable read_process_table();

// Whether `pid` names a live process: its /proc stat can be read and parsed and its state is
// neither "Z" (zombie) nor "X" (dead). The command name may hold any bytes, ") " included:
// only the text after the last ") " is parsed.
bool process_alive(std::int32_t pid);

// Whether this process runs in the kernel's initial PID namespace. The kernel numbers that
// namespace with the fixed inode 0xEFFFFFFC (PROC_PID_INIT_INO, Linux 3.8 and later) and every
// namespace created after boot from the dynamic range at 0xF0000000 and above, so the inode of
// /proc/self/ns/pid tells the two apart also inside a container, where comparing with
// /proc/1/ns/pid cannot (pid 1 shares the container's namespace whatever it is). When the
// inode cannot be read the answer is true: the isolated mode is then refused, never assumed.
bool in_initial_pid_namespace();

// How the stop reaches processes. Tests confine it; the supervisor uses the defaults.
struct ProcessTreeStopOptions {
  // Sends `signal` to the single process `pid` (always > 1), as kill(2); returns kill's
  // result. Empty: kill(2).
  std::function<int(std::int32_t pid, int signal)> send_signal;
};

// Stops `server` and every process of its tree; returns once all of them are gone.
//  - `server` already exited: returns at once, nothing signalled, /proc not read.
//  - Discovery: up to 16 passes 5 ms apart; each pass sends SIGSTOP to the members found so
//    far and adds the server's descendants (isolated mode: every unprotected process of the
//    namespace); it ends after the first pass that finds nobody new.
//  - Then SIGKILL to every member, the server handle is killed and reaped, and the members
//    are checked every 20 ms for 2 seconds.
// Never signals process ids 0 or 1, this process or its ancestors.
// Throws ov::Error: "checking supervised Orvo process" (the child query failed; nothing was
// signalled), "reading /proc process table" (members stopped so far stay stopped, nothing is
// killed), "supervised Orvo process tree did not exit: [4711, 4712]" (survivors after 2 s).
// Blocking: sleeps the calling thread for up to about 2.1 seconds.
void stop_supervised_process_tree(Subprocess& server, const ProcessTreeStopOptions& options = {});

}  // namespace ov::eval
