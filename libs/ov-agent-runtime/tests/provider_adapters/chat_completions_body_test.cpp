#include "ov/agent_runtime/provider_adapters/chat_completions_body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/testing/error_of.hpp"

namespace ov::agent_runtime {
namespace {

using core::ThinkingStyle;
using nlohmann::json;

constexpr std::string_view kCustom = "https://llm.internal.test/v1";
constexpr std::string_view kOpenAi = "https://api.openai.com/v1";

struct ChatBodyFixture {
  std::string system_prompt = "You are helpful.";
  std::vector<std::optional<std::string>> extras;
  json history = json::array({{{"role", "user"}, {"content", "hi"}}});
  json tools = json::array();
  json deferred = json::array();
  ChatBodyInputs in;

  ChatBodyFixture(std::string_view base_url, std::string_view model, ThinkingStyle style) {
    in.base_url = base_url;
    in.model_id = model;
    in.style = style;
    in.system_prompt = &system_prompt;
    in.extra_system_blocks = &extras;
    in.history = &history;
    in.tools = &tools;
    in.deferred_tools = &deferred;
  }
  json build() const { return build_chat_body_value(in); }
};

json json_member_or_null(const json& body, const char* key) { return body.contains(key) ? body.at(key) : json(); }

TEST(ChatCompletionsBody, CarriesStreamFlagsAndAnEmptyToolListInSortedKeyOrder) {
  ChatBodyFixture f(kCustom, "local-model", ThinkingStyle::None);
  f.in.prompt_cache_key = "k-1";
  f.in.temperature = 0.5;
  const json body = f.build();
  EXPECT_EQ(body.dump(),
            R"({"messages":[{"content":"You are helpful.","role":"system"},{"content":"hi","role":"user"}],)"
            R"("model":"local-model","prompt_cache_key":"k-1","stream":true,"stream_options":{"include_usage":true},)"
            R"("temperature":0.5,"tools":[]})");

  f.in.tools_disabled = true;
  EXPECT_FALSE(f.build().contains("tools"));
}

TEST(ChatCompletionsBody, WrapsToolsAndAppendsTheRoundContextAsAUserMessage) {
  ChatBodyFixture f(kCustom, "m", ThinkingStyle::None);
  f.tools = json::array({{{"type", "function"}, {"name", "read"}, {"description", "d"}, {"parameters", json::object()}}});
  f.extras = {std::string("extra one"), std::nullopt, std::string(""), std::string("extra two")};
  f.in.round_context = "<round>ctx</round>";
  const json body = f.build();
  ASSERT_EQ(body["tools"].size(), 1u);
  EXPECT_EQ(body["tools"][0]["type"], "function");
  EXPECT_EQ(body["tools"][0]["function"]["name"], "read");
  const json& messages = body["messages"];
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[1]["content"], "extra one");
  EXPECT_EQ(messages[2]["content"], "extra two");
  EXPECT_EQ(messages[3]["content"], "hi");
  EXPECT_EQ(messages[4], json({{"role", "user"}, {"content", "<round>ctx</round>"}}));
}

TEST(ChatCompletionsBody, ReasoningParametersFollowStyleEffortAndEndpoint) {
  struct Case {
    const char* name;
    std::string_view base_url;
    const char* model;
    ThinkingStyle style;
    std::optional<std::string> effort;
    std::uint32_t max_tokens;
    json reasoning_effort;  // null: absent
    json thinking;
    json enable_thinking;
  };
  const std::string gemini = "https://generativelanguage.googleapis.com/v1beta/openai";
  const std::string xai = "https://api.x.ai/v1";
  const std::string deepseek = "https://api.deepseek.com";
  const std::string moonshot = "https://api.moonshot.cn/v1";
  const std::string ark = "https://ark.cn-beijing.volces.com/api/v3";
  const Case cases[] = {
      {"xhigh on a custom endpoint", kCustom, "m", ThinkingStyle::Openai, "xhigh", 8000, "high", {}, {}},
      {"xhigh for gpt-5.6 on OpenAI", kOpenAi, "gpt-5.6", ThinkingStyle::Openai, "xhigh", 8000, "xhigh", {}, {}},
      {"max for grok-4.7 on xAI", xai, "grok-4.7", ThinkingStyle::Openai, "max", 8000, "xhigh", {}, {}},
      {"minimal for gemini-3.8-flash", gemini, "gemini-3.8-flash", ThinkingStyle::Openai, "minimal", 8000, "low", {}, {}},
      {"minimal for an unlisted Gemini model", gemini, "gemini-2", ThinkingStyle::Openai, "minimal", 8000, "minimal",
       {}, {}},
      {"none with openai style", kCustom, "m", ThinkingStyle::Openai, "none", 8000, {}, {}, {}},
      {"anthropic high, 4000 max", kCustom, "m", ThinkingStyle::Anthropic, "high", 4000, {},
       {{"type", "enabled"}, {"budget_tokens", 3999}}, {}},
      {"anthropic high, 0 max", kCustom, "m", ThinkingStyle::Zai, "high", 0, {},
       {{"type", "enabled"}, {"budget_tokens", 0}}, {}},
      {"qwen none", kCustom, "m", ThinkingStyle::Qwen, "none", 8000, {}, {}, false},
      {"qwen minimal", kCustom, "m", ThinkingStyle::Qwen, "minimal", 8000, {}, {}, {}},
      {"qwen max", kCustom, "m", ThinkingStyle::Qwen, "max", 8000, {}, {}, true},
      {"kimi medium", moonshot, "kimi-k3.1-pro", ThinkingStyle::Anthropic, "medium", 8000, "low", {}, {}},
      {"deepseek pro, no effort", deepseek, "deepseek-v4-pro", ThinkingStyle::Openai, std::nullopt, 8000, {},
       {{"type", "disabled"}}, {}},
      {"deepseek pro, minimal", deepseek, "deepseek-v4-pro", ThinkingStyle::Openai, "minimal", 8000, "low",
       {{"type", "enabled"}}, {}},
      {"deepseek pro, anthropic style keeps step 5", deepseek, "deepseek-v4-pro", ThinkingStyle::Anthropic, "low",
       8000, {}, {{"type", "enabled"}, {"budget_tokens", 1024}}, {}},
      {"ark deepseek flash, medium", ark, "deepseek-v4-1-flash-261017", ThinkingStyle::Anthropic, "medium", 8000,
       "high", {}, {}},
      {"ark deepseek flash, style none", ark, "deepseek-v4-1-flash-261017", ThinkingStyle::None, "high", 8000, "none",
       {}, {}},
      {"astra, no effort", kOpenAi, "gpt-6-astra", ThinkingStyle::None, std::nullopt, 8000, "low", {}, {}},
      {"astra, other text", kOpenAi, "gpt-6-astra", ThinkingStyle::Openai, "extreme", 8000, "medium", {}, {}},
      {"gpt-5.6 over a non-443 port is no host case", "https://api.openai.com:8443/v1", "gpt-5.6",
       ThinkingStyle::Openai, "xhigh", 8000, "high", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatBodyFixture f(c.base_url, c.model, c.style);
    f.in.reasoning_effort = c.effort;
    f.in.max_output_tokens = c.max_tokens;
    const json body = f.build();
    EXPECT_EQ(json_member_or_null(body, "reasoning_effort"), c.reasoning_effort);
    EXPECT_EQ(json_member_or_null(body, "thinking"), c.thinking);
    EXPECT_EQ(json_member_or_null(body, "enable_thinking"), c.enable_thinking);
  }
}

TEST(ChatCompletionsBody, KimiAndAstraNeverCarryATemperatureAndAstraDropsAnEmptyToolList) {
  ChatBodyFixture kimi("https://api.moonshot.cn/v1", "kimi-k3.1-pro", ThinkingStyle::Anthropic);
  kimi.in.temperature = 0.7;
  kimi.in.reasoning_effort = "high";
  const json k = kimi.build();
  EXPECT_FALSE(k.contains("temperature"));
  EXPECT_FALSE(k.contains("thinking"));

  ChatBodyFixture astra(kOpenAi, "gpt-6-astra", ThinkingStyle::Openai);
  astra.in.temperature = 0.7;
  const json a = astra.build();
  EXPECT_FALSE(a.contains("temperature"));
  EXPECT_FALSE(a.contains("tools"));
}

TEST(ChatCompletionsBody, AstraWithToolsIsRefusedUnlessToolsAreDisabled) {
  ChatBodyFixture f(kOpenAi, "gpt-6-astra", ThinkingStyle::Openai);
  f.deferred = json::array({{{"name", "later"}}});
  EXPECT_EQ(ov::testing::error_of([&] { f.build(); }), kAstraToolsRefusal);
  f.in.tools_disabled = true;
  EXPECT_EQ(ov::testing::error_of([&] { f.build(); }), "");
  // The same model elsewhere is an ordinary model.
  ChatBodyFixture other("https://api.openai.com:444/v1", "gpt-6-astra", ThinkingStyle::Openai);
  other.deferred = f.deferred;
  EXPECT_EQ(ov::testing::error_of([&] { other.build(); }), "");
}

TEST(ChatCompletionsBody, SingleSystemEndpointsAreRecognisedOnlyExactly) {
  struct Case {
    const char* base_url;
    bool single;
  };
  const Case cases[] = {
      {"https://inference.hetzner.cloud/api/v1/", true},
      {"https://inference.hetzner.cloud/api/v1", true},
      {"https://inference.hetzner.cloud/v1", false},
      {"https://oai.endpoints.kepler.ai.cloud.ovh.net/v1", true},
      {"https://oai.endpoints.kepler.ai.cloud.ovh.net/api/v1", false},
      {"https://user@inference.hetzner.cloud/api/v1", false},
      {"https://inference.hetzner.cloud:8443/api/v1", false},
      {"https://inference.hetzner.cloud/api/v1?x=1", false},
      {"https://inference.hetzner.cloud/api/v1#f", false},
      {"http://inference.hetzner.cloud/api/v1", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    EXPECT_EQ(is_single_system_endpoint(c.base_url), c.single);
  }
  const json merged = chat_system_messages("https://inference.hetzner.cloud/api/v1/", "sys",
                                           {std::string("a"), std::nullopt, std::string("b")});
  EXPECT_EQ(merged, json::array({{{"role", "system"}, {"content", "sys\n\na\n\nb"}}}));
}

TEST(ChatCompletionsBody, AnEndpointThatRefusedThePromptCacheKeyNeverGetsItAgain) {
  ChatBodyFixture f("https://Cache-Refuser.test/v1", "m", ThinkingStyle::None);
  f.in.prompt_cache_key = "pck";
  EXPECT_EQ(f.build()["prompt_cache_key"], "pck");
  record_prompt_cache_key_rejection("https://Cache-Refuser.test/v1///");
  for (const char* variant : {"https://cache-refuser.test/v1", "https://CACHE-REFUSER.TEST/V1/"}) {
    SCOPED_TRACE(variant);
    ChatBodyFixture g(variant, "m", ThinkingStyle::None);
    g.in.prompt_cache_key = "pck";
    EXPECT_FALSE(g.build().contains("prompt_cache_key"));
  }
  ChatBodyFixture other("https://cache-refuser.test/v2", "m", ThinkingStyle::None);
  other.in.prompt_cache_key = "pck";
  EXPECT_TRUE(other.build().contains("prompt_cache_key"));
}

}  // namespace
}  // namespace ov::agent_runtime
