#include "ov/eval/eval_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "formats/temp_repository.hpp"
#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/eval/json_file.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::eval {
namespace {

using ov::testing::error_of;

using testing::read_file_bytes;
using testing::TempRepository;

const std::filesystem::path kPlanFixture = std::filesystem::path(OV_TEST_DATA_DIR) / "eval_plan.json";

TEST(EvalPlanFile, RoundTripsByteForByte) {
  const EvalPlan plan = read_eval_plan(kPlanFixture);
  ASSERT_EQ(plan.suites.size(), 2u);
  EXPECT_EQ(plan.tier, EvalTier::Weekly);
  EXPECT_EQ(plan.suites[0].adapter, ov::eval_spec::EvalAdapterKind::DreamingGolden);
  EXPECT_EQ(plan.suites[0].cases[0].path, std::optional<std::string>("cases/merge-duplicates.json"));
  EXPECT_EQ(plan.suites[0].cases[1].path, std::nullopt);

  TempRepository dir;
  const std::filesystem::path out = dir.root() / "out" / "nested" / "plan.json";
  write_json_file(out, nlohmann::ordered_json(plan));
  EXPECT_EQ(read_file_bytes(out), read_file_bytes(kPlanFixture));
  EXPECT_EQ(read_eval_plan(out), plan);
}

TEST(EvalPlanFile, RefusesMalformedPlansUnderTheParsingContext) {
  const nlohmann::ordered_json fixture = nlohmann::ordered_json::parse(read_file_bytes(kPlanFixture));
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> edit;
    const char* cause;
  };
  const Case cases[] = {
      {"extra key", [](auto& p) { p["createdAt"] = "2026-12-17T00:00:00.000Z"; }, "unknown field `createdAt`"},
      {"missing suites", [](auto& p) { p.erase("suites"); }, "missing field `suites`"},
      {"nightly tier", [](auto& p) { p["tier"] = "nightly"; }, "unknown variant `nightly`"},
      {"shards beyond 16 bits", [](auto& p) { p["suites"][0]["shards"] = 65536; },
       "invalid value: integer `65536`"},
      {"case key typo", [](auto& p) { p["suites"][0]["cases"][0]["timeout"] = 5; }, "unknown field `timeout`"},
      {"reference as number", [](auto& p) { p["reference"] = 12; }, "invalid type: integer `12`"},
  };
  TempRepository dir;
  const std::filesystem::path path = dir.root() / "plan.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::ordered_json plan = fixture;
    c.edit(plan);
    dir.write("plan.json", plan.dump(2));
    const std::string error = error_of([&] { read_eval_plan(path); });
    EXPECT_THAT(error, ::testing::StartsWith("parsing JSON " + path.string() + ": "));
    EXPECT_THAT(error, ::testing::HasSubstr(c.cause));
  }

  dir.write("plan.json", read_file_bytes(kPlanFixture) + "\n  \n");
  EXPECT_EQ(read_eval_plan(path).suites.size(), 2u) << "white space after the plan is fine";
  dir.write("plan.json", read_file_bytes(kPlanFixture) + "{}");
  EXPECT_THAT(error_of([&] { read_eval_plan(path); }), ::testing::HasSubstr("trailing characters"));
  EXPECT_THAT(error_of([&] { read_eval_plan(dir.root() / "absent.json"); }),
              ::testing::StartsWith("reading JSON " + (dir.root() / "absent.json").string()));
}

TEST(EvalPlanFile, ReaderLeavesValueChecksToVerification) {
  nlohmann::ordered_json plan = nlohmann::ordered_json::parse(read_file_bytes(kPlanFixture));
  plan["schemaVersion"] = "eval-plan.v0";
  plan["reference"] = "HEAD";
  plan["policyDigest"] = "";
  EXPECT_EQ(ov::json::parse_as<EvalPlan>(plan.dump()).reference, "HEAD");
}

TEST(ShardMatrix, OneEntryPerShardInPlanOrder) {
  EvalPlan plan = read_eval_plan(kPlanFixture);
  PlannedSuite empty = plan.suites[0];
  empty.id = "no-shards";
  empty.shards = 0;
  plan.suites.push_back(empty);

  EXPECT_EQ(ov::json::dump(shard_matrix_json(plan)),
            R"({"include":[)"
            R"({"profile":"debug","shard":"1/2","shardIndex":1,"shardTotal":2,"suite":"dreaming"},)"
            R"({"profile":"debug","shard":"2/2","shardIndex":2,"shardTotal":2,"suite":"dreaming"},)"
            R"({"profile":"release","shard":"1/1","shardIndex":1,"shardTotal":1,"suite":"retrieval-scale"}]})");
}

TEST(ShardMatrix, LargestShardCountDoesNotWrap) {
  EvalPlan plan;
  plan.suites.push_back(PlannedSuite{.id = "wide", .shards = 65535});
  const std::vector<ShardMatrixEntry> entries = build_shard_matrix_entries(plan);
  ASSERT_EQ(entries.size(), 65535u);
  EXPECT_EQ(entries.back().shard, "65535/65535");
  EXPECT_EQ(entries.back().shard_index, 65535);
}

}  // namespace
}  // namespace ov::eval
