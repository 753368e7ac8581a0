// permission_bench: the cost of one evaluate_tool_permission call, per kind of call, with
// the permission lists and AllowAlways files of a temporary data directory loaded (the first
// call of each kind is left out: it reads the files). The goal is under 50 µs per call.
//
//   permission_bench [calls-per-case=20000]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/core/permission/allow_always.hpp"
#include "ov/core/permission/permission_engine.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using ov::core::permission::PermissionContext;
using ov::core::permission::PermissionMode;

struct BenchCase {
  const char* name;
  std::string tool;
  nlohmann::json args;
  PermissionMode mode = PermissionMode::Default;
  ov::core::SandboxMode sandbox = ov::core::SandboxMode::Off;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  char dir_template[] = "/tmp/permission_bench.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const fs::path dir = dir_template;
  const fs::path workspace = dir / "ws";
  fs::create_directories(workspace);
  ::setenv("OV_DATA_DIR", dir.c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);

  // A few AllowAlways rules in every scope the engine reads.
  namespace perm = ov::core::permission;
  const std::string workspace_text = workspace.string();
  perm::AllowAlwaysContext scope{.session_id = "s1", .project_id = "p1", .agent_id = "a1",
                                 .working_dir = workspace_text};
  for (const char* command : {"git status", "npm test", "cargo check", "ls -la"}) {
    perm::persist_allow_always("exec", {{"command", command}}, scope);
  }
  perm::persist_allow_always("write", {{"path", (workspace / "a.md").string()}}, scope);
  perm::persist_allow_always("web_fetch", {{"url", "https://docs.example.test/x"}}, scope);

  const ov::core::SmartModeConfig smart;
  const BenchCase cases[] = {
      {"read, default", "read", {{"path", "src/main.cpp"}}},
      {"exec edit command, default", "exec", {{"command", "rm -rf build && make -j2"}}},
      {"exec covered by AllowAlways", "exec", {{"command", "git status --short"}}},
      {"exec dangerous, default", "exec", {{"command", "git push -f origin main"}}},
      {"write, smart", "write", {{"path", "notes/todo.md"}, {"content", "x"}}, PermissionMode::Smart},
      {"apply_patch, default", "apply_patch",
       {{"input", "*** Begin Patch\n*** Update File: src/a.cpp\n*** Add File: src/b.cpp\n*** End Patch\n"}}},
      {"exec in workspace sandbox", "exec", {{"command", "rm -rf build"}}, PermissionMode::Default,
       ov::core::SandboxMode::Workspace},
      {"exec dangerous, yolo", "exec", {{"command", "rm -rf /"}}, PermissionMode::Yolo},
  };

  std::printf("%-32s %10s %10s %10s %10s\n", "case", "mean µs", "p50 µs", "p99 µs", "max µs");
  for (const BenchCase& c : cases) {
    PermissionContext context;
    context.session_id = "s1";
    context.project_id = "p1";
    context.agent_id = "a1";
    context.working_dir = workspace.string();
    context.tool_name = c.tool;
    context.args = &c.args;
    context.permission_mode = c.mode;
    context.sandbox_mode = c.sandbox;
    context.smart_mode = c.mode == PermissionMode::Smart ? &smart : nullptr;
    perm::evaluate_tool_permission(context);  // loads the lists and rule files

    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(calls));
    const Clock::time_point all = Clock::now();
    for (int i = 0; i < calls; ++i) {
      const Clock::time_point start = Clock::now();
      const perm::Decision decision = perm::evaluate_tool_permission(context);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (decision.kind == perm::Decision::Kind::Deny) std::printf("unexpected deny\n");
    }
    const double mean = std::chrono::duration<double, std::micro>(Clock::now() - all).count() / calls;
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
    std::printf("%-32s %10.2f %10.2f %10.2f %10.2f\n", c.name, mean, at(0.50), at(0.99), micros.back());
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
