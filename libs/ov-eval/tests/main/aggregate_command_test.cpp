// `aggregate` on a planned repository: accepted shard results, planned cases nobody
// reported, refused shard results and waivers, and what is (not) written.
#include "ov/eval/aggregate_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/evidence_fixture.hpp"
#include "ov/base/crypto.hpp"
#include "ov/base/subprocess.hpp"
#include "ov/eval/eval_evidence.hpp"
#include "ov/eval/json_file.hpp"
#include "ov/eval_spec/canonical_json.hpp"

namespace ov::eval {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::error_lines_of;
using testing::file_bytes;
using testing::kCommit;
using testing::PlannedRepository;
using testing::ScopedEnvironment;
using testing::write_shard;

class AggregateCommandTest : public ::testing::Test {
 protected:
  AggregateCommand command(std::vector<fs::path> inputs) const {
    AggregateCommand c;
    c.plan = repo_.plan_path();
    c.inputs = std::move(inputs);
    c.output = repo_.root() / "out" / "evidence.json";
    c.summary = repo_.root() / "out" / "summary" / "SUMMARY.md";
    return c;
  }
  EvalEvidence read_evidence() const {
    return nlohmann::json::parse(file_bytes(repo_.root() / "out" / "evidence.json")).get<EvalEvidence>();
  }
  fs::path shards() const { return repo_.root() / "shards"; }

  ScopedEnvironment github_{"GITHUB_ACTIONS", std::nullopt};
  PlannedRepository repo_;
};

TEST_F(AggregateCommandTest, AcceptsEveryShardAndWritesEvidenceSummaryAndLine) {
  repo_.write_all_shards({{"a2", CaseStatus::Failed}});
  repo_.repo.write("shards/notes.json", "{\"schemaVersion\": \"something-else\"}");
  repo_.repo.write("shards/log.txt", "not json at all");
  repo_.repo.write("shards/broken.json", "{\"schemaVersion\": ");
  // Only the exact lower-case extension counts: this copy would otherwise repeat alpha's cases.
  const std::string holder = "alpha-" + std::to_string(ov::eval_spec::stable_shard_index("a1", 2) + 1);
  fs::copy_file(shards() / holder / "shard.json", shards() / "copy.JSON");
  fs::copy_file(shards() / holder / "shard.json", shards() / "copy.json.bak");

  const std::string line = aggregate_command(repo_.root(), command({shards()}));
  EXPECT_EQ(line, "aggregated 3 cases: Failed (1.50s)\n");

  const EvalEvidence evidence = read_evidence();
  EXPECT_EQ(evidence.schema_version, "eval-evidence.v1");
  EXPECT_EQ(evidence.commit_sha, kCommit);
  EXPECT_FALSE(evidence.dirty) << "a temporary directory is no git work tree";
  EXPECT_EQ(evidence.source, "local");
  EXPECT_EQ(evidence.app_version, testing::kAppVersion);
  EXPECT_EQ(evidence.policy_mode, PolicyMode::Advisory);
  EXPECT_EQ(evidence.aggregate_status, CaseStatus::Failed);
  EXPECT_EQ(evidence.started_at, "2026-03-01T08:15:30.250Z");
  EXPECT_EQ(evidence.duration_ms, 1500u);
  EXPECT_EQ(evidence.suites, repo_.plan.suites);
  std::vector<std::string> order;
  for (const CaseResult& c : evidence.cases) order.push_back(c.suite_id + "/" + c.case_id);
  EXPECT_THAT(order, ElementsAre("alpha/a1", "alpha/a2", "beta/b1"));
  ASSERT_EQ(evidence.artifacts.size(), 5u);
  EXPECT_EQ(evidence.artifacts[0].path, "alpha-1/shard.json");
  EXPECT_EQ(evidence.artifacts[0].sha256, ov::crypto::sha256_hex(file_bytes(shards() / "alpha-1" / "shard.json")));
  EXPECT_FALSE(evidence.waiver);
  EXPECT_FALSE(nlohmann::json::parse(file_bytes(repo_.root() / "out" / "evidence.json")).contains("waiver"));

  EXPECT_EQ(file_bytes(repo_.root() / "out" / "summary" / "SUMMARY.md"),
            "# Capability Eval Evidence\n\n"
            "- Status: `Failed`\n- Commit: `" + kCommit + "`\n- Tier: `Weekly`\n"
            "- Policy: `weekly-policy` `1` (`Advisory`)\n- Source: `local`\n- Dirty: `false`\n"
            "- Duration: `1.50s`\n\n"
            "| Suite | Passed | Failed | Infra |\n|---|---:|---:|---:|\n"
            "| alpha | 1 | 1 | 0 |\n| beta | 1 | 0 | 0 |\n");
}

TEST_F(AggregateCommandTest, PlannedCasesWithoutShardResultsBecomeInfraErrors) {
  // A truncated shard file is not a shard result: its cases are reported missing, never passed.
  repo_.write_all_shards();
  const std::string full = file_bytes(shards() / "beta-1" / "shard.json");
  fs::remove_all(shards() / "alpha-1");
  fs::remove_all(shards() / "alpha-2");
  for (std::uint16_t i = 1; i <= 3; ++i) {
    const fs::path file = shards() / ("beta-" + std::to_string(i)) / "shard.json";
    if (repo_.shard("beta", i).cases.empty()) fs::remove(file);
  }
  for (const auto& entry : fs::recursive_directory_iterator(shards())) {
    if (entry.is_regular_file()) repo_.repo.write(fs::relative(entry.path(), repo_.root()).string(),
                                                  full.substr(0, full.size() / 2));
  }

  EXPECT_EQ(aggregate_command(repo_.root(), command({shards(), repo_.root() / "missing-dir"})),
            "aggregated 3 cases: InfraError (0.00s)\n");
  const EvalEvidence evidence = read_evidence();
  for (const CaseResult& c : evidence.cases) {
    SCOPED_TRACE(c.case_id);
    EXPECT_EQ(c.status, CaseStatus::InfraError);
    EXPECT_EQ(c.attempt, 0);
    EXPECT_EQ(c.error, "planned case has no shard result");
  }
  EXPECT_EQ(evidence.started_at, evidence.completed_at);
  EXPECT_TRUE(evidence.artifacts.empty());
}

TEST_F(AggregateCommandTest, RefusedShardResultsWriteNothingAndKeepEarlierFiles) {
  struct Case {
    const char* name;
    std::function<void(ShardResult&)> change;  // applied to the alpha shard that holds a1
    std::string message;
  };
  const auto owner = static_cast<std::uint16_t>(ov::eval_spec::stable_shard_index("a1", 2) + 1);
  const std::string folder = "alpha-" + std::to_string(owner);
  const Case cases[] = {
      {"other commit", [](ShardResult& s) { s.reference[0] = 'f'; }, "shard result ref/runner/schema does not match plan"},
      {"other runner", [](ShardResult& s) { s.runner_digest = "00"; }, "shard result ref/runner/schema does not match plan"},
      {"other schema", [](ShardResult& s) { s.schema_version = "eval-shard-result.v2"; }, "(no error)"},
      {"unknown suite", [](ShardResult& s) { s.suite_id = "gamma"; }, "shard suite is not in plan"},
      {"stale suite digest", [](ShardResult& s) { s.suite_digest = "00"; }, "shard metadata does not match planned suite alpha"},
      {"other shard total", [](ShardResult& s) { s.shard_total = 3; }, "shard metadata does not match planned suite alpha"},
      {"shard index 0", [](ShardResult& s) { s.shard_index = 0; }, "shard metadata does not match planned suite alpha"},
      {"duration one millisecond off", [](ShardResult& s) { s.duration_ms = 1501; }, "shard duration does not match its timestamps"},
      {"unparsable start", [](ShardResult& s) { s.started_at = "yesterday"; }, "parsing shard startedAt"},
      {"completion before start", [](ShardResult& s) { s.completed_at = "2026-03-01T08:15:29.000Z"; }, "completedAt precedes startedAt"},
      {"unplanned case", [](ShardResult& s) { s.cases.back().case_id = "zz"; }, "shard case zz is not planned"},
      {"case digest edited", [](ShardResult& s) { s.cases.front().case_digest = "00"; }, "shard case a1 metadata/digest is invalid"},
      {"case of another suite", [](ShardResult& s) { s.cases.front().suite_id = "beta"; }, "shard case a1 metadata/digest is invalid"},
      {"case of the other shard", [](ShardResult& s) { s.shard_index = s.shard_index == 1 ? 2 : 1; },
       "shard case a1 metadata/digest is invalid"},
      {"case repeated in one shard", [](ShardResult& s) { s.cases.push_back(s.cases.front()); },
       "duplicate shard result for alpha/a1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo_.write_all_shards();
    ShardResult shard = repo_.shard("alpha", owner);
    ASSERT_EQ(shard.cases.front().case_id, "a1");
    c.change(shard);
    write_shard(shards() / folder / "shard.json", shard);
    repo_.repo.write("out/evidence.json", "earlier evidence");
    fs::remove_all(repo_.root() / "out" / "summary");
    const std::string error = error_lines_of([&] { aggregate_command(repo_.root(), command({shards()})); });
    if (c.message == "(no error)") {
      // A file of another kind is passed over: its cases are then simply missing.
      EXPECT_EQ(error, c.message);
      EXPECT_EQ(read_evidence().aggregate_status, CaseStatus::InfraError);
      continue;
    }
    EXPECT_THAT(error, HasSubstr(c.message));
    EXPECT_THAT(error, HasSubstr(folder + "/shard.json")) << "the refused file is named";
    EXPECT_EQ(file_bytes(repo_.root() / "out" / "evidence.json"), "earlier evidence");
    EXPECT_FALSE(fs::exists(repo_.root() / "out" / "summary"));
  }
}

TEST_F(AggregateCommandTest, HandEditedShardFilesAreRefusedByTheStrictReader) {
  repo_.write_all_shards();
  const fs::path file = shards() / "alpha-1" / "shard.json";
  const std::string original = file_bytes(file);
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"extra member", "{\"notes\": 1," + original.substr(1), "unknown field `notes`"},
      {"repeated member", "{\"suiteId\": \"alpha\"," + original.substr(1), "duplicate field `suiteId`"},
      {"missing member", nlohmann::json{{"schemaVersion", "eval-shard-result.v1"}}.dump(), "missing field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repo_.repo.write("shards/alpha-1/shard.json", c.text);
    const std::string error = error_lines_of([&] { aggregate_command(repo_.root(), command({shards()})); });
    EXPECT_THAT(error, HasSubstr("parsing shard result " + file.string()));
    EXPECT_THAT(error, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(repo_.root() / "out"));
  }
}

TEST_F(AggregateCommandTest, UnwritableSummaryKeepsTheEarlierEvidence) {
  repo_.write_all_shards();
  repo_.repo.write("out/evidence.json", "earlier evidence");
  repo_.repo.write("out/summary", "a file where the summary folder belongs");
  EXPECT_THAT(error_lines_of([&] { aggregate_command(repo_.root(), command({shards()})); }), HasSubstr("os error"));
  EXPECT_EQ(file_bytes(repo_.root() / "out" / "evidence.json"), "earlier evidence");

  // A summary that cannot be written once its folder exists leaves the new evidence behind.
  fs::remove(repo_.root() / "out" / "summary");
  fs::create_directories(repo_.root() / "out" / "summary" / "SUMMARY.md");
  EXPECT_THAT(error_lines_of([&] { aggregate_command(repo_.root(), command({shards()})); }),
              HasSubstr("writing summary " + (repo_.root() / "out" / "summary" / "SUMMARY.md").string()));
  EXPECT_EQ(read_evidence().aggregate_status, CaseStatus::Passed);
}

TEST_F(AggregateCommandTest, ArtifactPathsFollowTheInputThatFoundTheFile) {
  repo_.write_all_shards();
  // The same file through a directory and directly: its cases would count twice.
  const fs::path direct = shards() / "beta-1" / "shard.json";
  const bool beta1_has_cases = !repo_.shard("beta", 1).cases.empty();
  const std::string error = error_lines_of([&] { aggregate_command(repo_.root(), command({shards(), direct})); });
  if (beta1_has_cases) {
    EXPECT_THAT(error, HasSubstr("duplicate shard result for beta/b1"));
  } else {
    EXPECT_EQ(error, "(no error)");
  }

  fs::remove_all(repo_.root() / "out");
  std::vector<fs::path> inputs;
  for (const PlannedSuite& s : repo_.plan.suites) {
    for (std::uint16_t i = 1; i <= s.shards; ++i) {
      inputs.push_back(shards() / (s.id + "-" + std::to_string(i)) / "shard.json");
    }
  }
  inputs[0] = repo_.root() / "shards" / "alpha-1";  // a directory holding the file
  aggregate_command(repo_.root(), command(inputs));
  const EvalEvidence evidence = read_evidence();
  ASSERT_EQ(evidence.artifacts.size(), 5u);
  for (const ArtifactDigest& a : evidence.artifacts) EXPECT_EQ(a.path, "shard.json");
}

TEST_F(AggregateCommandTest, LinkCyclesInAnInputDirectoryEnd) {
  repo_.write_all_shards();
  fs::create_directory_symlink("..", shards() / "alpha-1" / "up");
  EXPECT_EQ(aggregate_command(repo_.root(), command({shards()})), "aggregated 3 cases: Passed (1.50s)\n");
}

TEST_F(AggregateCommandTest, WaiverIsCheckedAgainstThePlanCommitAndEmbedded) {
  repo_.write_all_shards({{"a1", CaseStatus::Failed}});
  nlohmann::json waiver = {{"schemaVersion", "eval-waiver.v1"}, {"commitSha", kCommit},
                           {"tag", "v9.9.9"}, {"reason", "flaky | `fixture`"},
                           {"suites", {"alpha"}}, {"approvedBy", "release-owner"},
                           {"approvedAt", ""}, {"workflowRunId", "42"}};
  repo_.repo.write_json("waiver.json", waiver);
  AggregateCommand c = command({shards()});
  c.waiver = repo_.root() / "waiver.json";
  aggregate_command(repo_.root(), c);
  EXPECT_EQ(read_evidence().waiver->tag, "v9.9.9") << "aggregate compares no tag";
  EXPECT_THAT(file_bytes(c.summary),
              ::testing::EndsWith("| beta | 1 | 0 | 0 |\n\n## Audited waiver\n\n"
                                  "Approved by `release-owner` for `v9.9.9`: flaky | `fixture`\n"));

  const struct {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string message;
  } refusals[] = {
      {"blank reason", [](nlohmann::json& w) { w["reason"] = "   "; }, "waiver is incomplete or targets a different commit"},
      {"other commit", [](nlohmann::json& w) { w["commitSha"] = std::string(40, '1'); }, "waiver is incomplete or targets a different commit"},
      {"upper-case commit", [](nlohmann::json& w) { w["commitSha"] = "0123456789ABCDEF0123456789ABCDEF01234567"; },
       "waiver is incomplete or targets a different commit"},
      {"no suites", [](nlohmann::json& w) { w["suites"] = nlohmann::json::array(); }, "waiver is incomplete"},
      {"extra member", [](nlohmann::json& w) { w["note"] = "x"; }, "parsing JSON " + (repo_.root() / "waiver.json").string()},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    fs::remove_all(repo_.root() / "out");
    nlohmann::json changed = waiver;
    r.change(changed);
    repo_.repo.write_json("waiver.json", changed);
    EXPECT_THAT(error_lines_of([&] { aggregate_command(repo_.root(), c); }), HasSubstr(r.message));
    EXPECT_FALSE(fs::exists(repo_.root() / "out"));
  }
}

TEST_F(AggregateCommandTest, SourceAndDirtyFlagComeFromTheEnvironmentAndGit) {
  repo_.write_all_shards();
  const struct {
    std::optional<std::string> github;
    const char* source;
  } sources[] = {{"true", "github_actions"}, {"1", "local"}, {"TRUE", "local"}, {std::nullopt, "local"}};
  for (const auto& s : sources) {
    SCOPED_TRACE(s.github.value_or("(unset)"));
    ScopedEnvironment env("GITHUB_ACTIONS", s.github);
    aggregate_command(repo_.root(), command({shards()}));
    EXPECT_EQ(read_evidence().source, s.source);
  }

  CommandSpec init;
  init.argv = {"git", "init", "-q", repo_.root().string()};
  ASSERT_TRUE(run_captured(init).status.success());
  aggregate_command(repo_.root(), command({shards()}));
  EXPECT_TRUE(read_evidence().dirty) << "untracked files make the tree dirty";
}

TEST_F(AggregateCommandTest, ProgramPrintsTheLineAndFailsWithTheRuleBroken) {
  repo_.write_all_shards();
  testing::ProgramOptions options;
  options.args = {"aggregate", "--root", repo_.root().string(), "--plan", repo_.plan_path().string(),
                  "--inputs", (shards() / "alpha-1").string(), "--inputs", (shards() / "alpha-2").string(),
                  "--inputs", shards().string(), "--output", "ev/evidence.json", "--summary", "ev/summary.md"};
  options.working_directory = repo_.root();
  options.environment["GITHUB_ACTIONS"] = std::nullopt;
  testing::ProgramRun run = testing::run_program(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.standard_output, "");
  EXPECT_THAT(run.standard_error, HasSubstr("duplicate shard result for alpha/"));
  EXPECT_FALSE(fs::exists(repo_.root() / "ev"));

  // Every shard file once, given directly, in an order unlike the plan's.
  options.args = {"aggregate", "--root", repo_.root().string(), "--plan", repo_.plan_path().string(),
                  "--output", "ev/evidence.json", "--summary", "ev/summary.md"};
  for (const char* name : {"beta-3", "alpha-2", "beta-1", "alpha-1", "beta-2"}) {
    options.args.push_back("--inputs");
    options.args.push_back((shards() / name / "shard.json").string());
  }
  run = testing::run_program(options);
  EXPECT_EQ(run.status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "aggregated 3 cases: Passed (1.50s)\n");
  EXPECT_THAT(file_bytes(repo_.root() / "ev" / "summary.md"), StartsWith("# Capability Eval Evidence\n\n- Status: `Passed`"));
}

}  // namespace
}  // namespace ov::eval
