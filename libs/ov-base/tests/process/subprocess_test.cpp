#include "ov/base/subprocess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stop_token>
#include <thread>

#include "fs/scratch_dir.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/process.hpp"

namespace ov {
namespace {

using namespace std::chrono_literals;

CommandSpec shell(std::string script) { return CommandSpec{.argv = {"sh", "-c", std::move(script)}}; }

// Live (not zombie) members of process group `pgid`, from /proc.
std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != "Z" && state != "X") members.push_back(std::stoi(name));
  }
  return members;
}

// Waits (with a deadline) until `predicate` holds.
template <class P>
bool eventually(P predicate, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Subprocess, ExitStatusesAndTheirTexts) {
  struct Case {
    const char* script;
    ExitStatus status;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", {.code = 0}, "exit status: 0"},
      {"exit 3", {.code = 3}, "exit status: 3"},
      {"kill -TERM $$", {.signal = SIGTERM}, "signal: 15 (SIGTERM)"},
      {"kill -KILL $$", {.signal = SIGKILL}, "signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Subprocess child = Subprocess::spawn(shell(c.script));
    const ExitStatus status = child.wait();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(status.to_string(), c.text);
    EXPECT_EQ(status.success(), c.status.code == 0);
    EXPECT_EQ(child.try_wait(), std::optional<ExitStatus>(status)) << "the status stays after reaping";
  }
}

TEST(Subprocess, StartFailuresAreOsErrors) {
  test::ScratchDir dir;
  const std::string plain_file = (dir.path() / "data.txt").string();
  test::write_file(plain_file, "not a program\n");
  struct Case {
    const char* name;
    CommandSpec spec;
    int error;
  };
  const Case cases[] = {
      {"unknown program", {.argv = {"ov-no-such-program-here"}}, ENOENT},
      {"missing path", {.argv = {"/nonexistent/bin/tool"}}, ENOENT},
      {"not executable", {.argv = {plain_file}}, EACCES},
      {"bad working directory", {.argv = {"true"}, .working_directory = "/nonexistent/dir"}, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { Subprocess::spawn(c.spec); },
                ::testing::Throws<OsError>(::testing::Property(&OsError::errno_value, c.error)));
  }
  EXPECT_THROW(Subprocess::spawn(CommandSpec{}), Error);
}

TEST(Subprocess, KillingTheGroupEndsTheWholeTree) {
  Subprocess child = Subprocess::spawn(shell("sleep 100 & sleep 100"));
  const auto pgid = static_cast<pid_t>(child.pid());
  ASSERT_TRUE(child.leads_process_group());
  // The shell and its two sleeps.
  ASSERT_TRUE(eventually([&] { return live_group_members(pgid).size() >= 3; }))
      << live_group_members(pgid).size() << " members";

  EXPECT_EQ(kill_process_group(child.pid()), 0);
  const std::optional<ExitStatus> status = child.wait_for(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return live_group_members(pgid).empty(); }))
      << "survivors: " << ::testing::PrintToString(live_group_members(pgid));
}

TEST(Subprocess, WaitForEndsOnTimeoutAndOnStopAndTheHandleCleansUp) {
  pid_t pid = 0;
  {
    Subprocess child = Subprocess::spawn(CommandSpec{.argv = {"sleep", "100"}});
    pid = static_cast<pid_t>(child.pid());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.wait_for(50ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_FALSE(child.wait_for(1h, stop.get_token()).has_value());
    EXPECT_FALSE(child.try_wait().has_value());
  }  // destroyed while running: killed and reaped
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(pid)));
}

TEST(Subprocess, EnvironmentWorkingDirectoryAndPipes) {
  test::ScratchDir dir;
  CommandSpec spec = shell("read line; echo \"$line|$OV_SAMPLE|${HOME:-unset}|$(pwd)\"");
  spec.environment = std::vector<std::string>{"OV_SAMPLE=kept", "PATH=/usr/bin:/bin"};
  spec.working_directory = dir.path();
  spec.stdin_mode = StdioMode::Pipe;
  spec.stdout_mode = StdioMode::Pipe;
  Subprocess child = Subprocess::spawn(spec);
  ASSERT_EQ(::write(child.stdin_fd(), "hello\n", 6), 6);
  child.close_stdin();
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(child.stdout_fd(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(child.wait().code, 0);
  EXPECT_EQ(out, "hello|kept|unset|" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunCaptured, SeparatesStreamsAndBoundsWhatItKeeps) {
  std::size_t seen = 0;
  RunOptions options{.max_output_bytes = 1000};
  options.on_output = [&](std::string_view stream, std::string_view chunk) {
    if (stream == "stdout") seen += chunk.size();
  };
  const RunResult r = run_captured(shell("head -c 200000 /dev/zero; echo oops >&2; exit 4"), options);
  EXPECT_EQ(r.end, RunEnd::Exited);
  EXPECT_EQ(r.status.code, 4);
  EXPECT_EQ(r.stdout_text.size(), 1000u);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(seen, 200000u) << "the child must be drained, not blocked on a full pipe";
  EXPECT_EQ(r.stderr_text, "oops\n");
  EXPECT_FALSE(r.stderr_truncated);
}

TEST(RunCaptured, AWriterAsFastAsTheReaderCannotHoldOffTheDeadlineOrTheStop) {
  // Output without end: the capture keeps its bound and still ends at the deadline or the
  // stop. `timeout 20` ends `yes` by itself should the capture ever miss them.
  const CommandSpec endless = shell("exec timeout 20 yes");
  {
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run_captured(endless, RunOptions{.max_output_bytes = 1000, .timeout = 300ms});
    EXPECT_EQ(r.end, RunEnd::TimedOut);
    EXPECT_EQ(r.stdout_text.size(), 1000u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }
  {
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run_captured(endless, RunOptions{.max_output_bytes = 1000, .stop = stop.get_token()});
    EXPECT_EQ(r.end, RunEnd::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }
}

TEST(RunCaptured, CollectsAChildStartedByTheCaller) {
  CommandSpec spec = shell("printf out; printf err >&2; exit 3");
  spec.stdout_mode = StdioMode::Pipe;
  spec.stderr_mode = StdioMode::Pipe;
  Subprocess child = Subprocess::spawn(spec);
  const RunResult r = collect_captured(child);
  EXPECT_EQ(r.end, RunEnd::Exited);
  EXPECT_EQ(r.status.code, 3);
  EXPECT_EQ(r.stdout_text, "out");
  EXPECT_EQ(r.stderr_text, "err");

  Subprocess unpiped = Subprocess::spawn(shell("exit 0"));
  EXPECT_THROW(collect_captured(unpiped), ov::Error);
}

TEST(RunCaptured, TimeoutAndStopKillTheGroup) {
  const auto start = std::chrono::steady_clock::now();
  // Long enough for a loaded machine to start the shell and let it print before the kill.
  RunResult timed = run_captured(shell("echo started; sleep 100"), RunOptions{.timeout = 500ms});
  EXPECT_EQ(timed.end, RunEnd::TimedOut);
  EXPECT_EQ(timed.status.signal, SIGKILL);
  EXPECT_EQ(timed.stdout_text, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(eventually([&] { return live_group_members(static_cast<pid_t>(timed.pid)).empty(); }));

  std::stop_source stop;
  RunOptions options{.stop = stop.get_token()};
  options.on_output = [&](std::string_view, std::string_view) { stop.request_stop(); };
  const RunResult cancelled = run_captured(shell("echo ready; sleep 100 & sleep 100"), options);
  EXPECT_EQ(cancelled.end, RunEnd::Cancelled);
  EXPECT_EQ(cancelled.status.signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return live_group_members(static_cast<pid_t>(cancelled.pid)).empty(); }));
}

TEST(RunCaptured, BackgroundChildHoldingThePipeDoesNotHoldTheCall) {
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = run_captured(shell("sleep 100 & echo done"), RunOptions{.timeout = 10s});
  EXPECT_EQ(r.end, RunEnd::Exited);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.stdout_text, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(kill_process_group(r.pid), 0) << "the background sleep was still in the group";
}

}  // namespace
}  // namespace ov
