#include "ov/eval/parent_watchdog.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ov/base/error.hpp"
#include "ov/base/text.hpp"
#include "ov/base/thread_name.hpp"
#include "ov/eval/unsigned_decimal.hpp"

namespace ov::eval {
namespace {

// Probes `pid` with signal 0. A number beyond the range of process ids names no process:
// handing it to kill() would turn it negative and probe a process group instead.
bool process_answers(std::uint32_t pid) {
  if (pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// Runs until the process ends. The parent counts as gone only when this process has been
// re-parented AND the recorded PID no longer answers signal 0 (any failure, EPERM
// included): a re-parent alone is not enough, because the recorded process may still be
// alive and waiting for us through other means.
[[noreturn]] void watch_parent(std::uint32_t parent) {
  for (;;) {
    const pid_t current_parent = ::getppid();
    const bool probe_failed = !process_answers(parent);
    if (static_cast<std::uint32_t>(current_parent) != parent && probe_failed) {
      ::kill(0, SIGKILL);
      std::_Exit(137);  // only reached if the group signal did not end us first
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

std::uint32_t parse_parent_pid(std::string_view value, pid_t own_pid) {
  if (!ov::is_valid_utf8(value)) throw Error("evaluation parent PID is not valid UTF-8");
  const std::uint32_t pid = with_context("parsing evaluation parent PID", [&] { return parse_u32(value); });
  if (pid == 0 || static_cast<std::int64_t>(pid) == static_cast<std::int64_t>(own_pid)) {
    throw Error("evaluation parent PID is invalid");
  }
  return pid;
}

void arm_parent_watchdog_from_environment() {
  const char* value = std::getenv(kParentPidVariable);
  if (value == nullptr) return;
  const std::uint32_t pid = parse_parent_pid(value, ::getpid());
  with_context("starting evaluation parent watchdog", [&] {
    std::thread watchdog([pid] {
      set_current_thread_name("eval-parent-watchdog");
      watch_parent(pid);
    });
    // Deliberately detached: the watchdog must outlive every other part of the program
    // and ends only with the process; it holds nothing but the PID.
    watchdog.detach();
  });
}

}  // namespace ov::eval
