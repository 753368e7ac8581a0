// Reading and writing of the shared evaluation records: the deterministic plan and result
// records and the trial check/trace records.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/eval_runtime/deterministic_records.hpp"
#include "ov/eval_runtime/trial_check_records.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::eval_runtime {
namespace {

using ::testing::HasSubstr;

std::string read_fixture(const char* name) {
  std::ifstream in(std::filesystem::path(OV_TEST_DATA_DIR) / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads `text` as a T and writes it back compactly in declaration order.
template <class T>
std::string rewrite_compact(std::string_view text) {
  return ov::json::dump(nlohmann::ordered_json(ov::json::parse_as<T>(text)));
}

// Reads `text` as a T and writes it back as a record file is written.
template <class T>
std::string rewrite_pretty(std::string_view text) {
  return ov::json::dump_pretty(nlohmann::ordered_json(ov::json::parse_as<T>(text)));
}

// The reader's message for `text`, or "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  try {
    ov::json::parse_as<T>(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(EvaluationRecords, FixturesRoundTripByteForByte) {
  struct Case {
    const char* fixture;
    std::string (*rewrite)(std::string_view);
  };
  const Case cases[] = {
      {"case_result.json", &rewrite_pretty<CaseResult>},
      {"planned_suite.json", &rewrite_pretty<PlannedSuite>},
      {"model_campaign_check.json", &rewrite_pretty<ModelCampaignCheck>},
      {"model_campaign_event.json", &rewrite_pretty<ModelCampaignEvent>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string text = read_fixture(c.fixture);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(c.rewrite(text), text);
  }
}

TEST(EvaluationRecords, FixtureValuesLandInTheirFields) {
  const CaseResult result = ov::json::parse_as<CaseResult>(read_fixture("case_result.json"));
  EXPECT_EQ(result.status, EvalStatus::Failed);
  EXPECT_EQ(result.attempt, 2);
  ASSERT_EQ(result.checks.size(), 3u);
  EXPECT_EQ(result.checks[1].metric, std::optional<double>(12.5));
  EXPECT_TRUE(result.checks[1].advisory);
  EXPECT_EQ(result.error, std::optional<std::string>("1 check failed"));

  const PlannedSuite suite = ov::json::parse_as<PlannedSuite>(read_fixture("planned_suite.json"));
  EXPECT_EQ(suite.adapter, SuiteAdapter::KnowledgeRetrievalEvidence);
  EXPECT_EQ(suite.shards, 2);
  EXPECT_EQ(suite.cases[1].path, std::nullopt);
}

TEST(EvaluationRecords, ReadsTheLenientFormsAndWritesTheCanonicalOne) {
  struct Case {
    const char* name;
    std::string (*rewrite)(std::string_view);
    const char* input;
    const char* written;
  };
  const Case cases[] = {
      {"attempt 255", &rewrite_compact<CaseResult>,
       R"({"suiteId":"s","caseId":"c","caseDigest":"d","status":"passed","durationMs":0,"attempt":255,"checks":[]})",
       R"({"suiteId":"s","caseId":"c","caseDigest":"d","status":"passed","durationMs":0,"attempt":255,"checks":[]})"},
      {"null error is no error", &rewrite_compact<CaseResult>,
       R"({"checks":[],"error":null,"attempt":1,"durationMs":18446744073709551615,"status":"infra_error","caseDigest":"d","caseId":"c","suiteId":"s"})",
       R"({"suiteId":"s","caseId":"c","caseDigest":"d","status":"infra_error","durationMs":18446744073709551615,"attempt":1,"checks":[]})"},
      {"integer metric", &rewrite_compact<EvalCheck>,
       R"({"name":"n","status":"passed","detail":"","metric":3})",
       R"({"name":"n","status":"passed","detail":"","metric":3.0,"advisory":false})"},
      {"null metric", &rewrite_compact<EvalCheck>,
       R"({"name":"n","status":"failed","detail":"x","metric":null,"advisory":true})",
       R"({"name":"n","status":"failed","detail":"x","advisory":true})"},
      {"status as single-key map", &rewrite_compact<EvalCheck>,
       R"({"name":"n","status":{"infra_error":null},"detail":""})",
       R"({"name":"n","status":"infra_error","detail":"","advisory":false})"},
      {"check as array of three", &rewrite_compact<EvalCheck>, R"(["n","passed","d"])",
       R"({"name":"n","status":"passed","detail":"d","advisory":false})"},
      {"check as full array", &rewrite_compact<EvalCheck>, R"(["n","passed","d",0.5,true])",
       R"({"name":"n","status":"passed","detail":"d","metric":0.5,"advisory":true})"},
      {"null path", &rewrite_compact<PlannedCase>,
       R"({"id":"c","path":null,"digest":"d","timeoutSeconds":900})",
       R"({"id":"c","digest":"d","timeoutSeconds":900})"},
      {"case as array with inner optional", &rewrite_compact<PlannedCase>, R"(["c",null,"d",5])",
       R"({"id":"c","digest":"d","timeoutSeconds":5})"},
      {"adapter as single-key map", &rewrite_compact<PlannedSuite>,
       R"({"id":"s","version":"1","capability":"c","adapter":{"dreaming_golden":null},"digest":"d","shards":65535,"cases":[]})",
       R"({"id":"s","version":"1","capability":"c","adapter":"dreaming_golden","digest":"d","shards":65535,"cases":[]})"},
      {"artifact digest", &rewrite_compact<ArtifactDigest>, R"({"sha256":"h","path":"shards/a.json"})",
       R"({"path":"shards/a.json","sha256":"h"})"},
      {"check without artifact hashes", &rewrite_compact<ModelCampaignCheck>,
       R"({"id":"c","passed":false,"blocking":true,"detail":"","metric":null})",
       R"({"id":"c","passed":false,"blocking":true,"detail":"","artifactHashes":[]})"},
      {"event without key and attributes", &rewrite_compact<ModelCampaignEvent>,
       R"({"seq":1,"event":"e","timestampMs":2,"spanId":"s","parentSpanId":"p","status":"ok","durationMs":3,"attributes":{}})",
       R"({"seq":1,"event":"e","timestampMs":2,"spanId":"s","parentSpanId":"p","status":"ok","durationMs":3})"},
      {"repeated attribute keeps the later value", &rewrite_compact<ModelCampaignEvent>,
       R"({"seq":1,"event":"e","timestampMs":2,"spanId":"s","parentSpanId":"p","status":"ok","durationMs":3,"attributes":{"b":1,"a":2,"b":3}})",
       R"({"seq":1,"event":"e","timestampMs":2,"spanId":"s","parentSpanId":"p","status":"ok","durationMs":3,"attributes":{"a":2,"b":3}})"},
      {"event as array of eight", &rewrite_compact<ModelCampaignEvent>,
       R"([1,"e",2,"s","p","k","ok",3])",
       R"({"seq":1,"event":"e","timestampMs":2,"spanId":"s","parentSpanId":"p","key":"k","status":"ok","durationMs":3})"},
      {"trace summary", &rewrite_compact<TraceSummary>,
       R"({"closed":true,"orphanSpanCount":0,"spanCount":4,"rootSpanId":"span_1","traceId":"trace_1"})",
       R"({"traceId":"trace_1","rootSpanId":"span_1","spanCount":4,"orphanSpanCount":0,"closed":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written;
    EXPECT_NO_THROW(written = c.rewrite(c.input));
    EXPECT_EQ(written, c.written);
  }
}

TEST(EvaluationRecords, RefusesMalformedRecords) {
  const std::string result_head = R"({"suiteId":"s","caseId":"c","caseDigest":"d",)";
  struct Case {
    const char* name;
    std::string (*error)(std::string_view);
    std::string input;
    const char* message;
  };
  const Case cases[] = {
      {"attempt 256", &read_error<CaseResult>,
       result_head + R"("status":"passed","durationMs":0,"attempt":256,"checks":[]})",
       "invalid value: integer `256`, expected u8"},
      {"attempt -1", &read_error<CaseResult>,
       result_head + R"("status":"passed","durationMs":0,"attempt":-1,"checks":[]})",
       "invalid value: integer `-1`, expected u8"},
      {"duration 1.0", &read_error<CaseResult>,
       result_head + R"("status":"passed","durationMs":1.0,"attempt":1,"checks":[]})",
       "invalid type: floating point `1"},
      {"duration 1e3", &read_error<CaseResult>,
       result_head + R"("status":"passed","durationMs":1e3,"attempt":1,"checks":[]})",
       "invalid type: floating point `1"},
      {"missing checks", &read_error<CaseResult>,
       result_head + R"("status":"passed","durationMs":0,"attempt":1})", "missing field `checks`"},
      {"null checks", &read_error<CaseResult>,
       result_head + R"("status":"passed","durationMs":0,"attempt":1,"checks":null})",
       "invalid type: null"},
      {"undeclared key", &read_error<CaseResult>,
       result_head + R"("status":"passed","durationMs":0,"attempt":1,"checks":[],"notes":"x"})",
       "unknown field `notes`, expected one of `suiteId`, `caseId`, `caseDigest`, `status`, "
       "`durationMs`, `attempt`, `checks`, `error`"},
      {"status twice", &read_error<CaseResult>,
       result_head + R"("status":"passed","status":"failed","durationMs":0,"attempt":1,"checks":[]})",
       "duplicate field `status`"},
      {"capitalised status", &read_error<EvalCheck>, R"({"name":"n","status":"Passed","detail":""})",
       "unknown variant `Passed`, expected one of `passed`, `failed`, `infra_error`"},
      {"skipped status", &read_error<EvalCheck>, R"({"name":"n","status":"skipped","detail":""})",
       "unknown variant `skipped`"},
      {"status as number", &read_error<EvalCheck>, R"({"name":"n","status":1,"detail":""})",
       "invalid type: integer `1`, expected string or map"},
      {"status map with two keys", &read_error<EvalCheck>,
       R"({"name":"n","status":{"passed":null,"failed":null},"detail":""})",
       "expected map with a single key"},
      {"status map with a value", &read_error<EvalCheck>, R"({"name":"n","status":{"passed":1},"detail":""})",
       "invalid type: integer `1`"},
      {"null advisory", &read_error<EvalCheck>, R"({"name":"n","status":"passed","detail":"","advisory":null})",
       "invalid type: null, expected a boolean"},
      {"check without detail", &read_error<EvalCheck>, R"({"name":"n","status":"passed"})",
       "missing field `detail`"},
      {"check array of two", &read_error<EvalCheck>, R"(["n","passed"])",
       "invalid length 2, expected struct EvalCheck with 5 elements"},
      {"check array of six", &read_error<EvalCheck>, R"(["n","passed","d",1,false,0])",
       "invalid length 6, expected fewer elements in array"},
      {"result as string", &read_error<CaseResult>, R"("passed")",
       "invalid type: string \"passed\", expected struct CaseResult"},
      {"shards 65536", &read_error<PlannedSuite>,
       R"({"id":"s","version":"1","capability":"c","adapter":"dreaming_golden","digest":"d","shards":65536,"cases":[]})",
       "invalid value: integer `65536`, expected u16"},
      {"unknown adapter", &read_error<PlannedSuite>,
       R"({"id":"s","version":"1","capability":"c","adapter":"llm_judge","digest":"d","shards":1,"cases":[]})",
       "unknown variant `llm_judge`, expected one of `coding_fixture_patch`"},
      {"case array missing its timeout", &read_error<PlannedCase>, R"(["c",null,"d"])",
       "invalid length 3, expected struct PlannedCase with 4 elements"},
      {"digest without sha256", &read_error<ArtifactDigest>, R"({"path":"a.json"})",
       "missing field `sha256`"},
      {"null artifact hashes", &read_error<ModelCampaignCheck>,
       R"({"id":"c","passed":true,"blocking":true,"detail":"","artifactHashes":null})", "invalid type: null"},
      {"check without blocking", &read_error<ModelCampaignCheck>, R"({"id":"c","passed":true,"detail":""})",
       "missing field `blocking`"},
      {"null attributes", &read_error<ModelCampaignEvent>,
       R"({"seq":1,"event":"e","timestampMs":2,"spanId":"s","parentSpanId":"p","status":"ok","durationMs":3,"attributes":null})",
       "invalid type: null"},
      {"event array of seven", &read_error<ModelCampaignEvent>, R"([1,"e",2,"s","p","k","ok"])",
       "invalid length 7, expected struct ModelCampaignEvent with 9 elements"},
      {"negative span count", &read_error<TraceSummary>,
       R"({"traceId":"t","rootSpanId":"r","spanCount":-2,"orphanSpanCount":0,"closed":true})",
       "invalid value: integer `-2`, expected u64"},
      {"span count 2.0", &read_error<TraceSummary>,
       R"({"traceId":"t","rootSpanId":"r","spanCount":2.0,"orphanSpanCount":0,"closed":true})",
       "invalid type: floating point `2"},
      {"summary without closed", &read_error<TraceSummary>,
       R"({"traceId":"t","rootSpanId":"r","spanCount":2,"orphanSpanCount":0})", "missing field `closed`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.error(c.input), HasSubstr(c.message));
  }
}

TEST(EvaluationRecords, TextErrorsCarryTheirPosition) {
  EXPECT_THAT(read_error<EvalCheck>("{\"name\":\"n\",\n\"status\":\"Passed\",\"detail\":\"\"}"),
              HasSubstr("at line 2 column"));
  EXPECT_THAT(read_error<CaseResult>("{\"suiteId\":\"s\"}"), HasSubstr("missing field `caseId` at line 1 column"));
}

TEST(EvaluationStatus, WireAndDisplayTexts) {
  for (EvalStatus status : kAllEvalStatuses) {
    SCOPED_TRACE(to_string(status));
    EXPECT_EQ(parse_eval_status(to_string(status)), status);
  }
  EXPECT_EQ(display_name(EvalStatus::InfraError), "InfraError");
  EXPECT_EQ(display_name(PolicyMode::Enforce), "Enforce");
  EXPECT_EQ(parse_policy_mode("advisory"), PolicyMode::Advisory);
  EXPECT_THROW(parse_policy_mode("Advisory"), ov::Error);
}

}  // namespace
}  // namespace ov::eval_runtime
