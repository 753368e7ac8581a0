// ov/testing/child_process.hpp: waiting for a child process that a test forked, bounded so
// that a child that hangs fails the test instead of hanging the suite.
//   const std::optional<int> status = ov::testing::wait_child_for(child, std::chrono::seconds(30));
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "ov/base/error.hpp"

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

// Runs `body` in a forked child, for code that reads process-wide state published once per
// process. The body answers what went wrong ("" when nothing did; an exception counts as
// "unexpected error: ..."); the child prints it to stderr. Returns the child's exit code: 0 when
// the body answered "", 1 when it reported a failure, 100 when it died, 101 when it outlived
// `limit` (it is then killed).
inline int run_in_child(const std::function<std::string()>& body,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::string failure;
    try {
      failure = body();
    } catch (const std::exception& e) {
      failure = "unexpected error: " + ov::error_text(e);
    }
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    std::fflush(stderr);
    ::_exit(failure.empty() ? 0 : 1);
  }
  const std::optional<int> status = wait_child_for(child, limit);
  if (!status) return 101;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 100;
}

}  // namespace ov::testing
