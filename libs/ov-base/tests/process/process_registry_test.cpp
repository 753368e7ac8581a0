#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ov/base/process.hpp"

namespace ov {
namespace {

ProcessEntry running_entry(std::string id, std::size_t cap, std::optional<std::string> session = std::nullopt) {
  ProcessEntry entry;
  entry.id = std::move(id);
  entry.command = "make test";
  entry.max_output_chars = cap;
  entry.parent_session_id = std::move(session);
  return entry;
}

std::size_t chars(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(ProcessStatus, TextForms) {
  EXPECT_EQ(process_status_text(ProcessStatus::Running), "running");
  EXPECT_EQ(process_status_text(ProcessStatus::Completed), "completed");
  EXPECT_EQ(process_status_text(ProcessStatus::Failed), "failed");
  EXPECT_EQ(static_cast<int>(ProcessStatus::Failed), 2);
}

TEST(ProcessOutput, CapsOutputByCharactersAndFlagsTruncation) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::vector<std::string> chunks;
    std::string output;
    bool truncated;
  };
  const Case cases[] = {
      {"cut inside the second chunk", 10, {"abcdefgh", "ijkl"}, "abcdefghij", true},
      {"further chunk after the cap", 10, {"abcdefgh", "ijkl", "m"}, "abcdefghij", true},
      {"exact fill", 10, {"abcde", "fghij"}, "abcdefghij", false},
      {"exact fill then empty chunk", 10, {"abcdefghij", ""}, "abcdefghij", false},
      {"exact fill then one more", 10, {"abcdefghij", "k"}, "abcdefghij", true},
      {"multi-byte cut on a character", 3, {"h\xC3\xA9llo \xE2\x82\xAC"}, "h\xC3\xA9l", true},
      {"four-byte characters", 2, {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82"},
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x81", true},
      {"zero cap", 0, {"x"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessMap processes;
    processes.emplace("p1", running_entry("p1", c.cap));
    std::string all;
    for (const std::string& chunk : c.chunks) {
      append_process_output(processes, "p1", "stdout", chunk);
      all += chunk;
    }
    const ProcessEntry& entry = processes.at("p1");
    EXPECT_EQ(entry.output, c.output);
    EXPECT_EQ(entry.truncated, c.truncated);
    EXPECT_EQ(entry.stdout_text, c.output + (c.truncated ? std::string(kProcessOutputTruncatedMarker) : ""))
        << "the stream copy keeps what fits and marks the cut once";
    EXPECT_EQ(entry.stdout_truncated, c.truncated);
    EXPECT_FALSE(entry.stderr_truncated);
    EXPECT_EQ(entry.tail, all);
  }
}

TEST(ProcessOutput, StreamCopiesStayBoundedWhateverACommandPrints) {
  ProcessMap processes;
  processes.emplace("p1", running_entry("p1", 1000));
  const std::string chunk(4096, 'y');
  // Far more than the cap on both streams: a command printing without end must not grow
  // the registry without end.
  for (int i = 0; i < 2000; ++i) {
    append_process_output(processes, "p1", "stdout", chunk);
    append_process_output(processes, "p1", "stderr", chunk);
  }
  const ProcessEntry& entry = processes.at("p1");
  const std::string expected = std::string(1000, 'y') + std::string(kProcessOutputTruncatedMarker);
  EXPECT_EQ(entry.stdout_text, expected);
  EXPECT_EQ(entry.stderr_text, expected);
  EXPECT_TRUE(entry.stdout_truncated);
  EXPECT_TRUE(entry.stderr_truncated);
  EXPECT_EQ(chars(entry.output), 1000u);
  EXPECT_EQ(chars(entry.tail), kProcessTailChars);
}

TEST(ProcessOutput, TailKeepsTheLast2000CharactersAndStreamsAreRoutedByExactName) {
  ProcessMap processes;
  processes.emplace("p1", running_entry("p1", 100));
  std::string all;
  for (int i = 0; i < 300; ++i) {
    // Ten characters, one of them two bytes long, so byte and character counts differ.
    const std::string chunk = fmt::format("{:08d}\xC3\xA9\n", i);
    append_process_output(processes, "p1", i % 2 == 0 ? "stdout" : "stderr", chunk);
    all += chunk;
  }
  append_process_output(processes, "p1", "STDOUT", "x");
  all += "x";
  const ProcessEntry& entry = processes.at("p1");
  EXPECT_EQ(chars(entry.tail), 2000u);
  EXPECT_TRUE(all.ends_with(entry.tail));
  EXPECT_EQ(chars(entry.output), 100u);
  EXPECT_TRUE(entry.truncated);
  EXPECT_THAT(entry.stdout_text, ::testing::StartsWith("00000000\xC3\xA9\n00000002"));
  EXPECT_THAT(entry.stderr_text, ::testing::StartsWith("00000001\xC3\xA9\n00000003"));
  EXPECT_EQ(entry.stdout_text.find('x'), std::string::npos);
  EXPECT_EQ(entry.stderr_text.find('x'), std::string::npos);
}

// The notifier slot is process-wide and filled once; this test program's notifiers forward
// to the recorder below.
struct Recorder {
  std::mutex m;
  std::vector<std::string> outputs;
  std::vector<ProcessEntry> exits;
};
Recorder& recorder() {
  static Recorder r;
  static const bool installed = install_process_notifiers(ProcessNotifiers{
      .on_output = [](const ProcessEntry& entry, std::string_view stream, std::string_view chunk) {
        std::lock_guard lock(recorder().m);
        recorder().outputs.push_back(fmt::format("{}:{}:{}", entry.id, stream, chunk));
      },
      .on_exit = [](const ProcessEntry& entry) {
        std::lock_guard lock(recorder().m);
        recorder().exits.push_back(entry);
      }});
  EXPECT_TRUE(installed) << "someone else filled the notifier slot";
  return r;
}

TEST(ProcessNotifiersTest, SeeWholeChunksAndOnlyTheFirstExit) {
  Recorder& rec = recorder();
  {
    std::lock_guard lock(rec.m);
    rec.outputs.clear();
    rec.exits.clear();
  }
  EXPECT_FALSE(install_process_notifiers({})) << "a second fill must be refused";
  ProcessMap processes;
  processes.emplace("n1", running_entry("n1", 3, "session-a"));
  append_process_output(processes, "n1", "stderr", "abcdef");
  append_process_output(processes, "missing", "stdout", "lost");
  mark_process_exited(processes, "n1", 2, std::nullopt, ProcessStatus::Failed);
  mark_process_exited(processes, "n1", 0, std::string("timeout"), ProcessStatus::Completed);
  mark_process_exited(processes, "missing", 0, std::nullopt, ProcessStatus::Completed);

  std::lock_guard lock(rec.m);
  EXPECT_THAT(rec.outputs, ::testing::Contains("n1:stderr:abcdef"));
  EXPECT_THAT(rec.outputs, ::testing::Not(::testing::Contains(::testing::HasSubstr("lost"))));
  ASSERT_EQ(std::count_if(rec.exits.begin(), rec.exits.end(), [](const auto& e) { return e.id == "n1"; }), 1);
  const ProcessEntry& seen = *std::find_if(rec.exits.begin(), rec.exits.end(), [](const auto& e) { return e.id == "n1"; });
  EXPECT_EQ(seen, processes.at("n1"));
  EXPECT_TRUE(seen.exited);
  EXPECT_EQ(seen.exit_code, 2);
  EXPECT_EQ(seen.exit_signal, std::nullopt);
  EXPECT_EQ(seen.status, ProcessStatus::Failed);
  EXPECT_EQ(seen.output, "abc");
  EXPECT_EQ(processes.size(), 1u) << "unknown ids must not create entries";
}

TEST(ProcessRegistryTest, ListsRunningIdsBySession) {
  ProcessMap processes;
  processes.emplace("a", running_entry("a", 10, "s1"));
  processes.emplace("b", running_entry("b", 10, "s2"));
  processes.emplace("c", running_entry("c", 10));
  processes.emplace("d", running_entry("d", 10, "s1"));
  mark_process_exited(processes, "d", std::nullopt, std::string("cancelled"), ProcessStatus::Failed);

  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_THAT(sorted(list_running_process_ids(processes)), ::testing::ElementsAre("a", "b", "c"));
  EXPECT_THAT(list_running_process_ids(processes, "s1"), ::testing::ElementsAre("a"));
  EXPECT_TRUE(list_running_process_ids(processes, "").empty()) << "no parent session never matches";
  EXPECT_EQ(processes.at("d").exit_signal, std::optional<std::string>("cancelled"));

  // The global registry is one map behind one lock.
  {
    auto locked = ProcessRegistry::global().lock();
    (*locked)["g1"] = running_entry("g1", 10);
  }
  auto locked = ProcessRegistry::global().lock();
  EXPECT_EQ(locked->count("g1"), 1u);
  locked->erase("g1");
}

TEST(ProcessControl, ExistenceCountsProcessesNotThreadsAndZombiesStillExist) {
  EXPECT_TRUE(process_exists(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(process_exists(0));
  EXPECT_FALSE(process_exists(0xFFFFFFFFu));

  std::promise<pid_t> tid;
  std::promise<void> done;
  std::thread thread([&] {
    tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    done.get_future().wait();
  });
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(tid.get_future().get())));
  done.set_value();
  thread.join();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // now a zombie
  EXPECT_TRUE(process_exists(static_cast<std::uint32_t>(child)));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(child)));
}

// Every signal the kill helpers asked for while the recorder was installed; none is sent.
struct SignalCall {
  std::int32_t target;
  int signal;
  bool operator==(const SignalCall&) const = default;
};
std::mutex g_signal_calls_m;
std::vector<SignalCall> g_signal_calls;  // guarded by g_signal_calls_m

int record_signal(std::int32_t target, int signal) {
  std::lock_guard lock(g_signal_calls_m);
  g_signal_calls.push_back({target, signal});
  return 0;  // "sent": a helper that let a refused id through then reports success too
}

std::vector<SignalCall> take_signal_calls() {
  std::lock_guard lock(g_signal_calls_m);
  return std::exchange(g_signal_calls, {});
}

// Waits at most `deadline` for the child `pid` (ours) to end and returns its wait status;
// nullopt when it did not end, in which case it is killed and reaped.
std::optional<int> wait_for_child(pid_t pid, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (pid > 1) ::kill(pid, SIGKILL);  // our own child only, never a group
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// A child of this test that waits for a signal; killed and reaped by the destructor if the
// test left it running.
class PausedChild {
 public:
  explicit PausedChild(bool own_group = false) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (own_group) ::setpgid(0, 0);
      ::pause();
      ::_exit(0);
    }
    if (pid_ > 0 && own_group) ::setpgid(pid_, pid_);  // either side may win the race
  }
  ~PausedChild() {
    if (pid_ > 1 && !reaped_) wait_for_child(pid_, std::chrono::milliseconds(0));
  }
  PausedChild(const PausedChild&) = delete;
  PausedChild& operator=(const PausedChild&) = delete;

  pid_t pid() const { return pid_; }
  std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    reaped_ = true;
    return wait_for_child(pid_, deadline);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The refusal tests never run with the real kill(2): the recorder is installed for the
// whole test, and shown to be in the helpers' path (on a child of the test) before any
// refused id is tried. A refusal that regressed shows up as a recorded call.
class KillRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    take_signal_calls();
    ASSERT_EQ(set_signal_sender(&record_signal), &record_signal) << "the recorder is not installed";
    PausedChild child;
    ASSERT_GT(child.pid(), 1);
    const auto pid = static_cast<std::uint32_t>(child.pid());
    ASSERT_EQ(terminate_process(pid), 0);
    ASSERT_EQ(kill_process_group(pid), 0);
    ASSERT_EQ(take_signal_calls(),
              (std::vector<SignalCall>{{child.pid(), SIGTERM}, {-child.pid(), SIGKILL}}))
        << "the kill helpers do not send through the signal sender";
  }
  ScopedSignalSender recorder_{&record_signal};
};

TEST_F(KillRefusals, IdsThatWouldReachOtherProcessesAreRefusedWithoutASignal) {
  struct Case {
    std::uint32_t pid;
    bool group;
  };
  const Case cases[] = {{0, false},           {1, false},           {0x80000000u, false},
                        {0xFFFFFFFFu, false}, {0, true},            {1, true},
                        {0x80000000u, true},  {0xFFFFFFFFu, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pid << (c.group ? " group" : ""));
    errno = 0;
    EXPECT_EQ(c.group ? kill_process_group(c.pid) : terminate_process(c.pid), -1);
    EXPECT_EQ(errno, EINVAL);
    for (const SignalCall& call : take_signal_calls()) {
      ADD_FAILURE() << "signal " << call.signal << " sent to " << call.target;
    }
  }
}

TEST(ProcessControl, SignalSenderScopeRestoresThePreviousSender) {
  {
    ScopedSignalSender outer(&record_signal);
    EXPECT_EQ(set_signal_sender(&record_signal), &record_signal);
  }
  // Back to kill(2): setting it again hands back something other than the recorder.
  const SignalSender restored = set_signal_sender(nullptr);
  EXPECT_NE(restored, &record_signal);
  EXPECT_NE(restored, nullptr);
}

TEST(ProcessControl, TerminateSendsARealSigtermToAChildOfTheTest) {
  PausedChild child;
  ASSERT_GT(child.pid(), 1);
  EXPECT_EQ(terminate_process(static_cast<std::uint32_t>(child.pid())), 0);
  const std::optional<int> status = child.wait();
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST(ProcessControl, KillProcessGroupSendsARealSigkillToTheChildsGroup) {
  PausedChild child(/*own_group=*/true);
  ASSERT_GT(child.pid(), 1);
  ASSERT_EQ(::getpgid(child.pid()), child.pid()) << "the child does not lead its own group";
  EXPECT_EQ(kill_process_group(static_cast<std::uint32_t>(child.pid())), 0);
  const std::optional<int> status = child.wait();
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

}  // namespace
}  // namespace ov
