// ov/agent_runtime/provider_adapters/chat_completions_sse.hpp: decoding the server-sent event
// stream of a Chat Completions reply into stream events, tool calls, usage and a finish
// reason.
//
// The framing of the stream is ov-base's event parser; this decoder takes the data of each
// event. Every data line is handled on its own: "[DONE]" ends the stream, anything else is
// one JSON chunk whose "error", "usage" and "choices" members are read. Text and reasoning
// deltas go to the turn's event callback as they are decoded; tool calls are collected by
// their index and handed on, in index order, only after the end checks passed.
//
//   ChatSseDecoder decoder({.callback = on_event, .drop_reasoning = false});
//   decoder.accept_event_data(event.data);   // per event, in arrival order
//   core::StreamRoundResult out = decoder.finish(/*cancelled=*/false);
//
// Errors (ov::Error, the text as quoted): "OpenAI Chat SSE event contained invalid UTF-8",
// "OpenAI Chat SSE emitted data after [DONE]", "OpenAI Chat SSE event could not be decoded:
// {error}", "OpenAI Chat SSE emitted conflicting finish_reason values", "OpenAI Chat SSE
// emitted an invalid finish_reason", and from finish: "OpenAI Chat SSE ended before [DONE]",
// "OpenAI Chat SSE ended without a finish_reason", "OpenAI Chat SSE ended with an unknown
// finish_reason={r}", "OpenAI Chat SSE ended with pending tool calls but finish_reason={r}",
// "OpenAI Chat SSE declared tool completion without a tool call", "OpenAI Chat SSE completed
// with an invalid tool call", "OpenAI Chat SSE completed with invalid tool arguments for
// {name}: {error}". An "error" member of a chunk throws core::ProviderApiError (provider
// "OpenAI Chat", no status, `transport` set, the message as display text).
//
// Thread safety: a decoder belongs to the one thread that reads its stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/agent_runtime/provider_adapters/think_tags.hpp"
#include "ov/core/agent/agent_events.hpp"
#include "ov/core/agent/streaming_adapter.hpp"

namespace ov::agent_runtime {

// The usage figures of one stream as the decoder collects them.
struct ChatStreamUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  bool input_reported = false;
  bool output_reported = false;
  std::optional<std::uint64_t> observed_cache_read;   // the first present cache-read source
  std::optional<std::uint64_t> observed_cache_write;  // the first present cache-write source
};

// The round's usage: the four counts, the coverage marks and the OpenAI-convention context
// and fresh input (normalize_openai_usage).
core::StreamUsage chat_stream_usage(const ChatStreamUsage& usage);

class ChatSseDecoder {
 public:
  struct Options {
    core::AgentEventCallback callback;  // receives text and thinking deltas
    bool drop_reasoning = false;        // the reasoning-suppression marker
    // The time to first token counts from here (the start of the send).
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  };
  explicit ChatSseDecoder(Options options);

  // The data of one event (its "data" lines joined with "\n"). Throws as listed above.
  void accept_event_data(std::string_view data);
  // One data line after "data:", trimmed.
  void accept_data_line(std::string_view data);

  // The end checks; `cancelled` skips them and gives the cancelled round result. On success
  // the result carries text, reasoning, the calls in index order, the finish reason as stop
  // reason, the usage and the time to first token, and the "done" debug record is written.
  core::StreamRoundResult finish(bool cancelled);

  const ChatStreamUsage& usage() const { return usage_; }

  bool done() const { return done_; }

 private:
  struct PendingCall {
    std::string id;
    std::string name;
    std::string arguments;
  };
  void accept_chunk(const nlohmann::json& chunk);
  void accept_usage(const nlohmann::json& usage);
  void accept_choice(const nlohmann::json& choice);
  void emit_reasoning(std::string_view text, bool counts_for_first_token);
  void mark_first_token();

  Options options_;
  bool done_ = false;
  std::optional<std::string> finish_reason_;
  std::string text_;
  std::string reasoning_;
  std::map<std::uint64_t, PendingCall> pending_;
  ChatStreamUsage usage_;
  std::optional<std::uint64_t> ttft_ms_;
  ThinkTagSplitter think_tags_;
};

// The end checks alone, for a decoder's collected state: the finished calls or the error.
std::vector<core::StreamToolCall> finish_chat_completions_tool_calls(
    bool done, const std::optional<std::string>& finish_reason,
    const std::map<std::uint64_t, core::StreamToolCall>& pending);

}  // namespace ov::agent_runtime
