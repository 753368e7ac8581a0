// Start-up cost of a program: runs `<program> <args...>` many times and prints the
// wall-clock percentiles of spawn-to-exit. The evaluation program is started once per
// evaluation case, so its start-up cost multiplies.
//
//   startup_bench [--runs N] <program> [args...]     (default: 200 runs)
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  int first = 1;
  int runs = 200;
  if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) {
    runs = std::atoi(argv[2]);
    first = 3;
  }
  if (first >= argc || runs <= 0) {
    std::fprintf(stderr, "usage: startup_bench [--runs N] <program> [args...]\n");
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[first], &actions, nullptr, argv + first, environ) != 0) {
      std::perror("posix_spawn");
      return 1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "run %d exited with status %d\n", i, status);
      return 1;
    }
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))] / 1000.0; };
  std::printf("%d runs of %s: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n", runs, argv[first],
              at(0.50), at(0.90), at(0.99), micros.back() / 1000.0);
  return 0;
}
