// The program as a whole: exit statuses, where its texts go, and the standard streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/eval_repository.hpp"
#include "main/program_runner.hpp"

namespace ov::eval {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::EvalRepository;
using testing::kCommit;
using testing::ProgramOptions;
using testing::run_program;
using testing::StdoutMode;

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += a + " ";
  return text;
}

TEST(ProgramEntry, ExitStatusAndStreamOfEachOutcome) {
  EvalRepository repo;
  const std::string root = repo.root().string();
  const std::string plan = (repo.root() / "plan.json").string();
  {
    ProgramOptions planning;
    planning.args = {"plan", "--root", root, "--tier", "weekly", "--ref", kCommit, "--output", plan};
    ASSERT_EQ(run_program(planning).status, 0);
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stdout_part;  // empty: nothing may be printed there
    std::string stderr_part;  // empty: nothing may be printed there
  };
  const Case cases[] = {
      {{}, 2, "", "Standalone deterministic capability evaluation runner for Orvo Agent"},
      {{"--version"}, 0, "orvo-agent-eval " + testing::package_version() + "\n", ""},
      {{"--help"}, 0, "verify-evidence", ""},
      {{"plan", "--tier", "Weekly", "--ref", kCommit}, 2, "", "Weekly"},
      {{"model", "smoke"}, 2, "", "model"},
      {{"validate", "--root", root}, 0, "validated deterministic policies and JSON Schemas\n", ""},
      {{"--root", (repo.root() / "missing").string(), "validate"}, 1, "",
       "Error: canonicalizing --root\n\nCaused by:\n"},
      {{"plan", "--root", root, "--tier", "weekly", "--ref", kCommit.substr(1)}, 1, "",
       "Error: eval ref must be an exact 40- or 64-character commit SHA\n"},
      {{"run", "--root", root, "--plan", plan, "--suite", "nope", "--shard", "1/1", "--output", "o"}, 1, "",
       "Error: suite nope is not in plan\n"},
      {{"run", "--root", root, "--plan", plan, "--suite", "beta", "--shard", "2/3", "--output",
        (repo.root() / "shard.json").string()},
       0, "", ""},
      {{"aggregate", "--root", root, "--plan", "p", "--inputs", "i", "--output", "o", "--summary", "s"}, 1, "",
       "Error: reading JSON p\n\nCaused by:\n"},
      {{"verify-evidence", "--root", root, "--evidence", "e", "--ref", kCommit, "--tier", "weekly"}, 1, "",
       "Error: reading JSON e\n\nCaused by:\n"},
      {{"_run-case", "--root", root, "--plan", "p", "--suite", "s", "--case", "c", "--output", "o"}, 1, "",
       "Error: isolated eval case requires OV_EVAL_NETWORK=deny\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ProgramOptions options;
    options.args = c.args;
    const auto run = run_program(options);
    EXPECT_EQ(run.status, c.status);
    if (c.stdout_part.empty()) {
      EXPECT_EQ(run.standard_output, "");
    } else {
      EXPECT_THAT(run.standard_output, HasSubstr(c.stdout_part));
    }
    if (c.stderr_part.empty()) {
      EXPECT_EQ(run.standard_error, "");
    } else {
      EXPECT_THAT(run.standard_error, HasSubstr(c.stderr_part));
    }
  }
}

TEST(ProgramEntry, FindsTheRepositoryFromANestedDirectory) {
  EvalRepository repo;
  ProgramOptions options;
  options.args = {"validate"};
  options.working_directory = repo.root() / "evals" / "suites" / "alpha" / "cases";
  const auto run = run_program(options);
  EXPECT_EQ(run.status, 0) << run.standard_error;
  EXPECT_THAT(run.standard_output, StartsWith("validated alpha: 2 cases, sha256:"));
}

TEST(ProgramEntry, ClosedStandardOutputIsReplacedByDevNull) {
  EvalRepository repo;
  ProgramOptions options;
  options.args = {"plan", "--root", repo.root().string(), "--tier", "weekly", "--ref", kCommit};
  options.stdout_mode = StdoutMode::Closed;
  const auto run = run_program(options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standard_error, "");
}

TEST(ProgramEntry, ReaderThatLeftIsAnOrdinaryError) {
  EvalRepository repo;
  ProgramOptions options;
  options.args = {"plan", "--root", repo.root().string(), "--tier", "weekly", "--ref", kCommit};
  options.stdout_mode = StdoutMode::BrokenPipe;
  const auto run = run_program(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.standard_error, "Error: writing to standard output: Broken pipe\n");
}

}  // namespace
}  // namespace ov::eval
