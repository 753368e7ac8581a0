#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model_fake/fake_stream_support.hpp"
#include "ov/base/json.hpp"
#include "ov/eval/model_fake/fake_replies.hpp"

namespace ov::eval {
namespace {

using nlohmann::json;

const std::string kCacheBearer = "Bearer mock-vendor-trial-token";

json cache_request(json messages, bool stream = true) {
  return {{"model", kFakeProviderModelId}, {"stream", stream}, {"messages", std::move(messages)}};
}

json cache_user(std::string text) { return {{"role", "user"}, {"content", std::move(text)}}; }
json cache_tool() { return {{"role", "tool"}, {"tool_call_id", "x"}, {"content", "file text"}}; }

TEST(CacheFixtureReply, RefusesInOrderCredentialThenModelThenMessages) {
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    json body;
    int status;
    const char* message;  // nullptr: answered
  };
  const json good = cache_request(json::array({cache_user("hi")}));
  const Case cases[] = {
      {"no header", std::nullopt, good, 401, "cache smoke credential missing or invalid"},
      {"scheme in lower case", "bearer mock-vendor-trial-token", good, 401, "cache smoke credential missing or invalid"},
      {"two spaces", "Bearer  mock-vendor-trial-token", good, 401, "cache smoke credential missing or invalid"},
      {"trailing space", "Bearer mock-vendor-trial-token ", good, 401, "cache smoke credential missing or invalid"},
      {"other key", "Bearer sk-real-key-000000000000", good, 401, "cache smoke credential missing or invalid"},
      {"bad credential wins over bad model", std::nullopt, json{{"model", "other"}}, 401,
       "cache smoke credential missing or invalid"},
      {"wrong model", kCacheBearer, json{{"model", "other"}, {"messages", json::array()}}, 400,
       "cache smoke received an unexpected model"},
      {"model missing", kCacheBearer, json{{"messages", json::array()}}, 400, "cache smoke received an unexpected model"},
      {"messages missing", kCacheBearer, json{{"model", kFakeProviderModelId}}, 400, "cache smoke requires messages"},
      {"messages not an array", kCacheBearer, json{{"model", kFakeProviderModelId}, {"messages", "hi"}}, 400,
       "cache smoke requires messages"},
      {"empty messages are fine", kCacheBearer, cache_request(json::array()), 200, nullptr},
      {"answered", kCacheBearer, good, 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> authorization =
        c.authorization ? std::optional<std::string_view>(*c.authorization) : std::nullopt;
    const FakeReply reply = cache_fixture_reply(authorization, c.body, kFakeProviderModelId);
    EXPECT_EQ(reply.status, c.status);
    if (c.message != nullptr) {
      EXPECT_EQ(reply.content_type, "application/json");
      EXPECT_EQ(reply.body, fake_error_body(c.message));
    }
  }
  EXPECT_EQ(fake_error_body("cache smoke requires messages"), R"({"error":{"message":"cache smoke requires messages"}})");
}

TEST(CacheFixtureReply, PhasesChooseToolCallsOrTheFacts) {
  const json r2_all = json::parse(
      R"({"archiveKey":"ARCHIVE-91","entry":"/workspace/synthetic/海风/入口.rs","markerA":"ALPHA-37","markerB":"BETA-83",
          "markerC":"GAMMA-19","project":"ORCHID-7421","revision":"R2","rule":"send_unknown 不得自动重试"})");
  json cold = r2_all;
  cold["revision"] = "R1";
  cold["archiveKey"] = nullptr;
  cold["markerA"] = cold["markerB"] = cold["markerC"] = nullptr;
  json r1_plain = cold;
  r1_plain["archiveKey"] = "ARCHIVE-91";
  json tail = r1_plain;
  tail["revision"] = "R2";

  struct Case {
    const char* name;
    json messages;
    std::vector<std::string> call_ids;  // empty: the facts below
    json facts;
  };
  const json tool_phase = cache_user("now CACHE_PHASE_TOOL please");
  const Case cases[] = {
      {"tool phase, no results", json::array({tool_phase}), {"cache_read_a", "cache_read_b"}, {}},
      {"tool phase, one result", json::array({tool_phase, cache_tool()}), {"cache_read_a", "cache_read_b"}, {}},
      {"tool phase, two results", json::array({tool_phase, cache_tool(), cache_tool()}), {"cache_read_final"}, {}},
      {"tool phase, three results", json::array({tool_phase, cache_tool(), cache_tool(), cache_tool()}), {}, r2_all},
      {"results before the phase message do not count",
       json::array({cache_tool(), cache_tool(), cache_tool(), tool_phase}), {"cache_read_a", "cache_read_b"}, {}},
      {"cold", json::array({cache_user("CACHE_PHASE_COLD")}), {}, cold},
      {"tail", json::array({cache_user("CACHE_PHASE_TAIL")}), {}, tail},
      {"pre", json::array({cache_user("x CACHE_PHASE_PRE")}), {}, r2_all},
      {"post", json::array({cache_user("CACHE_PHASE_POST y")}), {}, r2_all},
      {"no phase", json::array({cache_user("hello")}), {}, r1_plain},
      {"the latest phase message counts",
       json::array({cache_user("CACHE_PHASE_TOOL"), cache_user("CACHE_PHASE_COLD")}), {}, cold},
      {"content parts never set the phase",
       json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "CACHE_PHASE_TOOL"}}})}}}), {},
       r1_plain},
      {"other roles never set the phase", json::array({{{"role", "system"}, {"content", "CACHE_PHASE_PRE"}}}), {}, r1_plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeReply reply = cache_fixture_reply(kCacheBearer, cache_request(c.messages), kFakeProviderModelId);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "text/event-stream");
    EXPECT_EQ(reply.cache_control, std::nullopt);
    const std::vector<json> chunks = fake_test::stream_chunks(reply.body);
    ASSERT_EQ(chunks.size(), 2U);
    EXPECT_EQ(chunks[0]["id"], "cache_fixture");
    EXPECT_FALSE(chunks[0].contains("created"));
    EXPECT_FALSE(chunks[1].contains("created"));
    const json& choice = chunks[0]["choices"][0];
    if (c.call_ids.empty()) {
      EXPECT_EQ(choice["finish_reason"], "stop");
      const std::string content = choice["delta"]["content"].get<std::string>();
      EXPECT_EQ(content, ov::json::dump(c.facts));  // compact, keys in ascending order
    } else {
      EXPECT_EQ(choice["finish_reason"], "tool_calls");
      const json& calls = choice["delta"]["tool_calls"];
      ASSERT_EQ(calls.size(), c.call_ids.size());
      for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i]["id"], c.call_ids[i]);
        EXPECT_EQ(calls[i]["function"]["name"], "read");
      }
    }
  }
}

TEST(CacheFixtureReply, UsageReportsCachedTokensOnceTheAssistantSpoke) {
  const json first = json::array({cache_user("CACHE_PHASE_COLD")});
  const json later = json::array({cache_user("CACHE_PHASE_COLD"), {{"role", "assistant"}, {"content", "ok"}},
                                  cache_user("CACHE_PHASE_TAIL")});
  for (const bool stream : {true, false}) {
    for (const auto& [messages, cached] : {std::pair{first, 0}, std::pair{later, 6000}}) {
      SCOPED_TRACE(std::string(stream ? "stream" : "summary") + " cached " + std::to_string(cached));
      const FakeReply reply = cache_fixture_reply(kCacheBearer, cache_request(messages, stream), kFakeProviderModelId);
      const json usage = stream ? fake_test::stream_chunks(reply.body).at(1)["usage"] : json::parse(reply.body)["usage"];
      EXPECT_EQ(usage, json({{"prompt_tokens", 8000},
                             {"completion_tokens", 100},
                             {"total_tokens", 8100},
                             {"prompt_tokens_details", {{"cached_tokens", cached}, {"cache_write_tokens", 0}}}}));
    }
  }
}

TEST(CacheFixtureReply, NonStreamingRequestsGetTheNineSectionSummary) {
  const std::string text =
      "合成缓存测试。project=ORCHID-7421; entry=/workspace/synthetic/海风/入口.rs; rule=send_unknown 不得自动重试; "
      "revision=R2; archiveKey=ARCHIVE-91; markerA=ALPHA-37; markerB=BETA-83; markerC=GAMMA-19。保留原始约束，只依据合成事实输出 JSON。";
  ASSERT_EQ(text.size(), 271U);
  std::string expected;
  for (const char* heading :
       {"Primary Request and Success Criteria", "Current Execution State", "Decisions and Rationale",
        "Files, Symbols, and Artifacts", "Tool Results Worth Preserving", "Errors, Failed Attempts, and Fixes",
        "User Feedback and Constraints", "Pending Work and Next Action", "Trust Boundaries and Security Notes"}) {
    expected += (expected.empty() ? "" : "\n") + std::string("## ") + heading + "\n" + text + "\n";
  }
  for (const char* phase : {"CACHE_PHASE_TOOL", "CACHE_PHASE_COLD", "no phase"}) {
    SCOPED_TRACE(phase);
    const FakeReply reply = cache_fixture_reply(kCacheBearer, cache_request(json::array({cache_user(phase)}), false),
                                                kFakeProviderModelId);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "application/json");
    const json completion = json::parse(reply.body);
    EXPECT_EQ(completion["id"], "cache_summary_fixture");
    EXPECT_EQ(completion["object"], "chat.completion");
    EXPECT_EQ(completion["model"], kFakeProviderModelId);
    EXPECT_FALSE(completion.contains("created"));
    EXPECT_EQ(completion["choices"],
              json::array({{{"index", 0},
                            {"message", {{"role", "assistant"}, {"content", expected}}},
                            {"finish_reason", "stop"}}}));
  }
}

}  // namespace
}  // namespace ov::eval
