// The walk over a turn's model chain: fallbacks and their events, providers that are not
// configured, reasons that stop the chain, the one restart, overflow evidence and the gates that
// tool activity closes. Passes fail with classified provider errors on real threads; the
// turn's durable stream is a real (ephemeral) stream coordinator.
#include "ov/agent_runtime/engine/model_chain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/ids.hpp"
#include "ov/core/agent/recovery_wait.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/core/failover/failure_classification.hpp"
#include "ov/core/failover/provider_api_error.hpp"
#include "ov/testing/log_capture.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::engine {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using R = FailoverReason;

core::ProviderConfig chain_provider(const std::string& id) {
  core::ProviderConfig p;
  p.id = id;
  p.name = "Name " + id;
  return p;
}

// What one pass on a model does: fail with a reason, or answer.
using PassScript = std::function<PassReply(const AttemptPass&)>;
PassScript always_fails(R reason, std::string text = "failed") {
  return [reason, text](const AttemptPass&) -> PassReply { throw core::ProviderCallError(reason, text); };
}
PassScript answers_with(std::string text) {
  return [text](const AttemptPass&) {
    PassReply r;
    r.result.text = text;
    return r;
  };
}

struct ChainBench {
  std::vector<core::ActiveModel> chain;
  std::vector<core::ProviderConfig> providers;
  std::map<std::string, PassScript> scripts;  // by model id
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  const core::chat_engine::TurnDurabilitySink* durability = nullptr;

  std::mutex m;
  std::vector<json> events;                          // guarded by m
  // Answers each retry wait as a client would (none: the waits run out).
  std::optional<core::RecoveryAction> answer_retries;
  std::vector<std::string> started;                  // model ids of the passes, guarded by m
  std::map<std::string, std::optional<json>> fallback_of;  // model id -> pending fallback event

  ModelChainResult run() {
    ModelChainInput input{.chain = chain,
                          .providers = providers,
                          .session_id = "chain-session",
                          .cancel = cancel,
                          .durability = durability,
                          .make_pass_runner =
                              [this](const ChainEntry& entry, std::optional<std::string> fallback) -> AttemptPassRunner {
                                {
                                  std::lock_guard lock(m);
                                  fallback_of[entry.model_id] =
                                      fallback ? std::optional(json::parse(*fallback)) : std::nullopt;
                                }
                                PassScript script = scripts.at(entry.model_id);
                                return [this, script, model = entry.model_id](const AttemptPass& pass) {
                                  {
                                    std::lock_guard lock(m);
                                    started.push_back(model);
                                  }
                                  return script(pass);
                                };
                              },
                          .emit_event =
                              [this](const json& event) {
                                if (answer_retries && event["type"] == "model_retry") {
                                  core::answer_recovery_wait(event["recovery_id"].get<std::string>(), *answer_retries);
                                }
                                std::lock_guard lock(m);
                                events.push_back(event);
                              }};
    input.policy.base_delay_ms = 1;
    input.policy.max_delay_ms = 10;
    input.timing.restart_base_ms = 40;
    input.timing.restart_cap_ms = 100;
    input.timing.attempt.cancel_poll = 5ms;
    return run_model_chain(input);
  }
  std::vector<json> events_of(const std::string& type) {
    std::lock_guard lock(m);
    std::vector<json> out;
    for (const json& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
};

TEST(ModelChain, AMissingModelFallsBackAndTheFallbackCarriesItsEvent) {
  ChainBench bench{.chain = {{"a", "m1"}, {"b", "m2"}}, .providers = {chain_provider("a"), chain_provider("b")}};
  bench.scripts = {{"m1", always_fails(R::ModelNotFound, "model m1 does not exist")}, {"m2", answers_with("from m2")}};
  const ModelChainResult r = bench.run();
  ASSERT_TRUE(std::holds_alternative<ChainReply>(r));
  EXPECT_EQ(std::get<ChainReply>(r).reply.result.text, "from m2");
  EXPECT_EQ(std::get<ChainReply>(r).entry.provider_id, "b");
  EXPECT_EQ(bench.started, (std::vector<std::string>{"m1", "m2"})) << "no retry for a missing model";
  EXPECT_FALSE(bench.fallback_of["m1"].has_value());
  ASSERT_TRUE(bench.fallback_of["m2"].has_value());
  EXPECT_EQ(bench.fallback_of["m2"]->dump(),
            json({{"attempt", 2},
                  {"error", "model m1 does not exist"},
                  {"from_model", "Name a / m1"},
                  {"model", "Name b / m2"},
                  {"model_id", "m2"},
                  {"provider_id", "b"},
                  {"reason", "model_not_found"},
                  {"total", 2},
                  {"type", "model_fallback"}})
                .dump());
}

TEST(ModelChain, AProviderThatIsNotConfiguredIsSkippedWithoutAnAttempt) {
  ChainBench bench{.chain = {{"ghost", "m1"}, {"b", "m2"}}, .providers = {chain_provider("b")}};
  bench.scripts = {{"m1", answers_with("never")}, {"m2", answers_with("from m2")}};
  ASSERT_TRUE(std::holds_alternative<ChainReply>(bench.run()));
  EXPECT_EQ(bench.started, (std::vector<std::string>{"m2"}));
  ASSERT_TRUE(bench.fallback_of["m2"].has_value());
  EXPECT_EQ((*bench.fallback_of["m2"])["reason"], "model_not_found");
  EXPECT_EQ((*bench.fallback_of["m2"])["error"], "Provider not found: ghost for model m1");
  EXPECT_EQ((*bench.fallback_of["m2"])["from_model"], "ghost / m1");
}

TEST(ModelChain, AReasonThatStopsTheChainEndsItWithoutAFallback) {
  for (const R reason : {R::ProviderBlocked, R::RequestContract, R::RetryDeferred, R::CurrentToolGroupOverflow,
                         R::DispatchUnknown}) {
    SCOPED_TRACE(failover_reason_wire_name(reason));
    ChainBench bench{.chain = {{"a", "m1"}, {"b", "m2"}}, .providers = {chain_provider("a"), chain_provider("b")}};
    bench.scripts = {{"m1", always_fails(reason, "stop here")}, {"m2", answers_with("never")}};
    const ModelChainResult r = bench.run();
    ASSERT_TRUE(std::holds_alternative<ChainFailure>(r));
    EXPECT_EQ(std::get<ChainFailure>(r).reason, reason);
    EXPECT_EQ(std::get<ChainFailure>(r).error, "stop here");
    EXPECT_EQ(bench.started, (std::vector<std::string>{"m1"}));
  }
}

TEST(ModelChain, ATimingOutChainRestartsOnceAndThenFailsWithTheLastTimeout) {
  ov::testing::TempDir dir;
  ov::testing::LogCapture logs(dir.path());
  ChainBench bench{.chain = {{"a", "m1"}}, .providers = {chain_provider("a")}};
  bench.scripts = {{"m1", always_fails(R::Timeout, "request timed out")}};
  const auto started = std::chrono::steady_clock::now();
  const ModelChainResult r = bench.run();
  ASSERT_TRUE(std::holds_alternative<ChainFailure>(r));
  EXPECT_EQ(std::get<ChainFailure>(r).reason, R::Timeout);
  EXPECT_EQ(std::get<ChainFailure>(r).error, "request timed out");
  EXPECT_EQ(bench.started.size(), 8u) << "four passes per round, two rounds";
  const std::vector<json> restarts = bench.events_of("model_chain_retry");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0]["attempt"], 2);
  EXPECT_EQ(restarts[0]["total"], 2);
  EXPECT_EQ(restarts[0]["can_switch_model"], false);
  EXPECT_EQ(restarts[0]["reason"], "timeout");
  EXPECT_GE(restarts[0]["delay_ms"].get<int>(), 36);
  EXPECT_LE(restarts[0]["delay_ms"].get<int>(), 44);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 36ms);
  EXPECT_EQ(bench.events_of("model_retry").size(), 6u);

  bool restart_line = false;
  bool exhausted_line = false;
  for (const ov::testing::LogRow& row : logs.rows()) {
    if (row.source == "retry_chain" && row.message.starts_with("Restarting model fallback chain for session "
                                                               "chain-session (round 2/2, delay=")) {
      restart_line = true;
    }
    if (row.source == "failover" && row.level == "error" &&
        row.message == "All 1 models exhausted for session chain-session: request timed out") {
      exhausted_line = true;
    }
  }
  EXPECT_TRUE(restart_line);
  EXPECT_TRUE(exhausted_line);
}

TEST(ModelChain, OverflowEvidenceDecidesBetweenRefusalAndAnOverflowStop) {
  {
    SCOPED_TRACE("structured evidence: the entry ends, the turn stops as an overflow");
    ChainBench bench{.chain = {{"a", "m1"}}, .providers = {chain_provider("a")}};
    bench.scripts = {{"m1", [](const AttemptPass&) -> PassReply {
                        core::ProviderApiError::Fields f;
                        f.provider = "OpenAI Chat";
                        f.status = 400;
                        f.code = "context_length_exceeded";
                        f.error_type = "invalid_request_error";
                        f.message = "too long";
                        f.display = "HTTP 400: too long";
                        throw core::ProviderApiError(f);
                      }}};
    const ModelChainResult r = bench.run();
    ASSERT_TRUE(std::holds_alternative<ChainFailure>(r));
    ASSERT_TRUE(std::get<ChainFailure>(r).overflow_stop.has_value());
    EXPECT_NE(std::get<ChainFailure>(r).overflow_stop->find("StructuredProvider {"), std::string::npos);
    EXPECT_EQ(bench.started.size(), 1u) << "no retry and no restart after an overflow";
  }
  {
    SCOPED_TRACE("a phrase alone is no evidence: retried as unknown");
    ChainBench bench{.chain = {{"a", "m1"}}, .providers = {chain_provider("a")}};
    bench.scripts = {{"m1", always_fails(R::ContextOverflow, "the context window is full")}};
    const ModelChainResult r = bench.run();
    ASSERT_TRUE(std::holds_alternative<ChainFailure>(r));
    EXPECT_FALSE(std::get<ChainFailure>(r).overflow_stop.has_value());
    EXPECT_EQ(std::get<ChainFailure>(r).reason, R::Unknown);
  }
}

TEST(ModelChain, ToolActivityClosesRetriesRestartsAndFallbacks) {
  const std::string session = "chain-tools-" + ov::new_uuid_v4();
  auto coordinator = core::chat_engine::StreamCoordinator::from_admission(
      {.session_id = session, .run_id = "run-" + session, .durable = false});
  coordinator->begin_attempt("a", "m1", "openai_chat");
  coordinator->record_stream_event(R"({"arguments":"{}","call_id":"c1","name":"exec","type":"tool_call"})");
  ASSERT_TRUE(coordinator->saw_unreplayable_tool_activity());

  ChainBench bench{.chain = {{"a", "m1"}, {"b", "m2"}}, .providers = {chain_provider("a"), chain_provider("b")}};
  bench.durability = coordinator.get();
  bench.scripts = {{"m1", always_fails(R::Timeout, "timed out after a tool")}, {"m2", answers_with("never")}};
  const ModelChainResult r = bench.run();
  ASSERT_TRUE(std::holds_alternative<ChainFailure>(r));
  EXPECT_EQ(std::get<ChainFailure>(r).reason, R::Timeout);
  EXPECT_EQ(bench.started, (std::vector<std::string>{"m1"})) << "no retry, no fallback, no restart";
  EXPECT_TRUE(bench.events_of("model_retry").empty());
  core::chat_engine::close_coordinator(*coordinator, "failed");
}

TEST(ModelChain, SwitchingModelDuringARetryWaitOnTheLastEntryEndsTheChainWithoutARestart) {
  ChainBench bench{.chain = {{"a", "m1"}}, .providers = {chain_provider("a")}};
  bench.scripts = {{"m1", always_fails(R::Timeout, "slow provider")}};
  bench.answer_retries = core::RecoveryAction::SwitchModel;
  const ModelChainResult r = bench.run();
  ASSERT_TRUE(std::holds_alternative<ChainFailure>(r));
  EXPECT_EQ(std::get<ChainFailure>(r).reason, R::Timeout);
  EXPECT_EQ(std::get<ChainFailure>(r).error, "slow provider");
  EXPECT_EQ(bench.started.size(), 1u);
  EXPECT_TRUE(bench.events_of("model_chain_retry").empty());
}

TEST(ModelChain, ACancelledTurnEndsTheChainAsCancelled) {
  ChainBench bench{.chain = {{"a", "m1"}, {"b", "m2"}}, .providers = {chain_provider("a"), chain_provider("b")}};
  auto cancel = bench.cancel;
  bench.scripts = {{"m1", [cancel](const AttemptPass&) -> PassReply {
                      cancel->store(true);
                      throw core::ProviderCallError(R::Timeout, "stopped while waiting");
                    }},
                   {"m2", answers_with("never")}};
  const ModelChainResult r = bench.run();
  ASSERT_TRUE(std::holds_alternative<ChainFailure>(r));
  EXPECT_FALSE(std::get<ChainFailure>(r).reason.has_value());
  EXPECT_EQ(std::get<ChainFailure>(r).error, "chat cancelled by caller");
  EXPECT_EQ(bench.started, (std::vector<std::string>{"m1"}));
}

}  // namespace
}  // namespace ov::agent_runtime::engine
