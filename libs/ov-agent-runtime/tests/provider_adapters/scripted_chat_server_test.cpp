// The scripted provider stand-in, read through the real Chat Completions adapter: each reply
// kind must decode (or fail) as a provider's own answer would, or tests built on it prove
// nothing.
#include "ov/testing/scripted_chat_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"
#include "ov/base/error.hpp"
#include "ov/base/http_client.hpp"
#include "ov/core/failover/failure_classification.hpp"
#include "ov/core/failover/provider_api_error.hpp"

namespace ov::agent_runtime {
namespace {

using nlohmann::json;

class ScriptedServerNoClaim final : public core::DispatchClaim {
 public:
  void record(const core::DispatchRecord&) override {}
};

class ScriptedChatServerTest : public ::testing::Test {
 protected:
  core::StreamRoundResult stream(const ov::testing::ScriptedChatServer& server, std::string_view user_text) {
    ChatCompletionsSettings s;
    s.base_url = server.base_url();
    s.model_id = "scripted-model";
    s.thinking_style = core::ThinkingStyle::None;
    s.allow_private_network = true;
    ChatCompletionsAdapter adapter(s);
    core::ProviderRequest r;
    r.system_prompt = "system";
    r.history = {json{{"role", "user"}, {"content", std::string(user_text)}}};
    r.round = 1;
    ScriptedServerNoClaim claim;
    return adapter.stream_request(client_, adapter.prepare_request_body(r), cancel_, on_event_, claim);
  }

  http::HttpClient client_{ov::testing::loopback_options()};
  std::atomic<bool> cancel_{false};
  core::AgentEventCallback on_event_ = [](std::string_view) {};
};

TEST_F(ScriptedChatServerTest, ErrorRepliesClassifyAsTheProviderFailuresTheyStandFor) {
  struct Case {
    const char* name;
    ov::testing::ScriptedReply reply;
    core::FailureKind kind;
    std::optional<std::uint64_t> retry_after_ms;
  };
  const Case cases[] = {
      {"rate limited", ov::testing::ScriptedReply::rate_limited(7), core::FailureKind::RateLimit, 7000},
      {"server error", ov::testing::ScriptedReply::server_error(), core::FailureKind::Overloaded, std::nullopt},
      {"context overflow", ov::testing::ScriptedReply::context_overflow(), core::FailureKind::ContextOverflow, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ov::testing::ScriptedChatServer server({c.reply});
    std::exception_ptr failure;
    try {
      stream(server, "hi");
    } catch (...) {
      failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      const auto* api = ov::find_in_chain<core::ProviderApiError>(e);
      ASSERT_NE(api, nullptr) << e.what();
      EXPECT_EQ(api->fields().retry_after_ms, c.retry_after_ms);
    }
    EXPECT_EQ(core::failover::classify_provider_failure(failure).kind, c.kind);
  }
}

TEST_F(ScriptedChatServerTest, AnswersInScriptOrderAndKeepsEveryRequest) {
  ov::testing::ScriptedChatServer server({ov::testing::ScriptedReply::streamed_pieces({"hel", "lo"}, 30, 4),
                             ov::testing::ScriptedReply::streamed_tool_calls({{"call_1", "read", R"({"path":"a.txt"})"},
                                                                 {"call_2", "exec", R"({"command":"ls"})"}},
                                                                "looking")});
  const core::StreamRoundResult first = stream(server, "one");
  EXPECT_EQ(first.text, "hello");
  EXPECT_TRUE(first.tool_calls.empty());
  EXPECT_EQ(first.usage.input_tokens, 30u);
  EXPECT_EQ(first.usage.output_tokens, 4u);

  const core::StreamRoundResult second = stream(server, "two");
  EXPECT_EQ(second.text, "looking");
  ASSERT_EQ(second.tool_calls.size(), 2u);
  EXPECT_EQ(second.tool_calls[0].id, "call_1");
  EXPECT_EQ(json::parse(second.tool_calls[0].arguments), json({{"path", "a.txt"}}));
  EXPECT_EQ(second.tool_calls[1].name, "exec");
  EXPECT_EQ(second.stop_reason, "tool_calls");

  // The script is used up: the last reply answers again.
  EXPECT_EQ(stream(server, "three").tool_calls.size(), 2u);

  const std::vector<ov::testing::ScriptedRequest> seen = server.requests();
  ASSERT_EQ(server.request_count(), 3u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].json["messages"].back()["content"], "one");
  EXPECT_EQ(seen[2].json["messages"].back()["content"], "three");
  EXPECT_TRUE(server.wait_for_requests(3, std::chrono::milliseconds(1)));
  EXPECT_FALSE(server.wait_for_requests(4, std::chrono::milliseconds(1)));
}

TEST_F(ScriptedChatServerTest, PlainCompletionIsOneJsonObject) {
  ov::testing::ScriptedChatServer server;
  server.push(ov::testing::ScriptedReply::completion(R"({"verdict":"allow","reason":"read-only"})"));
  const http::Response r = client_.send({.method = "POST", .url = server.base_url() + "/v1/chat/completions",
                                         .body = R"({"stream":false})"});
  EXPECT_EQ(r.status, 200);
  const json body = json::parse(r.body);
  EXPECT_EQ(json::parse(body["choices"][0]["message"]["content"].get<std::string>())["verdict"], "allow");
  EXPECT_EQ(server.requests()[0].json["stream"], false);
}

}  // namespace
}  // namespace ov::agent_runtime
