// init_bench: the cost of the core start-up (init_runtime) of one process, on a fresh data
// directory (every database and directory created) and on an existing one (every database
// opened and its schema checked). Each run is a child process of its own, since start-up runs
// once per process; the time is taken from fork to the child's exit, so it includes the
// logger's final flush.
//
//   init_bench [runs=20]
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ov/base/log.hpp"
#include "ov/core/runtime/init_runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Runs one start-up in a child on `data_dir`; milliseconds from fork to exit, or -1 when the
// child failed.
double timed_start_up(const fs::path& data_dir) {
  const Clock::time_point start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("OV_DATA_DIR", data_dir.c_str(), 1);
    ov::core::init_runtime("test");
    if (ov::logging::app_logger() != nullptr) ov::logging::app_logger()->flush(std::chrono::seconds(10));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

void report(const char* name, std::vector<double> ms) {
  if (std::find(ms.begin(), ms.end(), -1.0) != ms.end()) {
    fmt::print("{:<22} a start-up failed\n", name);
    return;
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("{:<22} runs {:>3}  min {:>7.2f} ms  median {:>7.2f} ms  max {:>7.2f} ms\n", name, ms.size(),
             ms.front(), ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::string pattern = (fs::temp_directory_path() / "ov-init-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;

  // The children's "not wired" warnings are expected here; keep the table readable.
  std::fflush(stderr);
  std::FILE* quiet = std::freopen("/dev/null", "w", stderr);

  std::vector<double> fresh;
  for (int i = 0; i < runs; ++i) fresh.push_back(timed_start_up(root / fmt::format("fresh-{}", i)));
  const fs::path existing_dir = root / "existing";
  timed_start_up(existing_dir);  // creates everything once
  std::vector<double> existing;
  for (int i = 0; i < runs; ++i) existing.push_back(timed_start_up(existing_dir));

  if (quiet == nullptr) std::fprintf(stdout, "(standard error not silenced)\n");
  report("fresh data directory", fresh);
  report("existing directory", existing);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
