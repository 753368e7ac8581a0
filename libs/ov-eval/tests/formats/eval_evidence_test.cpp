// The evidence and waiver records: the waiver check, the failed-suite rule, the summary and
// console texts, and strict reading of the records.
#include "ov/eval/eval_evidence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/eval/shard_result.hpp"

namespace ov::eval {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::string kSha(40, 'a');

EvalWaiver complete_waiver() {
  return EvalWaiver{.schema_version = "eval-waiver.v1",
                    .commit_sha = kSha,
                    .tag = "v1.4.0",
                    .reason = "fixture host down",
                    .suites = {"alpha"},
                    .approved_by = "owner",
                    .approved_at = "",
                    .workflow_run_id = "17"};
}

std::string check_error(const EvalWaiver& waiver, std::string_view commit, std::optional<std::string_view> tag) {
  try {
    check_eval_waiver(waiver, commit, tag);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(EvalWaiverCheck, RefusesIncompleteOrForeignWaivers) {
  const std::string incomplete = "waiver is incomplete or targets a different commit";
  const struct {
    const char* name;
    std::function<void(EvalWaiver&)> change;
    std::string commit;
    std::optional<std::string_view> tag;
    std::string message;
  } cases[] = {
      {"complete, no tag compared", [](EvalWaiver& w) { w.tag = "v9"; }, kSha, std::nullopt, ""},
      {"empty approvedAt", [](EvalWaiver&) {}, kSha, "v1.4.0", ""},
      {"other schema", [](EvalWaiver& w) { w.schema_version = "eval-waiver.v2"; }, kSha, std::nullopt, incomplete},
      {"commit in upper case", [](EvalWaiver&) {}, std::string(40, 'A'), std::nullopt, incomplete},
      {"reason of three spaces", [](EvalWaiver& w) { w.reason = "   "; }, kSha, std::nullopt, incomplete},
      {"reason of a tab and newline", [](EvalWaiver& w) { w.reason = "\t\n"; }, kSha, std::nullopt, incomplete},
      {"no suites", [](EvalWaiver& w) { w.suites.clear(); }, kSha, std::nullopt, incomplete},
      {"blank approver", [](EvalWaiver& w) { w.approved_by = ""; }, kSha, std::nullopt, incomplete},
      {"blank run id", [](EvalWaiver& w) { w.workflow_run_id.assign(1, ' '); }, kSha, std::nullopt, incomplete},
      {"other tag", [](EvalWaiver&) {}, kSha, "1.4.0", "waiver tag does not match the release tag"},
      {"incomplete before tag", [](EvalWaiver& w) { w.reason.clear(); }, kSha, "v2", incomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvalWaiver waiver = complete_waiver();
    c.change(waiver);
    EXPECT_EQ(check_error(waiver, c.commit, c.tag), c.message);
  }
}

CaseResult result(std::string suite, std::string id, CaseStatus status) {
  return CaseResult{.suite_id = std::move(suite), .case_id = std::move(id), .status = status};
}

TEST(FailedPolicySuites, PassRateAndInfraErrorsDecide) {
  EvalPolicy policy;
  policy.suites = {{"nine-of-ten", 0.9}, {"strict", 1.0}, {"half", 0.5}, {"empty", 1.0}, {"empty-zero", 0.0},
                   {"infra", 0.0}};
  std::vector<CaseResult> cases;
  for (int i = 0; i < 10; ++i) {
    cases.push_back(result("nine-of-ten", std::to_string(i), i == 0 ? CaseStatus::Failed : CaseStatus::Passed));
    cases.push_back(result("strict", std::to_string(i), i == 0 ? CaseStatus::Failed : CaseStatus::Passed));
  }
  for (int i = 0; i < 4; ++i) {
    cases.push_back(result("half", std::to_string(i), i < 2 ? CaseStatus::Failed : CaseStatus::Passed));
  }
  cases.push_back(result("infra", "x", CaseStatus::Passed));
  cases.push_back(result("infra", "y", CaseStatus::InfraError));
  EXPECT_THAT(failed_policy_suites(policy, cases), ElementsAreArray({"strict", "empty", "infra"}));
}

TEST(AggregateCaseStatus, WorstStatusWins) {
  const struct {
    std::vector<CaseStatus> statuses;
    CaseStatus expected;
  } cases[] = {
      {{}, CaseStatus::Passed},
      {{CaseStatus::Passed, CaseStatus::Passed}, CaseStatus::Passed},
      {{CaseStatus::Passed, CaseStatus::InfraError}, CaseStatus::InfraError},
      {{CaseStatus::InfraError, CaseStatus::Failed}, CaseStatus::Failed},
  };
  for (const auto& c : cases) {
    std::vector<CaseResult> results;
    for (CaseStatus s : c.statuses) results.push_back(result("s", "c", s));
    SCOPED_TRACE(results.size());
    EXPECT_EQ(aggregate_case_status(results), c.expected);
  }
}

EvalEvidence small_evidence() {
  EvalEvidence e;
  e.schema_version = "eval-evidence.v1";
  e.commit_sha = kSha;
  e.source = "github_actions";
  e.app_version = "1.4.0";
  e.tier = EvalTier::Release;
  e.policy_id = "release-policy";
  e.policy_version = "3";
  e.policy_mode = PolicyMode::Enforce;
  e.aggregate_status = CaseStatus::Failed;
  e.started_at = "2026-03-01T08:15:30.250Z";
  e.completed_at = "2026-03-01T08:15:31.750Z";
  e.duration_ms = 1500;
  e.suites = {PlannedSuite{.id = "a|b"}, PlannedSuite{.id = "empty"}};
  e.cases = {result("a|b", "1", CaseStatus::Passed), result("a|b", "2", CaseStatus::Failed),
             result("a|b", "3", CaseStatus::InfraError)};
  return e;
}

TEST(EvidenceTexts, SummaryAndConsoleLine) {
  EvalEvidence e = small_evidence();
  EXPECT_EQ(aggregate_console_line(e), "aggregated 3 cases: Failed (1.50s)\n");
  const std::string table =
      "# Capability Eval Evidence\n\n- Status: `Failed`\n- Commit: `" + kSha +
      "`\n- Tier: `Release`\n- Policy: `release-policy` `3` (`Enforce`)\n- Source: `github_actions`\n"
      "- Dirty: `false`\n- Duration: `1.50s`\n\n| Suite | Passed | Failed | Infra |\n|---|---:|---:|---:|\n"
      "| a|b | 1 | 1 | 1 |\n| empty | 0 | 0 | 0 |\n";
  EXPECT_EQ(evidence_summary_markdown(e), table);

  e.waiver = complete_waiver();
  e.waiver->reason = "host `down` | retry";
  EXPECT_EQ(evidence_summary_markdown(e),
            table + "\n## Audited waiver\n\nApproved by `owner` for `v1.4.0`: host `down` | retry\n");

  e.duration_ms = 0;
  e.dirty = true;
  e.aggregate_status = CaseStatus::InfraError;
  EXPECT_EQ(aggregate_console_line(e), "aggregated 3 cases: InfraError (0.00s)\n");
  EXPECT_THAT(evidence_summary_markdown(e), HasSubstr("- Dirty: `true`\n- Duration: `0.00s`\n"));
  e.duration_ms = 61'005;
  EXPECT_THAT(aggregate_console_line(e), HasSubstr("(61.01s)"));
}

TEST(EvidenceRecords, WriteInFieldOrderAndReadStrictly) {
  EvalEvidence e = small_evidence();
  const std::string without = ov::json::dump(nlohmann::ordered_json(e));
  EXPECT_EQ(without.find("\"waiver\""), std::string::npos);
  EXPECT_EQ(without.rfind("{\"schemaVersion\":\"eval-evidence.v1\",\"commitSha\":", 0), 0u);
  EXPECT_EQ(ov::json::parse_as<EvalEvidence>(without), e);

  e.waiver = complete_waiver();
  const std::string with = ov::json::dump(nlohmann::ordered_json(e));
  EXPECT_THAT(with, HasSubstr("\"waiver\":{\"schemaVersion\":\"eval-waiver.v1\",\"commitSha\":\"" + kSha +
                              "\",\"tag\":\"v1.4.0\",\"reason\""));
  EXPECT_EQ(ov::json::parse_as<EvalEvidence>(with), e);

  const struct {
    const char* name;
    std::string text;
    std::string message;
  } refusals[] = {
      {"evidence member missing", without.substr(0, without.find(",\"dirty\"")) + "}", "missing field `dirty`"},
      {"waiver member missing", [&] {
         nlohmann::json v = nlohmann::json::parse(with);
         v["waiver"].erase("approvedAt");
         return v.dump();
       }(),
       "missing field `approvedAt`"},
      {"waiver member extra", [&] {
         nlohmann::json v = nlohmann::json::parse(with);
         v["waiver"]["note"] = "x";
         return v.dump();
       }(),
       "unknown field `note`"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      ov::json::parse_as<EvalEvidence>(r.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& ex) {
      EXPECT_THAT(error_text(ex), HasSubstr(r.message));
    }
  }
}

TEST(ShardResultRecord, RoundTripsAndRefusesFractionalOrOversizedCounters) {
  ShardResult shard{.schema_version = "eval-shard-result.v1", .reference = kSha, .runner_digest = "r",
                    .suite_id = "alpha", .suite_digest = "d", .shard_index = 2, .shard_total = 3,
                    .started_at = "2026-03-01T08:15:30.250Z", .completed_at = "2026-03-01T08:15:30.250Z",
                    .duration_ms = 0, .cases = {result("alpha", "a1", CaseStatus::Passed)}};
  const std::string text = ov::json::dump(nlohmann::ordered_json(shard));
  EXPECT_EQ(text.rfind("{\"schemaVersion\":\"eval-shard-result.v1\",\"reference\":", 0), 0u);
  EXPECT_EQ(ov::json::parse_as<ShardResult>(text), shard);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"\"shardIndex\":2", "\"shardIndex\":2.5"},
                                 {"\"shardTotal\":3", "\"shardTotal\":65536"},
                                 {"\"durationMs\":0", "\"durationMs\":-1"}}) {
    SCOPED_TRACE(to);
    std::string edited = text;
    edited.replace(edited.find(from), from.size(), to);
    EXPECT_THROW(ov::json::parse_as<ShardResult>(edited), std::exception);
  }
}

}  // namespace
}  // namespace ov::eval
