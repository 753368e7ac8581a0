// Stopping real process trees. Every signal of these tests goes through a confining sender
// that forwards only to the processes the test itself started (and refuses, recording, any
// other id), so a regression that widened the tree could never reach a process outside it.
// The isolated mode, which by design signals every process of its PID namespace, runs only
// in a child of this program started in a fresh PID namespace of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ov/base/process.hpp"
#include "ov/base/subprocess.hpp"
#include "ov/eval/model_supervisor/process_tree.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::eval {
namespace {

using namespace std::chrono_literals;

// Set only for the child started inside a fresh PID namespace.
constexpr const char* kTreeTestNamespaceMarker = "OV_EVAL_TEST_INSIDE_PID_NAMESPACE";

Subprocess tree_test_spawn(std::vector<std::string> argv) {
  return Subprocess::spawn({.argv = std::move(argv), .stdout_mode = StdioMode::Null, .stderr_mode = StdioMode::Null});
}

// The direct children of `pid`, from the kernel's own list.
std::vector<std::int32_t> tree_test_children(std::int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<std::int32_t> children;
  for (std::int32_t child = 0; in >> child;) children.push_back(child);
  return children;
}

// The children of `pid` once it has `count` of them, each already running the program named
// `comm`, waiting at most 10 seconds.
std::vector<std::int32_t> tree_test_wait_children(std::int32_t pid, std::size_t count, const std::string& comm = "sleep") {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::vector<std::int32_t> children = tree_test_children(pid);
    bool all_exec = children.size() == count;
    for (const std::int32_t child : children) {
      std::ifstream comm_file("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      std::getline(comm_file, name);
      all_exec = all_exec && name == comm;
    }
    if (all_exec || std::chrono::steady_clock::now() >= deadline) return children;
    std::this_thread::sleep_for(5ms);
  }
}

// Forwards signals only to `allowed`; refuses and records everything else.
class ConfinedSignals {
 public:
  struct Record {
    std::vector<std::pair<std::int32_t, int>> sent;
    std::vector<std::pair<std::int32_t, int>> refused;
    std::set<std::int32_t> allowed;
    std::set<std::int32_t> immune_to_kill;  // SIGKILL recorded, not delivered
  };

  explicit ConfinedSignals(std::set<std::int32_t> allowed) : record_(std::make_shared<Record>()) {
    record_->allowed = std::move(allowed);
  }
  void make_immune(std::int32_t pid) { record_->immune_to_kill.insert(pid); }
  const Record& record() const { return *record_; }

  ProcessTreeStopOptions options() const {
    return {.send_signal = [record = record_](std::int32_t pid, int signal) {
      if (pid <= 1 || pid == ::getpid() || !record->allowed.contains(pid)) {
        record->refused.emplace_back(pid, signal);
        return -1;
      }
      record->sent.emplace_back(pid, signal);
      if (signal == SIGKILL && record->immune_to_kill.contains(pid)) return 0;
      return ::kill(pid, signal);
    }};
  }

  // Whether `pid` got SIGSTOP and, later, SIGKILL.
  bool stopped_then_killed(std::int32_t pid) const {
    std::optional<std::size_t> stop;
    for (std::size_t i = 0; i < record_->sent.size(); ++i) {
      if (record_->sent[i] == std::pair{pid, SIGSTOP} && !stop) stop = i;
      if (record_->sent[i] == std::pair{pid, SIGKILL}) return stop.has_value();
    }
    return false;
  }

 private:
  std::shared_ptr<Record> record_;
};

// A server that forks twice and waits, plus a bystander the stop must leave alone.
struct ForkingTree {
  Subprocess server = tree_test_spawn({"sh", "-c", "sleep 30 & sleep 30 & wait"});
  Subprocess bystander = tree_test_spawn({"sleep", "30"});
  std::vector<std::int32_t> children = tree_test_wait_children(static_cast<std::int32_t>(server.pid()), 2);
  std::int32_t server_pid() const { return static_cast<std::int32_t>(server.pid()); }
};

TEST(StopSupervisedProcessTree, StopsTheServerAndItsDescendantsOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> isolation;
    bool warns;
  };
  const Case cases[] = {
      {"switch unset", std::nullopt, false},
      {"switch set to a word", "true", false},
      {"switch set to 0", "0", false},
      // The switch set by mistake outside a namespace of our own must not widen the stop.
      {"switch on in the initial namespace", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.warns && !in_initial_pid_namespace()) {
      // Outside the initial namespace the switch is honoured by design; the case needs it.
      std::cout << "skipped: not in the initial PID namespace\n";
      continue;
    }
    ForkingTree tree;
    ASSERT_EQ(tree.children.size(), 2U);
    const std::set<std::int32_t> members{tree.server_pid(), tree.children[0], tree.children[1]};
    ConfinedSignals signals(members);
    ov::testing::ScopedEnv env(kIsolatedPidNamespaceVariable, c.isolation);

    ::testing::internal::CaptureStderr();
    const std::string error = ov::testing::error_of([&] { stop_supervised_process_tree(tree.server, signals.options()); });
    const std::string warnings = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(error, "");
    EXPECT_TRUE(signals.record().refused.empty()) << "the stop reached " << signals.record().refused.size()
                                                  << " processes outside the server's tree";
    for (const std::int32_t pid : members) {
      EXPECT_TRUE(signals.stopped_then_killed(pid)) << pid;
      EXPECT_FALSE(process_alive(pid)) << pid;
    }
    const std::optional<ExitStatus> server_status = tree.server.try_wait();
    ASSERT_TRUE(server_status.has_value());
    EXPECT_EQ(server_status->signal, SIGKILL);
    EXPECT_EQ(tree.bystander.try_wait(), std::nullopt) << "the bystander was hit";
    EXPECT_EQ(warnings.find("OV_MODEL_EVAL_ISOLATED_PID_NAMESPACE=1 ignored") != std::string::npos, c.warns) << warnings;
  }
}

TEST(StopSupervisedProcessTree, AnExitedServerNeedsNoSignal) {
  Subprocess server = tree_test_spawn({"sh", "-c", "exit 3"});
  ASSERT_TRUE(server.wait_for(10s).has_value());
  ConfinedSignals signals({static_cast<std::int32_t>(server.pid())});
  EXPECT_EQ(ov::testing::error_of([&] { stop_supervised_process_tree(server, signals.options()); }), "");
  EXPECT_TRUE(signals.record().sent.empty());
  EXPECT_TRUE(signals.record().refused.empty());
}

TEST(StopSupervisedProcessTree, AMemberThatSurvivesTheKillFailsTheStopNamingIt) {
  // The member leads a session of its own, so only its own SIGKILL could reach it; the
  // sender withholds that one, as a process in uninterruptible sleep would ignore it.
  Subprocess server = tree_test_spawn({"sh", "-c", "setsid sleep 30 & wait"});
  const std::vector<std::int32_t> children = tree_test_wait_children(static_cast<std::int32_t>(server.pid()), 1);
  ASSERT_EQ(children.size(), 1U);
  const std::int32_t survivor = children[0];
  ConfinedSignals signals({static_cast<std::int32_t>(server.pid()), survivor});
  signals.make_immune(survivor);

  const auto started = std::chrono::steady_clock::now();
  const std::string error = ov::testing::error_of([&] { stop_supervised_process_tree(server, signals.options()); });
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(error, "supervised Orvo process tree did not exit: [" + std::to_string(survivor) + "]");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);
  EXPECT_TRUE(signals.record().refused.empty());

  // The survivor is this test's own grandchild; end it.
  ASSERT_GT(survivor, 1);
  ::kill(survivor, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process_alive(survivor) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_alive(survivor));
}

TEST(ReadProcessTable, ParsesCommandNamesHoldingParenthesesAndNonText) {
  ov::testing::TempDir dir;
  // The kernel names a process after the file it executed: ") " and a byte that is no UTF-8.
  const std::filesystem::path odd = dir / "odd) 1 2 (\xff";
  std::filesystem::create_symlink("/usr/bin/sleep", odd);
  Subprocess server = tree_test_spawn({"sh", "-c", "\"$0\" 30 & wait", odd.string()});
  const std::int32_t server_pid = static_cast<std::int32_t>(server.pid());
  const std::vector<std::int32_t> children = tree_test_wait_children(server_pid, 1, "odd) 1 2 (\xff");
  ASSERT_EQ(children.size(), 1U);

  const ProcessTable table = read_process_table();
  ASSERT_TRUE(table.contains(children[0]));
  EXPECT_EQ(table.at(children[0]), server_pid);
  EXPECT_EQ(table.at(server_pid), static_cast<std::int32_t>(::getpid()));
  EXPECT_TRUE(process_alive(children[0]));

  // A zombie still has its /proc entry but is no longer alive.
  Subprocess done = tree_test_spawn({"sh", "-c", "exit 0"});
  const std::int32_t done_pid = static_cast<std::int32_t>(done.pid());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process_alive(done_pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(process_alive(done_pid));
  EXPECT_TRUE(process_exists(static_cast<std::uint32_t>(done_pid))) << "reaped too early";
  EXPECT_FALSE(process_alive(-5));
}

// Runs inside the fresh PID namespace only (as its pid 1); skipped everywhere else.
TEST(StopSupervisedProcessTreeInNamespace, IsolatedModeStopsEveryUnprotectedProcess) {
  const char* marker = std::getenv(kTreeTestNamespaceMarker);
  if (marker == nullptr || std::string(marker) != "1" || ::getpid() != 1) {
    GTEST_SKIP() << "runs only as pid 1 of the PID namespace that the next test creates";
  }
  ASSERT_FALSE(in_initial_pid_namespace());
  {
    SCOPED_TRACE("any other value stops the tree alone");
    ov::testing::ScopedEnv env(kIsolatedPidNamespaceVariable, "yes");
    ForkingTree tree;
    ASSERT_EQ(tree.children.size(), 2U);
    stop_supervised_process_tree(tree.server);
    for (const std::int32_t pid : tree.children) EXPECT_FALSE(process_alive(pid)) << pid;
    EXPECT_EQ(tree.bystander.try_wait(), std::nullopt);
  }
  {
    SCOPED_TRACE("\"1\" stops everything but this process");
    ov::testing::ScopedEnv env(kIsolatedPidNamespaceVariable, "1");
    ForkingTree tree;
    ASSERT_EQ(tree.children.size(), 2U);
    stop_supervised_process_tree(tree.server);
    for (const std::int32_t pid : tree.children) EXPECT_FALSE(process_alive(pid)) << pid;
    const std::optional<ExitStatus> bystander = tree.bystander.wait_for(10s);
    ASSERT_TRUE(bystander.has_value()) << "the bystander outside the server's tree survived";
    EXPECT_EQ(bystander->signal, SIGKILL);
  }
}

TEST(StopSupervisedProcessTreeInNamespace, RunsTheIsolatedModeInAFreshPidNamespace) {
  if (std::getenv(kTreeTestNamespaceMarker) != nullptr) GTEST_SKIP() << "already inside the namespace";
  if (::geteuid() != 0) GTEST_SKIP() << "creating a PID namespace needs root";
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> environment = current_environment();
  environment.push_back(std::string(kTreeTestNamespaceMarker) + "=1");
  // --kill-child: the namespace (and everything in it) ends with unshare, also on a time-out.
  const RunResult run = run_captured(
      {.argv = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", self.string(),
                "--gtest_filter=StopSupervisedProcessTreeInNamespace.IsolatedModeStopsEveryUnprotectedProcess"},
       .environment = environment},
      {.max_output_bytes = 1 << 20, .timeout = std::chrono::seconds(60)});
  ASSERT_EQ(run.end, RunEnd::Exited) << run.stdout_text << run.stderr_text;
  if (run.status.code == 1 && run.stdout_text.empty() && run.stderr_text.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "no PID namespace here: " << run.stderr_text;
  }
  EXPECT_EQ(run.status.code, 0) << run.stdout_text << run.stderr_text;
  EXPECT_NE(run.stdout_text.find("[  PASSED  ] 1 test."), std::string::npos) << run.stdout_text;
  EXPECT_EQ(run.stdout_text.find("SKIPPED"), std::string::npos) << run.stdout_text;
}

}  // namespace
}  // namespace ov::eval
