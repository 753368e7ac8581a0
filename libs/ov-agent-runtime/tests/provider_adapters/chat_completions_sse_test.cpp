#include "ov/agent_runtime/provider_adapters/chat_completions_sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/testing/error_of.hpp"

namespace ov::agent_runtime {
namespace {

using nlohmann::json;

// A decoder whose deltas are collected as parsed events.
struct SseDecoderFixture {
  std::vector<json> events;
  ChatSseDecoder decoder;

  explicit SseDecoderFixture(bool drop_reasoning = false)
      : decoder({.callback = [this](std::string_view e) { events.push_back(json::parse(e)); },
                 .drop_reasoning = drop_reasoning}) {}

  void feed(std::initializer_list<std::string_view> lines) {
    for (std::string_view line : lines) decoder.accept_event_data(line);
  }
  std::string deltas(std::string_view type) const {
    std::string out;
    for (const json& e : events) {
      if (e["type"] == type) out += e["content"].get<std::string>();
    }
    return out;
  }
};

std::string tool_delta(int index, const char* id, const char* name, const char* args) {
  json call = {{"index", index}, {"function", json::object()}};
  if (id) call["id"] = id;
  if (name) call["function"]["name"] = name;
  if (args) call["function"]["arguments"] = args;
  return json{{"choices", json::array({{{"delta", {{"tool_calls", json::array({call})}}}}})}}.dump();
}

std::string finish_chunk(const char* reason) {
  return json{{"choices", json::array({{{"delta", json::object()}, {"finish_reason", reason}}})}}.dump();
}

TEST(ChatCompletionsSse, DecodesTextReasoningAndAReadCallInIndexOrder) {
  SseDecoderFixture f;
  f.feed({R"({"choices":[{"delta":{"reasoning_content":"plan"}}]})",
          R"({"choices":[{"delta":{"content":"Let me look."}}]})", tool_delta(1, "call_b", "list", "{}"),
          tool_delta(0, "smoke_read", "read", "{\"path\":"), tool_delta(0, nullptr, nullptr, "\"fixtures/task-state.json\"}"),
          finish_chunk("tool_calls"), "[DONE]"});
  const core::StreamRoundResult out = f.decoder.finish(false);
  EXPECT_EQ(out.text, "Let me look.");
  EXPECT_EQ(out.thinking, "plan");
  EXPECT_EQ(f.deltas("text_delta"), "Let me look.");
  EXPECT_EQ(f.deltas("thinking_delta"), "plan");
  ASSERT_EQ(out.tool_calls.size(), 2u);
  EXPECT_EQ(out.tool_calls[0], (core::StreamToolCall{"smoke_read", "read", R"({"path":"fixtures/task-state.json"})"}));
  EXPECT_EQ(out.tool_calls[1].name, "list");
  EXPECT_EQ(out.stop_reason, "tool_calls");
  EXPECT_TRUE(out.ttft_ms.has_value());
}

TEST(ChatCompletionsSse, ThinkTagsInContentAreReasoningAndTheMarkerDropsAllReasoning) {
  SseDecoderFixture f;
  f.feed({R"({"choices":[{"delta":{"content":"<thi"}}]})", R"({"choices":[{"delta":{"content":"nk>inner</th"}}]})",
          R"({"choices":[{"delta":{"content":"ink>visible a<b"}}]})", finish_chunk("stop"), "[DONE]"});
  core::StreamRoundResult out = f.decoder.finish(false);
  EXPECT_EQ(out.thinking, "inner");
  EXPECT_EQ(out.text, "visible a<b");

  // A '<' held as a possible tag when the stream ends is text, not lost.
  SseDecoderFixture tail;
  tail.feed({R"({"choices":[{"delta":{"content":"1 <"}}]})", finish_chunk("stop"), "[DONE]"});
  EXPECT_EQ(tail.decoder.finish(false).text, "1 <");
  EXPECT_EQ(tail.deltas("text_delta"), "1 <");

  SseDecoderFixture dropped(/*drop_reasoning=*/true);
  dropped.feed({R"({"choices":[{"delta":{"reasoning":"r","content":"<think>t</think>x"}}]})", finish_chunk("stop"),
                "[DONE]"});
  out = dropped.decoder.finish(false);
  EXPECT_EQ(out.thinking, "");
  EXPECT_EQ(out.text, "x");
  EXPECT_EQ(dropped.deltas("thinking_delta"), "");
}

TEST(ChatCompletionsSse, UsageTakesTheFirstPresentSourceAndIgnoresNonIntegers) {
  struct Case {
    const char* name;
    const char* usage;
    std::uint64_t input, output, cache_read, cache_write;
  };
  const Case cases[] = {
      {"zero cache read wins over nested", R"({"cache_read_input_tokens":0,"prompt_tokens_details":{"cached_tokens":5}})",
       0, 0, 0, 0},
      {"nested before top level", R"({"cached_tokens":3,"prompt_tokens_details":{"cached_tokens":9}})", 0, 0, 9, 0},
      {"prompt cache hit", R"({"prompt_tokens":64,"completion_tokens":16,"prompt_cache_hit_tokens":40})", 64, 16, 40,
       0},
      {"cache write detail", R"({"prompt_tokens_details":{"cache_write_tokens":7}})", 0, 0, 0, 7},
      {"negative and text ignored", R"({"prompt_tokens":-1,"completion_tokens":"3"})", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SseDecoderFixture f;
    f.feed({std::string(R"({"choices":[],"usage":)") + c.usage + "}", finish_chunk("stop"), "[DONE]"});
    const core::StreamUsage u = f.decoder.finish(false).usage;
    EXPECT_EQ(u.input_tokens, c.input);
    EXPECT_EQ(u.output_tokens, c.output);
    EXPECT_EQ(u.cache_read_input_tokens, c.cache_read);
    EXPECT_EQ(u.cache_creation_input_tokens, c.cache_write);
  }
  SseDecoderFixture f;
  f.feed({R"({"choices":[],"usage":{"prompt_tokens":64,"completion_tokens":16,"cached_tokens":10}})",
          finish_chunk("stop"), "[DONE]"});
  const core::StreamUsage u = f.decoder.finish(false).usage;
  EXPECT_EQ(u.input_coverage, core::UsageCoverage::Complete);
  EXPECT_EQ(u.context_input_tokens, 64u);
  EXPECT_EQ(u.fresh_input_tokens, 54u);
}

TEST(ChatCompletionsSse, BadStreamsFailWithTheirOwnTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    const char* error;
  };
  const Case cases[] = {
      {"data after done", {finish_chunk("stop"), "[DONE]", R"({"choices":[]})"},
       "OpenAI Chat SSE emitted data after [DONE]"},
      {"ended early", {finish_chunk("stop")}, "OpenAI Chat SSE ended before [DONE]"},
      {"no finish reason", {"[DONE]"}, "OpenAI Chat SSE ended without a finish_reason"},
      {"unknown finish reason", {finish_chunk("paused"), "[DONE]"},
       "OpenAI Chat SSE ended with an unknown finish_reason=paused"},
      {"conflicting finish reasons", {finish_chunk("stop"), finish_chunk("length")},
       "OpenAI Chat SSE emitted conflicting finish_reason values"},
      {"empty finish reason", {finish_chunk("")}, "OpenAI Chat SSE emitted an invalid finish_reason"},
      {"numeric finish reason", {R"({"choices":[{"finish_reason":3}]})"},
       "OpenAI Chat SSE emitted an invalid finish_reason"},
      {"calls but stop", {tool_delta(0, "c1", "read", "{}"), finish_chunk("stop"), "[DONE]"},
       "OpenAI Chat SSE ended with pending tool calls but finish_reason=stop"},
      {"tool_calls without a call", {finish_chunk("tool_calls"), "[DONE]"},
       "OpenAI Chat SSE declared tool completion without a tool call"},
      {"call without a name", {tool_delta(0, "c1", nullptr, "{}"), finish_chunk("tool_calls"), "[DONE]"},
       "OpenAI Chat SSE completed with an invalid tool call"},
      {"empty arguments", {tool_delta(0, "c1", "read", ""), finish_chunk("tool_calls"), "[DONE]"},
       "OpenAI Chat SSE completed with invalid tool arguments for read: "},
      {"undecodable", {"{nope"}, "OpenAI Chat SSE event could not be decoded: "},
      {"invalid UTF-8", {"{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}"},
       "OpenAI Chat SSE event contained invalid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SseDecoderFixture f;
    const std::string error = ov::testing::error_of([&] {
      for (const std::string& e : c.events) f.decoder.accept_event_data(e);
      (void)f.decoder.finish(false);
    });
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

TEST(ChatCompletionsSse, AnErrorChunkCarriesOnlyTextCodesAndACancelledEndSkipsTheChecks) {
  SseDecoderFixture f;
  try {
    f.feed({R"({"error":{"message":"overloaded","code":529,"type":"server_error"}})"});
    FAIL() << "no error";
  } catch (const core::ProviderApiError& e) {
    EXPECT_STREQ(e.what(), "overloaded");
    EXPECT_FALSE(e.fields().code.has_value());
    EXPECT_FALSE(e.fields().status.has_value());
    EXPECT_TRUE(e.fields().transport);
    EXPECT_EQ(e.fields().error_type, "server_error");
  }
  // Without a message only the display text falls back; the record invents no provider text.
  SseDecoderFixture silent;
  try {
    silent.feed({R"({"error":{"code":"context_length_exceeded"}})"});
    FAIL() << "no error";
  } catch (const core::ProviderApiError& e) {
    EXPECT_STREQ(e.what(), "OpenAI Chat streaming error");
    EXPECT_FALSE(e.fields().message.has_value());
    EXPECT_EQ(e.fields().code, "context_length_exceeded");
    EXPECT_TRUE(e.fields().transport);
    EXPECT_EQ(e.kind(), core::FailureKind::ContextOverflow);
  }
  SseDecoderFixture g;
  g.feed({R"({"choices":[{"delta":{"content":"partial"}}]})", tool_delta(0, "c1", "read", "{")});
  const core::StreamRoundResult out = g.decoder.finish(/*cancelled=*/true);
  EXPECT_EQ(out.stop_reason, "cancelled");
  EXPECT_TRUE(out.tool_calls.empty());
  EXPECT_EQ(out.text, "");
}

TEST(ThinkTagSplitter, HoldsAPossibleTagAcrossPiecesAndReleasesWhatCannotBeOne) {
  ThinkTagSplitter s;
  ThinkTagPieces a = s.split("x <");
  EXPECT_EQ(a.visible, "x ");
  ThinkTagPieces b = s.split("thinking>deep</thinking> <b>");
  EXPECT_EQ(b.thinking, "deep");
  EXPECT_EQ(b.visible, " <b>");
  ThinkTagPieces c = s.split("end </thi");
  EXPECT_EQ(c.visible, "end ");
  EXPECT_EQ(s.flush().visible, "</thi");
}

}  // namespace
}  // namespace ov::agent_runtime
