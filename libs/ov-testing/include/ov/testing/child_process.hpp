// ov/testing/child_process.hpp: waiting for a child process that a test forked, bounded so
// that a child that hangs fails the test instead of hanging the suite.
//   const std::optional<int> status = ov::testing::wait_child_for(child, std::chrono::seconds(30));
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

namespace ov::testing {

// The wait status of `child` (a process this test forked) once it ends; nullopt when it is
// still running after `limit`, in which case it is killed with SIGKILL and reaped.
inline std::optional<int> wait_child_for(pid_t child, std::chrono::milliseconds limit) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done != 0) return status;
  if (child > 1) ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return std::nullopt;
}

}  // namespace ov::testing
