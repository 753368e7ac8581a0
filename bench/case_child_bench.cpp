// case_child_bench: the cost of one deterministic case run as its own child process: spawn
// of orvo-agent-eval `_run-case`, plan read and check, the private data directory, the
// adapter (with and without the core start-up) and the result file, as the shard runner
// sees it (run_isolated_case, from spawn to the parsed result).
//
//   case_child_bench [runs=20]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "main/eval_repository.hpp"
#include "ov/eval/plan_command.hpp"
#include "ov/eval/shard_run.hpp"
#include "ov/testing/build_paths.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ov::eval::testing::EvalRepository;

// The bench repository: the test repository plus a suite whose adapter starts the core.
void add_core_suite(const EvalRepository& repo) {
  nlohmann::json weekly = repo.read_json("evals/policy/weekly.json");
  weekly["allowedAdapters"].push_back("domain_trace_fixture");
  weekly["suites"].push_back({{"id", "gamma"}});
  repo.write_json("evals/policy/weekly.json", weekly);
  repo.write_json("evals/suites/gamma/suite.json", {{"schemaVersion", "eval-suite.v1"},
                                                    {"id", "gamma"},
                                                    {"version", "1"},
                                                    {"capability", "domain"},
                                                    {"adapter", "domain_trace_fixture"},
                                                    {"tiers", {"weekly"}},
                                                    {"runnerClass", "hosted_linux"},
                                                    {"networkPolicy", "deny"},
                                                    {"shards", 1},
                                                    {"cases", {{{"id", "g1"}}}}});
  repo.lock_current_content();
}

void measure(const char* label, const EvalRepository& repo, const std::filesystem::path& plan, const char* suite,
             int runs) {
  const ov::eval::EvalPlan parsed = ov::eval::read_eval_plan(plan);
  const auto planned_suite = std::find_if(parsed.suites.begin(), parsed.suites.end(),
                                          [&](const auto& s) { return s.id == suite; });
  const auto planned_case = planned_suite->cases.front();  // each suite has one case
  std::vector<double> millis;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const auto result = ov::eval::run_isolated_case(repo.root(), plan, suite, planned_case, 1,
                                                    {.program = std::filesystem::path(OV_EVAL_PROGRAM)});
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (i == 0) std::printf("%s: %s\n", label, result.error.value_or("(no error)").c_str());
  }
  std::sort(millis.begin(), millis.end());
  std::printf("%-34s runs %d  median %.1f ms  min %.1f ms  max %.1f ms\n", label, runs, millis[millis.size() / 2],
              millis.front(), millis.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  EvalRepository repo;
  add_core_suite(repo);
  const std::filesystem::path plan = repo.root() / "plan.json";
  ov::eval::PlanCommand command;
  command.tier = ov::eval::EvalTier::Weekly;
  command.reference = ov::eval::testing::kCommit;
  command.output = plan;
  ov::eval::plan_command(repo.root(), command);
  ::setenv("OV_EVAL_NETWORK", "deny", 1);
  measure("case without the core (beta/b1)", repo, plan, "beta", runs);
  measure("case with the core start (gamma/g1)", repo, plan, "gamma", runs);
  return 0;
}
