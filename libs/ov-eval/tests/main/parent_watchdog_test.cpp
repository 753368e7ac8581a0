// The "OV_EVAL_PARENT_PID" rules and the watchdog that ends an orphaned evaluation child.
#include "ov/eval/parent_watchdog.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/eval_repository.hpp"
#include "main/program_runner.hpp"
#include "ov/base/error.hpp"
#include "ov/testing/error_of.hpp"

extern char** environ;

namespace ov::eval {
namespace {

using ov::testing::error_chain_of;
using ::testing::ElementsAreArray;
using testing::ProgramOptions;
using testing::run_program;

// A child process of the test (so of the same user) that stays alive until destroyed.
class LiveProcess {
 public:
  LiveProcess() {
    char program[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~LiveProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The PID of a process that has ended and been reaped.
pid_t dead_pid() {
  LiveProcess gone;
  return gone.pid();
}

TEST(ParentPid, AcceptsADecimalPidOtherThanZeroAndOurOwn) {
  EXPECT_EQ(parse_parent_pid("+123", 999), 123u);
  EXPECT_EQ(parse_parent_pid("4294967295", 999), 4294967295u);

  struct Case {
    std::string value;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"0", {"evaluation parent PID is invalid"}},
      {"999", {"evaluation parent PID is invalid"}},
      {"+999", {"evaluation parent PID is invalid"}},
      {"-5", {"parsing evaluation parent PID", "invalid digit found in string"}},
      {"12a", {"parsing evaluation parent PID", "invalid digit found in string"}},
      {"", {"parsing evaluation parent PID", "cannot parse integer from empty string"}},
      {"4294967296", {"parsing evaluation parent PID", "number too large to fit in target type"}},
      {"12\xff", {"evaluation parent PID is not valid UTF-8"}},
      {"\xc0\xb1", {"evaluation parent PID is not valid UTF-8"}},  // overlong "1"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_THAT(error_chain_of([&] { parse_parent_pid(c.value, 999); }), ElementsAreArray(c.chain));
  }
}

TEST(ParentPid, MalformedValueStopsTheProgramBeforeItsCommandLine) {
  struct Case {
    std::string value;
    std::string report;
  };
  const Case cases[] = {
      {"0", "Error: evaluation parent PID is invalid\n"},
      {"-5", "Error: parsing evaluation parent PID\n\nCaused by:\n    invalid digit found in string\n"},
      {"12a", "Error: parsing evaluation parent PID\n\nCaused by:\n    invalid digit found in string\n"},
      {"", "Error: parsing evaluation parent PID\n\nCaused by:\n    cannot parse integer from empty string\n"},
      {"\xff", "Error: evaluation parent PID is not valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ProgramOptions options;
    options.args = {"--help"};
    options.environment[kParentPidVariable] = c.value;
    const auto run = run_program(options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(run.standard_error, c.report);
  }
}

TEST(ParentPid, LiveProcessThatIsNotTheParentIsAccepted) {
  LiveProcess other;
  ASSERT_GT(other.pid(), 0);
  ProgramOptions options;
  options.args = {"--version"};
  options.environment[kParentPidVariable] = fmt::format("+{}", other.pid());
  const auto run = run_program(options);
  EXPECT_EQ(run.status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "orvo-agent-eval " + testing::package_version() + "\n");
}

TEST(ParentWatchdog, GoneParentKillsTheProcessGroup) {
  const pid_t gone = dead_pid();
  ASSERT_GT(gone, 0);
  // The command blocks opening a FIFO that nobody writes: only the watchdog can end it.
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "evals" / "schema");
  ASSERT_EQ(::mkfifo((dir.path() / "evals" / "schema" / "suite-v1.schema.json").c_str(), 0600), 0);

  ProgramOptions options;
  options.args = {"validate", "--root", dir.path().string()};
  options.environment[kParentPidVariable] = std::to_string(gone);
  options.deadline = std::chrono::seconds(10);
  const auto run = run_program(options);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 137);
  EXPECT_EQ(run.standard_output, "");
  EXPECT_EQ(run.standard_error, "");
}

}  // namespace
}  // namespace ov::eval
