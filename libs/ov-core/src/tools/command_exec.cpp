#include "ov/core/tools/command_exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/http_stream.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/process.hpp"
#include "ov/base/subprocess.hpp"
#include "ov/base/text.hpp"

extern char** environ;

namespace ov::core::tools {
namespace {

using CommandClock = std::chrono::steady_clock;

constexpr std::size_t kCommandReadBuffer = 4096;
constexpr auto kPtyPollPause = std::chrono::milliseconds(50);
constexpr auto kCancellationRecheck = std::chrono::seconds(1);

std::size_t command_limit_bytes(std::uint64_t max_output_bytes) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(max_output_bytes, std::numeric_limits<std::size_t>::max() / 2));
}

// Cuts `text` to `limit` bytes at a character boundary and appends the truncation marker;
// false (unchanged) when it fits.
bool command_cut_to_limit(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return false;
  text.resize(ov::truncate_at_char_boundary(text, limit).size());
  text.append(kOutputTruncatedMarker);
  return true;
}

// ---- job output tails

std::mutex g_job_tail_m;
JobOutputTailSink g_job_tail_sink;  // guarded by g_job_tail_m

// ---- pseudo-terminal

// The child's environment as "NAME=value" entries; a later set replaces an earlier entry.
class PtyEnvironment {
 public:
  PtyEnvironment() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries_.emplace_back(*entry);
  }
  bool has(std::string_view name) const { return find(name) != entries_.end(); }
  void set(std::string_view name, std::string_view value) {
    // A name with '=' or NUL would make an entry that reads as another variable.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return;
    std::string entry = fmt::format("{}={}", name, value.substr(0, value.find('\0')));
    const auto found = find(name);
    if (found != entries_.end()) {
      *found = std::move(entry);
    } else {
      entries_.push_back(std::move(entry));
    }
  }
  std::vector<char*> pointers() {
    std::vector<char*> out;
    for (std::string& e : entries_) out.push_back(e.data());
    out.push_back(nullptr);
    return out;
  }

 private:
  std::vector<std::string>::iterator find(std::string_view name) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const std::string& e) {
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
    });
  }
  std::vector<std::string>::const_iterator find(std::string_view name) const {
    return const_cast<PtyEnvironment*>(this)->find(name);
  }
  std::vector<std::string> entries_;
};

std::string pty_login_shell() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_shell != nullptr && *pw->pw_shell) {
    return pw->pw_shell;
  }
  return "/bin/sh";
}

std::optional<std::string> pty_running_program() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.string();
}

struct PtyFds {
  int primary = -1;
  int secondary = -1;
  ~PtyFds() {
    if (primary >= 0) ::close(primary);
    if (secondary >= 0) ::close(secondary);
  }
};

// The exit code of a wait status: the code of an exit, 128 + the signal of a kill (as a
// shell reports it).
std::uint32_t pty_exit_code(int raw) {
  if (WIFEXITED(raw)) return static_cast<std::uint32_t>(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) return 128u + static_cast<std::uint32_t>(WTERMSIG(raw));
  return 1;
}

std::optional<std::uint32_t> pty_wait_blocking(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return pty_exit_code(raw);
}

// Appends one chunk; true when the text passed its limit (then already cut and marked).
bool pty_append_chunk(std::string& output, std::string_view bytes, std::size_t limit) {
  output += ov::http::decode_utf8_lossy(bytes);
  return command_cut_to_limit(output, limit);
}

}  // namespace

PtyRunResult run_pty_command(const PtyRunRequest& request) {
  PtyFds fds;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::openpty(&fds.primary, &fds.secondary, nullptr, nullptr, &size) != 0) {
    throw ov::Error(fmt::format("Failed to open PTY: {}", ov::OsError(errno).what()));
  }
  ::fcntl(fds.primary, F_SETFD, FD_CLOEXEC);
  ::fcntl(fds.secondary, F_SETFD, FD_CLOEXEC);

  // Everything the child needs is built before fork: after it only async-signal-safe
  // calls are allowed.
  PtyEnvironment env;
  if (!env.has("SHELL")) env.set("SHELL", pty_login_shell());
  if (!request.shell_env.empty()) {
    for (const auto& [name, value] : request.shell_env) env.set(name, value);
  } else if (request.shell_path) {
    env.set("PATH", *request.shell_path);
  }
  for (const auto& [name, value] : request.call_env) env.set(name, value);
  if (const std::optional<std::string> program = pty_running_program()) env.set("ORVO_AGENT_EXECUTABLE", *program);
  std::vector<char*> envp = env.pointers();
  std::string shell = "/bin/sh", dash_c = "-c", command = request.command;
  char* argv[] = {shell.data(), dash_c.data(), command.data(), nullptr};
  const std::string cwd = request.explicit_cwd.value_or(request.working_dir);

  // The child reports a failed chdir or exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    throw ov::Error(fmt::format("Failed to spawn PTY command: {}", ov::OsError(errno).what()));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw ov::Error(fmt::format("Failed to spawn PTY command: {}", ov::OsError(error).what()));
  }
  if (pid == 0) {
    ::close(report[0]);
    ::setsid();
    ::ioctl(fds.secondary, TIOCSCTTY, 0);
    ::dup2(fds.secondary, 0);
    ::dup2(fds.secondary, 1);
    ::dup2(fds.secondary, 2);
    if (cwd.empty() || ::chdir(cwd.c_str()) == 0) ::execve(argv[0], argv, envp.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(fds.secondary);
  fds.secondary = -1;
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    pty_wait_blocking(pid);
    throw ov::Error(fmt::format("Failed to spawn PTY command: {}", ov::OsError(child_error).what()));
  }
  if (::fcntl(fds.primary, F_SETFL, ::fcntl(fds.primary, F_GETFL) | O_NONBLOCK) != 0) {
    const int error = errno;
    ov::kill_process_group(static_cast<std::uint32_t>(pid));
    pty_wait_blocking(pid);
    throw ov::Error(fmt::format("Failed to clone PTY reader: {}", ov::OsError(error).what()));
  }

  const std::size_t limit = command_limit_bytes(request.max_output_bytes);
  const std::optional<CommandClock::time_point> deadline =
      request.timeout_secs == 0 ? std::nullopt
                                : std::optional(CommandClock::now() + std::chrono::seconds(std::min<std::uint64_t>(
                                                                          request.timeout_secs, 100ULL * 365 * 86400)));
  PtyRunResult result;
  char buffer[kCommandReadBuffer];
  const auto kill_child = [&] { ov::kill_process_group(static_cast<std::uint32_t>(pid)); };
  const auto drain = [&] {
    while (true) {
      const ssize_t n = ::read(fds.primary, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (pty_append_chunk(result.output, {buffer, static_cast<std::size_t>(n)}, limit)) return;
    }
  };

  while (true) {
    if (deadline && CommandClock::now() >= *deadline) {
      kill_child();
      result.output.append(kPtyTimeoutMarker);
      break;
    }
    if (request.cancel.stop_requested()) {
      kill_child();
      break;
    }
    int raw = 0;
    const pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) break;
    if (done == pid) {
      result.exit_code = pty_exit_code(raw);
      drain();
      return result;
    }
    const ssize_t n = ::read(fds.primary, buffer, sizeof buffer);
    if (n > 0) {
      if (pty_append_chunk(result.output, {buffer, static_cast<std::size_t>(n)}, limit)) {
        kill_child();
        pty_wait_blocking(pid);
        return result;  // stopped for size: no exit code
      }
      continue;
    }
    if (n == 0) {
      std::this_thread::sleep_for(kPtyPollPause);
      const pid_t ended = ::waitpid(pid, &raw, WNOHANG);
      if (ended == pid) {
        result.exit_code = pty_exit_code(raw);
        return result;
      }
      break;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      std::this_thread::sleep_for(kPtyPollPause);
      continue;
    }
    break;  // another read error (EIO once the terminal's last user closed it): wait below
  }
  result.exit_code = pty_wait_blocking(pid);
  return result;
}

std::string collect_command_output(const CommandOutputJob& job) {
  if (job.child == nullptr) throw ov::Error("Failed to execute command: no child process");
  const std::size_t limit = command_limit_bytes(job.max_output_bytes);
  const auto mark_finished = [&](std::optional<std::int32_t> code, std::optional<std::string> reason,
                                 ov::ProcessStatus status) {
    auto processes = ov::ProcessRegistry::global().lock();
    ov::mark_process_exited(*processes, job.process_session_id, code, std::move(reason), status);
  };

  ov::RunOptions options;
  // Each stream keeps at most the limit: the result text is cut there anyway, and a command
  // that prints without end must not grow the buffers without end.
  options.max_output_bytes = limit;
  if (job.timeout_secs != 0) {
    options.timeout = std::chrono::seconds(std::min<std::uint64_t>(job.timeout_secs, 100ULL * 365 * 86400));
  }
  options.on_output = [&](std::string_view stream, std::string_view chunk) {
    if (job.job_id) append_job_output_tail(*job.job_id, chunk);
    if (job.stream_to_registry) {
      const std::string text = ov::http::decode_utf8_lossy(chunk);
      auto processes = ov::ProcessRegistry::global().lock();
      ov::append_process_output(*processes, job.process_session_id, stream, text);
    }
  };

  ov::RunResult run;
  try {
    run = ov::collect_captured(*job.child, options);
  } catch (const std::exception& e) {
    mark_finished(std::nullopt, std::nullopt, ov::ProcessStatus::Failed);
    throw ov::Error(fmt::format("Failed to execute command: {}", e.what()));
  }
  if (run.end != ov::RunEnd::Exited) {
    // collect_captured killed the child's group already; the registry's pid is the same
    // group, killed again in case the caller's handle did not lead it.
    if (job.pid) ov::kill_process_group(*job.pid);
    mark_finished(std::nullopt, std::string("timeout"), ov::ProcessStatus::Failed);
    throw ov::Error(fmt::format(
        "Command timed out after {}s. If this command is expected to take longer, re-run with a higher timeout "
        "(e.g., exec timeout=3600), or timeout=0 to disable the exec command timeout.",
        job.timeout_secs));
  }

  const int code = run.status.code.value_or(-1);
  std::string text = ov::http::decode_utf8_lossy(run.stdout_text);
  const std::string stderr_text = ov::http::decode_utf8_lossy(run.stderr_text);
  if (!stderr_text.empty()) {
    if (!text.empty()) text += '\n';
    text += "[stderr] ";
    text += stderr_text;
  }
  if (text.empty()) {
    text = fmt::format("Command completed with exit code {}", code);
  } else if (code != 0) {
    text += fmt::format("\n[exit code: {}]", code);
  }
  command_cut_to_limit(text, limit);

  {
    auto processes = ov::ProcessRegistry::global().lock();
    if (!job.stream_to_registry) {
      ov::append_process_output(*processes, job.process_session_id, "stdout", text);
    } else if (code != 0) {
      ov::append_process_output(*processes, job.process_session_id, "stderr", fmt::format("\n[exit code: {}]", code));
    }
    ov::mark_process_exited(*processes, job.process_session_id, code, std::nullopt,
                            code == 0 ? ov::ProcessStatus::Completed : ov::ProcessStatus::Failed);
  }
  return text;
}

void watch_process_cancellation(std::string_view process_session_id, std::stop_token cancel) {
  std::mutex m;
  std::condition_variable_any wake;
  while (true) {
    {
      std::unique_lock lock(m);
      wake.wait_for(lock, cancel, kCancellationRecheck, [] { return false; });
    }
    std::optional<std::uint32_t> pid;
    {
      auto processes = ov::ProcessRegistry::global().lock();
      const auto found = processes->find(process_session_id);
      if (found == processes->end() || found->second.exited) return;
      if (!cancel.stop_requested()) continue;
      pid = found->second.pid;
      ov::mark_process_exited(*processes, process_session_id, std::nullopt, std::string("cancelled"),
                              ov::ProcessStatus::Failed);
    }
    if (pid) ov::kill_process_group(*pid);
    return;
  }
}

JobOutputTailSink set_job_output_tail_sink(JobOutputTailSink sink) {
  std::lock_guard lock(g_job_tail_m);
  return std::exchange(g_job_tail_sink, std::move(sink));
}

void append_job_output_tail(std::string_view job_id, std::string_view bytes) {
  JobOutputTailSink sink;
  {
    std::lock_guard lock(g_job_tail_m);
    sink = g_job_tail_sink;
  }
  if (sink) sink(job_id, bytes);
}

}  // namespace ov::core::tools
