// tool_batch_bench: the wall time of a round's tool calls when each call takes a fixed time,
// and how soon a running tool sees the turn's Stop.
//
// Twenty calls of a 100 ms tool run as one bounded parallel batch (at most eight at once) when
// the tool is concurrent-safe, which should take about three batches' time (~300 ms), and one
// after another otherwise (~2,000 ms). Each layout is run `repeats` times; the median is shown.
// Every call goes through the tool gate, with a permission step that lets every call through.
//
// Stop latency: a tool waits on its call's cancellation token; the turn's flag is raised and
// the bench measures until the tool saw its stop and until the call returned its cancelled
// text (the loop looks at the flag every 25 ms).
//
//   tool_batch_bench [calls=20] [tool-ms=100] [repeats=5] [stops=20]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/agent_runtime/streaming_loop/tool_call.hpp"
#include "ov/agent_runtime/streaming_loop/tool_scheduling.hpp"
#include "ov/core/runtime/registries.hpp"
#include "ov/core/tools/approval_step.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class FixedTimeTool final : public ov::core::ToolHandler {
 public:
  explicit FixedTimeTool(std::chrono::milliseconds work) : work_(work) {}
  std::string run(const nlohmann::json&, ov::core::tools::ToolExecContext&) override {
    std::this_thread::sleep_for(work_);  // the tool's own work
    return "done";
  }

 private:
  std::chrono::milliseconds work_;
};

// Waits (at most 10 s) for its call's stop and notes when it saw it.
class StopWatchingTool final : public ov::core::ToolHandler {
 public:
  std::string run(const nlohmann::json&, ov::core::tools::ToolExecContext& context) override {
    started.store(true);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, context.cancel, std::chrono::seconds(10), [] { return false; });
    saw_stop_at = Clock::now();
    return "stopped";
  }
  std::atomic<bool> started{false};
  Clock::time_point saw_stop_at;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  namespace loop = ov::agent_runtime::streaming_loop;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20;
  const auto work = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 100);
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
  const int stops = argc > 4 ? std::atoi(argv[4]) : 20;

  // The gate reads the configuration: a data directory of the bench's own.
  std::string pattern = (std::filesystem::temp_directory_path() / "tool-batch-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir(pattern);
  ::setenv("OV_DATA_DIR", dir.c_str(), 1);
  ov::core::tools::set_permission_evaluator(
      {.needs_evaluation = [](const ov::core::tools::PermissionQuery&) { return false; }});

  ov::core::ToolRegistry registry;
  const auto make = [work] { return std::make_shared<FixedTimeTool>(work); };
  auto watcher = std::make_shared<StopWatchingTool>();
  if (registry.add({{.name = "slow_read", .aliases = {}, .make_handler = make},
                    {.name = "slow_exec", .aliases = {}, .make_handler = make},
                    {.name = "wait_for_stop", .aliases = {}, .make_handler = [&] { return watcher; }}})) {
    std::fprintf(stderr, "tool registration refused\n");
    return 1;
  }
  registry.freeze();
  ov::core::ToolCatalogue catalogue;
  (void)catalogue.add({{.name = "slow_read", .concurrent_safe = true}, {.name = "slow_exec"}});
  const std::vector<std::string> safe = ov::core::concurrent_safe_tool_names(catalogue);

  const ov::core::AgentEventEmitter emitter{.session_id = "bench",
                                            .turn_id = std::nullopt,
                                            .gate = {},
                                            .output_pending = nullptr,
                                            .accept = [](auto, auto, auto) { return true; }};
  const ov::core::tools::ToolExecContext round_context;
  const std::atomic<bool> cancel{false};

  fmt::print("{} calls of a {} ms tool, median of {} runs\n", calls, work.count(), repeats);
  for (const std::string tool : {"slow_read", "slow_exec"}) {
    std::vector<loop::ModelToolCall> round;
    for (int i = 0; i < calls; ++i) round.push_back({.id = fmt::format("c{}", i), .name = tool, .arguments = "{}"});
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
      const Clock::time_point start = Clock::now();
      loop::run_tool_calls({.calls = round,
                            .registry = registry,
                            .concurrent_safe = safe,
                            .round_context = round_context,
                            .cancel = cancel,
                            .emitter = emitter},
                           [](loop::ScheduledToolOutcome) {});
      times.push_back(ms_between(start, Clock::now()));
    }
    const double batches = (calls + loop::kParallelToolLimit - 1) / loop::kParallelToolLimit;
    fmt::print("  {:<10} {:>8.1f} ms  ({})\n", tool, median(times),
               tool == "slow_read" ? fmt::format("concurrent-safe: {} batch slots of {} ms", batches, work.count())
                                   : std::string("sequential"));
  }

  std::vector<double> seen;
  std::vector<double> returned;
  const loop::ModelToolCall call{.id = "stop", .name = "wait_for_stop", .arguments = "{}"};
  for (int i = 0; i < stops; ++i) {
    watcher->started.store(false);
    std::atomic<bool> stop{false};
    std::future<loop::ToolCallResult> running = std::async(std::launch::async, [&] {
      return loop::execute_tool_with_cancel(
          {.call = call, .registry = registry, .context = round_context, .cancel = stop});
    });
    while (!watcher->started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stop lands at a random point of the loop's 25 ms look-up cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * i % 25));
    const Clock::time_point pressed = Clock::now();
    stop.store(true);
    running.get();
    returned.push_back(ms_between(pressed, Clock::now()));
    seen.push_back(ms_between(pressed, watcher->saw_stop_at));
  }
  fmt::print("Stop during a running tool, {} runs: the tool saw it after median {:.1f} ms, max {:.1f} ms; "
             "the call returned after median {:.1f} ms, max {:.1f} ms\n",
             stops, median(seen), *std::max_element(seen.begin(), seen.end()), median(returned),
             *std::max_element(returned.begin(), returned.end()));

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
