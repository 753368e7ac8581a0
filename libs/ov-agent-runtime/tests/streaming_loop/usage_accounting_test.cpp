#include "ov/agent_runtime/streaming_loop/usage_accounting.hpp"

#include "ov/core/agent/fingerprints.hpp"
#include "ov/core/evaluation/evaluation_context.hpp"
#include "ov/core/evaluation/model_call_evaluation.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/config/provider_config.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/tools/action_tools.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using ov::core::AssistantAgent;
using ov::core::ProviderUsageCounts;
using ov::core::UsageCoverage;
using ov::core::compaction::CalibrationRegistry;
using ov::core::compaction::CounterProfile;
using ov::core::compaction::CountSource;
using ov::core::compaction::ProviderKind;
using ov::core::compaction::RequestShape;
using ov::core::compaction::TokenAccountingObservation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

ProviderUsageCounts acct_usage_of(std::uint64_t input, std::uint64_t output, std::uint64_t cache_read = 0,
                             UsageCoverage coverage = UsageCoverage::Complete) {
  ProviderUsageCounts u;
  u.input_tokens = input;
  u.output_tokens = output;
  u.cache_read_input_tokens = cache_read;
  u.input_coverage = coverage;
  u.output_coverage = coverage;
  return u;
}

TEST(TurnUsageTotalsTest, ContextAndFreshInputFollowTheirFallbacks) {
  struct Case {
    const char* name;
    ProviderUsageCounts usage;
    std::uint64_t ctx;
    std::uint64_t fresh;
  };
  ProviderUsageCounts reported = acct_usage_of(100, 5, 30);
  reported.context_input_tokens = 400;
  reported.fresh_input_tokens = 70;
  const Case cases[] = {
      {"no context count: the input count", acct_usage_of(1200, 10, 1000), 1200, 200},
      {"cache read above the context", acct_usage_of(100, 10, 300), 100, 0},
      {"reported context and fresh counts win", reported, 400, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnUsageTotals totals;
    add_response_usage(totals, c.usage);
    EXPECT_EQ(totals.usage.context_input_tokens, c.ctx);
    EXPECT_EQ(totals.usage.last_context_input_tokens, c.ctx);
    EXPECT_EQ(totals.usage.last_input_tokens, c.ctx);
    EXPECT_EQ(totals.usage.fresh_input_tokens, c.fresh);
    EXPECT_EQ(totals.usage.last_fresh_input_tokens, c.fresh);
  }
}

TEST(TurnUsageTotalsTest, RoundsAddUpSaturateAndKeepTheLastRound) {
  TurnUsageTotals totals;
  ProviderUsageCounts first = acct_usage_of(64, 16, 10);
  first.cache_creation_input_tokens = 7;
  add_response_usage(totals, first);
  add_response_usage(totals, acct_usage_of(64, 16, 20));
  EXPECT_EQ(totals.responses, 2U);
  EXPECT_EQ(totals.usage.input_tokens, 128U);
  EXPECT_EQ(totals.usage.output_tokens, 32U);
  EXPECT_EQ(totals.usage.cache_read_input_tokens, 30U);
  EXPECT_EQ(totals.usage.cache_creation_input_tokens, 7U);
  EXPECT_EQ(totals.usage.last_cache_read_input_tokens, 20U);
  EXPECT_EQ(totals.usage.last_cache_creation_input_tokens, 0U);

  add_response_usage(totals, acct_usage_of(std::numeric_limits<std::uint64_t>::max(), 0));
  EXPECT_EQ(totals.usage.input_tokens, std::numeric_limits<std::uint64_t>::max()) << "sums saturate";
}

TEST(TurnUsageTotalsTest, CoverageMergesAcrossRounds) {
  using C = UsageCoverage;
  struct Case {
    C first;
    C next;
    C merged;
  };
  const Case cases[] = {
      {C::Complete, C::Complete, C::Complete}, {C::Complete, C::Missing, C::Partial},
      {C::Complete, C::Partial, C::Partial},   {C::Missing, C::Missing, C::Missing},
      {C::Missing, C::Complete, C::Partial},   {C::Partial, C::Complete, C::Partial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ov::core::usage_coverage_name(c.first)) + "+" +
                 std::string(ov::core::usage_coverage_name(c.next)));
    TurnUsageTotals totals;
    add_response_usage(totals, acct_usage_of(1, 1, 0, c.first));
    EXPECT_EQ(totals.usage.input_coverage, c.first) << "the first response's value is taken as it is";
    add_response_usage(totals, acct_usage_of(1, 1, 0, c.next));
    EXPECT_EQ(totals.usage.input_coverage, c.merged);
    EXPECT_EQ(totals.usage.output_coverage, c.merged);
  }
}

TEST(TurnUsageTotalsTest, OptionalCountersStayOnlyWhileEveryRoundReportsThem) {
  TurnUsageTotals totals;
  ProviderUsageCounts exact = acct_usage_of(10, 1);
  exact.exact_context_input_tokens = 10;
  add_response_usage(totals, exact);
  add_response_usage(totals, exact);
  EXPECT_EQ(totals.exact_context_input_tokens, 20U);
  add_response_usage(totals, acct_usage_of(10, 1));
  EXPECT_EQ(totals.exact_context_input_tokens, std::nullopt);
  add_response_usage(totals, exact);
  EXPECT_EQ(totals.exact_context_input_tokens, std::nullopt) << "once unknown, the total stays unknown";
}

TokenAccountingObservation acct_prediction() {
  TokenAccountingObservation p;
  p.estimate = 1100;
  p.lower = 1000;
  p.upper = 1300;
  p.source = CountSource::LocalTokenizer;
  p.profile = CounterProfile::O200kBase;
  p.provider = ProviderKind::OpenAiChat;
  p.request_shape = RequestShape::OpenAiChat;
  p.components = {.system = 100, .instructions = 0, .messages = 700, .tools = 90, .extra = 0, .media = 10,
                  .overhead = 100};
  return p;
}

TEST(RoundObservationTest, FieldsComeInRecordOrderAndUnknownsAreLeftOut) {
  const TokenAccountingObservation p = acct_prediction();
  RoundAccountingInputs in;
  in.round = 3;
  in.model_id = "gpt-4o";
  in.prediction = &p;
  in.reserved_output_tokens = 4096;
  in.cache_identity_hash = "route";
  in.projection_action_count = 2;
  in.trigger = ov::core::Tier3Trigger::HighWatermark;

  ProviderUsageCounts known = acct_usage_of(1200, 50, 200);
  known.context_input_tokens = 1200;
  known.cache_creation_input_tokens = 5;
  EXPECT_EQ(round_observation(in, known).dump(),
            R"({"operationKey":"chat_round:3","provider":"open_ai_chat","model":"gpt-4o",)"
            R"("requestShape":"open_ai_chat","tokenizerId":"o200k_base","tokenizerRegistryVersion":1,)"
            R"("source":"local_tokenizer","rawEstimated":1000,"lowerBound":1000,"estimated":1100,)"
            R"("upperBound":1300,"actualInputTokens":1200,"inputCoverage":"complete",)"
            R"("outputCoverage":"complete","reservedOutputTokens":4096,"hasMedia":false,)"
            R"("cacheCompactionDecision":"keep_prefix","cacheIdentityHash":"route","projectionActionCount":2,)"
            R"("reclaimedTokensUpper":0,"cacheReadInputTokens":200,"cacheCreationInputTokens":5,)"
            R"("prefixRewriteCount":0,"summaryReason":"high_watermark"})");

  in.trigger.reset();
  in.old_history_projected = true;
  in.request_shape = RequestShape::Json;
  const nlohmann::ordered_json missing = round_observation(in, acct_usage_of(0, 0, 0, UsageCoverage::Missing));
  EXPECT_TRUE(missing["actualInputTokens"].is_null());
  EXPECT_FALSE(missing.contains("cacheReadInputTokens"));
  EXPECT_FALSE(missing.contains("cacheCreationInputTokens"));
  EXPECT_FALSE(missing.contains("summaryReason"));
  EXPECT_EQ(missing["provider"], "unknown");
  EXPECT_EQ(missing["cacheCompactionDecision"], "capacity_recovery");
  EXPECT_EQ(missing["prefixRewriteCount"], 1);
}

TEST(FoldActionToolCallsTest, ActionNamesBecomeTheToolWithItsAction) {
  ov::core::register_tool_actions("browser", {"navigate", "click"});
  struct Case {
    const char* name;
    const char* arguments;
    const char* folded_name;
    const char* folded_arguments;
  };
  const Case cases[] = {
      {"browser__navigate", R"({"action":"old","url":"u"})", "browser", R"({"action":"navigate","url":"u"})"},
      {"browser__fly", R"({"url":"u"})", "browser__fly", R"({"url":"u"})"},
      {"browser__click", R"(["not","an","object"])", "browser", R"(["not","an","object"])"},
      {"browser__click", "{broken", "browser", "{broken"},
      {"read", R"({"path":"a"})", "read", R"({"path":"a"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.arguments);
    std::vector<ov::core::StreamToolCall> calls{{"call_1", c.name, c.arguments}};
    fold_action_tool_calls(calls);
    EXPECT_EQ(calls[0].name, c.folded_name);
    EXPECT_EQ(calls[0].arguments, c.folded_arguments);
    EXPECT_EQ(calls[0].id, "call_1");
  }
}

class AccountRoundUsageTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<ov::core::session::SessionDB> db = ov::core::session::SessionDB::open(dir / "sessions.db");
  std::string session = ov::core::session::create_session(*db, "ov-main").id;
  CalibrationRegistry calibration;
  TokenAccountingObservation predicted = acct_prediction();

  std::shared_ptr<AssistantAgent> agent_of(const std::string& session_id) {
    ov::core::ProviderConfig provider;
    provider.id = "prov";
    provider.name = "Provider";
    provider.api_type = ov::core::ApiType::OpenaiChat;
    provider.base_url = "http://127.0.0.1:9/v1";
    provider.api_key = "key";
    auto agent = AssistantAgent::new_from_provider(provider, "gpt-4o");
    agent->bind_session(db, "ov-main", session_id);
    return agent;
  }

  RoundAccountingInputs inputs(std::uint32_t round) {
    RoundAccountingInputs in;
    in.round = round;
    in.model_id = "gpt-4o";
    in.provider_id = "prov";
    in.provider_name = "Provider";
    in.prediction = &predicted;
    in.calibration = &calibration;
    return in;
  }

  ov::core::compaction::CalibrationKey key() const {
    return {"gpt-4o", ProviderKind::OpenAiChat, RequestShape::OpenAiChat, CounterProfile::O200kBase, 1, false};
  }

  std::vector<std::string> usage_rows() {
    auto reader = db->acquire_reader();
    SQLite::Statement q(reader.db(),
                        "SELECT kind || ' ' || operation || ' ' || model_id || ' ' || input_tokens || ' ' || "
                        "output_tokens || ' ' || success || ' ' || metadata FROM model_usage_events ORDER BY id");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }
};

TEST_F(AccountRoundUsageTest, TwoRoundsLeaveUsageRowsObservationsAndACalibrationSample) {
  auto agent = agent_of(session);
  TurnUsageTotals totals;
  for (std::uint32_t round = 0; round < 2; ++round) {
    ov::core::StreamRoundResult response;
    response.usage = acct_usage_of(1300, 16);
    response.usage.context_input_tokens = 1300;
    RoundAccountingInputs in = inputs(round);
    if (round == 1) in.dispatch_observations = {R"({"operationKey":"preflight"})"};
    account_round_usage(*agent, in, response, totals);
  }
  EXPECT_THAT(usage_rows(), ElementsAre(R"(chat agent.chat_round gpt-4o 1300 16 1 {"round":0})",
                                        R"(chat agent.chat_round gpt-4o 1300 16 1 {"round":1})"));
  std::vector<std::string> keys;
  for (const std::string& o : totals.usage.token_accounting_observations) {
    keys.push_back(nlohmann::json::parse(o)["operationKey"].get<std::string>());
  }
  EXPECT_THAT(keys, ElementsAre("chat_round:0", "preflight", "chat_round:1"));
  EXPECT_EQ(totals.usage.input_tokens, 2600U);
  EXPECT_EQ(totals.responses, 2U);
  // The raw estimate (1000) against the measured 1300, twice, under the estimator's key.
  const auto entry = calibration.find(key());
  ASSERT_TRUE(entry.has_value());
  EXPECT_THAT(entry->observed, ElementsAre(::testing::DoubleEq(1.3), ::testing::DoubleEq(1.3)));
}

TEST_F(AccountRoundUsageTest, NoCalibrationSampleWithoutAFullyKnownInputOrForIncognito) {
  const std::string incognito = ov::core::session::create_session(*db, "ov-main").id;
  db->lock_writer().db().exec("UPDATE sessions SET incognito = 1 WHERE id = '" + incognito + "'");
  struct Case {
    const char* name;
    std::string session_id;
    UsageCoverage coverage;
    std::uint64_t context_input;
  };
  const Case cases[] = {
      {"input coverage missing", session, UsageCoverage::Missing, 1300},
      {"input coverage partial", session, UsageCoverage::Partial, 1300},
      {"no reported context input", session, UsageCoverage::Complete, 0},
      {"incognito agent", incognito, UsageCoverage::Complete, 1300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = agent_of(c.session_id);
    TurnUsageTotals totals;
    ov::core::StreamRoundResult response;
    response.usage = acct_usage_of(c.context_input, 16, 0, c.coverage);
    response.usage.context_input_tokens = c.context_input;
    account_round_usage(*agent, inputs(0), response, totals);
    EXPECT_FALSE(calibration.find(key()).has_value());
  }
  EXPECT_EQ(db->lock_writer().db().execAndGet("SELECT count(*) FROM model_usage_events WHERE session_id = '" +
                                             incognito + "'").getInt(),
            0)
      << "nothing is kept for an incognito session";
}

TEST_F(AccountRoundUsageTest, AFailedCallIsRecordedWithItsError) {
  auto agent = agent_of(session);
  record_chat_model_usage(*agent, {.round = 4, .model_id = "gpt-4o", .error = "stream reset", .latency_ms = 12});
  auto reader = db->acquire_reader();
  SQLite::Statement q(reader.db(), "SELECT success, error, duration_ms, input_tokens IS NULL FROM model_usage_events");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt(), 0);
  EXPECT_EQ(q.getColumn(1).getString(), "stream reset");
  EXPECT_EQ(q.getColumn(2).getInt(), 12);
  EXPECT_EQ(q.getColumn(3).getInt(), 1);
}

TEST_F(AccountRoundUsageTest, AFailedRoundOfAnEvaluatedSessionIsReportedWithoutItsErrorText) {
  std::vector<ov::core::evaluation::EvalModelCallRecord> records;
  ov::core::evaluation::EvalModelCallRecorder previous = ov::core::evaluation::set_eval_model_call_recorder(
      [&](const ov::core::evaluation::EvalModelCallRecord& r) { records.push_back(r); });
  auto agent = agent_of(session);
  const std::string error = "provider said: the user's secret plan is X";
  // Outside evaluation nothing is reported.
  record_chat_model_usage(*agent, {.round = 2, .model_id = "gpt-4o", .provider_name = "Provider", .error = error});
  EXPECT_TRUE(records.empty());
  {
    const auto registration = ov::core::evaluation::register_evaluation_context({.session_id = session, .trial_id = "t1"});
    record_chat_model_usage(*agent,
                            {.round = 2, .model_id = "gpt-4o", .provider_name = "Provider", .error = error, .latency_ms = 9});
  }
  ov::core::evaluation::set_eval_model_call_recorder(std::move(previous));
  ASSERT_EQ(records.size(), 1u);
  const ov::core::evaluation::EvalModelCallRecord& r = records[0];
  EXPECT_EQ(r.kind, "chat");
  EXPECT_EQ(r.request_key, "eval:" + session + ":round:2");
  EXPECT_EQ(r.operation, "chat_round");
  EXPECT_EQ(r.model_id, "gpt-4o");
  EXPECT_EQ(r.provider_name, "Provider");
  EXPECT_EQ(r.session_id, session);
  EXPECT_EQ(r.latency_ms, 9u);
  EXPECT_EQ(r.error_detail, "provider_error bytes=" + std::to_string(error.size()) +
                                " fingerprint=" + ov::core::audit_fingerprint("model-usage-error", error));
  EXPECT_EQ(r.error_detail->find("secret"), std::string::npos);
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
