// tool_gate_bench: the cost of the tool gate itself: a tool that does nothing, called through
// execute_tool_with_context with its restrictions, the permission engine's decision (default
// mode: the call is allowed), and start/outcome logs into a logs.db of a temporary data
// directory. Prints p50, p99 and the maximum per call; the log
// queue is drained every 1,000 calls outside the timed part.
//
//   tool_gate_bench [calls=20000]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/log.hpp"
#include "ov/core/tools/tool_exec_context.hpp"
#include "ov/core/tools/tool_gate.hpp"
#include "ov/core/tools/tool_registry.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class NoopTool final : public ov::core::ToolHandler {
 public:
  std::string run(const nlohmann::json&, ov::core::tools::ToolExecContext&) override { return "ok"; }
};

double percentile_us(std::vector<double>& sorted, double p) {
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
  namespace tools = ov::core::tools;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;

  char pattern[] = "/tmp/tool-gate-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  ::setenv("OV_DATA_DIR", dir.c_str(), 1);
  {
    auto logger = std::make_shared<ov::logging::AppLogger>(ov::logging::open_log_db(dir / "logs.db"), dir / "logs");
    ov::logging::LogConfig config;
    config.file_enabled = false;
    logger->set_config(config);
    logger->start();
    ov::logging::install_app_logger(logger);

    ov::core::ToolRegistry registry;
    if (registry.add({{.name = "noop", .aliases = {}, .make_handler = [] { return std::make_shared<NoopTool>(); }}})) {
      std::fprintf(stderr, "tool registration refused\n");
      return 1;
    }
    registry.freeze();
    tools::ToolExecContext context;
    context.session_id = "bench-session";
    context.call_id = "call";
    const nlohmann::json arguments = {{"path", "notes/today.md"}, {"limit", 200}};
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
      // Two entries per call: drain the log queue now and then, outside the timed part, as a
      // turn's pace would (the queue holds 10,000 entries).
      if (i % 1000 == 999) logger->flush(std::chrono::seconds(10));
      const Clock::time_point start = Clock::now();
      (void)tools::execute_tool_with_context(registry, "noop", arguments, context);
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    std::printf("tool gate, no-op tool, %d calls: p50 %.1f us, p99 %.1f us, max %.1f us\n", calls,
                percentile_us(samples, 0.50), percentile_us(samples, 0.99), samples.back());
    logger->flush(std::chrono::seconds(10));
    ov::logging::detail::reset_app_logging_for_testing();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
