// Making room for the current tool group in older history: the request-only Tier 0 and Tier 2
// projections, and the Tier 3 summary through the agent's context compaction run, whose
// protected parts must survive and whose failures leave everything as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ov/agent_runtime/streaming_loop/capacity_recovery.hpp"
#include "ov/base/error.hpp"
#include "ov/core/agent/context_compaction.hpp"
#include "ov/core/agent/context_ops.hpp"
#include "ov/core/compaction/tool_output_truncation.hpp"
#include "ov/core/failover/failure_classification.hpp"
#include "ov/testing/error_of.hpp"
#include "projection_test_support.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using testing::json;
using testing::ProjectionFixture;

class CapacityRecoveryTest : public ProjectionFixture {
 protected:
  void TearDown() override { ov::core::set_context_compaction_runner(nullptr); }

  // A summary made on a context in place, as the tests write them.
  using ContextSummary = std::function<ov::core::CompactionOutcome(std::vector<json>& context,
                                                                   const ov::core::ContextCompactionRequest& request)>;
  // Installs `summary` as the compaction run: it works on the agent's conversation.
  static void install(ContextSummary summary) {
    ov::core::set_context_compaction_runner(
        [summary](ov::core::AssistantAgent& agent, const ov::core::ContextCompactionRequest& request) {
          std::vector<json> context = ov::core::committed_context_snapshot(agent).get<std::vector<json>>();
          ov::core::CompactionOutcome out = summary(context, request);
          ov::core::replace_committed_context(agent, json(context));
          return out;
        });
  }
  static ov::core::CompactionOutcome applied_summary() {
    ov::core::CompactionOutcome out;
    out.summary_applied = true;
    out.trigger = Tier3Trigger::RequiredAfterRecovery;
    return out;
  }

  // A context whose old note is so large that no tool-result projection can make room.
  std::vector<json> crowded() const { return make_context(testing::words(9000, "memo")); }

  // The window that holds the C0 request once the note and the old results are gone.
  std::uint32_t window_after_summary() {
    std::vector<json> summarized = {json{{"role", "assistant"}, {"content", "Summary of earlier work."}},
                                    make_context()[0], call("c1", "read"), result("c1", "read", c0_text)};
    return window_for(upper_of(summarized) + 50);
  }

  // The summary a well-behaved summarizer makes: the older history becomes one note, the
  // user item and the current group stay.
  static ov::core::CompactionOutcome summarize_keeping(std::vector<json>& context,
                                                      const ov::core::ContextCompactionRequest& request) {
    std::vector<json> kept = {json{{"role", "assistant"}, {"content", "Summary of earlier work."}},
                              context[*request.protected_user_index]};
    kept.insert(kept.end(), context.begin() + static_cast<std::ptrdiff_t>(*request.protected_group_start),
                context.end());
    context = kept;
    return applied_summary();
  }
};

TEST_F(CapacityRecoveryTest, Tier2ShortensWhatTier0MayNotClear) {
  // The old listing comes from "exec" this time: not ephemeral, so Tier 0 has nothing to clear.
  std::vector<json> base = make_context();
  base[1]["tool_calls"][0]["function"]["name"] = "exec";
  base[2]["name"] = "exec";
  std::vector<json> shortened = base;
  shortened[2]["content"] = core::compaction::truncate_tool_output_for_context(ls_text, 6000);
  std::vector<json> context = base;
  std::vector<json> request_history = base;
  RoundProjectionInput in = input(window_for(upper_of(shortened)));
  const ProjectedRound p = project_round_request(in, {context, request_history});
  EXPECT_EQ(p.recovery_stage, 2);
  EXPECT_TRUE(p.old_history_edited);
  EXPECT_EQ(request_history[2]["content"], shortened[2]["content"]);
  EXPECT_EQ(context[2]["content"], ls_text);
  EXPECT_EQ(request_history[4]["content"], fetch_text);
}

TEST_F(CapacityRecoveryTest, WithoutASummarizerTier3FailsClosedAndTheContextIsUntouched) {
  const std::vector<json> base = crowded();
  std::vector<json> context = base;
  std::vector<json> request_history = base;
  RoundProjectionInput in = input(window_after_summary());
  std::string error;
  try {
    project_round_request(in, {context, request_history});
  } catch (const std::exception& e) {
    for (const std::string& line : ov::error_chain(e)) error += line + "\n";
  }
  EXPECT_NE(error.find("required history recovery failed closed"), std::string::npos) << error;
  EXPECT_NE(error.find(std::string(ov::core::kCompactionNotBuiltError)), std::string::npos) << error;
  EXPECT_EQ(context, base);
  EXPECT_TRUE(checkpoints.empty());
  // Tier 0 and Tier 2 edited only the request: the old ls result is gone there.
  EXPECT_NE(request_history[2]["content"], ls_text);
  EXPECT_EQ(request_history[4]["content"], fetch_text);  // "protect" survives Tier 2 as well
}

TEST_F(CapacityRecoveryTest, AnAppliedSummaryIsCheckedPersistedAndReplannedInTheSameRound) {
  install(&CapacityRecoveryTest::summarize_keeping);
  std::vector<json> context = crowded();
  std::vector<json> request_history = context;
  RoundProjectionInput in = input(window_after_summary());
  const ProjectedRound p = project_round_request(in, {context, request_history});
  EXPECT_TRUE(p.summary_applied);
  EXPECT_EQ(p.recovery_stage, 3);
  EXPECT_FALSE(p.old_history_edited);  // cleared by the summary
  EXPECT_EQ(p.reclaimed_tokens, 0u);
  EXPECT_EQ(p.labels.mode, RequestProjectionMode::SummaryOnce);
  EXPECT_EQ(p.labels.trigger, Tier3Trigger::RequiredAfterRecovery);
  ASSERT_EQ(context.size(), 4u);
  EXPECT_EQ(context, request_history);
  // Persisted twice: the summarised context, then the admitted group.
  ASSERT_EQ(checkpoints.size(), 2u);
  EXPECT_EQ(checkpoints.back(), context);
}

TEST_F(CapacityRecoveryTest, BrokenOrCancelledSummariesLeaveHistoriesAndFlagsAsBefore) {
  struct Case {
    const char* name;
    ContextSummary summarizer;
    const char* error;  // nullptr: the round ends without an error
  };
  const Case cases[] = {
      {"rewrites the user item",
       [](std::vector<json>& c, const ov::core::ContextCompactionRequest& r) {
         ov::core::CompactionOutcome o = summarize_keeping(c, r);
         c[1]["content"] = "Something else entirely.";
         return o;
       },
       "Tier 3 changed the protected current user item"},
      {"repeats the user item",
       [](std::vector<json>& c, const ov::core::ContextCompactionRequest& r) {
         ov::core::CompactionOutcome o = summarize_keeping(c, r);
         c.insert(c.begin(), c[1]);
         return o;
       },
       "Tier 3 changed the protected current user item"},
      {"drops the user item",
       [](std::vector<json>& c, const ov::core::ContextCompactionRequest& r) {
         c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(*r.protected_group_start));
         ov::core::CompactionOutcome o;
         o.summary_applied = true;
         return o;
       },
       "Tier 3 dropped the protected current user item"},
      {"changes the current group",
       [](std::vector<json>& c, const ov::core::ContextCompactionRequest& r) {
         ov::core::CompactionOutcome o = summarize_keeping(c, r);
         c.back()["content"] = "rewritten";
         return o;
       },
       "Tier 3 changed the protected current tool group"},
      {"reports an error",
       [](std::vector<json>& c, const ov::core::ContextCompactionRequest&) {
         c.clear();
         ov::core::CompactionOutcome o;
         o.error = ov::core::CompactionError{"summary model refused", std::nullopt};
         return o;
       },
       "required history recovery failed closed"},
      {"is cancelled",
       [](std::vector<json>& c, const ov::core::ContextCompactionRequest&) {
         c.pop_back();
         ov::core::CompactionOutcome o;
         o.tier3_cancelled = true;
         return o;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.summarizer);
    checkpoints.clear();
    const std::vector<json> base = crowded();
    std::vector<json> context = base;
    std::vector<json> request_history = base;
    bool pending_flag = true;
    bool published_flag = false;
    RoundProjectionInput in = input(window_after_summary());
    // The flags are the recovery's business; drive it directly for the last stage.
    RecoveryState state{.stage = 2};
    const PendingToolGroup group = pending();
    core::ProviderRequest params = in.params;
    RecoveryInput rin{.adapter = adapter,
                      .cancel = cancel,
                      .model = "test-model",
                      .params = params,
                      .capacity = plan_round_capacity(in.window, kReserve),
                      .group = group,
                      .located = locate_current_tool_result_group(request_history, group.expected),
                      .histories = {context, request_history},
                      .checkpoint_context = in.checkpoint_context,
                      .summary_pending = &pending_flag,
                      .summary_published = &published_flag,
                      .agent = agent.get()};
    const CurrentToolGroupEnvelopeOverflowError proof(1, 1, 1, 1);
    if (c.error != nullptr) {
      const std::string error = ov::testing::error_of([&] { recover_capacity(&proof, state, rin); });
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    } else {
      EXPECT_EQ(recover_capacity(&proof, state, rin), RecoveryStep::EndRound);
    }
    EXPECT_EQ(state.stage, 3);
    EXPECT_EQ(context, base);
    EXPECT_EQ(request_history, base);
    EXPECT_TRUE(pending_flag);
    EXPECT_FALSE(published_flag);
    EXPECT_TRUE(checkpoints.empty());
    EXPECT_EQ(ov::core::committed_context_snapshot(*agent), json(base)) << "the agent's conversation is as before";
  }
}

TEST_F(CapacityRecoveryTest, StageThreeAndCompactionOffFailWithTheTypedProof) {
  for (const bool compaction_enabled : {true, false}) {
    SCOPED_TRACE(compaction_enabled ? "stage 3" : "compaction off");
    std::vector<json> context = make_context();
    std::vector<json> request_history = context;
    const PendingToolGroup group = pending();
    const core::ProviderRequest params = this->params();
    RecoveryState state{.stage = static_cast<std::uint8_t>(compaction_enabled ? 3 : 0)};
    const ContextCheckpoint checkpoint = [](const std::vector<json>&) {};
    RecoveryInput rin{.adapter = adapter,
                      .cancel = cancel,
                      .model = "test-model",
                      .params = params,
                      .capacity = plan_round_capacity(10000, kReserve),
                      .group = group,
                      .compaction_enabled = compaction_enabled,
                      .histories = {context, request_history},
                      .checkpoint_context = checkpoint};
    const CurrentToolGroupEnvelopeOverflowError proof(9000, 1000, 10000, 512);
    try {
      recover_capacity(&proof, state, rin);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(core::failover::classify_provider_failure(e).kind,
                core::ProviderFailureKind::CurrentToolGroupOverflow);
      EXPECT_STREQ(e.what(), "current tool group C0 request does not fit: total_upper=10000, safety=512, window=10000");
    }
    EXPECT_EQ(state.stage, 3);
    EXPECT_EQ(request_history, context);
  }
  RecoveryState state;
  std::vector<json> context, request_history;
  const PendingToolGroup group;
  const core::ProviderRequest params;
  const ContextCheckpoint checkpoint;
  RecoveryInput rin{.adapter = adapter, .cancel = cancel, .params = params, .group = group,
                    .histories = {context, request_history}, .checkpoint_context = checkpoint};
  EXPECT_EQ(ov::testing::error_of([&] { recover_capacity(nullptr, state, rin); }),
            "C0 overflow must retain its typed proof");
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
