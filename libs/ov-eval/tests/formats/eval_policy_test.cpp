#include "ov/eval/eval_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "formats/temp_repository.hpp"
#include "ov/base/error.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::eval {
namespace {

using ov::testing::error_of;

using ::testing::StartsWith;
using testing::TempRepository;

// A valid weekly policy; the second suite leaves minPassRate and the policy leaves
// performanceBlocking and maxDurationSeconds to their defaults.
nlohmann::ordered_json base_policy() {
  return nlohmann::ordered_json::parse(R"({
    "schemaVersion": "eval-policy.v1",
    "id": "weekly-default",
    "version": "2026.12",
    "tier": "weekly",
    "mode": "enforce",
    "allowedAdapters": ["dreaming_golden", "memory_retrieval_scale"],
    "suites": [{"id": "dreaming", "minPassRate": 0.5}, {"id": "retrieval-scale"}]
  })");
}

class EvalPolicyTest : public ::testing::Test {
 protected:
  std::filesystem::path write_policy(EvalTier tier, const nlohmann::ordered_json& policy) {
    return repo_.write(std::filesystem::path("evals/policy") /
                           (std::string(ov::eval_spec::to_string(tier)) + ".json"),
                       policy.dump(2));
  }
  std::string load_error(const nlohmann::ordered_json& policy, EvalTier tier = EvalTier::Weekly) {
    write_policy(tier, policy);
    return error_of([&] { load_eval_policy(repo_.root(), tier); });
  }

  TempRepository repo_;
};

TEST_F(EvalPolicyTest, LoadsWithDefaultsApplied) {
  write_policy(EvalTier::Weekly, base_policy());
  const EvalPolicy policy = load_eval_policy(repo_.root(), EvalTier::Weekly);

  const EvalPolicy expected{
      .schema_version = "eval-policy.v1",
      .id = "weekly-default",
      .version = "2026.12",
      .tier = EvalTier::Weekly,
      .mode = PolicyMode::Enforce,
      .allowed_adapters = {SuiteAdapter::DreamingGolden, SuiteAdapter::MemoryRetrievalScale},
      .suites = {{"dreaming", 0.5}, {"retrieval-scale", 1.0}},
      .performance_blocking = false,
      .max_duration_seconds = 1800,
  };
  EXPECT_EQ(policy, expected);
  EXPECT_EQ(eval_policy_path(repo_.root(), EvalTier::Release),
            repo_.root() / "evals" / "policy" / "release.json");
}

TEST_F(EvalPolicyTest, DigestCoversContentNotLayout) {
  write_policy(EvalTier::Weekly, base_policy());
  const std::string digest = policy_digest(load_eval_policy(repo_.root(), EvalTier::Weekly));
  // sha256 of the sorted compact object with the defaults stated (computed independently).
  EXPECT_EQ(digest, "35e33af1211a2bfb33515e64c530a355c67763dcec9c85fce1eb57306e48ab38");

  nlohmann::ordered_json stated = base_policy();
  stated["suites"][1]["minPassRate"] = 1.0;
  stated["performanceBlocking"] = false;
  stated["maxDurationSeconds"] = 1800;
  nlohmann::ordered_json reordered = nlohmann::ordered_json::object();
  for (auto it = stated.rbegin(); it != stated.rend(); ++it) reordered[it.key()] = it.value();
  write_policy(EvalTier::Weekly, reordered);
  EXPECT_EQ(policy_digest(load_eval_policy(repo_.root(), EvalTier::Weekly)), digest);

  nlohmann::ordered_json swapped = base_policy();
  swapped["allowedAdapters"] = {"memory_retrieval_scale", "dreaming_golden"};
  write_policy(EvalTier::Weekly, swapped);
  EXPECT_NE(policy_digest(load_eval_policy(repo_.root(), EvalTier::Weekly)), digest);
}

TEST_F(EvalPolicyTest, AcceptsBoundaryValues) {
  struct Case {
    const char* name;
    const char* pointer;
    nlohmann::ordered_json value;
  };
  const Case cases[] = {
      {"pass rate 0", "/suites/0/minPassRate", 0},
      {"pass rate 1", "/suites/0/minPassRate", 1},
      {"adapter twice", "/allowedAdapters", {"dreaming_golden", "dreaming_golden"}},
      {"one-second budget", "/maxDurationSeconds", 1},
      {"advisory", "/mode", "advisory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::ordered_json policy = base_policy();
    policy[nlohmann::ordered_json::json_pointer(c.pointer)] = c.value;
    EXPECT_EQ(load_error(policy), "");
  }
}

TEST_F(EvalPolicyTest, RefusesRuleViolationsWithTheFirstFailingRule) {
  struct Case {
    const char* name;
    const char* pointer;
    nlohmann::ordered_json value;
    const char* message;
  };
  const Case cases[] = {
      {"schema", "/schemaVersion", "eval-policy.v2", "policy weekly-default has unsupported schemaVersion"},
      {"empty id", "/id", "", "policy id must contain only ASCII letters, numbers, '-' or '_': "},
      {"id with a space", "/id", "week ly",
       "policy id must contain only ASCII letters, numbers, '-' or '_': week ly"},
      {"blank version", "/version", " ", "policy weekly-default must declare version and suites"},
      {"no suites", "/suites", nlohmann::ordered_json::array(),
       "policy weekly-default must declare version and suites"},
      {"performance blocking", "/performanceBlocking", true,
       "v1 performance metrics must remain advisory"},
      {"zero budget", "/maxDurationSeconds", 0, "policy maxDurationSeconds must be positive"},
      {"no adapters", "/allowedAdapters", nlohmann::ordered_json::array(),
       "policy weekly-default allows an unsupported adapter"},
      {"suite id with a slash", "/suites/1/id", "../etc",
       "policy suite id must contain only ASCII letters, numbers, '-' or '_': ../etc"},
      {"pass rate above 1", "/suites/0/minPassRate", 1.0000001,
       "policy suite dreaming minPassRate must be 0..=1"},
      {"negative pass rate", "/suites/0/minPassRate", -0.25,
       "policy suite dreaming minPassRate must be 0..=1"},
      {"duplicate suite", "/suites/1/id", "dreaming",
       "policy weekly-default contains duplicate suite dreaming"},
      {"tier of the other file", "/tier", "release",
       "policy weekly-default tier does not match file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::ordered_json policy = base_policy();
    policy[nlohmann::ordered_json::json_pointer(c.pointer)] = c.value;
    EXPECT_EQ(load_error(policy), c.message);
  }
}

TEST_F(EvalPolicyTest, PerformanceRuleComesBeforeTheBudgetRule) {
  nlohmann::ordered_json policy = base_policy();
  policy["performanceBlocking"] = true;
  policy["maxDurationSeconds"] = 0;
  EXPECT_EQ(load_error(policy), "v1 performance metrics must remain advisory");
}

TEST_F(EvalPolicyTest, ReleaseFileDeclaringWeeklyIsRefusedAfterTheOtherRules) {
  EXPECT_EQ(load_error(base_policy(), EvalTier::Release),
            "policy weekly-default tier does not match file name");
}

TEST_F(EvalPolicyTest, RefusesMalformedFilesUnderTheParsingContext) {
  const std::string path = (repo_.root() / "evals/policy/weekly.json").string();
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> edit;
    const char* cause;
  };
  const Case cases[] = {
      {"extra member", [](auto& p) { p["owner"] = "qa"; }, "unknown field `owner`"},
      {"missing mode", [](auto& p) { p.erase("mode"); }, "missing field `mode`"},
      {"unknown mode", [](auto& p) { p["mode"] = "strict"; }, "unknown variant `strict`"},
      {"capitalised adapter", [](auto& p) { p["allowedAdapters"][0] = "Dreaming_golden"; },
       "unknown variant `Dreaming_golden`"},
      {"nightly tier", [](auto& p) { p["tier"] = "nightly"; }, "unknown variant `nightly`"},
      {"negative budget", [](auto& p) { p["maxDurationSeconds"] = -1; }, "invalid value: integer `-1`"},
      {"fractional budget", [](auto& p) { p["maxDurationSeconds"] = 1.5; }, "invalid type: floating point `1.5`"},
      {"suite extra member", [](auto& p) { p["suites"][0]["weight"] = 2; }, "unknown field `weight`"},
      {"suite without id", [](auto& p) { p["suites"][1].erase("id"); }, "missing field `id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::ordered_json policy = base_policy();
    c.edit(policy);
    const std::string error = load_error(policy);
    EXPECT_THAT(error, StartsWith("parsing JSON " + path + ": "));
    EXPECT_THAT(error, ::testing::HasSubstr(c.cause));
  }
  EXPECT_THAT(error_of([&] { load_eval_policy(repo_.root(), EvalTier::Release); }),
              StartsWith("reading JSON " + (repo_.root() / "evals/policy/release.json").string()));
}

}  // namespace
}  // namespace ov::eval
