// The Chat Completions adapter against the evaluation program's fake provider: the first
// round of the smoke conversation over real loopback HTTP, through the address policy.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"
#include "ov/base/http_client.hpp"
#include "ov/eval/model_fake/fake_provider.hpp"
#include "ov/eval/model_fake/fake_replies.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/loopback_server.hpp"

namespace ov::agent_runtime {
namespace {

using json = nlohmann::json;

class RoundTripClaim final : public core::DispatchClaim {
 public:
  void record(const core::DispatchRecord& record) override { stages.push_back(record.stage); }
  std::vector<core::DispatchRecord::Stage> stages;
};

struct FakeRoundTrip {
  eval::FakeProvider provider = eval::run_smoke_fake_provider(R"({"status":"done"})");
  http::HttpClient client{ov::testing::loopback_options()};
  std::atomic<bool> cancel{false};
  std::vector<json> events;
  core::AgentEventCallback on_event = [this](std::string_view e) { events.push_back(json::parse(e)); };

  ChatCompletionsSettings settings(bool allow_private_network) const {
    ChatCompletionsSettings s;
    s.base_url = provider.base_url();
    s.model_id = std::string(eval::kFakeProviderModelId);
    s.thinking_style = core::ThinkingStyle::None;
    s.allow_private_network = allow_private_network;
    return s;
  }
  static core::ProviderRequest first_round() {
    core::ProviderRequest r;
    r.system_prompt = "You are the smoke agent.";
    r.history = {json{{"role", "user"}, {"content", "Read the task state and write the result."}}};
    r.round = 1;
    return r;
  }
};

TEST(FakeProviderRoundTrip, TheFirstSmokeRoundIsOneReadCall) {
  FakeRoundTrip t;
  ChatCompletionsAdapter adapter(t.settings(/*allow_private_network=*/true));
  RoundTripClaim claim;
  const core::StreamRoundResult r = adapter.stream_request(
      t.client, adapter.prepare_request_body(FakeRoundTrip::first_round()), t.cancel, t.on_event, claim);
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].id, "smoke_read");
  EXPECT_EQ(r.tool_calls[0].name, "read");
  EXPECT_EQ(json::parse(r.tool_calls[0].arguments), json({{"path", "fixtures/task-state.json"}}));
  EXPECT_EQ(r.stop_reason, "tool_calls");
  EXPECT_EQ(r.usage.input_tokens, 64u);
  EXPECT_EQ(r.usage.output_tokens, 16u);
  EXPECT_FALSE(adapter.is_final_round(r));
  EXPECT_EQ(claim.stages,
            (std::vector{core::DispatchRecord::Stage::Claim, core::DispatchRecord::Stage::ResponseStarted}));
}

TEST(FakeProviderRoundTrip, WithoutPrivateNetworkTheProviderIsNeverReached) {
  FakeRoundTrip t;
  ChatCompletionsAdapter adapter(t.settings(/*allow_private_network=*/false));
  RoundTripClaim claim;
  EXPECT_EQ(ov::testing::error_of([&] {
              adapter.stream_request(t.client, adapter.prepare_request_body(FakeRoundTrip::first_round()), t.cancel,
                                     t.on_event, claim);
            }),
            "SSRF policy Strict blocked 127.0.0.1 (Loopback)");
  EXPECT_TRUE(claim.stages.empty());  // refused before the dispatch claim
}

}  // namespace
}  // namespace ov::agent_runtime
