#include "ov/eval_spec/suite_digest.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/eval_spec/suite_validation.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::eval_spec {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtureSuite = fs::path(OV_TEST_DATA_DIR) / "suites/core-1";

// The fixture suite's values, as a record: c1 (no asset) and c2 (fixtures/a.patch).
SuiteManifest fixture_manifest() {
  return SuiteManifest{
      .schema_version = "eval-suite.v1",
      .id = "core-1",
      .version = "1.0.0",
      .capability = "coding",
      .adapter = EvalAdapterKind::CodingFixturePatch,
      .tiers = {EvalTier::Weekly, EvalTier::Release},
      .runner_class = "hosted_linux",
      .network_policy = "deny",
      .shards = 2,
      .timeout_seconds = 180,
      .thresholds = {{"weekly", nlohmann::json{{"minPassRate", 1}}}},
      .cases = {EvalCaseSpec{.id = "c1", .path = std::nullopt, .timeout_seconds = std::nullopt, .tags = {"x"}},
                EvalCaseSpec{.id = "c2", .path = "fixtures/a.patch", .timeout_seconds = 30, .tags = {}}},
  };
}

// Expected digests were computed outside this code base: canonical JSON with Python's
// json.dumps(sort_keys=True, separators=(",", ":")) and hashlib.sha256.
constexpr const char* kCase1Digest = "0d4676345c5bf9b41e84a8dafcf26ca16ab5c8f322d080bf72f3ba8c1691b204";
constexpr const char* kCase2Digest = "279496c38411e8bf95aef3f3aaa9da87d1b1211f1ba5b10ff2b0847c17b0d879";
constexpr const char* kSuiteDigest = "745a6879a0293668b0ef340c53043e808ef13b6aff32c21aecb8a1aff98edd03";

TEST(SuiteDigest, MatchesIndependentlyComputedDigests) {
  const SuiteManifest manifest = fixture_manifest();
  EXPECT_EQ(case_digest(manifest.cases[0], kFixtureSuite), kCase1Digest);  // no "assetSha256" key
  EXPECT_EQ(case_digest(manifest.cases[1], kFixtureSuite), kCase2Digest);
  EXPECT_EQ(suite_digest(manifest, kFixtureSuite), kSuiteDigest);
}

TEST(SuiteDigest, ReadManifestDigestsLikeTheRecord) {
  // suite.json lists its keys in another order and writes a threshold as 1.0.
  const SuiteManifest manifest = read_suite_manifest(kFixtureSuite / "suite.json");
  EXPECT_NO_THROW(validate_suite_manifest(manifest, kFixtureSuite));
  EXPECT_EQ(suite_digest(manifest, kFixtureSuite), kSuiteDigest);
}

TEST(SuiteDigest, FollowsAssetBytesAndOrderButNotLocation) {
  testing::TempDir dir;
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  dir.write("a/fixtures/a.patch", "hello\n");
  dir.write("b/fixtures/a.patch", "hello!\n");
  const SuiteManifest manifest = fixture_manifest();

  EXPECT_EQ(suite_digest(manifest, a), kSuiteDigest) << "moving the suite directory changes nothing";
  EXPECT_NE(suite_digest(manifest, b), kSuiteDigest) << "asset bytes are covered";
  EXPECT_EQ(case_digest(manifest.cases[0], b), kCase1Digest);

  SuiteManifest cases_swapped = manifest;
  std::swap(cases_swapped.cases[0], cases_swapped.cases[1]);
  SuiteManifest tiers_swapped = manifest;
  std::swap(tiers_swapped.tiers[0], tiers_swapped.tiers[1]);
  SuiteManifest threshold_changed = manifest;
  threshold_changed.thresholds["weekly"]["minPassRate"] = 0.9;
  for (const SuiteManifest* changed : {&cases_swapped, &tiers_swapped, &threshold_changed}) {
    EXPECT_NE(suite_digest(*changed, a), kSuiteDigest);
  }
}

TEST(SuiteDigest, MissingAssetFailsTheCaseAndTheSuite) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "suite");
  const SuiteManifest manifest = fixture_manifest();
  const std::string message =
      "canonicalizing eval asset " + (fs::canonical(dir.path()) / "suite/fixtures/a.patch").string();
  for (const auto& digest : {std::function<void()>([&] { case_digest(manifest.cases[1], dir.path() / "suite"); }),
                             std::function<void()>([&] { suite_digest(manifest, dir.path() / "suite"); })}) {
    try {
      digest();
      ADD_FAILURE() << "digest of a missing asset succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(ov::error_chain(e).front(), message);
    }
  }
}

}  // namespace
}  // namespace ov::eval_spec
