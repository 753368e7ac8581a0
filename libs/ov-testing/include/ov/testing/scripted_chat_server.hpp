// ov/testing/scripted_chat_server.hpp: a Chat Completions provider stand-in on 127.0.0.1 with
// a port the system picks. Each POST /v1/chat/completions is answered with the next reply of
// a script (rate limit, server error, context overflow, streamed text or tool calls, a plain
// JSON completion) and every request is kept for the test to read. Test programs that include
// it link ov_httplib.
//
//   ov::testing::ScriptedChatServer server({ScriptedReply::rate_limited(1),
//                                           ScriptedReply::streamed_text("hello")});
//   provider.base_url = server.base_url();   // requests go to {base_url}/v1/chat/completions
//   ... run the code under test ...
//   EXPECT_EQ(server.request_count(), 2u);
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/testing/loopback_server.hpp"

namespace ov::testing {

// One tool call of a streamed reply; `arguments` is sent as it is (may be malformed on purpose).
struct ScriptedToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// One answer of the script: status, headers and a body written chunk by chunk.
struct ScriptedReply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;
  Gate* hold_headers = nullptr;            // waited for (bounded) before the head is sent
  Gate* hold_after_first_chunk = nullptr;  // waited for (bounded) after the first chunk
  std::chrono::milliseconds delay{0};      // slept before the head is sent

  // 429 with "Retry-After: {seconds}" and a rate-limit error body.
  static ScriptedReply rate_limited(int retry_after_seconds, std::string message = "Rate limit reached") {
    ScriptedReply r = error(429, "rate_limit_exceeded", std::move(message));
    r.headers.emplace_back("Retry-After", std::to_string(retry_after_seconds));
    return r;
  }
  // 500 with a server error body.
  static ScriptedReply server_error(std::string message = "The server had an error while processing your request") {
    return error(500, "server_error", std::move(message));
  }
  // 400 saying the prompt does not fit the model's context window.
  static ScriptedReply context_overflow() {
    return error(400, "context_length_exceeded",
                 "This model's maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens.");
  }
  // Any error status with an OpenAI-shaped error body {"error":{"message","type","code"}}.
  static ScriptedReply error(int status, std::string code, std::string message) {
    ScriptedReply r;
    r.status = status;
    r.content_type = "application/json";
    const nlohmann::json body = {
        {"error", {{"message", std::move(message)}, {"type", code}, {"code", code}, {"param", nullptr}}}};
    r.chunks.push_back(body.dump());
    return r;
  }
  // A streamed reply: the text in one delta per piece, then the finish reason and usage.
  static ScriptedReply streamed_pieces(std::vector<std::string> pieces, std::uint64_t prompt_tokens = 10,
                                       std::uint64_t completion_tokens = 2) {
    ScriptedReply r;
    r.chunks.push_back(sse_event(chunk_of(nlohmann::json{{"role", "assistant"}}, nullptr)));
    for (std::string& piece : pieces) {
      r.chunks.push_back(sse_event(chunk_of(nlohmann::json{{"content", std::move(piece)}}, nullptr)));
    }
    finish(r, "stop", prompt_tokens, completion_tokens);
    return r;
  }
  static ScriptedReply streamed_text(std::string text, std::uint64_t prompt_tokens = 10,
                                     std::uint64_t completion_tokens = 2) {
    return streamed_pieces(std::vector<std::string>{std::move(text)}, prompt_tokens, completion_tokens);
  }
  // A streamed reply with tool calls (and an optional text before them); each call's arguments
  // arrive in two deltas, as providers split them.
  static ScriptedReply streamed_tool_calls(const std::vector<ScriptedToolCall>& calls, std::string text = {},
                                           std::uint64_t prompt_tokens = 10, std::uint64_t completion_tokens = 2) {
    ScriptedReply r;
    r.chunks.push_back(sse_event(chunk_of(nlohmann::json{{"role", "assistant"}}, nullptr)));
    if (!text.empty()) r.chunks.push_back(sse_event(chunk_of(nlohmann::json{{"content", std::move(text)}}, nullptr)));
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::string& args = calls[i].arguments;
      const std::size_t half = args.size() / 2;
      const nlohmann::json head = {{"index", i},
                                   {"id", calls[i].id},
                                   {"type", "function"},
                                   {"function", {{"name", calls[i].name}, {"arguments", args.substr(0, half)}}}};
      const nlohmann::json tail = {{"index", i}, {"function", {{"arguments", args.substr(half)}}}};
      r.chunks.push_back(sse_event(chunk_of(nlohmann::json{{"tool_calls", nlohmann::json::array({head})}}, nullptr)));
      r.chunks.push_back(sse_event(chunk_of(nlohmann::json{{"tool_calls", nlohmann::json::array({tail})}}, nullptr)));
    }
    finish(r, "tool_calls", prompt_tokens, completion_tokens);
    return r;
  }
  // A non-streamed completion: one JSON object with the message content (a judge's verdict,
  // a title, ...).
  static ScriptedReply completion(std::string content, std::uint64_t prompt_tokens = 10,
                                  std::uint64_t completion_tokens = 2) {
    ScriptedReply r;
    r.content_type = "application/json";
    const nlohmann::json body = {
        {"id", "chatcmpl_scripted"},
        {"object", "chat.completion"},
        {"model", "scripted-model"},
        {"choices", nlohmann::json::array({{{"index", 0},
                                            {"message", {{"role", "assistant"}, {"content", std::move(content)}}},
                                            {"finish_reason", "stop"}}})},
        {"usage",
         {{"prompt_tokens", prompt_tokens},
          {"completion_tokens", completion_tokens},
          {"total_tokens", prompt_tokens + completion_tokens}}}};
    r.chunks.push_back(body.dump());
    return r;
  }

  static std::string sse_event(const nlohmann::json& data) { return "data: " + data.dump() + "\n\n"; }

 private:
  static nlohmann::json chunk_of(nlohmann::json delta, const char* finish_reason) {
    nlohmann::json choice = {{"index", 0}, {"delta", std::move(delta)}};
    choice["finish_reason"] = finish_reason ? nlohmann::json(finish_reason) : nlohmann::json(nullptr);
    return {{"id", "chatcmpl_scripted"},
            {"object", "chat.completion.chunk"},
            {"model", "scripted-model"},
            {"choices", nlohmann::json::array({std::move(choice)})}};
  }
  static void finish(ScriptedReply& r, const char* reason, std::uint64_t prompt_tokens,
                     std::uint64_t completion_tokens) {
    r.chunks.push_back(sse_event(chunk_of(nlohmann::json::object(), reason)));
    r.chunks.push_back(sse_event({{"id", "chatcmpl_scripted"},
                                  {"object", "chat.completion.chunk"},
                                  {"model", "scripted-model"},
                                  {"choices", nlohmann::json::array()},
                                  {"usage",
                                   {{"prompt_tokens", prompt_tokens},
                                    {"completion_tokens", completion_tokens},
                                    {"total_tokens", prompt_tokens + completion_tokens}}}}));
    r.chunks.push_back("data: [DONE]\n\n");
  }
};

// What the server got: the request body as sent and its parse (null when it was no JSON).
struct ScriptedRequest {
  std::string body;
  nlohmann::json json;
  std::optional<std::string> authorization;
};

// Serves from construction to destruction. The n-th request gets the n-th reply; once the
// script is used up the last reply answers again (an empty script answers 500).
class ScriptedChatServer {
 public:
  explicit ScriptedChatServer(std::vector<ScriptedReply> script = {})
      : script_(std::move(script)), server_([this](httplib::Server& s) {
          s.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        }) {}

  // Appends a reply to the script.
  void push(ScriptedReply reply) {
    std::lock_guard lock(m_);
    script_.push_back(std::move(reply));
  }

  // The provider base URL (the client appends "/v1/chat/completions").
  std::string base_url() const { return server_.url(""); }
  int port() const { return server_.port(); }

  std::vector<ScriptedRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(m_);
    return requests_.size();
  }
  // Waits (bounded) until at least `n` requests arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(5)) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    ScriptedReply reply;
    {
      std::lock_guard lock(m_);
      requests_.push_back({req.body, nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false),
                           req.has_header("Authorization") ? std::optional(req.get_header_value("Authorization"))
                                                           : std::nullopt});
      if (script_.empty()) {
        reply = ScriptedReply::server_error("scripted server has no reply");
      } else {
        reply = script_[std::min(requests_.size() - 1, script_.size() - 1)];
      }
    }
    cv_.notify_all();
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.hold_headers) reply.hold_headers->wait();
    res.status = reply.status;
    for (const auto& h : reply.headers) res.set_header(h.first, h.second);
    res.set_chunked_content_provider(reply.content_type,
                                     [reply, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                       if (sent < reply.chunks.size()) {
                                         sink.write(reply.chunks[sent].data(), reply.chunks[sent].size());
                                         if (++sent == 1 && reply.hold_after_first_chunk) {
                                           reply.hold_after_first_chunk->wait();
                                         }
                                         return true;
                                       }
                                       sink.done();
                                       return true;
                                     });
  }

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<ScriptedReply> script_;      // guarded by m_
  std::vector<ScriptedRequest> requests_;  // guarded by m_
  LoopbackServer server_;                  // last: serves only once the state above exists
};

}  // namespace ov::testing
