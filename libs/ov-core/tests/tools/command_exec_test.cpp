#include "ov/core/tools/command_exec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "ov/base/error.hpp"
#include "ov/base/process.hpp"
#include "ov/base/subprocess.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::tools {
namespace {

using namespace std::chrono_literals;

// A registry entry for one test run, removed again when the test ends.
class RegisteredCommand {
 public:
  RegisteredCommand(std::string id, std::size_t max_chars) : id_(std::move(id)) {
    auto processes = ov::ProcessRegistry::global().lock();
    ov::ProcessEntry entry;
    entry.id = id_;
    entry.max_output_chars = max_chars;
    processes->insert_or_assign(id_, entry);
  }
  ~RegisteredCommand() {
    auto processes = ov::ProcessRegistry::global().lock();
    processes->erase(id_);
  }
  void set_pid(std::uint32_t pid) {
    auto processes = ov::ProcessRegistry::global().lock();
    processes->at(id_).pid = pid;
  }
  ov::ProcessEntry entry() const {
    auto processes = ov::ProcessRegistry::global().lock();
    return processes->at(id_);
  }
  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

ov::Subprocess spawn_piped(const std::string& script) {
  ov::CommandSpec spec{.argv = {"sh", "-c", script}};
  spec.stdout_mode = ov::StdioMode::Pipe;
  spec.stderr_mode = ov::StdioMode::Pipe;
  return ov::Subprocess::spawn(spec);
}

TEST(CollectCommandOutputTest, BuildsTheResultTextAndSettlesTheRegistryEntry) {
  struct Case {
    const char* script;
    std::uint64_t max_bytes;
    std::string text;
    std::optional<std::int32_t> code;
    ov::ProcessStatus status;
  };
  const Case cases[] = {
      {"printf a; printf b >&2; exit 1", 1000, "a\n[stderr] b\n[exit code: 1]", 1, ov::ProcessStatus::Failed},
      {"printf b >&2; exit 2", 1000, "[stderr] b\n[exit code: 2]", 2, ov::ProcessStatus::Failed},
      {"printf 'a\\n'", 1000, "a\n", 0, ov::ProcessStatus::Completed},
      {"true", 1000, "Command completed with exit code 0", 0, ov::ProcessStatus::Completed},
      {"exit 3", 1000, "Command completed with exit code 3", 3, ov::ProcessStatus::Failed},
      {"kill -9 $$", 1000, "Command completed with exit code -1", -1, ov::ProcessStatus::Failed},
      // "é" is two bytes: a cut at 2 bytes may not split it.
      {"printf 'h\\303\\251llo'", 2, std::string("h") + std::string(kOutputTruncatedMarker), 0,
       ov::ProcessStatus::Completed},
      {"printf '\\377ok'", 1000, "\xEF\xBF\xBDok", 0, ov::ProcessStatus::Completed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RegisteredCommand registered("collect-table", 10000);
    ov::Subprocess child = spawn_piped(c.script);
    const std::string text = collect_command_output({.child = &child,
                                                     .process_session_id = registered.id(),
                                                     .pid = child.pid(),
                                                     .timeout_secs = 30,
                                                     .max_output_bytes = c.max_bytes});
    EXPECT_EQ(text, c.text);
    const ov::ProcessEntry entry = registered.entry();
    EXPECT_TRUE(entry.exited);
    EXPECT_EQ(entry.exit_code, c.code);
    EXPECT_EQ(entry.status, c.status);
    EXPECT_EQ(entry.stdout_text, c.text) << "without streaming, the final text is stored once";
  }
}

TEST(CollectCommandOutputTest, StreamsChunksToTheRegistryAndTheJobTail) {
  RegisteredCommand registered("collect-stream", 10000);
  std::mutex m;
  std::string tail;
  set_job_output_tail_sink([&](std::string_view job, std::string_view bytes) {
    std::lock_guard lock(m);
    if (job == "job-1") tail.append(bytes);
  });
  ov::Subprocess child = spawn_piped("printf a; printf b >&2; exit 1");
  const std::string text = collect_command_output({.child = &child,
                                                   .process_session_id = registered.id(),
                                                   .job_id = std::string("job-1"),
                                                   .pid = child.pid(),
                                                   .max_output_bytes = 1000,
                                                   .stream_to_registry = true});
  set_job_output_tail_sink({});
  EXPECT_EQ(text, "a\n[stderr] b\n[exit code: 1]");
  const ov::ProcessEntry entry = registered.entry();
  EXPECT_EQ(entry.stdout_text, "a");
  EXPECT_EQ(entry.stderr_text, "b\n[exit code: 1]");
  EXPECT_EQ(entry.status, ov::ProcessStatus::Failed);
  std::lock_guard lock(m);
  EXPECT_THAT(tail, ::testing::UnorderedElementsAreArray(std::string("ab")));
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(CollectCommandOutputTest, KeepsAtMostTheLimitOfAStreamWithoutADeadline) {
  // 48 MiB on each stream, with no time-out: the collection keeps the limit per stream
  // (and the registry its copies), so the process's peak memory barely moves. A reader that
  // kept everything before cutting would add a hundred MiB and more.
  RegisteredCommand registered("collect-bounded", 1000);
  const long before = peak_rss_kib();
  ov::Subprocess child = spawn_piped("head -c 50331648 /dev/zero; head -c 50331648 /dev/zero >&2");
  auto collected = std::async(std::launch::async, [&] {
    return collect_command_output({.child = &child,
                                   .process_session_id = registered.id(),
                                   .pid = child.pid(),
                                   .timeout_secs = 0,
                                   .max_output_bytes = 1000,
                                   .stream_to_registry = true});
  });
  // Without a deadline of its own the collection ends with the child; should it hang, the
  // test ends its own child and fails.
  if (collected.wait_for(60s) != std::future_status::ready) {
    ov::kill_process_group(child.pid());
    ADD_FAILURE() << "the collection did not end with its child";
  }
  const std::string text = collected.get();
  EXPECT_EQ(text, std::string(1000, '\0') + std::string(kOutputTruncatedMarker));
#ifndef __SANITIZE_ADDRESS__
  // (The address sanitizer keeps freed buffers in its quarantine, so peak memory says nothing
  // about what the collection held there.)
  EXPECT_LT(peak_rss_kib() - before, 32 * 1024) << "peak memory grew with the command's output";
#else
  (void)before;
#endif
  const ov::ProcessEntry entry = registered.entry();
  EXPECT_EQ(entry.stdout_text, std::string(1000, '\0') + std::string(ov::kProcessOutputTruncatedMarker));
  EXPECT_EQ(entry.stderr_text.size(), 1000 + ov::kProcessOutputTruncatedMarker.size());
  EXPECT_EQ(entry.status, ov::ProcessStatus::Completed);
}

TEST(CollectCommandOutputTest, TimeOutKillsTheGroupAndMarksTheEntry) {
  RegisteredCommand registered("collect-timeout", 1000);
  ov::Subprocess child = spawn_piped("echo started; sleep 30 & sleep 30");
  registered.set_pid(child.pid());
  const auto start = std::chrono::steady_clock::now();
  const std::string error = ov::testing::error_of([&] {
    collect_command_output({.child = &child,
                            .process_session_id = registered.id(),
                            .pid = child.pid(),
                            .timeout_secs = 1,
                            .max_output_bytes = 1000});
  });
  EXPECT_EQ(error,
            "Command timed out after 1s. If this command is expected to take longer, re-run with a higher timeout "
            "(e.g., exec timeout=3600), or timeout=0 to disable the exec command timeout.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const ov::ProcessEntry entry = registered.entry();
  EXPECT_EQ(entry.exit_signal, "timeout");
  EXPECT_EQ(entry.exit_code, std::nullopt);
  EXPECT_EQ(entry.status, ov::ProcessStatus::Failed);
}

TEST(WatchProcessCancellationTest, CancellingKillsARunningCommandAndLeavesAFinishedOneAlone) {
  RegisteredCommand registered("watch-running", 1000);
  ov::Subprocess child = spawn_piped("sleep 30");
  registered.set_pid(child.pid());
  std::stop_source cancel;
  std::jthread watcher([&] { watch_process_cancellation(registered.id(), cancel.get_token()); });
  auto collected = std::async(std::launch::async, [&] {
    return collect_command_output({.child = &child,
                                   .process_session_id = registered.id(),
                                   .pid = child.pid(),
                                   .timeout_secs = 20,
                                   .max_output_bytes = 1000});
  });
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  cancel.request_stop();
  ASSERT_EQ(collected.wait_for(15s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(collected.get(), "Command completed with exit code -1");
  watcher.join();
  ov::ProcessEntry entry = registered.entry();
  EXPECT_EQ(entry.exit_signal, "cancelled") << "the first settlement wins";
  EXPECT_EQ(entry.status, ov::ProcessStatus::Failed);

  RegisteredCommand finished("watch-finished", 1000);
  ov::Subprocess done = spawn_piped("exit 0");
  EXPECT_EQ(collect_command_output({.child = &done, .process_session_id = finished.id(), .max_output_bytes = 100}),
            "Command completed with exit code 0");
  std::stop_source late;
  late.request_stop();
  watch_process_cancellation(finished.id(), late.get_token());
  entry = finished.entry();
  EXPECT_EQ(entry.exit_signal, std::nullopt);
  EXPECT_EQ(entry.status, ov::ProcessStatus::Completed);
}

class PtyCommandTest : public ::testing::Test {
 protected:
  PtyRunResult run(std::string command, std::uint64_t timeout_secs = 20, std::uint64_t max_bytes = 64 * 1024) {
    PtyRunRequest request;
    request.command = std::move(command);
    request.working_dir = dir_.path().string();
    request.timeout_secs = timeout_secs;
    request.max_output_bytes = max_bytes;
    return run_pty_command(request);
  }
  ov::testing::TempDir dir_;
};

TEST_F(PtyCommandTest, RunsUnderATerminalAndReportsTheExitCode) {
  const PtyRunResult r = run("[ -t 0 ] && [ -t 1 ] && echo on-a-tty; stty size; pwd; exit 3");
  EXPECT_EQ(r.exit_code, 3u);
  EXPECT_THAT(r.output, ::testing::HasSubstr("on-a-tty"));
  EXPECT_THAT(r.output, ::testing::HasSubstr("24 80"));
  EXPECT_THAT(r.output, ::testing::HasSubstr(std::filesystem::canonical(dir_.path()).string()));
}

TEST_F(PtyCommandTest, EnvironmentLayersLoginPathCallEnvAndTheRunningProgram) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> shell_env;
    std::optional<std::string> shell_path;
    std::vector<std::pair<std::string, std::string>> call_env;
    std::string expected_path;
  };
  const Case cases[] = {
      {"login PATH when the login environment is empty", {}, "/login/bin:/usr/bin:/bin", {},
       "/login/bin:/usr/bin:/bin"},
      {"call env overrides it", {}, "/login/bin:/usr/bin:/bin", {{"PATH", "/call/bin:/usr/bin:/bin"}},
       "/call/bin:/usr/bin:/bin"},
      {"login environment wins over shell_path", {{"PATH", "/env/bin:/usr/bin:/bin"}}, "/unused", {},
       "/env/bin:/usr/bin:/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyRunRequest request;
    request.command = "echo \"P=$PATH\"; echo \"X=$ORVO_AGENT_EXECUTABLE\"";
    request.working_dir = dir_.path().string();
    request.shell_env = c.shell_env;
    request.shell_path = c.shell_path;
    request.call_env = c.call_env;
    request.timeout_secs = 20;
    request.max_output_bytes = 64 * 1024;
    const PtyRunResult r = run_pty_command(request);
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_THAT(r.output, ::testing::HasSubstr("P=" + c.expected_path + "\r\n"));
    EXPECT_THAT(r.output, ::testing::HasSubstr("X=" + self + "\r\n"));
  }
}

TEST_F(PtyCommandTest, DeadlineLimitAndCancellationStopTheChild) {
  {
    SCOPED_TRACE("deadline");
    const auto start = std::chrono::steady_clock::now();
    const PtyRunResult r = run("echo begun; exec sleep 30", 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_THAT(r.output, ::testing::HasSubstr("begun"));
    EXPECT_THAT(r.output, ::testing::EndsWith(std::string(kPtyTimeoutMarker)));
    EXPECT_EQ(r.exit_code, 128u + 9u);
  }
  {
    SCOPED_TRACE("output limit");
    // `timeout 20` ends the writer by itself should the limit ever fail to stop it.
    const PtyRunResult r = run("exec timeout 20 yes", 0, 100);
    EXPECT_EQ(r.exit_code, std::nullopt);
    EXPECT_EQ(r.output.size(), 100 + kOutputTruncatedMarker.size());
    EXPECT_THAT(r.output, ::testing::EndsWith(std::string(kOutputTruncatedMarker)));
  }
  {
    SCOPED_TRACE("cancellation");
    std::stop_source cancel;
    PtyRunRequest request;
    request.command = "exec sleep 30";
    request.working_dir = dir_.path().string();
    request.max_output_bytes = 1000;
    request.cancel = cancel.get_token();
    auto running = std::async(std::launch::async, [&] { return run_pty_command(request); });
    std::this_thread::sleep_for(100ms);
    cancel.request_stop();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.get().exit_code, 128u + 9u);
  }
}

TEST_F(PtyCommandTest, AMissingDirectoryFailsBeforeTheChildRuns) {
  PtyRunRequest request;
  request.command = "echo never";
  request.working_dir = (dir_.path() / "missing").string();
  request.max_output_bytes = 1000;
  EXPECT_THAT(ov::testing::error_of([&] { run_pty_command(request); }),
              ::testing::StartsWith("Failed to spawn PTY command: "));
}

}  // namespace
}  // namespace ov::core::tools
