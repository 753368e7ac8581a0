// The command tree of orvo-agent-eval: what each command line parses into, and which
// command lines stop with help, version or a usage error.
#include "cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov::eval::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> command_line(std::initializer_list<std::string> rest) {
  std::vector<std::string> args{"orvo-agent-eval"};
  args.insert(args.end(), rest);
  return args;
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += a + " ";
  return text;
}

const std::string kSha(40, 'a');

TEST(CommandLine, ParsesEachSubcommandIntoItsValue) {
  PlanCommand plan_defaults;
  plan_defaults.tier = EvalTier::Weekly;
  plan_defaults.reference = kSha;

  PlanCommand plan_full;
  plan_full.tier = EvalTier::Release;
  plan_full.reference = " " + kSha;
  plan_full.output = "out/plan.json";
  plan_full.format = PlanFormat::Github;

  AggregateCommand aggregate;
  aggregate.plan = "plan.json";
  aggregate.inputs = {"b/shard.json", "a"};
  aggregate.output = "evidence.json";
  aggregate.summary = "summary.md";

  AggregateCommand aggregate_waiver = aggregate;
  aggregate_waiver.inputs = {"only"};
  aggregate_waiver.waiver = "waiver.json";

  VerifyEvidenceCommand verify;
  verify.evidence = "e.json";
  verify.reference = kSha;
  verify.tier = EvalTier::Release;

  VerifyEvidenceCommand verify_local = verify;
  verify_local.tag = "v1.2.3";
  verify_local.allow_local = true;

  struct Case {
    std::vector<std::string> args;
    Cli expected;
  };
  const Case cases[] = {
      {command_line({"validate"}), Cli{std::nullopt, ValidateCommand{}}},
      {command_line({"--root", "/r", "validate"}), Cli{"/r", ValidateCommand{}}},
      {command_line({"validate", "--root", "/r"}), Cli{"/r", ValidateCommand{}}},
      {command_line({"validate", "--root=/r"}), Cli{"/r", ValidateCommand{}}},
      {command_line({"plan", "--tier", "weekly", "--ref", kSha}), Cli{std::nullopt, plan_defaults}},
      {command_line({"plan", "--ref", " " + kSha, "--tier", "release", "--output", "out/plan.json",
                     "--format", "github"}),
       Cli{std::nullopt, plan_full}},
      {command_line({"run", "--plan", "p.json", "--suite", "s", "--shard", "nonsense", "--output", "o.json"}),
       Cli{std::nullopt, RunCommand{"p.json", "s", "nonsense", "o.json"}}},
      {command_line({"aggregate", "--plan", "plan.json", "--inputs", "b/shard.json", "--output",
                     "evidence.json", "--inputs", "a", "--summary", "summary.md"}),
       Cli{std::nullopt, aggregate}},
      {command_line({"aggregate", "--plan", "plan.json", "--inputs", "only", "--output", "evidence.json",
                     "--summary", "summary.md", "--waiver", "waiver.json"}),
       Cli{std::nullopt, aggregate_waiver}},
      {command_line({"verify-evidence", "--evidence", "e.json", "--ref", kSha, "--tier", "release"}),
       Cli{std::nullopt, verify}},
      {command_line({"verify-evidence", "--evidence", "e.json", "--ref", kSha, "--tier", "release",
                     "--tag", "v1.2.3", "--allow-local"}),
       Cli{std::nullopt, verify_local}},
      {command_line({"_run-case", "--plan", "p", "--suite", "s", "--case", "c", "--output", "o", "--root", "/x"}),
       Cli{"/x", RunCaseCommand{"p", "s", "c", "o"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const auto result = parse_command_line(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(result))
        << std::get<CommandLineStop>(result).standard_error;
    EXPECT_EQ(std::get<Cli>(result), c.expected);
  }
}

TEST(CommandLine, UsageErrorsStopWithStatusTwoAndADiagnostic) {
  struct Case {
    std::vector<std::string> args;
    std::string diagnostic;
  };
  const Case cases[] = {
      {command_line({"plan", "--tier", "Weekly", "--ref", kSha}), "Weekly"},
      {command_line({"plan", "--tier", "nightly", "--ref", kSha}), "nightly"},
      {command_line({"plan", "--tier", "weekly"}), "--ref"},
      {command_line({"plan", "--tier", "weekly", "--ref", kSha, "--format", "yaml"}), "yaml"},
      {command_line({"plan", "--tier"}), "--tier"},
      {command_line({"aggregate", "--plan", "p", "--output", "o", "--summary", "s"}), "--inputs"},
      {command_line({"run", "--plan", "p", "--suite", "s", "--output", "o"}), "--shard"},
      {command_line({"validate", "--bogus"}), "--bogus"},
      {command_line({"validate", "extra"}), "extra"},
      {command_line({"--root"}), "--root"},
      {command_line({"--root", "/r"}), "subcommand"},
      {command_line({"frobnicate"}), "frobnicate"},
      // The real-model group is not part of this build yet: an unknown subcommand, not success.
      {command_line({"model", "smoke"}), "model"},
      {command_line({"help", "nope"}), "nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const auto result = parse_command_line(c.args);
    ASSERT_TRUE(std::holds_alternative<CommandLineStop>(result));
    const auto& stop = std::get<CommandLineStop>(result);
    EXPECT_EQ(stop.status, 2);
    EXPECT_EQ(stop.standard_output, "");
    EXPECT_THAT(stop.standard_error, HasSubstr(c.diagnostic));
    EXPECT_THAT(stop.standard_error, HasSubstr("Usage: orvo-agent-eval"));
  }
}

TEST(CommandLine, NoArgumentsPrintsHelpOnStandardError) {
  const auto result = parse_command_line(command_line({}));
  const auto& stop = std::get<CommandLineStop>(result);
  EXPECT_EQ(stop.status, 2);
  EXPECT_EQ(stop.standard_output, "");
  EXPECT_THAT(stop.standard_error, HasSubstr("Standalone deterministic capability evaluation runner"));
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  const Case cases[] = {
      {command_line({"--version"}), {"orvo-agent-eval " OV_VERSION "\n"}, {}},
      {command_line({"-V"}), {"orvo-agent-eval " OV_VERSION "\n"}, {}},
      {command_line({"--help"}),
       {"Standalone deterministic capability evaluation runner for Orvo Agent", "validate", "plan", "run",
        "aggregate", "verify-evidence", "--root", "Repository root. Defaults to walking upward"},
       {"_run-case"}},
      {command_line({"-h"}), {"verify-evidence"}, {"_run-case"}},
      {command_line({"help"}), {"verify-evidence"}, {"_run-case"}},
      {command_line({"help", "run"}), {"One-based shard in the form i/n, for example 1/4", "SHARD"}, {}},
      {command_line({"run", "--help"}),
       {"One-based shard in the form i/n, for example 1/4", "--root ROOT", "Repository root"}, {}},
      {command_line({"plan", "--help"}), {"TIER", "REFERENCE", "weekly", "release", "json", "github"}, {}},
      {command_line({"verify-evidence", "--help"}), {"--evidence", "--tag"}, {"--allow-local"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const auto result = parse_command_line(c.args);
    ASSERT_TRUE(std::holds_alternative<CommandLineStop>(result));
    const auto& stop = std::get<CommandLineStop>(result);
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.standard_error, "");
    for (const auto& text : c.shown) EXPECT_THAT(stop.standard_output, HasSubstr(text));
    for (const auto& text : c.hidden) EXPECT_THAT(stop.standard_output, Not(HasSubstr(text)));
  }
}

}  // namespace
}  // namespace ov::eval::app
