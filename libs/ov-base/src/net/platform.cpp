#include "ov/base/platform.hpp"

#include "ov/base/text.hpp"
#include "process/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

extern char** environ;

namespace ov {
namespace {

// A desktop tool that hangs must not hold its caller forever (proxy discovery runs on the
// first outbound request); it is killed after this long and counts as "no answer".
constexpr std::chrono::seconds kCommandDeadline{10};

std::string_view trim_space(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_executable_in(std::string_view name,
                                                        std::string_view path_value) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (p.is_relative()) {
      std::error_code ec;
      p = std::filesystem::current_path(ec) / p;
      if (ec) return std::nullopt;
    }
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view dir = path_value.substr(start, end - start);
    start = end + 1;
    // POSIX reads an empty entry (a leading or trailing ':', or "::") as the current
    // directory; a stray colon would then run whatever the working directory (a cloned
    // repository, a download folder) holds under that name. Only an explicit "." does that.
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / std::string(name);
    if (is_executable_file(candidate)) {
      std::error_code ec;
      auto absolute = std::filesystem::absolute(candidate, ec);
      return ec ? candidate : absolute;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_executable(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_executable_in(name, path != nullptr ? std::string_view(path) : std::string_view());
}

std::optional<std::string> run_command_stdout(std::string_view program,
                                              const std::vector<std::string>& args) {
  const auto exe = find_executable(program);
  if (!exe) return std::nullopt;

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd out_read{out_pipe[0]}, out_write{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd err_read{err_pipe[0]}, err_write{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);

  std::string program_name(program);
  std::vector<char*> argv;
  argv.push_back(program_name.data());
  std::vector<std::string> arg_copies(args);
  for (std::string& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out_write.reset();
  err_write.reset();
  if (rc != 0) return std::nullopt;

  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kCommandDeadline;
  bool timed_out = false;
  while (out_read.get() >= 0 || err_read.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      timed_out = true;
      break;
    }
    UniqueFd* streams[2] = {&out_read, &err_read};
    for (int i = 0; i < 2; ++i) {
      if (streams[i]->get() < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(streams[i]->get(), buf, sizeof buf);
      if (got > 0) {
        if (i == 0) out.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        streams[i]->reset();
      }
    }
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!ov::is_valid_utf8(out)) return std::nullopt;
  const std::string_view trimmed = trim_space(out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

CommandLine shell_command(std::string script) {
  return CommandLine{"sh", {"-c", std::move(script)}};
}

std::string sanitize_path_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
      continue;
    }
    out += '_';
    // One '_' per character: skip the continuation bytes of a multi-byte sequence.
    if (c >= 0xc0) {
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xc0) == 0x80) ++i;
    }
  }
  return out;
}

std::string_view to_string(WorkflowMode mode) {
  switch (mode) {
    case WorkflowMode::Off: return "off";
    case WorkflowMode::On: return "on";
    case WorkflowMode::Duzozuder: return "duzozuder";
  }
  return "off";
}

std::optional<WorkflowMode> parse_workflow_mode(std::string_view text) {
  std::string t(trim_space(text));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t == "off" || t == "disable" || t == "disabled") return WorkflowMode::Off;
  if (t == "on" || t == "enable" || t == "enabled") return WorkflowMode::On;
  if (t == "duzozuder" || t == "ultra") return WorkflowMode::Duzozuder;
  return std::nullopt;
}

WorkflowMode parse_workflow_mode_or_off(std::string_view text) {
  return parse_workflow_mode(text).value_or(WorkflowMode::Off);
}

}  // namespace ov
