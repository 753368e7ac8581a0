#include "ov/core/agent/model_rules.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"

namespace ov::core {
namespace {

using Effort = std::optional<std::string>;
constexpr std::optional<std::string_view> kNothing = std::nullopt;

const std::string kOpenAi = "https://api.openai.com/v1";
const std::string kDeepSeek = "https://api.deepseek.com";
const std::string kMoonshot = "https://api.moonshot.cn/v1";
const std::string kArk = "https://ark.cn-beijing.volces.com/api/v3";
const std::string kOther = "https://gateway.example.test/v1";

TEST(ReasoningEffortRules, ParseOntoLowToMax) {
  const std::pair<std::optional<std::string_view>, const char*> cases[] = {
      {kNothing, "low"}, {"none", "low"},     {"minimal", "low"},   {"low", "low"}, {"medium", "medium"},
      {"high", "high"},  {"xhigh", "xhigh"},  {"max", "max"},       {"HIGH", "medium"}, {"", "medium"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in.value_or("<nothing>"));
    EXPECT_EQ(parse_reasoning_effort(in), out);
  }
}

TEST(ReasoningEffortRules, FitToModelFamilies) {
  struct Case {
    const char* model;
    const char* requested;
    Effort expected;
  };
  const Case cases[] = {
      {"claude-opus-5-20260101", "xhigh", "max"},
      {"claude-haiku-5-5", "xhigh", "xhigh"},
      {"Claude-Sonnet-5", "minimal", "low"},
      {"MOONSHOT/KIMI-K3-preview", "xhigh", "max"},
      {"kimi_k3", "medium", "low"},
      {"gpt-5.6-mini", "xhigh", "xhigh"},
      {"gpt-5.6", "max", "max"},
      {"some-model", "max", "xhigh"},
      {"some-model", "minimal", "minimal"},
      {"gpt-5.1", "minimal", "low"},
      {"gpt-5.1", "xhigh", "high"},
      {"gpt-5.1-codex-mini", "low", "medium"},  // the Codex mini rule comes before the other 5.1 rule
      {"gpt-5.1-codex-mini", "max", "high"},
      {"kimi-k3-5.1", "medium", "low"},  // Kimi K3 is tested first
      {"claude-opus-5", "none", std::nullopt},
      {"kimi-k3", "none", std::nullopt},
      {"some-model", "none", std::nullopt},
      {"some-model", "extreme", "medium"},
      {"claude-opus-5", "High", "medium"},  // levels are case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.requested);
    EXPECT_EQ(fit_reasoning_effort_to_model(c.model, c.requested), c.expected);
  }
}

TEST(ReasoningEffortRules, Gpt6Fitting) {
  struct Case {
    const char* model;
    std::optional<std::string_view> requested;
    Effort expected;
  };
  const Case cases[] = {
      {"gpt-6-astra", "none", "low"},  {"gpt-6-luna", "none", "none"}, {"gpt-6.1-terra", "none", "none"},
      {"gpt-6-sol", "minimal", "low"}, {"gpt-6-sol", "max", "max"},    {"gpt-6-sol", "bogus", "medium"},
      {"gpt-6-sol", kNothing, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::string(c.requested.value_or("<nothing>")));
    EXPECT_EQ(gpt6_reasoning_effort(c.model, c.requested), c.expected);
  }
}

TEST(ReasoningEffortRules, EffectiveEffortByProtocolAndEndpoint) {
  struct Case {
    const char* name;
    ProviderBinding binding;
    std::optional<std::string_view> requested;
    Effort expected;
  };
  const Case cases[] = {
      {"anthropic fits", {ApiType::Anthropic, kOther, "claude-opus-5"}, "xhigh", "max"},
      {"anthropic without request", {ApiType::Anthropic, kOther, "claude-opus-5"}, kNothing, std::nullopt},
      {"responses gpt-6 official", {ApiType::OpenaiResponses, kOpenAi, "gpt-6-astra"}, "none", "low"},
      {"responses gpt-6 elsewhere fits", {ApiType::OpenaiResponses, kOther, "gpt-6-astra"}, "none", std::nullopt},
      {"responses other model", {ApiType::OpenaiResponses, kOpenAi, "gpt-5.1"}, "xhigh", "high"},
      {"codex gpt-6 any endpoint", {ApiType::Codex, kOther, "gpt-6-luna"}, "minimal", "low"},
      {"codex gpt-6 without request", {ApiType::Codex, kOther, "gpt-6-luna"}, kNothing, std::nullopt},
      {"codex other model", {ApiType::Codex, kOther, "gpt-5.1-codex-mini"}, "low", "medium"},
      {"ark kimi fits", {ApiType::OpenaiChat, kArk, "kimi-k3-1-pro-261024"}, "xhigh", "max"},
      {"ark kimi without request", {ApiType::OpenaiChat, kArk, "kimi-k3-1-pro-261024"}, kNothing, std::nullopt},
      {"ark deepseek without request", {ApiType::OpenaiChat, kArk, "deepseek-v4-1-flash-261017"}, kNothing,
       std::nullopt},
      {"ark deepseek none", {ApiType::OpenaiChat, kArk, "deepseek-v4-1-flash-261017"}, "none", "none"},
      {"ark deepseek medium", {ApiType::OpenaiChat, kArk, "deepseek-v4-1-flash-261017"}, "medium", "high"},
      {"ark deepseek minimal", {ApiType::OpenaiChat, kArk, "deepseek-v4-1-flash-261017"}, "minimal", "low"},
      {"official deepseek without request", {ApiType::OpenaiChat, kDeepSeek, "deepseek-v4-pro"}, kNothing, "none"},
      {"official deepseek max", {ApiType::OpenaiChat, kDeepSeek, "deepseek-v4-pro"}, "max", "max"},
      {"official deepseek xhigh", {ApiType::OpenaiChat, kDeepSeek, "deepseek-flash"}, "xhigh", "high"},
      {"deepseek model elsewhere", {ApiType::OpenaiChat, kOther, "deepseek-v4-pro"}, kNothing, std::nullopt},
      {"astra on official chat", {ApiType::OpenaiChat, kOpenAi, "gpt-6-astra"}, kNothing, "low"},
      {"astra chat with request", {ApiType::OpenaiChat, kOpenAi, "gpt-6-astra"}, "none", "low"},
      {"other chat model", {ApiType::OpenaiChat, kOpenAi, "gpt-6-sol"}, "max", "xhigh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_reasoning_effort(c.binding, c.requested), c.expected);
  }
}

TEST(ReasoningEffortRules, ThinkingBudget) {
  struct Case {
    std::optional<std::string_view> effort;
    std::uint32_t max_output;
    const char* expected;  // compact JSON, or nullptr for no object
  };
  const Case cases[] = {
      {"low", 32000, R"({"budget_tokens":1024,"type":"enabled"})"},
      {"medium", 32000, R"({"budget_tokens":4096,"type":"enabled"})"},
      {"high", 4096, R"({"budget_tokens":4095,"type":"enabled"})"},
      {"xhigh", 32000, R"({"budget_tokens":16384,"type":"enabled"})"},
      {"max", 32000, R"({"budget_tokens":16384,"type":"enabled"})"},
      {"low", 1, R"({"budget_tokens":0,"type":"enabled"})"},
      {"low", 0, R"({"budget_tokens":0,"type":"enabled"})"},
      {"minimal", 32000, nullptr},
      {"none", 32000, nullptr},
      {"bogus", 32000, nullptr},
      {kNothing, 32000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.effort.value_or("<nothing>")) + " " + std::to_string(c.max_output));
    const auto budget = thinking_budget(c.effort, c.max_output);
    if (c.expected == nullptr) {
      EXPECT_FALSE(budget.has_value());
    } else {
      ASSERT_TRUE(budget.has_value());
      EXPECT_EQ(json::dump(*budget), c.expected);
      EXPECT_TRUE((*budget)["budget_tokens"].is_number_unsigned());
    }
  }
}

TEST(ModelFamilies, OfficialEndpointTest) {
  struct Case {
    const char* url;
    bool official;
  };
  const Case cases[] = {
      {"https://api.openai.com", true},
      {"https://api.openai.com/v1/chat/completions?x=1", true},  // the path does not matter
      {"https://api.openai.com:443/v1", true},
      {"HTTPS://API.OPENAI.COM/v1", true},  // scheme and host compare as parsed
      {"http://api.openai.com/v1", false},
      {"https://api.openai.com:8443/v1", false},
      {"https://user@api.openai.com/v1", false},
      {"https://:secret@api.openai.com/v1", false},
      {"https://eu.api.openai.com/v1", false},
      {"https://api.openai.com.evil.test/v1", false},
      {"https://api.openai.com./v1", false},
      {"api.openai.com/v1", false},  // not a URL
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_official_endpoint(c.url, kOpenAiApiHost), c.official);
  }
}

TEST(ModelFamilies, FamilyAndEndpointTests) {
  EXPECT_TRUE(is_gpt6_family("gpt-6.1-sol"));
  EXPECT_FALSE(is_gpt6_family("GPT-6-SOL"));  // exact ids
  EXPECT_FALSE(is_gpt6_family("gpt-6-sol-mini"));
  EXPECT_TRUE(is_claude5_family("CLAUDE-FABLE-5-1"));
  EXPECT_FALSE(is_claude5_family("claude-haiku-5"));

  EXPECT_TRUE(is_official_gpt6_astra(kOpenAi, "gpt-6-astra"));
  EXPECT_FALSE(is_official_gpt6_astra(kOpenAi, "gpt-6-sol"));
  EXPECT_FALSE(is_official_openai_gpt6(kOther, "gpt-6-sol"));
  EXPECT_TRUE(is_official_deepseek_model(kDeepSeek, "deepseek-v4-flash-vision-exp"));
  EXPECT_FALSE(is_official_deepseek_model(kDeepSeek, "deepseek-chat"));
  EXPECT_TRUE(is_kimi_k3_1_pro_endpoint(kMoonshot, "kimi-k3.1-pro-highspeed"));
  EXPECT_TRUE(is_kimi_k3_1_pro_endpoint(kArk, "kimi-k3-1-pro-261024"));
  EXPECT_FALSE(is_kimi_k3_1_pro_endpoint(kOther, "kimi-k3.1-pro"));
  EXPECT_FALSE(is_ark_kimi_k3_1_pro(kMoonshot, "kimi-k3-1-pro-261024"));
  EXPECT_TRUE(is_ark_deepseek_v4_1_flash(kArk, "deepseek-v4-1-flash-261017"));
}

TEST(ModelFamilies, FamilyNameMatching) {
  struct Case {
    const char* model;
    const char* family;
    bool matches;
  };
  const Case cases[] = {
      {"gpt-4o", "gpt-4o", true},
      {"gpt-4o-mini", "gpt-4o", true},
      {"gpt-4o", "gpt-4", false},
      {"gpt-4-turbo", "gpt-4", true},
      {"gpt-4.1", "gpt-4", true},
      {"gpt-4.1", "gpt-4.1", true},
      {"o3-mini", "o3", true},
      {"o35", "o3", false},
      {"text-embedding-3-small", "text-embedding-3", true},
      {"GPT-4O", "gpt-4o", false},
      {"gpt", "gpt-4", false},
      {"", "", true},
      {"-x", "", true},
      {".x", "", true},
      {"x", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " in " + c.family);
    EXPECT_EQ(model_matches_family(c.model, c.family), c.matches);
  }
}

TEST(ProviderEndpoints, JoinBaseUrlAndPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"https://h.test", "/v1/chat/completions", "https://h.test/v1/chat/completions"},
      {"https://h.test/", "/v1/messages", "https://h.test/v1/messages"},
      {"https://h.test/v1/", "/v1/chat/completions", "https://h.test/v1/chat/completions"},
      {"https://h.test/v1//", "/v1/responses/", "https://h.test/v1/responses"},
      {"https://h.test/api/v3", "/v1/chat/completions", "https://h.test/api/v3/chat/completions"},
      {"https://h.test/v2", "/v1/messages/count_tokens", "https://h.test/v2/messages/count_tokens"},
      {"https://h.test/v1/chat/completions", "/v1/chat/completions", "https://h.test/v1/chat/completions"},
      {"https://h.test/v1/chat/completions/", "/v1/chat/completions", "https://h.test/v1/chat/completions"},
      {"https://h.test/v1/responses", "/v1/chat/completions", "https://h.test/v1/chat/completions"},
      {"https://h.test/v1/responses", "/v1/responses/input_tokens", "https://h.test/v1/responses/input_tokens"},
      {"https://h.test/proxy/messages", "/v1/messages", "https://h.test/proxy/messages"},
      {"https://h.test/proxy/messages", "/v1/chat/completions", "https://h.test/proxy/v1/chat/completions"},
      {"https://h.test/openai", "/v1/responses", "https://h.test/openai/v1/responses"},
      {"https://h.test/api/v10", "/v1/messages", "https://h.test/api/v10/v1/messages"},  // "/v10" is no version
      {"https://h.test/v1", "/v10/x", "https://h.test/v1/v10/x"},  // nor in the path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    EXPECT_EQ(join_provider_endpoint(c.base, c.path), c.expected);
  }
}

TEST(ProviderEndpoints, EndpointKindOfUrl) {
  const std::pair<const char*, std::optional<EndpointKind>> cases[] = {
      {"https://h.test/v1/chat/completions", EndpointKind::ChatCompletions},
      {"https://h.test/v1/chat/completions///", EndpointKind::ChatCompletions},
      {"https://h.test/v1/responses", EndpointKind::Responses},
      {"https://h.test/v1/messages/", EndpointKind::Messages},
      {"https://h.test/v1/messages/count_tokens", std::nullopt},
      {"https://h.test/v1", std::nullopt},
  };
  for (const auto& [url, kind] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(endpoint_kind_of(url), kind);
  }
}

TEST(TokenEncodings, ByProtocolAndModelFamily) {
  struct Case {
    ApiType api_type;
    const char* model;
    std::optional<TokenEncoding> expected;
  };
  const Case cases[] = {
      {ApiType::OpenaiChat, "gpt-5", TokenEncoding::O200kBase},
      {ApiType::OpenaiChat, "gpt-4.1-mini", TokenEncoding::O200kBase},  // gpt-4.1 is tested before gpt-4
      {ApiType::OpenaiResponses, "  openai/gpt-4o-mini \n", TokenEncoding::O200kBase},
      {ApiType::Codex, "codex-mini-latest", TokenEncoding::O200kBase},
      {ApiType::OpenaiChat, "o3-mini", TokenEncoding::O200kBase},
      {ApiType::OpenaiChat, "gpt-4-turbo", TokenEncoding::Cl100kBase},
      {ApiType::OpenaiChat, "gpt-3.5-turbo-16k", TokenEncoding::Cl100kBase},
      {ApiType::OpenaiChat, "text-embedding-ada-002", TokenEncoding::Cl100kBase},
      {ApiType::OpenaiChat, "gpt-4o", TokenEncoding::O200kBase},
      {ApiType::OpenaiChat, "GPT-4O", std::nullopt},
      {ApiType::OpenaiChat, "llama-3", std::nullopt},
      {ApiType::OpenaiChat, "   ", std::nullopt},
      {ApiType::OpenaiChat, "vendor/", std::nullopt},
      {ApiType::Anthropic, "gpt-4o", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.api_type)) + " " + c.model);
    EXPECT_EQ(token_encoding_for_model(c.api_type, c.model), c.expected);
  }
  EXPECT_EQ(to_string(TokenEncoding::O200kBase), "o200k_base");
  EXPECT_EQ(to_string(TokenEncoding::Cl100kBase), "cl100k_base");
}

TEST(ReasoningSettingText, ConvertsBothWays) {
  EXPECT_EQ(reasoning_effort_from_text("none"), (ReasoningSetting{std::nullopt, true}));
  EXPECT_EQ(reasoning_effort_from_text("high"), (ReasoningSetting{"high", false}));
  EXPECT_EQ(reasoning_effort_to_text({std::nullopt, true}), "none");
  EXPECT_EQ(reasoning_effort_to_text({"high", true}), "none");
  EXPECT_EQ(reasoning_effort_to_text({"xhigh", false}), "xhigh");
  EXPECT_EQ(reasoning_effort_to_text({std::nullopt, false}), std::nullopt);
}

TEST(ReasoningSettingText, CellOrFallback) {
  EXPECT_EQ(reasoning_setting_or_fallback(nullptr, kNothing), (ReasoningSetting{std::nullopt, false}));
  EXPECT_EQ(reasoning_setting_or_fallback(nullptr, "none"), (ReasoningSetting{"none", true}));
  EXPECT_EQ(reasoning_setting_or_fallback(nullptr, "low"), (ReasoningSetting{"low", false}));

  ReasoningEffortCell cell("medium");
  EXPECT_EQ(reasoning_setting_or_fallback(&cell, "low"), (ReasoningSetting{"medium", false}));
  cell.replace("none");
  EXPECT_EQ(reasoning_setting_or_fallback(&cell, "low"), (ReasoningSetting{std::nullopt, true}));
}

TEST(ReasoningSettingText, ProcessCellIsSharedAcrossThreads) {
  set_current_reasoning_effort("high");
  ReasoningSetting seen;
  std::thread reader([&] { seen = current_reasoning_effort("low"); });
  reader.join();
  EXPECT_EQ(seen, (ReasoningSetting{"high", false}));
  set_current_reasoning_effort("none");
  EXPECT_EQ(current_reasoning_effort("low"), (ReasoningSetting{std::nullopt, true}));
}

}  // namespace
}  // namespace ov::core
