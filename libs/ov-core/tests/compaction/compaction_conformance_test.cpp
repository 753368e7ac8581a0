#include "ov/core/compaction/compaction_conformance.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::core::compaction {
namespace {

using nlohmann::json;

TEST(CompactionConformanceTest, EveryCaseOfTheSuitePasses) {
  std::ifstream in(std::string(OV_TEST_DATA_DIR) + "/../../../../evals/suites/context-compaction-contract/suite.json");
  ASSERT_TRUE(in.good());
  const json suite = json::parse(in);
  for (const auto& entry : suite.at("cases")) {
    const std::string id = entry.at("id").get<std::string>();
    SCOPED_TRACE(id);
    ConformanceCaseResult result;
    try {
      result = compaction_projection_conformance(id);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(result.case_id, id);
    EXPECT_FALSE(result.checks.empty());
    for (const auto& check : result.checks) {
      EXPECT_TRUE(check.passed) << check.id << ": " << check.detail;
    }
    EXPECT_TRUE(result.passed);
  }
}

// The evaluation records are keyed by these ids; their order and tiers are part of the contract.
TEST(CompactionConformanceTest, CasesReportTheirChecksInFixedOrder) {
  struct Case {
    const char* id;
    std::vector<std::uint8_t> tiers;
    std::vector<std::string> checks;
  };
  const Case cases[] = {
      {"tier0-request-projection",
       {0},
       {"tier0.changedEligibleOldResult", "tier0.canonicalUnchanged", "tier0.currentUserProtected",
        "tier0.epochReplayExact", "tier0.sourceGuardFailClosed"}},
      {"tier1-group-admission",
       {1},
       {"tier1.originalCallOrder", "tier1.weightedRichness", "tier1.completeRequestFits", "tier1.c0OverflowTyped"}},
      {"tier2-capacity-projection",
       {2},
       {"tier2.strictProgress", "tier2.protectedSuffixExact", "tier2.replayStable", "tier2.canonicalUnchanged",
        "tier2.manifestBodyFree"}},
      {"tier3-summary-protocol",
       {3},
       {"tier3.allProviderToolShapesSerialized", "tier3.requiredSectionsValidated", "tier3.protectedSuffixPreserved",
        "tier3.summaryInstalledAsSingleBoundary"}},
      {"mid-turn-summary-user-anchor",
       {3},
       {"midTurn.originalUserExact", "midTurn.latestGroupExact", "midTurn.toolResultCannotBeUserAnchor"}},
      {"tier3-recovery-transaction",
       {3, 4},
       {"tier3.recoveryRequired", "tier3.singleAutomaticClaim", "tier3.knownFailureExhaustsAutomaticRetry",
        "tier3.summaryAndMarkerCommitAtomically"}},
      {"tier4-capacity-certificate",
       {4},
       {"tier4.originalRequestActuallyOverflowed", "tier4.completeRequestFitProven",
        "tier4.historyFingerprintMismatchFailsClosed", "tier4.mediaCannotAuthorizeDestructiveRecovery"}},
      {"tier4-emergency-user-anchor",
       {4},
       {"tier4.strictReduction", "tier4.currentUserExactlyOnce", "tier4.currentUserStillLastAnchor",
        "tier4.manifestPublished"}},
      {"overflow-evidence-gate",
       {4},
       {"tier4.typedLocalPreflightClassifiesOverflow", "tier4.textHintDoesNotAuthorizeOverflow",
        "tier4.certificateStillRequired"}},
      {"dispatch-ambiguity-terminal",
       {1, 4},
       {"dispatchUnknown.terminal", "dispatchUnknown.noAutomaticRetry", "currentGroupOverflow.terminal"}},
      {"cross-tier-boundaries",
       {0, 1, 2, 3, 4},
       {"crossTier.cheapProjectionDoesNotFeedSummary", "crossTier.epochIsRequestOnly",
        "crossTier.nextSafeTier3IsDurableState"}},
  };
  ASSERT_EQ(conformance_case_ids().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(conformance_case_ids()[i], c.id);
    const ConformanceCaseResult result = compaction_projection_conformance(c.id);
    EXPECT_EQ(result.tiers, c.tiers);
    std::vector<std::string> ids;
    for (const auto& check : result.checks) {
      ids.push_back(check.id);
    }
    EXPECT_EQ(ids, c.checks);
  }
  // Only the measured checks carry a value.
  const auto tier0 = compaction_projection_conformance("tier0-request-projection");
  EXPECT_EQ(tier0.checks[0].value, 1.0);
  EXPECT_EQ(tier0.checks[0].detail, "cleared 1 eligible old result(s)");
  EXPECT_FALSE(tier0.checks[1].value.has_value());
}

TEST(CompactionConformanceTest, UnknownIdsAreErrors) {
  for (const char* id : {"", "TIER0-REQUEST-PROJECTION", "tier0-request-projection ", "tier5"}) {
    SCOPED_TRACE(id);
    try {
      compaction_projection_conformance(id);
      FAIL() << "ran an unknown case";
    } catch (const ov::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown context compaction eval case ") + id);
    }
  }
}

TEST(CompactionConformanceTest, FixtureHelpers) {
  const json history = build_old_call_history("c1", "body");
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[1]["tool_calls"][0]["function"]["name"], "grep");
  EXPECT_EQ(history[2]["tool_call_id"], "c1");
  EXPECT_EQ(count_sentinel_occurrences(json::array({"TIER4_CURRENT_USER_SENTINEL x TIER4_CURRENT_USER_SENTINEL"})),
            2u);
  EXPECT_EQ(count_sentinel_occurrences(history), 0u);
}

}  // namespace
}  // namespace ov::core::compaction
