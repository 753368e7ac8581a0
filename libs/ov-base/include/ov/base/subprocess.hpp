// ov/base/subprocess.hpp: starting child processes, waiting for them without busy loops,
// killing their whole process group, and running one with bounded output capture.
//
//   ov::CommandSpec spec{.argv = {"git", "status", "--porcelain"}};
//   ov::RunResult r = ov::run_captured(spec, {.max_output_bytes = 1 << 20, .timeout = 30s});
//   if (r.end == ov::RunEnd::Exited && r.status->success()) use(r.stdout_text);
//
// A child started with `new_process_group` leads its own group, so a kill reaches the
// commands it started too. Waits are cancellable by a stop token and poll a pidfd (falling
// back to a short wait loop on kernels without pidfd_open).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

enum class StdioMode { Inherit, Null, Pipe };

// What to start. Thread safety: a plain value.
struct CommandSpec {
  std::vector<std::string> argv;  // argv[0] without '/' is looked up on the child's PATH
  // The child's whole environment as "NAME=value" entries; nullopt: a copy of ours.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::filesystem::path> working_directory;  // nullopt: ours
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Inherit;
  StdioMode stderr_mode = StdioMode::Inherit;
  bool new_process_group = true;  // the child leads a group of its own (group id = its pid)
  bool kill_with_parent = false;  // SIGKILL the child when the starting thread's process dies
};

// Our environment as "NAME=value" entries, in the order the process holds them.
std::vector<std::string> current_environment();

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // set when it exited
  std::optional<int> signal;  // set when a signal ended it
  bool core_dumped = false;

  bool success() const { return code == 0; }
  // "exit status: 1", or "signal: 9 (SIGKILL)" (" (core dumped)" appended when it applies).
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

// A started child. Destroying a Subprocess that has not been reaped kills it (its group when
// it leads one) and reaps it, so no child outlives its handle unnoticed.
// Thread safety: one thread at a time. To end a wait from elsewhere, pass a stop token to
// `wait_for` and kill after it returns.
class Subprocess {
 public:
  // Starts `spec`. Throws ov::OsError when the program cannot be started (including the
  // child's failing chdir or exec, with that errno) and ov::Error for an empty argv.
  static Subprocess spawn(const CommandSpec& spec);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  std::uint32_t pid() const noexcept { return static_cast<std::uint32_t>(pid_); }
  bool leads_process_group() const noexcept { return own_group_; }
  // Our ends of the pipes (-1 unless that stream is StdioMode::Pipe). Still owned here.
  int stdin_fd() const noexcept { return stdin_fd_; }
  int stdout_fd() const noexcept { return stdout_fd_; }
  int stderr_fd() const noexcept { return stderr_fd_; }
  void close_stdin() noexcept;

  // The exit status when the child has ended (reaping it), without blocking.
  std::optional<ExitStatus> try_wait();
  // Waits up to `timeout` or until `stop` fires; nullopt then. Does not spin.
  std::optional<ExitStatus> wait_for(std::chrono::steady_clock::duration timeout, std::stop_token stop = {});
  // Waits for the end. Throws ov::OsError when waiting fails.
  ExitStatus wait();
  // SIGKILL to the child's process group when it leads one, else to the child. Returns the
  // system call's result; 0 without a signal when it was already reaped.
  int kill() noexcept;
  // The pidfd of the child (readable once it exits), or -1 where pidfd_open is unavailable.
  int pidfd_for_poll() const noexcept { return status_ ? -1 : pidfd_; }

 private:
  Subprocess() = default;
  void close_all() noexcept;
  int pid_ = -1;
  int pidfd_ = -1;  // -1 when pidfd_open is unavailable
  bool own_group_ = false;
  std::optional<ExitStatus> status_;  // set once reaped
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

enum class RunEnd { Exited, TimedOut, Cancelled };

struct RunOptions {
  std::size_t max_output_bytes = 1 << 20;  // kept per stream; the rest is read and dropped
  std::optional<std::chrono::steady_clock::duration> timeout;
  std::stop_token stop;
  // Called with "stdout" or "stderr" and each raw chunk as it arrives (also beyond the cap).
  std::function<void(std::string_view stream, std::string_view chunk)> on_output;
};

struct RunResult {
  RunEnd end = RunEnd::Exited;
  std::uint32_t pid = 0;  // the child's id (and group id): its background children may remain
  ExitStatus status;  // after a time-out or cancellation: the status of the killed child
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Starts `spec` with its standard output and error piped (the stdout and stderr modes of `spec` are
// overridden), collects both, and waits for the child. On time-out or stop the child's group
// is killed and reaped. Output still buffered when the child exits is collected; a pipe kept
// open by a background grandchild does not hold the call up after the child exited.
// Throws ov::OsError when the program cannot be started.
RunResult run_captured(CommandSpec spec, const RunOptions& options = {});

// The collection half of run_captured for a child already started with its standard output
// and error piped: the same bounded capture, time-out, stop and reaping. Throws ov::Error
// when a stream is not piped, ov::OsError when reading or waiting fails (the child is then
// still owned by the caller, whose handle kills it when destroyed).
RunResult collect_captured(Subprocess& child, const RunOptions& options = {});

}  // namespace ov
