// log_bench: how long one log call takes while the logging thread is busy storing.
//
// Several threads log as fast as they can into a logger backed by a real logs.db and daily
// files in a temporary directory; every call is timed. Two rounds:
//   paced      each thread pauses for a millisecond every 16 calls, so the queue rarely fills and the
//              figures show the enqueue path while the logging thread writes;
//   saturated  no pauses: the queue fills and calls also take the drop path (the warning
//              on standard error, sent to /dev/null for the round).
// Prints p50, p99, p99.9 and the maximum per round, with stored and dropped counts.
//
//   log_bench [threads=4] [calls-per-thread=50000]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ov/base/ids.hpp"
#include "ov/base/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Round {
  const char* name;
  bool paced;
};

double percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[index]) / 1000.0;
}

void run_round(const Round& round, int threads, int calls, const fs::path& dir) {
  const fs::path round_dir = dir / round.name;
  auto logger = std::make_shared<ov::logging::AppLogger>(
      ov::logging::open_log_db(round_dir / "logs.db"), round_dir / "logs");
  logger->start();

  // The drop warning goes to standard error; keep the terminal readable during the round.
  std::fflush(stderr);
  const int saved_stderr = ::dup(STDERR_FILENO);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDERR_FILENO);

  std::vector<std::vector<std::int64_t>> samples(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<std::int64_t>& mine = samples[static_cast<std::size_t>(t)];
      mine.reserve(static_cast<std::size_t>(calls));
      for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        logger->log("info", "bench", "log_bench", fmt::format("thread {} call {}", t, i),
                    {.session_id = "bench-session"});
        const auto end = Clock::now();
        mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
        if (round.paced && i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (std::thread& w : workers) w.join();

  const bool flushed = logger->flush(std::chrono::seconds(60));
  std::fflush(stderr);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(devnull);

  std::vector<std::int64_t> all;
  for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  const ov::logging::LoggerStats stats = logger->stats();
  fmt::print(
      "{:<10} threads={} calls={}  p50={:.2f}us  p99={:.2f}us  p99.9={:.2f}us  max={:.2f}us  "
      "stored={} in {} batches (largest {})  dropped={}{}\n",
      round.name, threads, all.size(), percentile(all, 0.50), percentile(all, 0.99),
      percentile(all, 0.999), all.empty() ? 0.0 : static_cast<double>(all.back()) / 1000.0,
      stats.entries_stored, stats.batches_stored, stats.largest_batch, stats.entries_dropped,
      flushed ? "" : "  (not flushed)");
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50'000;
  const fs::path dir = fs::temp_directory_path() / ("ov-log-bench-" + ov::new_short_id());
  fs::create_directories(dir);
  for (const Round& round : {Round{"paced", true}, Round{"saturated", false}}) {
    run_round(round, threads, calls, dir);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
