// `verify-evidence` on evidence that `aggregate` wrote: acceptance, every refusal of an
// edited or foreign evidence file, failed suites under advisory and enforced policies, and
// waivers.
#include "ov/eval/verify_evidence_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/evidence_fixture.hpp"
#include "ov/eval/aggregate_command.hpp"

namespace ov::eval {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::error_lines_of;
using testing::file_bytes;
using testing::kCommit;
using testing::PlannedRepository;
using testing::ScopedEnvironment;

using Json = nlohmann::ordered_json;

// Aggregates every shard of `repo` (as a CI job would) and returns the evidence as JSON.
Json aggregate_all(const PlannedRepository& repo, const std::map<std::string, CaseStatus>& statuses = {},
                   std::optional<Json> waiver = std::nullopt) {
  ScopedEnvironment github("GITHUB_ACTIONS", "true");
  repo.write_all_shards(statuses);
  AggregateCommand c;
  c.plan = repo.plan_path();
  c.inputs = {repo.root() / "shards"};
  c.output = repo.root() / "evidence.json";
  c.summary = repo.root() / "summary.md";
  if (waiver) {
    repo.repo.write("waiver.json", waiver->dump(2));
    c.waiver = repo.root() / "waiver.json";
  }
  aggregate_command(repo.root(), c);
  return Json::parse(file_bytes(c.output));
}

Json waiver_for(std::vector<std::string> suites, std::string tag = "v0.77.0") {
  return Json{{"schemaVersion", "eval-waiver.v1"}, {"commitSha", kCommit}, {"tag", tag},
              {"reason", "known flaky fixture"}, {"suites", suites}, {"approvedBy", "release-owner"},
              {"approvedAt", "2026-03-01T09:00:00Z"}, {"workflowRunId", "4242"}};
}

VerifyEvidenceCommand request(const PlannedRepository& repo, std::optional<std::string> tag = std::nullopt) {
  VerifyEvidenceCommand c;
  c.evidence = repo.root() / "verify" / "evidence.json";
  c.reference = kCommit;
  c.tier = repo.tier;
  c.tag = std::move(tag);
  return c;
}

// Writes `evidence` where request() looks and verifies it.
std::string verify(const PlannedRepository& repo, const Json& evidence, const VerifyEvidenceCommand& c) {
  repo.repo.write("verify/evidence.json", evidence.dump(2));
  return verify_evidence_command(repo.root(), c);
}

TEST(VerifyEvidenceCommand, AcceptsAggregatedEvidenceAndNamesFailedSuites) {
  PlannedRepository repo;
  EXPECT_EQ(verify(repo, aggregate_all(repo), request(repo)),
            "verified Passed evidence for " + kCommit + " (policy Advisory, failed suites: none)\n");
  // beta passes at minPassRate 0.5 only when its one case passed; alpha needs every case.
  EXPECT_EQ(verify(repo, aggregate_all(repo, {{"a1", CaseStatus::Failed}, {"b1", CaseStatus::InfraError}}),
                   request(repo)),
            "verified Failed evidence for " + kCommit + " (policy Advisory, failed suites: alpha, beta)\n");
}

TEST(VerifyEvidenceCommand, RefusesEvidenceThatDoesNotMatchTheRequestOrItself) {
  PlannedRepository repo;
  const Json good = aggregate_all(repo);
  struct Case {
    const char* name;
    std::function<void(Json&, VerifyEvidenceCommand&)> change;
    std::string message;  // "" when the change is accepted
  };
  const Case cases[] = {
      {"undeclared member", [](Json& e, auto&) { e["notes"] = "x"; }, "validating evidence JSON Schema"},
      {"unknown status", [](Json& e, auto&) { e["cases"][0]["status"] = "skipped"; }, "validating evidence JSON Schema"},
      {"waiver null", [](Json& e, auto&) { e["waiver"] = nullptr; }, "validating evidence JSON Schema"},
      {"reference in upper case",
       [](Json&, VerifyEvidenceCommand& c) {
         for (char& ch : c.reference) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       "evidence schema/ref/tier/runner does not match release request"},
      {"other commit", [](Json& e, auto&) { e["commitSha"] = std::string(40, 'a'); },
       "evidence schema/ref/tier/runner does not match release request"},
      {"other tier requested", [](Json&, VerifyEvidenceCommand& c) { c.tier = EvalTier::Release; },
       "evidence schema/ref/tier/runner does not match release request"},
      {"edited runner digest", [](Json& e, auto&) { e["runnerDigest"] = std::string(64, '0'); },
       "evidence schema/ref/tier/runner does not match release request"},
      {"local source", [](Json& e, auto&) { e["source"] = "local"; }, "release evidence must come from GitHub Actions"},
      {"local source allowed",
       [](Json& e, VerifyEvidenceCommand& c) {
         e["source"] = "local";
         c.allow_local = true;
       },
       ""},
      {"dirty", [](Json& e, auto&) { e["dirty"] = true; }, "release evidence was produced from a dirty worktree"},
      {"dirty from GitHub", [](Json& e, VerifyEvidenceCommand& c) {
         e["dirty"] = true;
         c.allow_local = true;
       },
       "release evidence was produced from a dirty worktree"},
      {"dirty local allowed",
       [](Json& e, VerifyEvidenceCommand& c) {
         e["dirty"] = true;
         e["source"] = "local";
         c.allow_local = true;
       },
       ""},
      {"dirty local with a tag",
       [](Json& e, VerifyEvidenceCommand& c) {
         e["dirty"] = true;
         e["source"] = "local";
         c.allow_local = true;
         c.tag = "v0.77.0";
       },
       "release evidence was produced from a dirty worktree"},
      {"other app version", [](Json& e, auto&) { e["appVersion"] = "0.77.1"; },
       "evidence app version 0.77.1 does not match repository version 0.77.0"},
      {"tag with v", [](Json&, VerifyEvidenceCommand& c) { c.tag = "v0.77.0"; }, ""},
      {"tag without v", [](Json&, VerifyEvidenceCommand& c) { c.tag = "0.77.0"; }, ""},
      {"tag with two v", [](Json&, VerifyEvidenceCommand& c) { c.tag = "vv0.77.0"; },
       "evidence app version 0.77.0 does not match release tag vv0.77.0"},
      {"tag with capital V", [](Json&, VerifyEvidenceCommand& c) { c.tag = "V0.77.0"; },
       "evidence app version 0.77.0 does not match release tag V0.77.0"},
      {"edited policy digest", [](Json& e, auto&) { e["policyDigest"] = std::string(64, '0'); },
       "evidence policy does not match repository policy"},
      {"edited policy mode", [](Json& e, auto&) { e["policyMode"] = "enforce"; },
       "evidence policy does not match repository policy"},
      {"edited planned case digest", [](Json& e, auto&) { e["suites"][0]["cases"][0]["digest"] = "00"; },
       "evidence suite/case digests do not match repository assets"},
      {"planned case dropped", [](Json& e, auto&) { e["suites"][0]["cases"].erase(1); },
       "evidence suite/case digests do not match repository assets"},
      {"edited shard count", [](Json& e, auto&) { e["suites"][1]["shards"] = 1; },
       "evidence suite/case digests do not match repository assets"},
      {"case result dropped", [](Json& e, auto&) { e["cases"].erase(2); },
       "evidence does not contain every planned case exactly once"},
      {"case result repeated", [](Json& e, auto&) { e["cases"][2] = e["cases"][0]; }, "duplicate evidence case alpha/a1"},
      {"unplanned case", [](Json& e, auto&) { e["cases"][2]["caseId"] = "zz"; }, "evidence contains unplanned case"},
      {"case in another suite", [](Json& e, auto&) { e["cases"][2]["suiteId"] = "alpha"; }, "evidence contains unplanned case"},
      {"edited case digest", [](Json& e, auto&) { e["cases"][0]["caseDigest"] = "00"; },
       "evidence case digest mismatch for a1"},
      {"failed case left passed overall", [](Json& e, auto&) { e["cases"][1]["status"] = "failed"; },
       "evidence aggregate status does not match its case results"},
      {"duration one millisecond off", [](Json& e, auto&) { e["durationMs"] = 1501; },
       "evidence duration does not match its timestamps"},
      {"completion before start", [](Json& e, auto&) { e["completedAt"] = "2026-03-01T08:00:00.000Z"; },
       "completedAt precedes startedAt"},
      {"unparsable start", [](Json& e, auto&) { e["startedAt"] = "soon"; }, "parsing evidence startedAt"},
      {"artifact dropped", [](Json& e, auto&) { e["artifacts"].erase(0); },
       "evidence does not contain one artifact digest per planned shard"},
      {"artifact path repeated", [](Json& e, auto&) { e["artifacts"][1]["path"] = e["artifacts"][0]["path"]; },
       "evidence contains duplicate artifact path alpha-1/shard.json"},
      {"artifact digest in upper case",
       [](Json& e, auto&) {
         std::string d = e["artifacts"][0]["sha256"];
         for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         e["artifacts"][0]["sha256"] = d;
       },
       ""},
      {"artifact digest of 63 characters",
       [](Json& e, auto&) { e["artifacts"][0]["sha256"] = std::string(63, 'a'); },
       "evidence artifact alpha-1/shard.json has an invalid SHA-256"},
      {"artifact digest of 65 characters",
       [](Json& e, auto&) { e["artifacts"][0]["sha256"] = std::string(65, 'a'); },
       "evidence artifact alpha-1/shard.json has an invalid SHA-256"},
      {"artifact digest not hexadecimal",
       [](Json& e, auto&) { e["artifacts"][0]["sha256"] = std::string(64, 'g'); },
       "evidence artifact alpha-1/shard.json has an invalid SHA-256"},
      {"waiver on weekly evidence", [](Json& e, auto&) { e["waiver"] = waiver_for({"alpha"}); },
       "waivers are only valid for release-tier evidence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json evidence = good;
    VerifyEvidenceCommand command = request(repo);
    c.change(evidence, command);
    const std::string error = error_lines_of([&] { verify(repo, evidence, command); });
    if (c.message.empty()) {
      EXPECT_EQ(error, "(no error)");
    } else {
      EXPECT_THAT(error, HasSubstr(c.message));
    }
  }
}

TEST(VerifyEvidenceCommand, RefusesRepeatedKeysAndEvidenceOfChangedAssets) {
  PlannedRepository repo;
  const Json good = aggregate_all(repo);
  const std::string text = good.dump(2);
  repo.repo.write("verify/evidence.json", "{\"dirty\": true," + text.substr(1));
  EXPECT_THAT(error_lines_of([&] { verify_evidence_command(repo.root(), request(repo)); }),
              HasSubstr("duplicate field `dirty`"));
  repo.repo.write("verify/evidence.json", text.substr(0, text.size() / 2));
  EXPECT_THAT(error_lines_of([&] { verify_evidence_command(repo.root(), request(repo)); }), HasSubstr("parsing JSON"));

  repo.repo.write("evals/suites/alpha/cases/a1.txt", "changed after the run\n");
  EXPECT_THAT(error_lines_of([&] { verify(repo, good, request(repo)); }),
              HasSubstr("evidence suite/case digests do not match repository assets"));
}

// A release policy that runs alpha (every case must pass) and beta (half must pass).
void make_release_policy(PlannedRepository& repo, const char* mode) {
  Json beta = Json::parse(file_bytes(repo.root() / "evals/suites/beta/suite.json"));
  beta["tiers"] = {"weekly", "release"};
  repo.repo.write("evals/suites/beta/suite.json", beta.dump(2));
  Json policy = Json::parse(file_bytes(repo.root() / "evals/policy/release.json"));
  policy["mode"] = mode;
  policy["suites"] = Json::array({Json{{"id", "alpha"}}, Json{{"id", "beta"}, {"minPassRate", 0.5}}});
  repo.repo.write("evals/policy/release.json", policy.dump(2));
  repo.replan();
}

TEST(VerifyEvidenceCommand, EnforcedPolicyNeedsAWaiverCoveringEveryFailedSuite) {
  PlannedRepository repo(EvalTier::Release);
  make_release_policy(repo, "enforce");
  const std::map<std::string, CaseStatus> alpha_failed{{"a1", CaseStatus::Failed}};
  EXPECT_THAT(error_lines_of([&] { verify(repo, aggregate_all(repo, alpha_failed), request(repo, "v0.77.0")); }),
              HasSubstr("enforced eval policy failed suites: alpha"));
  EXPECT_THAT(error_lines_of([&] {
                verify(repo, aggregate_all(repo, {{"a2", CaseStatus::Failed}, {"b1", CaseStatus::InfraError}}),
                       request(repo, "v0.77.0"));
              }),
              HasSubstr("enforced eval policy failed suites: alpha, beta"));

  const Json waived = aggregate_all(repo, alpha_failed, waiver_for({"alpha"}));
  EXPECT_EQ(verify(repo, waived, request(repo, "v0.77.0")),
            "verified Failed evidence for " + kCommit + " (policy Enforce, failed suites: alpha)\n");

  struct Case {
    const char* name;
    Json waiver;
    std::optional<std::string> tag;
    std::string message;
  };
  const Case cases[] = {
      {"no tag requested", waiver_for({"alpha"}), std::nullopt, "waived evidence requires a release tag"},
      {"waiver for another release", waiver_for({"alpha"}, "v0.76.0"), "v0.77.0", "waiver tag does not match the release tag"},
      {"waiver for another commit", [] { Json w = waiver_for({"alpha"}); w["commitSha"] = std::string(40, 'b'); return w; }(),
       "v0.77.0", "waiver is incomplete or targets a different commit"},
      {"suite outside the policy", waiver_for({"gamma", "alpha", "alpha"}), "v0.77.0", "waiver contains unknown suite gamma"},
      {"suite named twice", waiver_for({"alpha", "alpha", "gamma"}), "v0.77.0", "waiver contains duplicate suite alpha"},
      {"failed suite not covered", waiver_for({"beta"}), "v0.77.0", "waiver does not cover every failed suite"},
      {"blank approver", [] { Json w = waiver_for({"alpha"}); w["approvedBy"] = " "; return w; }(), "v0.77.0",
       "waiver is incomplete or targets a different commit"},
      {"extra waiver member", [] { Json w = waiver_for({"alpha"}); w["extra"] = 1; return w; }(), "v0.77.0",
       "unknown field `extra`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json evidence = waived;
    evidence["waiver"] = c.waiver;
    EXPECT_THAT(error_lines_of([&] { verify(repo, evidence, request(repo, c.tag)); }), HasSubstr(c.message));
  }
}

TEST(VerifyEvidenceCommand, AdvisoryPolicyAcceptsFailedSuitesAndListsThem) {
  PlannedRepository repo(EvalTier::Release);
  make_release_policy(repo, "advisory");
  EXPECT_EQ(verify(repo, aggregate_all(repo, {{"a1", CaseStatus::Failed}, {"b1", CaseStatus::Failed}}),
                   request(repo, "0.77.0")),
            "verified Failed evidence for " + kCommit + " (policy Advisory, failed suites: alpha, beta)\n");
}

TEST(VerifyEvidenceCommand, ProgramPrintsTheLineOnlyOnSuccess) {
  PlannedRepository repo;
  repo.repo.write("verify/evidence.json", aggregate_all(repo).dump(2));
  testing::ProgramOptions options;
  options.args = {"verify-evidence", "--root", repo.root().string(), "--evidence",
                  (repo.root() / "verify" / "evidence.json").string(), "--ref", kCommit, "--tier", "weekly"};
  testing::ProgramRun run = testing::run_program(options);
  EXPECT_EQ(run.status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "verified Passed evidence for " + kCommit + " (policy Advisory, failed suites: none)\n");

  options.args.push_back("--tag");
  options.args.push_back("v1.0.0");
  run = testing::run_program(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.standard_output, "");
  EXPECT_EQ(run.standard_error, "Error: evidence app version 0.77.0 does not match release tag v1.0.0\n");
}

}  // namespace
}  // namespace ov::eval
