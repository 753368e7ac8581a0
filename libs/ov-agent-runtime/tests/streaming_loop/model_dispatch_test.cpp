// The round's model call against real providers on loopback: the fake provider through the
// Chat Completions adapter, and small servers for what it cannot script, with the turn's
// durability sink over a real sessions.db.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../ov-core/tests/chat_engine/coordinator_test_support.hpp"
#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"
#include "ov/agent_runtime/streaming_loop/model_dispatch.hpp"
#include "ov/base/http_client.hpp"
#include "ov/core/assistant/item_budget.hpp"
#include "ov/core/evaluation/eval_faults.hpp"
#include "ov/eval/model_fake/fake_provider.hpp"
#include "ov/eval/model_fake/fake_replies.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/loopback_server.hpp"
#include "ov/testing/scripted_chat_server.hpp"
#include "streaming_loop/loop_test_support.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using json = nlohmann::json;
using core::chat_engine::StreamCoordinator;

// A streamed Chat Completions reply with one text delta.
std::string dispatch_test_reply(std::string_view text) {
  return "data: " + json({{"choices", json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}}).dump() +
         "\n\ndata: " +
         json({{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})},
               {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}})
             .dump() +
         "\n\ndata: [DONE]\n\n";
}

class ModelDispatchTest : public core::chat_engine::testing::CoordinatorTest {
 protected:
  void SetUp() override {
    session_id = new_session();
    turn = open_turn(session_id);
    coordinator = StreamCoordinator::from_admission(params_for(turn));
    coordinator->begin_attempt("fake", std::string(eval::kFakeProviderModelId), "openai_chat");
  }
  void TearDown() override {
    core::evaluation::set_eval_fault_lookup(nullptr);
    core::assistant::set_item_budget(nullptr);
  }

  ChatCompletionsAdapter adapter_for(const std::string& base_url) {
    ChatCompletionsSettings s;
    s.base_url = base_url;
    s.model_id = std::string(eval::kFakeProviderModelId);
    s.thinking_style = core::ThinkingStyle::None;
    s.allow_private_network = true;
    return ChatCompletionsAdapter(s);
  }

  static core::ProviderRequest first_round() {
    core::ProviderRequest r;
    r.system_prompt = "You are the smoke agent.";
    r.history = {json{{"role", "user"}, {"content", "Read the task state and write the result."}}};
    return r;
  }

  RoundDispatchInput input_for(core::StreamingAdapter& adapter) {
    return RoundDispatchInput{.adapter = adapter,
                              .client = client,
                              .cancel = cancel,
                              .on_event = on_event,
                              .sink = coordinator.get(),
                              .session_db = db,
                              .session_id = session_id,
                              .provider_id = "fake",
                              .model = std::string(eval::kFakeProviderModelId),
                              .record_failed_call = [this](const FailedModelCall& f) { failed.push_back(f); }};
  }

  // "state/outcome" of every plan of the session, in request order.
  std::vector<std::string> plan_states() {
    std::vector<std::string> out;
    auto r = db->acquire_reader();
    SQLite::Statement st(r.db(),
                         "SELECT state || '/' || COALESCE(terminal_outcome, '-') FROM request_projection_plans "
                         "WHERE session_id = ?1 ORDER BY request_sequence");
    st.bind(1, session_id);
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  }

  std::string session_id;
  core::chat_engine::testing::OpenTurn turn;
  std::shared_ptr<StreamCoordinator> coordinator;
  http::HttpClient client{ov::testing::loopback_options()};
  std::atomic<bool> cancel{false};
  core::AgentEventCallback on_event = [](std::string_view) {};
  std::vector<FailedModelCall> failed;
  TokenPrediction prediction;
  RoundDispatchFacts facts;
};

// The success of an answered request is recorded by whoever closes the round (the next round's
// start, or the turn's commit); the dispatch leaves the plan with its response-start proof.
TEST_F(ModelDispatchTest, AnsweredRequestLeavesItsPlanResponseStartedForItsClose) {
  eval::FakeProvider provider = eval::run_smoke_fake_provider(R"({"status":"done"})");
  ChatCompletionsAdapter adapter = adapter_for(provider.base_url());
  RoundDispatchInput in = input_for(adapter);
  const core::StreamRoundResult r = admit_and_dispatch_round(in, first_round(), prediction, facts);
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].name, "read");
  EXPECT_EQ(plan_states(), std::vector<std::string>{"response_started/-"});
  EXPECT_TRUE(facts.request_plan_id.has_value());
  EXPECT_FALSE(facts.dispatch_in_progress);
  EXPECT_TRUE(failed.empty());
}

TEST_F(ModelDispatchTest, EachOutcomeSettlesThePlanByWhatTheProviderProvablySaw) {
  struct Case {
    const char* name;
    int status;              // 0: no answer before the turn is cancelled
    const char* error_part;
    const char* plan;
  };
  const Case cases[] = {
      {"error status after headers", 500, "boom", "terminal/provider_rejected"},
      {"cancelled while waiting for headers", 0,
       "provider request dispatch outcome is unknown: provider dispatch ended before response proof",
       "send_unknown/transport_interrupted_before_response_proof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cancel.store(false);
    failed.clear();
    ov::testing::Gate release;
    ov::testing::LoopbackServer server([&](httplib::Server& s) {
      s.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        if (c.status == 0) release.wait(std::chrono::seconds(5));
        res.status = c.status == 0 ? 200 : c.status;
        res.set_content(R"({"error":{"message":"boom","type":"server_error"}})", "application/json");
      });
    });
    std::jthread canceller;
    if (c.status == 0) {
      canceller = std::jthread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.store(true);
      });
    }
    ChatCompletionsAdapter adapter = adapter_for(server.url(""));
    RoundDispatchInput in = input_for(adapter);
    const std::string error =
        ov::testing::error_of([&] { admit_and_dispatch_round(in, first_round(), prediction, facts); });
    release.open();
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    ASSERT_FALSE(plan_states().empty());
    EXPECT_EQ(plan_states().back(), c.plan);
    EXPECT_EQ(failed.size(), 1u);
  }
}

TEST_F(ModelDispatchTest, ARequestOfUncertainFateIsNeverSentAgain) {
  // The adapter claims the dispatch (the request may have left) and then, for each case, ends
  // without proving a response start or after it, in the way the case says.
  struct Case {
    const char* name;
    bool response_start;
    std::function<void()> then;  // run after the response; may throw
    std::size_t requests;
    const char* error;
    std::vector<std::string> plans;
  };
  const auto reprepare = [] { throw core::ReprepareRequired(core::ReprepareReason::PromptCacheKey); };
  const Case cases[] = {
      {"returned without a response start", false, [] {}, 1,
       "provider request dispatch outcome is unknown: provider returned without response-start proof",
       {"send_unknown/transport_interrupted_before_response_proof"}},
      {"re-prepare asked without a response start", false, reprepare, 1,
       "provider request dispatch outcome is unknown: provider requested re-prepare without response-start proof",
       {"send_unknown/transport_interrupted_before_response_proof"}},
      {"failed without a response start", false, [] { throw ov::Error("connection reset"); }, 1,
       "provider request dispatch outcome is unknown: provider dispatch ended before response proof",
       {"send_unknown/transport_interrupted_before_response_proof"}},
      {"broke off after the response started", true, [] { throw ov::Error("connection reset"); }, 1,
       "provider request dispatch outcome is unknown: provider response ended before a complete round was durable",
       {"terminal/response_incomplete"}},
      // A rejected request with its response proved is closed and prepared again, four times.
      {"re-prepare after each response start", true, reprepare, 4, "provider request exceeded bounded re-prepare transitions",
       {"terminal/provider_rejected", "terminal/provider_rejected", "terminal/provider_rejected",
        "terminal/provider_rejected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = new_session();
    session_id = sid;
    auto other = StreamCoordinator::from_admission(params_for(open_turn(sid)));
    other->begin_attempt("fake", std::string(eval::kFakeProviderModelId), "openai_chat");
    ov::testing::ScriptedChatServer server({ov::testing::ScriptedReply::streamed_text("hi")});
    ChatCompletionsAdapter inner = adapter_for(server.base_url());
    loop_test::ReshapingAdapter adapter(inner, [&](core::StreamRoundResult&) { c.then(); });
    adapter.forward_response_start = c.response_start;
    RoundDispatchInput in = input_for(adapter);
    in.sink = other.get();
    in.session_id = sid;
    EXPECT_EQ(ov::testing::error_of([&] { admit_and_dispatch_round(in, first_round(), prediction, facts); }), c.error);
    EXPECT_EQ(server.request_count(), c.requests);
    EXPECT_EQ(plan_states(), c.plans);
  }
}

TEST_F(ModelDispatchTest, ControlledFaultFailsTheRoundBeforeAnythingIsPlannedOrSent) {
  int requests = 0;
  ov::testing::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(dispatch_test_reply("hi"), "text/event-stream");
    });
  });
  core::evaluation::set_eval_fault_lookup([&](std::string_view sid, std::string_view op) -> std::optional<core::evaluation::EvalFault> {
    if (sid != session_id || op != "model") return std::nullopt;
    return core::evaluation::EvalFault{.identifier = "fault-7", .delay_ms = 0, .kind = "injected_model_error"};
  });
  ChatCompletionsAdapter adapter = adapter_for(server.url(""));
  RoundDispatchInput in = input_for(adapter);
  EXPECT_EQ(ov::testing::error_of([&] { admit_and_dispatch_round(in, first_round(), prediction, facts); }),
            "controlled evaluation fault fault-7 (injected_model_error)");
  EXPECT_EQ(requests, 0);
  EXPECT_TRUE(plan_states().empty());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error, "controlled evaluation fault fault-7 (injected_model_error)");
}

TEST_F(ModelDispatchTest, CancellingTheTurnCutsAControlledFaultDelayShort) {
  core::evaluation::set_eval_fault_lookup([&](std::string_view, std::string_view) -> std::optional<core::evaluation::EvalFault> {
    return core::evaluation::EvalFault{.identifier = "fault-8", .delay_ms = 60'000, .kind = "injected_model_error"};
  });
  ChatCompletionsAdapter adapter = adapter_for("http://127.0.0.1:9/");
  RoundDispatchInput in = input_for(adapter);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    in.cancel.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ov::testing::error_of([&] { admit_and_dispatch_round(in, first_round(), prediction, facts); }),
            "controlled evaluation fault fault-8 (injected_model_error)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the minute-long delay was waited out";
  EXPECT_TRUE(plan_states().empty());
}

// An item budget kept in memory: `begin` refuses with the retryable error `refusals` times.
class MemoryItemBudget final : public core::assistant::ItemBudget {
 public:
  std::optional<core::assistant::BudgetLease> begin(const core::assistant::AssistantItemBinding& binding,
                                                    std::string_view resource_kind, std::string_view operation_id,
                                                    std::uint64_t reserved_secs) override {
    std::lock_guard lock(m);
    operation_ids.emplace_back(operation_id);
    EXPECT_EQ(resource_kind, "model");
    EXPECT_EQ(reserved_secs, 90u);
    if (refusals > 0) {
      --refusals;
      throw core::assistant::ItemBudgetError("budget_busy", "item budget is busy", /*retryable=*/true);
    }
    return core::assistant::BudgetLease{.item_id = binding.item_id,
                                        .operation_id = std::string(operation_id),
                                        .started = std::chrono::steady_clock::now(),
                                        .pause_clock_at_start = pause_clock(),
                                        .remaining_active_secs = remaining};
  }
  void finish(const core::assistant::BudgetLease&, std::uint64_t charged_secs) override {
    std::lock_guard lock(m);
    charges.push_back(charged_secs);
  }
  std::chrono::nanoseconds pause_clock() const override { return std::chrono::nanoseconds(0); }

  std::mutex m;
  int refusals = 0;
  std::optional<std::uint64_t> remaining;
  std::vector<std::string> operation_ids;
  std::vector<std::uint64_t> charges;
};

TEST_F(ModelDispatchTest, RetryableBudgetRefusalsAreRetriedWithTheSameOperationThenSettled) {
  eval::FakeProvider provider = eval::run_smoke_fake_provider(R"({"status":"done"})");
  auto budget = std::make_shared<MemoryItemBudget>();
  budget->refusals = 2;
  core::assistant::set_item_budget(budget);
  const core::assistant::AssistantItemBinding item{.item_id = "item-1"};
  ChatCompletionsAdapter adapter = adapter_for(provider.base_url());
  RoundDispatchInput in = input_for(adapter);
  in.assistant_item = &item;
  const auto started = std::chrono::steady_clock::now();
  admit_and_dispatch_round(in, first_round(), prediction, facts);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  ASSERT_EQ(budget->operation_ids.size(), 3u);
  EXPECT_EQ(budget->operation_ids[0], budget->operation_ids[2]);
  EXPECT_EQ(budget->operation_ids[0].rfind("model:item-1:", 0), 0u);
  EXPECT_EQ(budget->charges, std::vector<std::uint64_t>{1});
}

TEST_F(ModelDispatchTest, ExhaustedExecutionBudgetCancelsTheTurnAndSettlesThePlan) {
  ov::testing::Gate release;
  ov::testing::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
      release.wait(std::chrono::seconds(3));  // answers after the budget has run out
      res.set_content(dispatch_test_reply("late"), "text/event-stream");
    });
  });
  auto budget = std::make_shared<MemoryItemBudget>();
  budget->remaining = 1;
  core::assistant::set_item_budget(budget);
  const core::assistant::AssistantItemBinding item{.item_id = "item-2"};
  ChatCompletionsAdapter adapter = adapter_for(server.url(""));
  RoundDispatchInput in = input_for(adapter);
  in.assistant_item = &item;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ov::testing::error_of([&] { admit_and_dispatch_round(in, first_round(), prediction, facts); }),
            "Assistant model execution time budget exhausted");
  const auto took = std::chrono::steady_clock::now() - started;
  release.open();
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2900));
  EXPECT_TRUE(cancel.load());
  EXPECT_FALSE(facts.dispatch_in_progress);
  // The abandoned request is settled, not left "dispatching".
  ASSERT_EQ(plan_states().size(), 1u);
  EXPECT_EQ(plan_states()[0], "send_unknown/transport_interrupted_before_response_proof");
  EXPECT_EQ(budget->charges.size(), 1u);
}

TEST_F(ModelDispatchTest, WithoutAnItemNoBudgetIsAskedFor) {
  eval::FakeProvider provider = eval::run_smoke_fake_provider(R"({"status":"done"})");
  auto budget = std::make_shared<MemoryItemBudget>();
  core::assistant::set_item_budget(budget);
  ChatCompletionsAdapter adapter = adapter_for(provider.base_url());
  RoundDispatchInput in = input_for(adapter);
  admit_and_dispatch_round(in, first_round(), prediction, facts);
  EXPECT_TRUE(budget->operation_ids.empty());
  EXPECT_TRUE(budget->charges.empty());
}

TEST(TokenPredictionLog, NamesTheSourceAndTokenizerByVariant) {
  EXPECT_EQ(count_source_variant_name(core::compaction::CountSource::CalibratedHeuristic), "CalibratedHeuristic");
  EXPECT_EQ(tokenizer_display(core::compaction::CounterProfile::None), "None");
  EXPECT_EQ(tokenizer_display(core::compaction::CounterProfile::O200kBase), "Some(O200kBase)");
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
