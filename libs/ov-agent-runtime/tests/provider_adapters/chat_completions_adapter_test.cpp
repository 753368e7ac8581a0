#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/provider_adapters/chat_completions_body.hpp"
#include "ov/agent_runtime/wire.hpp"
#include "ov/base/http_client.hpp"
#include "ov/base/log.hpp"
#include "ov/core/agent/side_query.hpp"
#include "ov/core/session/prompt_cache_key.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/loopback_server.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What the server saw of the requests to the completions path.
struct SeenChatRequest {
  std::string path;
  std::string body;
  std::optional<std::string> authorization;
  std::string content_type;
};

// A provider stand-in on 127.0.0.1 with a port the system picks. Each request to
// "/v1/chat/completions" is answered by the next reply of the script (the last one repeats).
class ChatFakeProvider {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::string> chunks;  // body pieces, written one by one
    std::vector<std::pair<std::string, std::string>> headers;
    ov::testing::Gate* hold_headers = nullptr;  // waited for before the head is sent
    ov::testing::Gate* hold_after_first_chunk = nullptr;
  };

  explicit ChatFakeProvider(std::vector<Reply> script)
      : script_(std::move(script)), server_([this](httplib::Server& s) {
          s.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        }) {}

  std::string base_url() const { return server_.url(""); }
  std::vector<SeenChatRequest> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard lock(m_);
      seen_.push_back({req.path, req.body,
                       req.has_header("Authorization") ? std::optional(req.get_header_value("Authorization"))
                                                       : std::nullopt,
                       req.get_header_value("Content-Type")});
      reply = script_[std::min(seen_.size() - 1, script_.size() - 1)];
    }
    if (reply.hold_headers) reply.hold_headers->wait();
    res.status = reply.status;
    for (const auto& h : reply.headers) res.set_header(h.first, h.second);
    res.set_chunked_content_provider(
        reply.status == 200 ? "text/event-stream" : "application/json",
        [reply, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          if (sent < reply.chunks.size()) {
            sink.write(reply.chunks[sent].data(), reply.chunks[sent].size());
            if (++sent == 1 && reply.hold_after_first_chunk) reply.hold_after_first_chunk->wait();
            return true;
          }
          sink.done();
          return true;
        });
  }

  mutable std::mutex m_;
  std::vector<Reply> script_;          // guarded by m_
  std::vector<SeenChatRequest> seen_;  // guarded by m_
  ov::testing::LoopbackServer server_;  // last: serves only once the state above exists
};

std::string sse(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// The smoke reply: one read call with its arguments split over two deltas, usage 64/16.
std::vector<std::string> read_call_stream() {
  return {
      sse({{"choices", json::array({{{"delta", {{"tool_calls", json::array({{{"index", 0},
                                                                             {"id", "smoke_read"},
                                                                             {"function",
                                                                              {{"name", "read"},
                                                                               {"arguments", "{\"path\":"}}}}})}}}}})}}),
      sse({{"choices", json::array({{{"delta", {{"tool_calls", json::array({{{"index", 0},
                                                                             {"function",
                                                                              {{"arguments",
                                                                                "\"fixtures/task-state.json\"}"}}}}})}}}}})}}),
      sse({{"choices", json::array({{{"delta", json::object()}, {"finish_reason", "tool_calls"}}})}}),
      sse({{"choices", json::array()}, {"usage", {{"prompt_tokens", 64}, {"completion_tokens", 16}, {"total_tokens", 80}}}}),
      "data: [DONE]\n\n",
  };
}

std::string text_event(const char* text) { return sse({{"choices", json::array({{{"delta", {{"content", text}}}}})}}); }
std::string stop_event() {
  return sse({{"choices", json::array({{{"delta", json::object()}, {"finish_reason", "stop"}}})}});
}

// A claim hook that records what it was told and may refuse.
class RecordingClaim final : public core::DispatchClaim {
 public:
  void record(const core::DispatchRecord& record) override {
    records.push_back(record);
    if (fail_at && *fail_at == record.stage) throw ov::Error("sink refused the claim");
  }
  std::vector<core::DispatchRecord> records;
  std::optional<core::DispatchRecord::Stage> fail_at;
};

class ChatAdapterTest : public ::testing::Test {
 protected:
  ChatCompletionsSettings settings(const ChatFakeProvider& server, std::string key = "") {
    ChatCompletionsSettings s;
    s.api_key = std::move(key);
    s.base_url = server.base_url();
    s.model_id = "fake-chat";
    s.thinking_style = core::ThinkingStyle::None;
    s.allow_private_network = true;
    return s;
  }
  core::ProviderRequest request() {
    core::ProviderRequest r;
    r.system_prompt = "You are the smoke agent.";
    r.history = {json{{"role", "user"}, {"content", "Read the task state."}}};
    r.round = 1;
    return r;
  }
  core::StreamRoundResult stream(ChatCompletionsAdapter& adapter, const core::ProviderRequest& req,
                                 core::DispatchClaim& claim) {
    return adapter.stream_request(client_, adapter.prepare_request_body(req), cancel_, on_event_, claim);
  }

  http::HttpClient client_{ov::testing::loopback_options()};
  std::atomic<bool> cancel_{false};
  std::vector<json> events_;
  core::AgentEventCallback on_event_ = [this](std::string_view e) { events_.push_back(json::parse(e)); };
};

TEST_F(ChatAdapterTest, PostsTheStreamingBodyAndDecodesTheReadCall) {
  ChatFakeProvider server({{.chunks = read_call_stream(), .headers = {{"request-id", "req-42"}}}});
  for (const std::string key : {"", "sk-test"}) {
    SCOPED_TRACE(key.empty() ? "without a key" : "with a key");
    ChatCompletionsAdapter adapter(settings(server, key));
    RecordingClaim claim;
    const core::StreamRoundResult r = stream(adapter, request(), claim);

    const SeenChatRequest seen = server.seen().back();
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.content_type, "application/json");
    EXPECT_EQ(seen.authorization, key.empty() ? std::nullopt : std::optional<std::string>("Bearer sk-test"));
    const json body = json::parse(seen.body);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
    EXPECT_EQ(body["tools"], json::array());
    EXPECT_EQ(body["messages"][0]["role"], "system");

    ASSERT_EQ(r.tool_calls.size(), 1u);
    EXPECT_EQ(r.tool_calls[0].id, "smoke_read");
    EXPECT_EQ(r.tool_calls[0].name, "read");
    EXPECT_EQ(json::parse(r.tool_calls[0].arguments), json({{"path", "fixtures/task-state.json"}}));
    EXPECT_EQ(r.stop_reason, "tool_calls");
    EXPECT_EQ(r.usage.input_tokens, 64u);
    EXPECT_EQ(r.usage.output_tokens, 16u);
    EXPECT_FALSE(adapter.is_final_round(r));

    ASSERT_EQ(claim.records.size(), 2u);
    EXPECT_EQ(claim.records[0].stage, core::DispatchRecord::Stage::Claim);
    EXPECT_EQ(claim.records[1].stage, core::DispatchRecord::Stage::ResponseStarted);
    EXPECT_EQ(claim.records[1].status, 200);
    EXPECT_EQ(claim.records[1].provider_request_id, "req-42");
    EXPECT_EQ(claim.records[1].identity.body_len, json::parse(seen.body).dump().size());
  }
}

TEST_F(ChatAdapterTest, WithoutPrivateNetworkTheLoopbackEndpointIsRefusedBeforeTheClaim) {
  ChatFakeProvider server({{.chunks = read_call_stream()}});
  ChatCompletionsSettings s = settings(server);
  s.allow_private_network = false;
  ChatCompletionsAdapter strict(s);
  RecordingClaim claim;
  EXPECT_EQ(ov::testing::error_of([&] { stream(strict, request(), claim); }),
            "SSRF policy Strict blocked 127.0.0.1 (Loopback)");
  EXPECT_TRUE(claim.records.empty());
  EXPECT_TRUE(server.seen().empty());

  // A trusted host passes the same policy.
  s.trusted_hosts = {"127.0.0.1"};
  ChatCompletionsAdapter trusted(s);
  EXPECT_EQ(stream(trusted, request(), claim).tool_calls.size(), 1u);
}

TEST_F(ChatAdapterTest, AnEventSplitOverChunksIsDecodedOnce) {
  ov::testing::Gate second_half;
  const std::string event = text_event("hello");
  ChatFakeProvider server({{.chunks = {event.substr(0, 17), event.substr(17), stop_event(), "data: [DONE]\n\n"},
                            .hold_after_first_chunk = &second_half}});
  ChatCompletionsAdapter adapter(settings(server));
  RecordingClaim claim;
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);  // let the first half arrive alone
    second_half.open();
  });
  const core::StreamRoundResult r = stream(adapter, request(), claim);
  opener.join();
  EXPECT_EQ(r.text, "hello");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], json({{"type", "text_delta"}, {"content", "hello"}}));
}

TEST_F(ChatAdapterTest, MalformedStreamsFailWithTheDecoderTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    const char* error;
  };
  const Case cases[] = {
      {"ends before done", {text_event("partial"), stop_event()}, "OpenAI Chat SSE ended before [DONE]"},
      {"data after done", {stop_event(), "data: [DONE]\n\n", text_event("late")},
       "OpenAI Chat SSE emitted data after [DONE]"},
      {"ends mid event", {stop_event(), "data: [DONE]"}, "OpenAI Chat SSE ended with an incomplete event"},
      {"empty arguments",
       {sse({{"choices", json::array({{{"delta", {{"tool_calls", json::array({{{"index", 0},
                                                                              {"id", "c1"},
                                                                              {"function",
                                                                               {{"name", "read"}, {"arguments", ""}}}}})}}},
                                      {"finish_reason", "tool_calls"}}})}}),
        "data: [DONE]\n\n"},
       "OpenAI Chat SSE completed with invalid tool arguments for read: "},
      {"finish reason contradicts the calls",
       {sse({{"choices", json::array({{{"delta", {{"tool_calls", json::array({{{"index", 0},
                                                                              {"id", "c1"},
                                                                              {"function",
                                                                               {{"name", "read"}, {"arguments", "{}"}}}}})}}},
                                      {"finish_reason", "stop"}}})}}),
        "data: [DONE]\n\n"},
       "OpenAI Chat SSE ended with pending tool calls but finish_reason=stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatFakeProvider server({{.chunks = c.chunks}});
    ChatCompletionsAdapter adapter(settings(server));
    RecordingClaim claim;
    const std::string error = ov::testing::error_of([&] { stream(adapter, request(), claim); });
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

TEST_F(ChatAdapterTest, ErrorStatusesBecomeProviderErrorsWithTheRetryTime) {
  ChatFakeProvider server({{.status = 429,
                            .chunks = {R"({"error":{"message":"slow down","type":"rate_limit_error","code":"rl"}})"},
                            .headers = {{"retry-after", "7"}}}});
  ChatCompletionsAdapter adapter(settings(server));
  RecordingClaim claim;
  try {
    stream(adapter, request(), claim);
    FAIL() << "no error";
  } catch (const core::ProviderApiError& e) {
    EXPECT_STREQ(e.what(), "OpenAI Chat API error (429): slow down");
    EXPECT_EQ(e.fields().status, 429);
    EXPECT_EQ(e.fields().code, "rl");
    EXPECT_EQ(e.fields().retry_after_ms, 7000u);
    EXPECT_FALSE(e.fields().transport);
    EXPECT_EQ(e.kind(), core::FailureKind::RateLimit);
  }
}

TEST_F(ChatAdapterTest, ARefusedPromptCacheKeyIsLeftOutOfTheNextAttempt) {
  ChatFakeProvider server({{.status = 400, .chunks = {R"({"error":{"message":"Unrecognized request argument supplied: prompt_cache_key"}})"}},
                           {.chunks = {text_event("ok"), stop_event(), "data: [DONE]\n\n"}}});
  ChatCompletionsAdapter adapter(settings(server));
  core::ProviderRequest req = request();
  req.prompt_cache_key = "session-cache";
  const core::StreamRoundResult r = adapter.stream_with_reprepare(client_, req, cancel_, on_event_);
  EXPECT_EQ(r.text, "ok");
  const std::vector<SeenChatRequest> seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(json::parse(seen[0].body).contains("prompt_cache_key"));
  EXPECT_FALSE(json::parse(seen[1].body).contains("prompt_cache_key"));
  EXPECT_TRUE(prompt_cache_key_rejected(server.base_url() + "/"));
}

TEST_F(ChatAdapterTest, ARefusedImageInputSwitchesVisionOffAndNotifiesOnce) {
  ChatFakeProvider server({{.status = 400, .chunks = {R"({"error":{"message":"messages[1].content[0]: Invalid type for image_url"}})"}},
                           {.chunks = {text_event("described"), stop_event(), "data: [DONE]\n\n"}}});
  ChatCompletionsAdapter adapter(settings(server));
  core::ProviderRequest req = request();
  req.history = {json{{"role", "user"},
                      {"content", json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}},
                                               {{"type", "text"}, {"text", "what is this"}}})}}};
  const core::StreamRoundResult r = adapter.stream_with_reprepare(client_, req, cancel_, on_event_);
  EXPECT_EQ(r.text, "described");
  EXPECT_TRUE(adapter.vision_auto_disabled());
  const std::vector<SeenChatRequest> seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body.find("image_url"), std::string::npos);
  EXPECT_EQ(seen[1].body.find("image_url"), std::string::npos);
  int notices = 0;
  for (const json& e : events_) notices += e["type"] == "vision_auto_disabled" ? 1 : 0;
  EXPECT_EQ(notices, 1);
}

TEST_F(ChatAdapterTest, ARefusedReasoningParameterIsDroppedForTheRestOfTheTurn) {
  ChatFakeProvider server({{.status = 400, .chunks = {R"({"error":{"message":"Unsupported parameter: 'reasoning_effort'"}})"}},
                           {.chunks = {text_event("plain"), stop_event(), "data: [DONE]\n\n"}}});
  ChatCompletionsSettings s = settings(server);
  s.thinking_style = core::ThinkingStyle::Openai;
  ChatCompletionsAdapter adapter(s);
  core::ProviderRequest req = request();
  req.reasoning_effort = "high";
  RecordingClaim claim;
  const core::PreparedRequestBody first = adapter.prepare_request_body(req);
  try {
    adapter.stream_request(client_, first, cancel_, on_event_, claim);
    FAIL() << "no re-prepare request";
  } catch (const core::ReprepareRequired& e) {
    EXPECT_EQ(e.reason(), core::ReprepareReason::Thinking);
  }
  const core::PreparedRequestBody second =
      adapter.reprepare_request_body(req, first, core::ReprepareReason::Thinking);
  EXPECT_EQ(adapter.stream_request(client_, second, cancel_, on_event_, claim).text, "plain");
  const std::vector<SeenChatRequest> seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(json::parse(seen[0].body)["reasoning_effort"], "high");
  EXPECT_FALSE(json::parse(seen[1].body).contains("reasoning_effort"));
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_[0], json({{"model_id", "fake-chat"},
                              {"provider_id", nullptr},
                              {"provider_name", "Unknown Provider"},
                              {"type", "thinking_auto_disabled"}}));
}

TEST_F(ChatAdapterTest, AStopWhileWaitingForHeadersIsAnUnknownDispatchWithinAboutATenthOfASecond) {
  ov::testing::Gate headers;
  ChatFakeProvider server({{.chunks = read_call_stream(), .hold_headers = &headers}});
  ChatCompletionsAdapter adapter(settings(server));
  RecordingClaim claim;
  std::chrono::steady_clock::time_point stopped;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stopped = std::chrono::steady_clock::now();
    cancel_.store(true);
  });
  std::string error;
  try {
    stream(adapter, request(), claim);
  } catch (const core::ProviderDispatchUnknown& e) {
    error = e.message();
  }
  const auto noticed = std::chrono::steady_clock::now();
  stopper.join();
  headers.open();
  EXPECT_EQ(error, "cancelled after dispatch claim and before response headers");
  EXPECT_LT(noticed - stopped, 400ms);
  ASSERT_EQ(claim.records.size(), 1u);
}

TEST_F(ChatAdapterTest, FailuresAroundTheClaimSayWhetherTheRequestMayHaveLeft) {
  ChatFakeProvider server({{.chunks = read_call_stream()}});
  {
    SCOPED_TRACE("refused claim");
    ChatCompletionsAdapter adapter(settings(server));
    RecordingClaim claim;
    claim.fail_at = core::DispatchRecord::Stage::Claim;
    EXPECT_EQ(ov::testing::error_of([&] { stream(adapter, request(), claim); }),
              "provider request was definitely not sent: sink refused the claim");
    EXPECT_TRUE(server.seen().empty());
  }
  {
    SCOPED_TRACE("refused response-started report");
    ChatCompletionsAdapter adapter(settings(server));
    RecordingClaim claim;
    claim.fail_at = core::DispatchRecord::Stage::ResponseStarted;
    EXPECT_EQ(ov::testing::error_of([&] { stream(adapter, request(), claim); }),
              "provider request dispatch outcome is unknown: sink refused the claim");
  }
  {
    SCOPED_TRACE("a key that would add headers of its own");
    ChatCompletionsAdapter adapter(settings(server, "sk-x\r\nX-Injected: 1"));
    RecordingClaim claim;
    const std::size_t before = server.seen().size();
    EXPECT_EQ(ov::testing::error_of([&] { stream(adapter, request(), claim); }),
              "provider request was definitely not sent: builder error: failed to parse header value");
    EXPECT_TRUE(claim.records.empty());
    EXPECT_EQ(server.seen().size(), before);
  }
  {
    SCOPED_TRACE("connection refused");
    ChatCompletionsSettings s = settings(server);
    s.base_url = "http://127.0.0.1:1";
    ChatCompletionsAdapter adapter(s);
    RecordingClaim claim;
    EXPECT_TRUE(ov::testing::error_of([&] { stream(adapter, request(), claim); })
                    .starts_with("provider request dispatch outcome is unknown: "));
    EXPECT_EQ(claim.records.size(), 1u);
  }
}

TEST_F(ChatAdapterTest, APreparedBodyOfAnotherAdapterIsRefused) {
  ChatFakeProvider server({{.chunks = read_call_stream()}});
  ChatCompletionsAdapter adapter(settings(server));
  core::PreparedRequestBody foreign = adapter.prepare_request_body(request());
  foreign.reprepare_state = core::kAnthropicReprepareState;
  RecordingClaim claim;
  EXPECT_EQ(ov::testing::error_of([&] { adapter.stream_request(client_, foreign, cancel_, on_event_, claim); }),
            kIncompatiblePreparedBody);
  EXPECT_EQ(ov::testing::error_of([&] {
              adapter.reprepare_request_body(request(), foreign, core::ReprepareReason::Thinking);
            }),
            kIncompatiblePreparedBody);
  EXPECT_TRUE(server.seen().empty());
}

// Reads the rows the logger stored, as "source|message|details".
std::vector<std::string> chat_log_rows(const std::filesystem::path& db_file) {
  SQLite::Database db(db_file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT source, message, coalesce(details, '') FROM logs ORDER BY id");
  std::vector<std::string> rows;
  while (q.executeStep()) {
    rows.push_back(q.getColumn(0).getString() + "|" + q.getColumn(1).getString() + "|" + q.getColumn(2).getString());
  }
  return rows;
}

class ChatAdapterLoggingTest : public ChatAdapterTest {
 protected:
  void TearDown() override { ov::logging::detail::reset_app_logging_for_testing(); }
  ov::testing::TempDataDir dir_;
};

TEST_F(ChatAdapterLoggingTest, AnErrorBodyIsLoggedOnlyByLengthAndFingerprint) {
  ASSERT_EQ(ov::logging::app_logger(), nullptr) << "another test left the process-wide logger installed";
  std::ofstream(dir_.path() / "log_config.json") << R"({"enabled":true,"level":"debug","maxAgeDays":3,"maxSizeMb":1})";
  std::shared_ptr<ov::logging::AppLogger> logger = ov::logging::start_app_logging();

  const std::string secret_body = R"({"error":{"message":"quota for sk-live-SECRET exhausted"}})";
  ChatFakeProvider server({{.status = 402, .chunks = {secret_body}}});
  ChatCompletionsAdapter adapter(settings(server));
  RecordingClaim claim;
  EXPECT_FALSE(ov::testing::error_of([&] { stream(adapter, request(), claim); }).empty());
  ASSERT_TRUE(logger->flush(5s));

  bool found = false;
  for (const std::string& row : chat_log_rows(dir_.path() / "logs.db")) {
    EXPECT_EQ(row.find("SECRET"), std::string::npos) << row;
    if (row.starts_with("agent::chat_openai_chat::error|OpenAI Chat API error (402)|")) {
      found = true;
      const json details = json::parse(row.substr(row.rfind('|') + 1));
      EXPECT_EQ(details["error_bytes"], secret_body.size());
      const std::string fingerprint = details["error_fingerprint"].get<std::string>();
      EXPECT_FALSE(fingerprint.empty());
      EXPECT_TRUE(core::audit_fingerprint("openai-chat-error", secret_body).starts_with(fingerprint)) << fingerprint;
      EXPECT_EQ(details["status"], 402);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ChatAdapterTest, TheOneShotRuntimeStreamsAChatCompletionsCall) {
  ChatFakeProvider server(
      {{.chunks = {text_event("A short title"), stop_event(),
                   sse({{"choices", json::array()}, {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}}}}),
                   "data: [DONE]\n\n"}}});
  wire();
  const std::shared_ptr<core::compaction::OneShotAdapter> runtime = core::one_shot_runtime();
  ASSERT_NE(runtime, nullptr);

  ChatCompletionsSettings s = settings(server);
  core::compaction::OneShotRequest req;
  req.system_prompt = "Write a title.";
  req.instruction = "about chat adapters";
  req.max_tokens = 32;
  const core::compaction::OneShotResult r = one_shot_chat_completions_stream(s, req);
  EXPECT_EQ(r.text, "A short title");
  ASSERT_TRUE(r.usage.has_value());
  EXPECT_EQ(r.usage->input_tokens, 12u);
  const SeenChatRequest seen = server.seen().back();
  // Sent even without a key ("Bearer " on the wire; the server trims the trailing blank).
  EXPECT_EQ(seen.authorization, "Bearer");
  const json body = json::parse(seen.body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"].back(), json({{"role", "user"}, {"content", "about chat adapters"}}));

  // Through the registered runtime a binding of another shape is not served.
  core::ProviderBinding anthropic;
  anthropic.api_type = core::ApiType::Anthropic;
  EXPECT_EQ(ov::testing::error_of([&] { runtime->one_shot_on(anthropic, req); }),
            "one-shot calls over Anthropic are not available");
}

}  // namespace
}  // namespace ov::agent_runtime
