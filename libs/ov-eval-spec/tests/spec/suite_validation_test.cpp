#include "ov/eval_spec/suite_validation.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/testing/temp_dir.hpp"

namespace ov::eval_spec {
namespace {

namespace fs = std::filesystem;

std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(passed)";
}

TEST(EvalIdentifier, AcceptsOnlyAsciiLettersDigitsDashAndUnderscore) {
  struct Case {
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"core-1", true}, {"A_b", true}, {"0", true}, {"-", true}, {std::string(300, 'x'), true},
      {"", false},      {"a b", false}, {"a.b", false}, {" a", false}, {"caf\xc3\xa9", false},
      {"a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value '" + c.value + "'");
    const std::string expected =
        c.valid ? "(passed)" : "suite id must contain only ASCII letters, numbers, '-' or '_': " + c.value;
    EXPECT_EQ(failure_of([&] { validate_eval_identifier("suite id", c.value); }), expected);
  }
}

class SuiteValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("suite/fixtures/a.patch", "patch\n");
    dir_.write("outside.txt", "x\n");
    valid_ = SuiteManifest{
        .schema_version = "eval-suite.v1",
        .id = "core-1",
        .version = "1.0.0",
        .capability = "coding",
        .adapter = EvalAdapterKind::CodingFixturePatch,
        .tiers = {EvalTier::Weekly},
        .runner_class = "hosted_linux",
        .network_policy = "deny",
        .shards = 1,
        .timeout_seconds = 180,
        .thresholds = {},
        .cases = {EvalCaseSpec{.id = "a", .path = "fixtures/a.patch", .timeout_seconds = 60, .tags = {}},
                  EvalCaseSpec{.id = "b", .path = std::nullopt, .timeout_seconds = std::nullopt, .tags = {}}},
    };
  }

  testing::TempDir dir_;
  fs::path suite_dir_ = dir_.path() / "suite";
  SuiteManifest valid_;
};

TEST_F(SuiteValidationTest, ReportsTheFirstViolation) {
  struct Case {
    const char* name;
    void (*change)(SuiteManifest&);
    std::string message;  // "(passed)" when valid
  };
  // One-character literals go through std::string: g++ 12 warns falsely
  // (-Wstringop-overflow) when operator=(const char*) of length 1 is inlined here.
  const Case cases[] = {
      {"valid", [](SuiteManifest&) {}, "(passed)"},
      {"schema version 2 fails first", [](SuiteManifest& m) {
         m = SuiteManifest{};
         m.schema_version = "eval-suite.v2";
       }, "suite  has unsupported schemaVersion"},
      {"empty suite id", [](SuiteManifest& m) { m.id = ""; },
       "suite id must contain only ASCII letters, numbers, '-' or '_': "},
      {"suite id with a point", [](SuiteManifest& m) { m.id = "core.1"; },
       "suite id must contain only ASCII letters, numbers, '-' or '_': core.1"},
      {"capability with a space", [](SuiteManifest& m) { m.capability = "a b"; },
       "capability must contain only ASCII letters, numbers, '-' or '_': a b"},
      {"blank version", [](SuiteManifest& m) { m.version = "  "; }, "suite core-1 has an empty version"},
      {"empty version", [](SuiteManifest& m) { m.version = ""; }, "suite core-1 has an empty version"},
      {"no-break space version", [](SuiteManifest& m) { m.version = "\xc2\xa0"; }, "suite core-1 has an empty version"},
      {"version 0", [](SuiteManifest& m) { m.version = std::string("0"); }, "(passed)"},
      {"runner class", [](SuiteManifest& m) { m.runner_class = "self_hosted"; },
       "suite core-1 runnerClass must be hosted_linux in v1"},
      {"network policy", [](SuiteManifest& m) { m.network_policy = "allow"; },
       "suite core-1 networkPolicy must be deny in v1"},
      {"shards 0", [](SuiteManifest& m) { m.shards = 0; }, "suite core-1 shards must be between 1 and 64"},
      {"shards 65", [](SuiteManifest& m) { m.shards = 65; }, "suite core-1 shards must be between 1 and 64"},
      {"shards 64", [](SuiteManifest& m) { m.shards = 64; }, "(passed)"},
      {"timeout 0", [](SuiteManifest& m) { m.timeout_seconds = 0; },
       "suite core-1 timeoutSeconds must be between 1 and 900"},
      {"timeout 901", [](SuiteManifest& m) { m.timeout_seconds = 901; },
       "suite core-1 timeoutSeconds must be between 1 and 900"},
      {"timeout 900", [](SuiteManifest& m) { m.timeout_seconds = 900; }, "(passed)"},
      {"no tiers", [](SuiteManifest& m) { m.tiers.clear(); }, "suite core-1 must declare tiers and cases"},
      {"no cases", [](SuiteManifest& m) { m.cases.clear(); }, "suite core-1 must declare tiers and cases"},
      {"bad case id", [](SuiteManifest& m) { m.cases.at(1).id = "b!"; },
       "case id must contain only ASCII letters, numbers, '-' or '_': b!"},
      {"duplicate case", [](SuiteManifest& m) { m.cases.at(1).id = std::string("a"); }, "suite core-1 contains duplicate case a"},
      {"ids differ by case", [](SuiteManifest& m) { m.cases.at(1).id = std::string("A"); }, "(passed)"},
      {"case timeout 0", [](SuiteManifest& m) { m.cases.at(1).timeout_seconds = 0; },
       "suite core-1 case b timeout must be 1..=900"},
      {"case timeout 901", [](SuiteManifest& m) { m.cases.at(0).timeout_seconds = 901; },
       "suite core-1 case a timeout must be 1..=900"},
      {"case timeout 900", [](SuiteManifest& m) { m.cases.at(0).timeout_seconds = 900; }, "(passed)"},
      {"case path climbs out", [](SuiteManifest& m) { m.cases.at(1).path = "../outside.txt"; },
       "eval asset path may not contain parent/root components: ../outside.txt"},
      {"suite checks come before case checks", [](SuiteManifest& m) {
         m.cases.at(0).id = "bad id";
         m.timeout_seconds = 0;
       }, "suite core-1 timeoutSeconds must be between 1 and 900"},
      {"cases are checked in order", [](SuiteManifest& m) {
         m.cases.at(0).path = "/abs";
         m.cases.at(1).id = std::string("a");
       }, "eval asset path must be a non-empty relative path: /abs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SuiteManifest manifest = valid_;
    c.change(manifest);
    const SuiteManifest before = manifest;
    EXPECT_EQ(failure_of([&] { validate_suite_manifest(manifest, suite_dir_); }), c.message);
    EXPECT_EQ(suite_manifest_text(manifest), suite_manifest_text(before)) << "validation changed the record";
  }
}

TEST_F(SuiteValidationTest, MissingAssetFailsWithItsCanonicalPath) {
  valid_.cases[0].path = "fixtures/missing.patch";
  const std::string expected =
      "canonicalizing eval asset " + (fs::canonical(suite_dir_) / "fixtures/missing.patch").string();
  EXPECT_EQ(failure_of([&] { validate_suite_manifest(valid_, suite_dir_); }), expected);
}

}  // namespace
}  // namespace ov::eval_spec
