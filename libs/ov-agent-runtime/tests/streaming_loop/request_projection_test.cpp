// Fitting a round's request into the window: the capacity arithmetic at its edges, the
// preflight of a request without a current tool group, and Tier 1 admission of the current
// group with its C0 fallback, over the real Chat Completions adapter's conversion and counts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ov/agent_runtime/streaming_loop/request_projection.hpp"
#include "ov/base/error.hpp"
#include "ov/base/http_client.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/side_query.hpp"
#include "ov/testing/error_of.hpp"
#include "projection_test_support.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using testing::json;
using testing::ProjectionFixture;

TEST(RoundCapacityTest, EdgesOfTheWindow) {
  struct Case {
    std::uint32_t window, reserve;
    std::uint64_t budget, headroom, capacity;
  };
  const Case cases[] = {
      {1000, 16384, 1, 100, 1},                // the reserve eats the window: floors of 1
      {200000, 16384, 183616, 2000, 181616},   // the headroom cap
      {4000, 1000, 3000, 400, 2600},           // 512 is a floor before the W / 10 cap
      {51200, 1, 51199, 512, 50687},
      {1, 1, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window << "/" << c.reserve);
    const RoundCapacity cap = plan_round_capacity(c.window, c.reserve);
    EXPECT_EQ(cap.input_budget, c.budget);
    EXPECT_EQ(cap.safety_headroom, c.headroom);
    EXPECT_EQ(cap.capacity, c.capacity);
  }
  EXPECT_EQ(ov::testing::error_of([] { plan_round_capacity(0, 1); }), "invalid zero context window");
}

class RequestProjectionTest : public ProjectionFixture {};

TEST_F(RequestProjectionTest, WithoutAGroupTheBudgetIsABoundaryNotALimitOfOneLess) {
  const std::vector<json> history = make_context();
  const std::uint64_t upper = upper_of(history);
  for (const bool fits : {true, false}) {
    SCOPED_TRACE(fits ? "upper == B" : "upper == B + 1");
    std::vector<json> context = history;
    std::vector<json> request_history = history;
    RoundProjectionInput in = input(static_cast<std::uint32_t>(upper + kReserve - (fits ? 0 : 1)));
    in.pending.reset();
    if (fits) {
      const ProjectedRound p = project_round_request(in, {context, request_history});
      EXPECT_EQ(p.prediction.upper, upper);
      // What goes to the provider carries no internal bookkeeping keys.
      EXPECT_FALSE(p.request.history[0].contains("_ov_round"));
      EXPECT_TRUE(context[0].contains("_ov_round"));
    } else {
      const std::string error = ov::testing::error_of([&] { project_round_request(in, {context, request_history}); });
      EXPECT_EQ(error, "maximum context length would be exceeded before provider request: input upper bound " +
                           std::to_string(upper) + " > max input " + std::to_string(upper - 1) +
                           " (source=heuristic)");
    }
  }
}

TEST_F(RequestProjectionTest, AdmitsTheRichestRenderingThatFitsAndPatchesBothHistories) {
  const std::vector<json> base = make_context();
  const std::uint64_t rich = upper_of(with_read(base, full_text));
  const std::uint64_t minimal = upper_of(with_read(base, c0_text));
  ASSERT_LT(minimal, rich);
  struct Case {
    const char* name;
    std::uint32_t window;
    const std::string* admitted;
  };
  // A window ten times the full rendering's cost lets the per-result cap take it.
  const std::uint32_t roomy = std::max<std::uint32_t>(window_for(rich), 10 * static_cast<std::uint32_t>(rich - minimal) + 1000);
  const Case cases[] = {
      {"rich fits", roomy, &full_text},
      {"only C0 fits", window_for(rich) - 1, &c0_text},
      {"C0 exactly fits", window_for(minimal), &c0_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checkpoints.clear();
    std::vector<json> context = base;
    std::vector<json> request_history = base;
    RoundProjectionInput in = input(c.window);
    const ProjectedRound p = project_round_request(in, {context, request_history});
    EXPECT_EQ(p.admitted_results, 1u);
    EXPECT_EQ(context[7]["content"], *c.admitted);
    EXPECT_EQ(request_history[7]["content"], *c.admitted);
    EXPECT_EQ(p.request.history[7]["content"], *c.admitted);
    ASSERT_EQ(checkpoints.size(), 1u);
    EXPECT_EQ(checkpoints[0], context);
    EXPECT_LE(p.prediction.upper, p.capacity.capacity);
    EXPECT_EQ(p.recovery_stage, 0);
    EXPECT_FALSE(in.pending.has_value());  // consumed
  }
}

TEST_F(RequestProjectionTest, AFailedCheckpointLeavesBothHistoriesAsPersisted) {
  const std::vector<json> base = make_context();
  std::vector<json> context = base;
  std::vector<json> request_history = base;
  RoundProjectionInput in = input(200000);
  in.checkpoint_context = [](const std::vector<json>&) { throw ov::Error("context revision conflict for session s"); };
  EXPECT_EQ(ov::testing::error_of([&] { project_round_request(in, {context, request_history}); }),
            "context revision conflict for session s");
  // Nothing admitted in memory that the store does not have.
  EXPECT_EQ(context, base);
  EXPECT_EQ(request_history, base);
}

TEST_F(RequestProjectionTest, C0OverflowWithCompactionOffFailsWithTheProofAndChangesNothing) {
  const std::vector<json> base = make_context();
  const std::uint64_t minimal = upper_of(with_read(base, c0_text));
  std::vector<json> context = base;
  std::vector<json> request_history = base;
  const std::uint32_t window = window_for(minimal) - 1;
  RoundProjectionInput in = input(window);
  in.compaction_enabled = false;
  EXPECT_EQ(ov::testing::error_of([&] { project_round_request(in, {context, request_history}); }),
            "current tool group C0 request does not fit: total_upper=" + std::to_string(minimal + kReserve) +
                ", safety=512, window=" + std::to_string(window));
  EXPECT_EQ(context, base);
  EXPECT_EQ(request_history, base);
  EXPECT_TRUE(checkpoints.empty());
}

TEST_F(RequestProjectionTest, Tier0ProjectionMakesRoomInTheRequestOnly) {
  const std::vector<json> base = make_context();
  std::vector<json> cleared = with_read(base, c0_text);
  cleared[2]["content"] = "[Ephemeral tool result cleared]";
  std::vector<json> context = base;
  std::vector<json> request_history = base;
  RoundProjectionInput in = input(window_for(upper_of(cleared)));
  const ProjectedRound p = project_round_request(in, {context, request_history});
  EXPECT_EQ(p.recovery_stage, 1);
  EXPECT_TRUE(p.old_history_edited);
  EXPECT_GT(p.reclaimed_tokens, 0u);
  EXPECT_EQ(request_history[2]["content"], "[Ephemeral tool result cleared]");
  EXPECT_EQ(context[2]["content"], ls_text);             // the stored context keeps the result
  EXPECT_EQ(request_history[4]["content"], fetch_text);  // "protect" results are never cleared
  EXPECT_EQ(context[7]["content"], c0_text);
  EXPECT_EQ(p.projection_action_count, 1u);
}

// A provider that counts input tokens itself, over the Chat Completions adapter: its count is
// `count(request)`.
class CountingAdapter final : public core::StreamingAdapter {
 public:
  CountingAdapter(core::StreamingAdapter& inner, std::function<std::uint64_t(const core::ProviderRequest&)> count)
      : inner_(inner), count_(std::move(count)) {}
  core::ApiType api_type() const override { return inner_.api_type(); }
  bool uses_function_tool_format() const override { return inner_.uses_function_tool_format(); }
  bool supports_native_tool_search() const override { return inner_.supports_native_tool_search(); }
  bool vision_auto_disabled() const override { return inner_.vision_auto_disabled(); }
  void normalize_history(std::vector<json>& h) override { inner_.normalize_history(h); }
  std::vector<json> tool_definitions(const std::vector<json>& t, const std::vector<json>& d, std::uint32_t n,
                                     bool off) override {
    return inner_.tool_definitions(t, d, n, off);
  }
  std::vector<json> convert_history(const std::vector<json>& h) override { return inner_.convert_history(h); }
  std::vector<json> project_history(const std::vector<json>& h) const override { return inner_.project_history(h); }
  core::RequestPrefix request_prefix(const core::ProviderRequest& r) override { return inner_.request_prefix(r); }
  std::optional<std::uint64_t> count_tokens(const http::HttpClient&, const core::ProviderRequest& r,
                                            const std::atomic<bool>&) override {
    ++counts;
    return count_(r);
  }
  core::PreparedRequestBody prepare_request_body(const core::ProviderRequest& r) override {
    return inner_.prepare_request_body(r);
  }
  core::PreparedRequestBody reprepare_request_body(const core::ProviderRequest& r, const core::PreparedRequestBody& p,
                                                   core::ReprepareReason why) override {
    return inner_.reprepare_request_body(r, p, why);
  }
  core::StreamRoundResult stream_request(const http::HttpClient& c, const core::PreparedRequestBody& b,
                                         const std::atomic<bool>& x, const core::AgentEventCallback& e,
                                         core::DispatchClaim& claim) override {
    return inner_.stream_request(c, b, x, e, claim);
  }
  void append_assistant_tool_round(std::vector<json>& h, std::uint32_t r, const core::StreamRoundResult& s,
                                   const std::vector<core::ExecutedToolCall>& t) override {
    inner_.append_assistant_tool_round(h, r, s, t);
  }
  void append_assistant_text(std::vector<json>& h, std::string_view t) override { inner_.append_assistant_text(h, t); }

  int counts = 0;

 private:
  core::StreamingAdapter& inner_;
  std::function<std::uint64_t(const core::ProviderRequest&)> count_;
};

TEST_F(RequestProjectionTest, AProviderRejectedRichPreviewIsReplannedAtC0OnceThenRecovered) {
  const std::vector<json> base = make_context();
  const std::uint64_t rich = upper_of(with_read(base, full_text));
  const std::uint64_t minimal = upper_of(with_read(base, c0_text));
  const std::uint32_t window = std::max<std::uint32_t>(window_for(rich), 10 * static_cast<std::uint32_t>(rich - minimal) + 1000);
  const std::uint64_t too_many = 2ull * window;
  auto carries_full = [&](const core::ProviderRequest& r) { return r.history.back()["content"] == full_text; };
  struct Case {
    const char* name;
    std::function<std::uint64_t(const core::ProviderRequest&)> count;
    bool rich_candidate;
    int counts;
    const std::string* admitted;  // nullptr: the typed proof
  };
  const Case cases[] = {
      {"rich rejected, C0 accepted", [&](const core::ProviderRequest& r) { return carries_full(r) ? too_many : minimal; },
       true, 2, &c0_text},
      {"both rejected", [&](const core::ProviderRequest&) { return too_many; }, true, 2, nullptr},
      {"only C0 to offer", [&](const core::ProviderRequest&) { return too_many; }, false, 1, nullptr},
  };
  http::HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingAdapter counting(adapter, c.count);
    std::vector<json> context = base;
    std::vector<json> request_history = base;
    RoundProjectionInput in{.adapter = counting,
                            .client = &client,
                            .cancel = cancel,
                            .model = "test-model",
                            .params = params(),
                            .window = window,
                            .output_reserve = kReserve,
                            .pending = pending(),
                            .compaction_enabled = false,
                            .checkpoint_context = [](const std::vector<json>&) {}};
    if (!c.rich_candidate) in.pending->expected[0].candidates.pop_back();
    if (c.admitted != nullptr) {
      const ProjectedRound p = project_round_request(in, {context, request_history});
      EXPECT_TRUE(p.downgraded_to_c0);
      EXPECT_EQ(p.prediction.source, core::compaction::CountSource::ProviderPreflight);
      EXPECT_EQ(context[7]["content"], *c.admitted);
    } else {
      EXPECT_EQ(ov::testing::error_of([&] { project_round_request(in, {context, request_history}); })
                    .rfind("current tool group C0 request does not fit: total_upper=", 0),
                0u);
      EXPECT_EQ(context, base);
    }
    EXPECT_EQ(counting.counts, c.counts);
  }
}

TEST(CurrentToolGroupLocation, RefusesGroupsItCannotFindOrPatch) {
  const std::vector<json> history = {
      json{{"role", "user"}, {"content", "q"}},
      json{{"role", "assistant"}, {"tool_calls", json::array({{{"id", "a"}}, {{"id", "b"}}})}},
      json{{"role", "tool"}, {"tool_call_id", "a"}, {"content", "A"}},
      json{{"role", "tool"}, {"tool_call_id", "b"}, {"content", "B"}},
  };
  auto expected = [](std::vector<std::string> ids) {
    std::vector<ExpectedToolResult> out;
    for (const std::string& id : ids) {
      out.push_back(ExpectedToolResult{.result_key = id, .call_id = id, .candidates = {{.stable_id = "c0", .text = "x"}}});
    }
    return out;
  };
  EXPECT_EQ(locate_current_tool_result_group(history, expected({"a", "b"})),
            (std::vector<ResultPosition>{{2, core::compaction::ResultShape::ChatToolMessage, 0},
                                         {3, core::compaction::ResultShape::ChatToolMessage, 0}}));
  for (const std::vector<std::string>& ids : {std::vector<std::string>{"b", "a"}, {"a"}, {"a", "b", "c"}, {}}) {
    SCOPED_TRACE(ids.size());
    EXPECT_EQ(ov::testing::error_of([&] { locate_current_tool_result_group(history, expected(ids)); }),
              "Tier 1 could not locate the latest complete tool-result group");
  }

  struct PatchCase {
    const char* name;
    std::vector<ResultPosition> positions;
    std::vector<std::size_t> selection;
    const char* error;
  };
  const PatchCase cases[] = {
      {"cardinality", {{2, core::compaction::ResultShape::ChatToolMessage, 0}}, {0, 0},
       "Tier 1 patch table cardinality mismatch"},
      {"candidate", {{2, core::compaction::ResultShape::ChatToolMessage, 0}, {3, core::compaction::ResultShape::ChatToolMessage, 0}},
       {0, 1}, "Tier 1 selected candidate missing"},
      {"message", {{2, core::compaction::ResultShape::ChatToolMessage, 0}, {9, core::compaction::ResultShape::ChatToolMessage, 0}},
       {0, 0}, "Tier 1 target message missing"},
      {"target", {{3, core::compaction::ResultShape::ChatToolMessage, 0}, {2, core::compaction::ResultShape::ChatToolMessage, 0}},
       {0, 0}, "Tier 1 provider result target changed before commit"},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> copy = history;
    EXPECT_EQ(ov::testing::error_of([&] { apply_tier1_patch(copy, c.positions, expected({"a", "b"}), c.selection); }),
              c.error);
    EXPECT_EQ(copy, history);  // checked before anything changes
  }
}

TEST_F(RequestProjectionTest, PublishesTheCommittedRequestAsTheSideQueryPrefix) {
  core::ProviderBinding binding;
  binding.api_type = core::ApiType::OpenaiChat;
  binding.model_id = "test-model";
  auto agent = core::AssistantAgent::from_binding(binding, "test", 200000, core::ThinkingStyle::None);
  std::vector<json> context = make_context();
  std::vector<json> request_history = context;
  RoundProjectionInput in = input(200000);
  in.pending.reset();
  in.agent = agent.get();
  project_round_request(in, {context, request_history});
  const auto snapshot = agent->slots().side_query_cache.get();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->api_type, core::ApiType::OpenaiChat);
  EXPECT_EQ(snapshot->message_count, context.size());
  const json body = json::parse(snapshot->body);
  EXPECT_EQ(body[0]["content"], "You are a test agent.");
  EXPECT_EQ(snapshot->body.find("_ov_round"), std::string::npos);
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
