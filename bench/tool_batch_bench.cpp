// tool_batch_bench: the wall time of a round's tool calls when each call takes a fixed time.
//
// Ten calls of a 100 ms tool run as one bounded parallel batch (at most eight at once) when
// the tool is concurrent-safe, which should take about two batches' time (~200 ms), and one
// after another otherwise (~1,000 ms). Each layout is run `repeats` times; the median is shown.
//
//   tool_batch_bench [calls=10] [tool-ms=100] [repeats=5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/agent_runtime/streaming_loop/tool_scheduling.hpp"
#include "ov/core/runtime/registries.hpp"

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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  namespace loop = ov::agent_runtime::streaming_loop;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10;
  const auto work = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 100);
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;

  ov::core::ToolRegistry registry;
  const auto make = [work] { return std::make_shared<FixedTimeTool>(work); };
  if (registry.add({{.name = "slow_read", .aliases = {}, .make_handler = make},
                    {.name = "slow_exec", .aliases = {}, .make_handler = make}})) {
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
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double batches = (calls + loop::kParallelToolLimit - 1) / loop::kParallelToolLimit;
    fmt::print("  {:<10} {:>8.1f} ms  ({})\n", tool, median(times),
               tool == "slow_read" ? fmt::format("concurrent-safe: {} batch slots of {} ms", batches, work.count())
                                   : std::string("sequential"));
  }
  return 0;
}
