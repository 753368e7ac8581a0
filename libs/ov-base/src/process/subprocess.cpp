#include "ov/base/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/platform.hpp"
#include "process/unique_fd.hpp"

extern char** environ;

namespace ov {
namespace {

using Clock = std::chrono::steady_clock;

// Without pidfd_open the waits fall back to checking this often.
constexpr auto kFallbackPoll = std::chrono::milliseconds(10);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_last_os_error();
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ExitStatus decode_wait_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
    status.core_dumped = WCOREDUMP(raw);
  }
  return status;
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// No deadline.
constexpr Clock::time_point kNever = Clock::time_point::max();

// now + `timeout`, or kNever when that would not fit.
Clock::time_point deadline_after(Clock::duration timeout) {
  const Clock::time_point now = Clock::now();
  return timeout >= kNever - now ? kNever : now + timeout;
}

// Milliseconds for poll(2) until `deadline` (rounded up), capped; -1 for kNever.
int poll_timeout(Clock::time_point deadline) {
  if (deadline == kNever) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// An eventfd that becomes readable when `stop` fires, for poll(2)-based waits.
class StopEvent {
 public:
  explicit StopEvent(const std::stop_token& stop)
      : fd_(stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {
    if (stop.stop_possible() && fd_.get() < 0) throw_last_os_error();
    if (fd_.get() >= 0) {
      callback_.emplace(stop, Signal{fd_.get()});
    }
  }
  int fd() const { return fd_.get(); }

 private:
  struct Signal {
    int fd;
    void operator()() const noexcept {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  UniqueFd fd_;
  std::optional<std::stop_callback<Signal>> callback_;  // destroyed before fd_
};

std::optional<std::string> path_of(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    if (entry.rfind("PATH=", 0) == 0) return entry.substr(5);
  }
  return std::nullopt;
}

// Reports errno through `error_fd` and ends the child.
[[noreturn]] void child_fail(int error_fd) {
  const int error = errno;
  (void)!::write(error_fd, &error, sizeof error);
  ::_exit(127);
}

// The child between fork and exec: async-signal-safe calls only. Reports the failing errno
// through `error_fd` and exits 127.
[[noreturn]] void run_child(const CommandSpec& spec, const char* program, char* const* argv, char* const* envp,
                            const int stdio[3], int error_fd, pid_t parent) {
  const auto fail = [error_fd] { child_fail(error_fd); };
  if (spec.new_process_group && ::setpgid(0, 0) != 0) fail();
  if (spec.kill_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
  }
  // Ignored signals (SIGPIPE in our programs) stay ignored across exec: restore defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    if (stdio[target] < 0) continue;
    if (stdio[target] == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) fail();  // keep it open across exec
    } else if (::dup2(stdio[target], target) < 0) {
      fail();
    }
  }
  if (spec.working_directory && ::chdir(spec.working_directory->c_str()) != 0) fail();
  ::execve(program, argv, envp);
  child_fail(error_fd);
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::string ExitStatus::to_string() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", *signal, abbrev)
                                         : fmt::format("signal: {}", *signal);
    if (core_dumped) text += " (core dumped)";
    return text;
  }
  return "unknown exit status";
}

Subprocess Subprocess::spawn(const CommandSpec& spec) {
  if (spec.argv.empty()) throw Error("cannot start a process: the command is empty");
  const std::vector<std::string> environment = spec.environment ? *spec.environment : current_environment();

  std::string program = spec.argv[0];
  if (program.find('/') == std::string::npos) {
    const std::optional<std::string> path = path_of(environment);
    std::optional<std::filesystem::path> found =
        path ? find_executable_in(program, *path) : find_executable_in(program, "/usr/local/bin:/usr/bin:/bin");
    if (!found) throw OsError(ENOENT);
    program = found->string();
  }

  // Everything the child needs is built before fork: it may not allocate afterwards.
  std::vector<char*> argv;
  for (const std::string& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  UniqueFd null_fd;
  if (spec.stdin_mode == StdioMode::Null || spec.stdout_mode == StdioMode::Null ||
      spec.stderr_mode == StdioMode::Null) {
    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.get() < 0) throw_last_os_error();
  }
  const StdioMode modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
  std::optional<Pipe> pipes[3];
  int child_stdio[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StdioMode::Null) child_stdio[i] = null_fd.get();
    if (modes[i] == StdioMode::Pipe) {
      pipes[i] = make_pipe();
      child_stdio[i] = i == 0 ? pipes[i]->read.get() : pipes[i]->write.get();
    }
  }
  Pipe error_pipe = make_pipe();

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw_last_os_error();
  if (pid == 0) run_child(spec, program.c_str(), argv.data(), envp.data(), child_stdio, error_pipe.write.get(), parent);

  if (spec.new_process_group) ::setpgid(pid, pid);  // also from this side: no window after spawn
  error_pipe.write.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(error_pipe.read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    throw OsError(child_error);
  }

  Subprocess child;
  child.pid_ = pid;
  child.own_group_ = spec.new_process_group;
  child.pidfd_ = pidfd_open(pid);
  if (pipes[0]) child.stdin_fd_ = pipes[0]->write.release();
  if (pipes[1]) child.stdout_fd_ = pipes[1]->read.release();
  if (pipes[2]) child.stderr_fd_ = pipes[2]->read.release();
  return child;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      own_group_(other.own_group_),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    this->~Subprocess();
    new (this) Subprocess(std::move(other));
  }
  return *this;
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !status_) {
    kill();
    try {
      wait();
    } catch (const std::exception&) {
      // Waiting failed (the child was reaped elsewhere); there is nothing left to collect.
    }
  }
  close_all();
}

void Subprocess::close_all() noexcept {
  for (int* fd : {&pidfd_, &stdin_fd_, &stdout_fd_, &stderr_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Subprocess::close_stdin() noexcept {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<ExitStatus> Subprocess::try_wait() {
  if (status_) return status_;
  int raw = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &raw, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done < 0) throw_last_os_error();
  if (done == 0) return std::nullopt;
  status_ = decode_wait_status(raw);
  return status_;
}

std::optional<ExitStatus> Subprocess::wait_for(Clock::duration timeout, std::stop_token stop) {
  const Clock::time_point deadline = deadline_after(timeout);
  if (pidfd_ < 0) {
    while (true) {
      if (std::optional<ExitStatus> status = try_wait()) return status;
      if (stop.stop_requested() || Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::min<Clock::duration>(kFallbackPoll, deadline - Clock::now()));
    }
  }
  StopEvent stop_event(stop);
  while (true) {
    if (std::optional<ExitStatus> status = try_wait()) return status;
    if (stop.stop_requested()) return std::nullopt;
    const int wait_ms = poll_timeout(deadline);
    if (wait_ms == 0) return std::nullopt;
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {stop_event.fd(), POLLIN, 0}};
    if (::poll(fds, stop_event.fd() >= 0 ? 2 : 1, wait_ms) < 0 && errno != EINTR) throw_last_os_error();
  }
}

ExitStatus Subprocess::wait() {
  if (status_) return *status_;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) throw_last_os_error();
  }
  status_ = decode_wait_status(raw);
  return *status_;
}

int Subprocess::kill() noexcept {
  if (pid_ <= 0 || status_) return 0;
  return own_group_ ? ::kill(-pid_, SIGKILL) : ::kill(pid_, SIGKILL);
}

RunResult run_captured(CommandSpec spec, const RunOptions& options) {
  spec.stdout_mode = StdioMode::Pipe;
  spec.stderr_mode = StdioMode::Pipe;
  Subprocess child = Subprocess::spawn(spec);
  return collect_captured(child, options);
}

RunResult collect_captured(Subprocess& child, const RunOptions& options) {
  if (child.stdout_fd() < 0 || child.stderr_fd() < 0) {
    throw ov::Error("collect_captured needs a child with piped standard output and error");
  }
  RunResult result;
  result.pid = child.pid();
  const Clock::time_point deadline = options.timeout ? deadline_after(*options.timeout) : kNever;

  struct Stream {
    const char* name;
    int fd;
    std::string* text;
    bool* truncated;
    bool open = true;
  };
  Stream streams[2] = {{"stdout", child.stdout_fd(), &result.stdout_text, &result.stdout_truncated},
                       {"stderr", child.stderr_fd(), &result.stderr_text, &result.stderr_truncated}};
  for (Stream& s : streams) ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);

  // Reads what `s` has now; marks it closed at end-of-file.
  auto drain = [&](Stream& s) {
    char buffer[4096];
    while (s.open) {
      const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        throw_last_os_error();
      }
      if (n == 0) {
        s.open = false;
        return;
      }
      const std::string_view chunk(buffer, static_cast<std::size_t>(n));
      const std::size_t room = options.max_output_bytes - std::min(options.max_output_bytes, s.text->size());
      s.text->append(chunk.substr(0, room));
      if (chunk.size() > room) *s.truncated = true;
      if (options.on_output) options.on_output(s.name, chunk);
    }
  };

  StopEvent stop_event(options.stop);
  auto end_with = [&](RunEnd end) {
    child.kill();
    result.status = child.wait();
    for (Stream& s : streams) drain(s);
    result.end = end;
    return result;
  };

  while (true) {
    if (std::optional<ExitStatus> status = child.try_wait()) {
      // Collect what the child left in the pipes; a background grandchild holding a pipe
      // open must not keep us waiting for end-of-file.
      for (Stream& s : streams) drain(s);
      result.status = *status;
      result.end = RunEnd::Exited;
      return result;
    }
    if (options.stop.stop_requested()) return end_with(RunEnd::Cancelled);
    int wait_ms = poll_timeout(deadline);
    if (wait_ms == 0) return end_with(RunEnd::TimedOut);

    pollfd fds[4];
    nfds_t count = 0;
    for (Stream& s : streams) {
      if (s.open) fds[count++] = {s.fd, POLLIN, 0};
    }
    if (child.pidfd_for_poll() >= 0) {
      fds[count++] = {child.pidfd_for_poll(), POLLIN, 0};
    } else {
      const int fallback = static_cast<int>(kFallbackPoll.count());
      wait_ms = wait_ms < 0 ? fallback : std::min(wait_ms, fallback);
    }
    if (stop_event.fd() >= 0) fds[count++] = {stop_event.fd(), POLLIN, 0};
    if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) throw_last_os_error();
    for (Stream& s : streams) drain(s);
  }
}

}  // namespace ov
