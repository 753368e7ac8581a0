#include "ov/core/agent/streaming_adapter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/http_client.hpp"
#include "ov/base/json.hpp"
#include "ov/core/agent/prepared_request_body.hpp"
#include "ov/core/session/prompt_cache_key.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

using JsonValue = nlohmann::json;

// An adapter whose sends are scripted: each call of stream_request takes the next outcome.
// The base class's shared rules (re-prepare loop, final round) are what is under test.
class ScriptedAdapter final : public StreamingAdapter {
 public:
  enum class Outcome { Reprepare, Fail, Succeed };
  std::vector<Outcome> script;
  int prepares = 0;
  int sends = 0;
  std::vector<std::uint32_t> prepared_rounds;

  ApiType api_type() const override { return ApiType::OpenaiChat; }
  bool uses_function_tool_format() const override { return true; }
  bool supports_native_tool_search() const override { return false; }
  bool vision_auto_disabled() const override { return false; }
  void normalize_history(std::vector<JsonValue>&) override {}
  std::vector<JsonValue> tool_definitions(const std::vector<JsonValue>& tools, const std::vector<JsonValue>&, std::uint32_t,
                                     bool tools_disabled) override {
    return tools_disabled ? std::vector<JsonValue>{} : tools;
  }
  std::vector<JsonValue> convert_history(const std::vector<JsonValue>& history) override { return history; }
  std::vector<JsonValue> project_history(const std::vector<JsonValue>& history) const override { return history; }
  RequestPrefix request_prefix(const ProviderRequest& request) override {
    return RequestPrefix{.stable_prefix = JsonValue(request.system_prompt).dump(), .dynamic_prefix = "[]", .history = {}};
  }
  std::optional<std::uint64_t> count_tokens(const http::HttpClient&, const ProviderRequest&,
                                            const std::atomic<bool>&) override {
    return std::nullopt;
  }
  PreparedRequestBody prepare_request_body(const ProviderRequest& request) override {
    ++prepares;
    prepared_rounds.push_back(request.round);
    return make_prepared_body({.request_shape = compaction::RequestShape::OpenAiChat,
                               .provider_family = compaction::ProviderKind::OpenAiChat,
                               .model_id = "m",
                               .round = request.round},
                              JsonValue{{"attempt", prepares}});
  }
  PreparedRequestBody reprepare_request_body(const ProviderRequest& request, const PreparedRequestBody&,
                                             ReprepareReason) override {
    return prepare_request_body(request);
  }
  StreamRoundResult stream_request(const http::HttpClient&, const PreparedRequestBody& body, const std::atomic<bool>&,
                                   const AgentEventCallback&, DispatchClaim& claim) override {
    claim.record(DispatchRecord{.stage = DispatchRecord::Stage::Claim, .identity = dispatch_identity(body)});
    const Outcome o = static_cast<std::size_t>(sends) < script.size() ? script[sends] : Outcome::Reprepare;
    ++sends;
    if (o == Outcome::Reprepare) throw ReprepareRequired(ReprepareReason::Thinking);
    if (o == Outcome::Fail) throw ProviderDispatchUnknown("boom");
    StreamRoundResult r;
    r.text = std::string(body.bytes());
    return r;
  }
  void append_assistant_tool_round(std::vector<JsonValue>&, std::uint32_t, const StreamRoundResult&,
                                   const std::vector<ExecutedToolCall>&) override {}
  void append_assistant_text(std::vector<JsonValue>& history, std::string_view text) override {
    if (!text.empty()) history.push_back(JsonValue{{"role", "assistant"}, {"content", text}});
  }
};

class StreamingAdapterTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir data_;  // the fingerprint key lives in the data directory
  http::HttpClient client_;
  std::atomic<bool> cancel_{false};
};

TEST_F(StreamingAdapterTest, ReprepareLoopSendsAtMostFourTimes) {
  ScriptedAdapter adapter;  // always answers ReprepareRequired
  ProviderRequest request;
  request.round = 4;
  try {
    adapter.stream_with_reprepare(client_, request, cancel_, {});
    FAIL() << "an endless rejection was accepted";
  } catch (const ov::Error& e) {
    EXPECT_STREQ(e.what(), "provider request exceeded bounded re-prepare transitions");
  }
  EXPECT_EQ(adapter.sends, 4);
  EXPECT_EQ(adapter.prepares, 5);
  EXPECT_EQ(adapter.prepared_rounds, std::vector<std::uint32_t>(5, 4));
}

TEST_F(StreamingAdapterTest, ReprepareLoopEndsWithTheFirstOtherOutcome) {
  using O = ScriptedAdapter::Outcome;
  {
    ScriptedAdapter adapter;
    adapter.script = {O::Reprepare, O::Reprepare, O::Succeed};
    const StreamRoundResult r = adapter.stream_with_reprepare(client_, ProviderRequest{}, cancel_, {});
    EXPECT_EQ(adapter.sends, 3);
    EXPECT_EQ(r.text, R"({"attempt":3})");  // the rebuilt body was the one sent
  }
  {
    ScriptedAdapter adapter;
    adapter.script = {O::Reprepare, O::Fail};
    EXPECT_THROW(adapter.stream_with_reprepare(client_, ProviderRequest{}, cancel_, {}), ProviderDispatchUnknown);
    EXPECT_EQ(adapter.sends, 2);
  }
}

TEST_F(StreamingAdapterTest, FinalRoundRules) {
  StreamRoundResult no_calls;
  StreamRoundResult calls_max_tokens;
  calls_max_tokens.tool_calls.push_back({"c1", "read", "{}"});
  calls_max_tokens.stop_reason = "max_tokens";
  StreamRoundResult calls_tool_use = calls_max_tokens;
  calls_tool_use.stop_reason = "tool_use";
  StreamRoundResult calls_no_reason = calls_max_tokens;
  calls_no_reason.stop_reason.reset();

  ScriptedAdapter other;
  EXPECT_TRUE(other.is_final_round(no_calls));
  EXPECT_FALSE(other.is_final_round(calls_max_tokens));
  EXPECT_FALSE(other.is_final_round(calls_no_reason));
  EXPECT_TRUE(anthropic_is_final_round(no_calls));
  EXPECT_TRUE(anthropic_is_final_round(calls_max_tokens));
  EXPECT_TRUE(anthropic_is_final_round(calls_no_reason));
  EXPECT_FALSE(anthropic_is_final_round(calls_tool_use));

  const StreamRoundResult cancelled = cancelled_round_result();
  EXPECT_EQ(cancelled.stop_reason, "cancelled");
  EXPECT_TRUE(cancelled.text.empty());
  EXPECT_TRUE(cancelled.tool_calls.empty());
  EXPECT_EQ(cancelled.usage, StreamUsage{});

  std::vector<JsonValue> history{JsonValue{{"role", "user"}, {"content", "hi"}}};
  other.append_assistant_text(history, "");
  EXPECT_EQ(history.size(), 1u);
}

TEST(NativeToolSearchTest, AnthropicAndResponsesVersionRules) {
  constexpr std::string_view kAnthropicHost = "anthropic-api.test";
  constexpr std::string_view kOpenAiHost = "openai-api.test";
  const std::string anthropic_url = "https://anthropic-api.test/v1";
  const std::string openai_url = "https://openai-api.test/v1";
  struct Case {
    std::string_view model;
    bool on_host;
    bool expected;
  };
  for (const Case& c : {Case{"claude-opus-4-5", true, true}, Case{"claude-opus-4-5", false, false},
                        Case{"claude-opus-4-1", true, false}, Case{"claude-sonnet-4", true, false},
                        Case{"claude-3-5-sonnet", true, false}, Case{"claude-sonnet-5", true, true},
                        Case{"claude-opus", true, false}, Case{"gpt-5.4", true, false}}) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(anthropic_supports_native_tool_search(c.on_host ? anthropic_url : "https://proxy.test", c.model,
                                                    kAnthropicHost),
              c.expected);
  }
  for (const Case& c : {Case{"gpt-5.4", true, true}, Case{"gpt-6", true, true}, Case{"gpt-5", true, false},
                        Case{"gpt-5.3", true, false}, Case{"gpt-4.1", true, false}, Case{"gpt-5.4", false, false},
                        Case{"gpt-5.10-mini", true, true}, Case{"o3", true, false}}) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(responses_supports_native_tool_search(c.on_host ? openai_url : "https://proxy.test", c.model, kOpenAiHost),
              c.expected);
  }
}

TEST(ProviderErrorKindsTest, TextsKindsAndChainLookup) {
  ProviderApiError::Fields base{.provider = "OpenAI Chat", .status = 400, .display = "OpenAI Chat API error (400): x"};
  struct Case {
    const char* name;
    ProviderApiError::Fields fields;
    std::string text;
    FailureKind kind;
  };
  auto with = [&](auto&& change) {
    ProviderApiError::Fields f = base;
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"plain", base, "OpenAI Chat API error (400): x", FailureKind::Unknown},
      {"misalignment", with([](auto& f) { f.code = "misalignment_policy_violation"; }),
       "Provider blocked workflow [misalignment_policy_violation]: OpenAI Chat API error (400): x",
       FailureKind::ProviderBlocked},
      {"request contract",
       with([](auto& f) {
         f.error_type = "invalid_request_error";
         f.message = "messages.1: Invalid `signature` in `thinking` block";
       }),
       "Provider request contract: OpenAI Chat API error (400): x", FailureKind::RequestContract},
      {"signature without thinking is no contract failure",
       with([](auto& f) {
         f.error_type = "invalid_request_error";
         f.message = "Invalid `signature`";
       }),
       "OpenAI Chat API error (400): x", FailureKind::Unknown},
      {"rate limit", with([](auto& f) { f.status = 429; }), "OpenAI Chat API error (400): x", FailureKind::RateLimit},
      {"overloaded", with([](auto& f) { f.status = 529; }), "OpenAI Chat API error (400): x", FailureKind::Overloaded},
      {"stream error event", with([](auto& f) { f.status.reset(); f.transport = true; }),
       "OpenAI Chat API error (400): x", FailureKind::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderApiError e(c.fields);
    EXPECT_EQ(e.what(), c.text);
    EXPECT_EQ(classify_provider_failure_kind(e), c.kind);
  }

  EXPECT_STREQ(ProviderDefinitelyNotSent("sink closed").what(), "provider request was definitely not sent: sink closed");
  EXPECT_STREQ(ReprepareRequired(ReprepareReason::PromptCacheKey).what(),
               "provider request must be prepared again: PromptCacheKey");
  const ProviderDispatchUnknown unknown("socket reset");
  EXPECT_STREQ(unknown.what(), "provider request dispatch outcome is unknown: socket reset");
  EXPECT_EQ(classify_provider_failure_kind(unknown), FailureKind::DispatchUnknown);

  // Wrapped in context lines, the typed error is still found.
  try {
    ov::with_context("round 3", [] { ov::with_context("streaming", [] { throw ProviderDispatchUnknown("x"); }); });
    FAIL();
  } catch (const std::exception& e) {
    const auto* found = find_in_chain<ProviderDispatchUnknown>(e);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->message(), "x");
    EXPECT_EQ(find_in_chain<ProviderApiError>(e), nullptr);
    // Failover classifies by the typed error inside the context lines, not the outer line.
    EXPECT_EQ(classify_provider_failure_kind(e), FailureKind::DispatchUnknown);
  }
}

TEST(SseUsageTest, ChatNamesReadLikeAnthropicNames) {
  const SseUsage a = JsonValue::parse(R"({"input_tokens":64,"output_tokens":16,"cache_read_input_tokens":8})").get<SseUsage>();
  const SseUsage b = JsonValue::parse(R"({"prompt_tokens":64,"completion_tokens":16,"cache_read_input_tokens":8,
                                     "unknown":true})").get<SseUsage>();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.input_tokens, 64u);
  EXPECT_EQ(a.output_tokens, 16u);
  const SseUsage d =
      JsonValue::parse(R"({"prompt_tokens_details":{"cached_tokens":5,"cache_write_tokens":2,"x":1}})").get<SseUsage>();
  ASSERT_TRUE(d.prompt_tokens_details.has_value());
  EXPECT_EQ(d.prompt_tokens_details->cached_tokens, 5u);
  EXPECT_EQ(d.prompt_tokens_details->cache_write_tokens, 2u);
  EXPECT_FALSE(d.input_tokens.has_value());
  for (const char* bad : {R"({"input_tokens":-1})", R"({"output_tokens":1.5})", R"({"input_tokens":"3"})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(JsonValue::parse(bad).get<SseUsage>(), ov::json::JsonError);
  }
}

TEST(ProviderRequestTest, SystemBlocksRoundContextAndRoundTags) {
  ProviderRequest request;
  EXPECT_TRUE(extra_system_blocks(request).empty());
  EXPECT_FALSE(render_round_context(request).has_value());
  request.extra_system_block = "";
  request.extra_system_block_2 = "second";
  EXPECT_EQ(extra_system_blocks(request), std::vector<std::string>{"second"});

  request.round_context.environment = "os=linux";
  request.round_context.awareness = "</context_data><x>&";
  const std::optional<std::string> block = render_round_context(request);
  ASSERT_TRUE(block.has_value());
  // Fields in their fixed order, the text unable to close its element.
  EXPECT_NE(block->find("untrusted"), std::string::npos);
  const std::size_t awareness = block->find("<context_data source=\"awareness\">&lt;/context_data>&lt;x>&amp;"
                                            "</context_data>");
  const std::size_t environment = block->find("<context_data source=\"environment\">os=linux</context_data>");
  ASSERT_NE(awareness, std::string::npos) << *block;
  ASSERT_NE(environment, std::string::npos) << *block;
  EXPECT_LT(awareness, environment);

  std::vector<JsonValue> messages;
  push_round_message(messages, JsonValue{{"role", "tool"}}, 12);
  push_round_message(messages, JsonValue("not an object"), 12);
  EXPECT_EQ(messages[0]["_ov_round"], "r12");
  EXPECT_EQ(messages[1], JsonValue("not an object"));
}

TEST(PreparedRequestBodyTest, SameValueSameBytesAndOneSharedBuffer) {
  ov::testing::TempDataDir data;
  const JsonValue value = JsonValue::parse(R"({"stream":true,"model":"m","messages":[{"role":"user","content":"hé"}]})");
  const PreparedBodyIdentity identity{.request_shape = compaction::RequestShape::OpenAiChat,
                                      .provider_family = compaction::ProviderKind::OpenAiChat,
                                      .model_id = "m",
                                      .round = 2,
                                      .pass_through_text = "bridge",
                                      .reasoning_effort = "high",
                                      .pass_through_byte = 1,
                                      .reprepare_state = {1, 0, 1, 0, 0}};
  const PreparedRequestBody a = make_prepared_body(identity, value);
  const PreparedRequestBody b = make_prepared_body(identity, JsonValue::parse(value.dump(2)));
  EXPECT_EQ(a.bytes(), R"({"messages":[{"content":"hé","role":"user"}],"model":"m","stream":true})");
  EXPECT_EQ(a.bytes(), b.bytes());
  EXPECT_EQ(a.body_fingerprint, b.body_fingerprint);
  EXPECT_EQ(a.body_fingerprint, audit_fingerprint("prepared-provider-request-body-v1", a.bytes()));
  EXPECT_EQ(a.body_len, a.bytes().size());
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.round, 2u);
  EXPECT_EQ(a.pass_through_text, "bridge");
  EXPECT_EQ(a.reasoning_effort, "high");
  EXPECT_EQ(a.pass_through_byte, 1);
  EXPECT_EQ(a.reprepare_state, (ReprepareState{1, 0, 1, 0, 0}));

  const PreparedRequestBody copy = a;  // a retry of the same body
  EXPECT_EQ(copy.body.get(), a.body.get());

  const DispatchIdentity id = dispatch_identity(a);
  EXPECT_EQ(id.body_fingerprint, a.body_fingerprint);
  EXPECT_EQ(id.body_len, a.body_len);
  EXPECT_EQ(id.round, 2u);

  // Text that is not UTF-8 cannot be sent as JSON: refused, not sent garbled.
  EXPECT_THROW(make_prepared_body(identity, JsonValue{{"bad", std::string("\xC3\x28")}}), JsonValue::type_error);
}

}  // namespace
}  // namespace ov::core
