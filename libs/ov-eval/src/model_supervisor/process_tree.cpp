#include "ov/eval/model_supervisor/process_tree.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/subprocess.hpp"

namespace ov::eval {
namespace {

using ProcessTreeClock = std::chrono::steady_clock;

constexpr int kProcessTreeDiscoveryPasses = 16;
constexpr auto kProcessTreeDiscoveryPause = std::chrono::milliseconds(5);
constexpr auto kProcessTreeExitDeadline = std::chrono::seconds(2);
constexpr auto kProcessTreeExitPoll = std::chrono::milliseconds(20);
// PROC_PID_INIT_INO: the inode the kernel gives its initial PID namespace.
constexpr ino_t kInitialPidNamespaceInode = 0xEFFFFFFCU;

std::optional<std::int32_t> process_tree_parse_i32(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The whole "stat" file of `pid` as bytes. The command name in it is whatever the process
// chose, so it is not required to be UTF-8: a member whose name is not text must still be
// found and waited for.
std::optional<std::string> process_tree_read_stat(std::int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The whitespace-separated fields after the last ") " of a stat text: state, parent id, ...
std::vector<std::string_view> process_tree_stat_fields(std::string_view stat) {
  const std::size_t close = stat.rfind(") ");
  if (close == std::string_view::npos) return {};
  std::string_view rest = stat.substr(close + 2);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  return fields;
}

bool process_tree_isolation_requested() {
  const char* value = std::getenv(kIsolatedPidNamespaceVariable);
  return value != nullptr && std::string_view(value) == "1";
}

// This process and its ancestors, following parent links through `table` until 0, a loop or
// an id the table does not hold.
std::set<std::int32_t> process_tree_protected_ids(const ProcessTable& table) {
  std::set<std::int32_t> protected_ids;
  std::int32_t current = static_cast<std::int32_t>(::getpid());
  while (current != 0 && !protected_ids.contains(current)) {
    protected_ids.insert(current);
    const auto it = table.find(current);
    if (it == table.end()) break;
    current = it->second;
  }
  return protected_ids;
}

std::set<std::int32_t> process_tree_descendants(const ProcessTable& table, std::int32_t root) {
  std::map<std::int32_t, std::vector<std::int32_t>> children;
  for (const auto& [pid, parent] : table) children[parent].push_back(pid);
  std::set<std::int32_t> found;
  std::deque<std::int32_t> queue{root};
  while (!queue.empty()) {
    const std::int32_t current = queue.front();
    queue.pop_front();
    const auto it = children.find(current);
    if (it == children.end()) continue;
    for (const std::int32_t child : it->second) {
      if (found.insert(child).second) queue.push_back(child);
    }
  }
  return found;
}

// Sends one signal to every member. Ids 0 and 1, this process and its ancestors are never
// signalled, whatever the discovery found: kill(0) and kill(1) reach the caller's group and
// init, and the supervisor must outlive the stop it performs.
class ProcessTreeSignaller {
 public:
  explicit ProcessTreeSignaller(const ProcessTreeStopOptions& options) : send_(options.send_signal) {
    const pid_t self = ::getpid();
    never_.insert(static_cast<std::int32_t>(self));
    never_.insert(static_cast<std::int32_t>(::getppid()));
  }
  void protect(const std::set<std::int32_t>& ids) { never_.insert(ids.begin(), ids.end()); }
  void send_to_all(const std::set<std::int32_t>& members, int signal) const {
    for (const std::int32_t pid : members) {
      if (pid <= 1 || never_.contains(pid)) continue;
      // Errors are ignored: a member that vanished needs no signal.
      if (send_) {
        (void)send_(pid, signal);
      } else {
        (void)::kill(static_cast<pid_t>(pid), signal);
      }
    }
  }

 private:
  std::function<int(std::int32_t, int)> send_;
  std::set<std::int32_t> never_;
};

}  // namespace

ProcessTable read_process_table() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc", error);
  if (error) {
    try {
      throw OsError(error.value());
    } catch (...) {
      rethrow_with_context("reading /proc process table");
    }
  }
  ProcessTable table;
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) throw OsError(error.value());
    const std::optional<std::int32_t> pid = process_tree_parse_i32(entries->path().filename().native());
    if (!pid) continue;
    const std::optional<std::string> stat = process_tree_read_stat(*pid);
    if (!stat) continue;
    const std::vector<std::string_view> fields = process_tree_stat_fields(*stat);
    if (fields.size() < 2) continue;
    const std::optional<std::int32_t> parent = process_tree_parse_i32(fields[1]);
    if (!parent) continue;
    table[*pid] = *parent;
  }
  if (error) throw OsError(error.value());
  return table;
}

bool process_alive(std::int32_t pid) {
  const std::optional<std::string> stat = process_tree_read_stat(pid);
  if (!stat) return false;
  const std::vector<std::string_view> fields = process_tree_stat_fields(*stat);
  if (fields.empty()) return false;
  return fields[0] != "Z" && fields[0] != "X";
}

bool in_initial_pid_namespace() {
  struct stat info{};
  if (::stat("/proc/self/ns/pid", &info) != 0) return true;
  return info.st_ino == kInitialPidNamespaceInode;
}

void stop_supervised_process_tree(Subprocess& server, const ProcessTreeStopOptions& options) {
  const std::optional<ExitStatus> exited =
      with_context("checking supervised Orvo process", [&] { return server.try_wait(); });
  if (exited) return;

  const auto server_pid = static_cast<std::int32_t>(server.pid());
  bool isolated = process_tree_isolation_requested();
  if (isolated && in_initial_pid_namespace()) {
    // Set by mistake outside a namespace of our own, the switch would stop every process the
    // user may signal; only the server's own tree is stopped instead.
    isolated = false;
    const std::string warning = fmt::format(
        "{}=1 ignored: this process is in the initial PID namespace; stopping only the Orvo server's "
        "process tree",
        kIsolatedPidNamespaceVariable);
    OV_LOG_WARN("supervisor", "stop_supervised_process_tree", "{}", warning);
    std::fprintf(stderr, "warning: %s\n", warning.c_str());
    std::fflush(stderr);
  }

  ProcessTreeSignaller signaller(options);
  std::set<std::int32_t> tree{server_pid};
  for (int pass = 1; pass <= kProcessTreeDiscoveryPasses; ++pass) {
    signaller.send_to_all(tree, SIGSTOP);
    const ProcessTable table = read_process_table();
    std::set<std::int32_t> found;
    if (isolated) {
      const std::set<std::int32_t> protected_ids = process_tree_protected_ids(table);
      signaller.protect(protected_ids);
      for (const auto& entry : table) {
        if (!protected_ids.contains(entry.first)) found.insert(entry.first);
      }
    } else {
      found = process_tree_descendants(table, server_pid);
    }
    const std::size_t before = tree.size();
    tree.insert(found.begin(), found.end());
    if (tree.size() == before) break;
    if (pass < kProcessTreeDiscoveryPasses) std::this_thread::sleep_for(kProcessTreeDiscoveryPause);
  }

  signaller.send_to_all(tree, SIGKILL);
  // Reap the direct child; its result does not matter, the liveness checks below decide.
  (void)server.kill();
  try {
    (void)server.wait_for(kProcessTreeExitDeadline);
  } catch (const std::exception&) {
    // Reaped elsewhere already: nothing left to collect.
  }

  const ProcessTreeClock::time_point deadline = ProcessTreeClock::now() + kProcessTreeExitDeadline;
  for (;;) {
    std::vector<std::int32_t> survivors;
    for (const std::int32_t pid : tree) {
      if (process_alive(pid)) survivors.push_back(pid);
    }
    if (survivors.empty()) return;
    if (ProcessTreeClock::now() >= deadline) {
      throw Error(fmt::format("supervised Orvo process tree did not exit: [{}]", fmt::join(survivors, ", ")));
    }
    std::this_thread::sleep_for(kProcessTreeExitPoll);
  }
}

}  // namespace ov::eval
