#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_fake/fake_stream_support.hpp"
#include "ov/base/http_client.hpp"
#include "ov/base/json.hpp"
#include "ov/eval/model_fake/fake_provider.hpp"
#include "ov/eval/model_fake/fake_replies.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::eval {
namespace {

using nlohmann::json;

const std::string kProviderArtifact = R"({"digest":"d1","items":2})";

// A client allowed to reach loopback, ignoring the environment's proxies.
http::HttpClient provider_client() {
  return http::HttpClient({.policy = ssrf::SsrfPolicy::AllowPrivate, .no_proxy = true});
}

// POSTs `body` to the provider's completions route. `content_type` nullopt sends none.
http::Response provider_post(const FakeProvider& provider, std::string body,
                             std::optional<std::string> content_type = "application/json",
                             std::vector<http::Header> extra = {}) {
  http::Request request{.method = "POST", .url = provider.base_url() + "/v1/chat/completions"};
  // curl adds a form content type to every POST body unless the header is removed by name.
  request.headers.push_back({"Content-Type", content_type ? *content_type : ""});
  for (http::Header& h : extra) request.headers.push_back(std::move(h));
  request.body = std::move(body);
  request.timeout = std::chrono::seconds(20);
  return provider_client().send(request);
}

json provider_opening(bool stream = true, std::string model = std::string(kFakeProviderModelId)) {
  return {{"model", model},
          {"stream", stream},
          {"stream_options", {{"include_usage", true}}},
          {"tools", json::array()},
          {"messages", json::array({{{"role", "system"}, {"content", "You are a test agent."}},
                                    {{"role", "user"}, {"content", "Run the smoke."}}})}};
}

// Sends `request` as raw bytes over a fresh loopback connection and returns everything the
// provider answers before it closes the connection (15 s at most). The connection stays open
// for writing: httplib answers no client that has already closed its sending side.
std::string provider_raw_exchange(const FakeProvider& provider, const std::string& request) {
  const int port = std::stoi(provider.base_url().substr(provider.base_url().rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

class FakeProviderTest : public ::testing::Test {
 protected:
  FakeProvider provider_ = run_smoke_fake_provider(kProviderArtifact);
};

TEST_F(FakeProviderTest, FirstStreamingRequestGetsTheReadCall) {
  EXPECT_TRUE(provider_.base_url().starts_with("http://127.0.0.1:")) << provider_.base_url();
  EXPECT_FALSE(provider_.base_url().ends_with("/"));
  const http::Response first = provider_post(provider_, ov::json::dump(provider_opening()));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(first.header("Cache-Control"), "no-cache");
  EXPECT_TRUE(first.body.ends_with("data: [DONE]\n\n"));
  const std::vector<json> chunks = fake_test::stream_chunks(first.body);
  ASSERT_EQ(chunks.size(), 2U);
  const json& choice = chunks[0]["choices"][0];
  ASSERT_EQ(choice["delta"]["tool_calls"].size(), 1U);
  EXPECT_EQ(choice["delta"]["tool_calls"][0]["id"], "smoke_read");
  EXPECT_EQ(choice["delta"]["tool_calls"][0]["function"]["name"], "read");
  EXPECT_EQ(choice["delta"]["tool_calls"][0]["function"]["arguments"], R"({"path":"fixtures/task-state.json"})");
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  EXPECT_EQ(chunks[1]["usage"], json({{"prompt_tokens", 64}, {"completion_tokens", 16}, {"total_tokens", 80}}));

  // No per-conversation state: the same request again gets the same bytes.
  EXPECT_EQ(provider_post(provider_, ov::json::dump(provider_opening())).body, first.body);
  // The history decides the step, and the write step carries this provider's artifact.
  json next = provider_opening();
  next["messages"].push_back(json::parse(R"({"role":"assistant","tool_calls":[{"id":"smoke_read","type":"function",
                                           "function":{"name":"read","arguments":"{}"}}]})"));
  next["messages"].push_back({{"role", "tool"}, {"tool_call_id", "smoke_read"}, {"content", "{}"}});
  const json write = fake_test::stream_message(provider_post(provider_, ov::json::dump(next)).body)["tool_calls"][0];
  EXPECT_EQ(write["id"], "smoke_write");
  EXPECT_EQ(json::parse(write["function"]["arguments"].get<std::string>())["content"], kProviderArtifact);
}

TEST_F(FakeProviderTest, RefusesRequestsItCannotRead) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
    int status;
    std::string text;  // the whole body, or its start when `prefix`
    bool prefix = false;
  };
  const std::string valid = ov::json::dump(provider_opening());
  const Case cases[] = {
      {"plain text", valid, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"no content type", valid, std::nullopt, 415, "Expected request with `Content-Type: application/json`"},
      {"json as a text subtype", valid, "text/json", 415, "Expected request with `Content-Type: application/json`"},
      {"suffix alone is no subtype", valid, "application/+json", 415,
       "Expected request with `Content-Type: application/json`"},
      {"oversized plain text is refused by type first", std::string(kFakeProviderBodyLimit + 1, 'x'), "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"not JSON", "{\"model\":", "application/json", 400, "Failed to parse the request body as JSON: ", true},
      {"empty body", "", "application/json", 400, "Failed to parse the request body as JSON: ", true},
      {"trailing text", valid + " x", "application/json", 400, "Failed to parse the request body as JSON: ", true},
      {"oversized", std::string(kFakeProviderBodyLimit + 1, ' '), "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"wrong model, streaming", ov::json::dump(provider_opening(true, "gpt-4o")), "application/json", 400,
       R"({"error":{"message":"fake Provider received an unexpected model"}})"},
      {"wrong model, auxiliary", ov::json::dump(provider_opening(false, "gpt-4o")), "application/json", 400,
       R"({"error":{"message":"fake Provider received an unexpected model"}})"},
      {"model missing", R"({"stream":true,"messages":[]})", "application/json", 400,
       R"({"error":{"message":"fake Provider received an unexpected model"}})"},
      {"messages missing", R"({"model":"configured-anchor-v1"})", "application/json", 400,
       R"({"error":{"message":"fake Provider request has no messages"}})"},
      {"messages not an array", R"({"model":"configured-anchor-v1","messages":{}})", "application/json", 400,
       R"({"error":{"message":"fake Provider request has no messages"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response response = provider_post(provider_, c.body, c.content_type);
    EXPECT_EQ(response.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(response.body.starts_with(c.text)) << response.body;
      EXPECT_GT(response.body.size(), c.text.size()) << "the parser's cause is missing";
    } else {
      EXPECT_EQ(response.body, c.text);
    }
  }
  // The limit itself is accepted: the body is read, and only then judged as JSON.
  std::string at_limit = ov::json::dump(provider_opening());
  at_limit.append(kFakeProviderBodyLimit - at_limit.size(), ' ');
  EXPECT_EQ(provider_post(provider_, at_limit).status, 200);
}

TEST_F(FakeProviderTest, RefusesUnreadableBodiesAndChunkedBodiesOverTheLimit) {
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  // A chunk size that is no number: the body cannot be read.
  const std::string unreadable =
      provider_raw_exchange(provider_, head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
  EXPECT_TRUE(unreadable.starts_with("HTTP/1.1 400")) << unreadable;
  EXPECT_TRUE(unreadable.ends_with("\r\n\r\nFailed to buffer the request body: error reading a body from connection"))
      << unreadable;

  // Chunked bodies carry no length up front: the limit is found while reading.
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(64 * 1024, ' ');
  for (std::size_t sent = 0; sent <= kFakeProviderBodyLimit; sent += chunk.size()) {
    chunked += "10000\r\n" + chunk + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string too_large = provider_raw_exchange(provider_, chunked);
  EXPECT_TRUE(too_large.starts_with("HTTP/1.1 413")) << too_large.substr(0, 200);
  // One answer, and the connection ends there: the unread rest of the body is never taken for
  // further requests.
  EXPECT_TRUE(too_large.ends_with("\r\n\r\nFailed to buffer the request body: length limit exceeded"))
      << too_large.substr(0, 400);
}

TEST_F(FakeProviderTest, AcceptsEveryJsonContentType) {
  for (const char* type : {"application/json", "Application/JSON; charset=utf-8", "application/vnd.api+json",
                           "application/json ; charset=UTF-8"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(provider_post(provider_, ov::json::dump(provider_opening()), type).status, 200);
  }
}

TEST_F(FakeProviderTest, NonStreamingCallsGetTheAuxiliaryReplies) {
  const std::string helper = "Synthetic helper response for the isolated fake-provider smoke.";
  const std::string grader =
      R"({"criteria":[],"nextActions":[],"summary":"No semantic criteria require model judgment; deterministic artifact evidence is sufficient."})";
  struct Case {
    const char* name;
    json body;
    std::string reply;
  };
  const std::string model(kFakeProviderModelId);
  const Case cases[] = {
      {"stream missing", {{"model", model}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}, helper},
      {"stream as the string true",
       {{"model", model}, {"stream", "true"}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}, helper},
      {"empty messages", {{"model", model}, {"stream", false}, {"messages", json::array()}}, helper},
      {"grader prompt split over messages",
       {{"model", model},
        {"messages", json::array({{{"role", "system"}, {"content", "You are the independent semantic grader"}},
                                  {{"role", "user"}, {"content", nullptr}},
                                  {{"role", "user"}, {"content", "for a durable Goal."}}})}},
       helper},
      {"grader prompt",
       {{"model", model},
        {"messages", json::array({{{"role", "system"}, {"content", "You are an independent semantic grader for a durable Goal."}},
                                  {{"role", "user"}, {"content", "Judge."}}})}},
       grader},
      {"grader phrase only in content parts",
       {{"model", model},
        {"messages",
         json::array({{{"role", "user"},
                       {"content", json::array({{{"type", "text"},
                                                 {"text", "independent semantic grader for a durable Goal"}}})}}})}},
       helper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response response = provider_post(provider_, ov::json::dump(c.body));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(response.body),
              json({{"id", "chatcmpl_orvo_eval_smoke_helper"},
                    {"object", "chat.completion"},
                    {"created", 1},
                    {"model", model},
                    {"choices", json::array({{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", c.reply}}},
                                              {"finish_reason", "stop"}}})},
                    {"usage", {{"prompt_tokens", 32}, {"completion_tokens", 12}, {"total_tokens", 44}}}}));
  }
}

TEST(FakeProviderCacheMode, RequiresTheFakeKeyAsBearer) {
  FakeProvider provider = run_fake_provider("", FakeProviderMode::Cache);
  const std::string body = ov::json::dump(provider_opening());
  const http::Response missing = provider_post(provider, body);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, R"({"error":{"message":"cache smoke credential missing or invalid"}})");
  const http::Response wrong = provider_post(provider, body, "application/json", {{"Authorization", "Bearer wrong"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":{"message":"cache smoke credential missing or invalid"}})");

  const http::Response ok =
      provider_post(provider, body, "application/json", {{"Authorization", "Bearer mock-vendor-trial-token"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(ok.header("Cache-Control"), std::nullopt);
  EXPECT_EQ(fake_test::stream_chunks(ok.body).at(0)["id"], "cache_fixture");
  // Smoke mode never asks for the key.
  FakeProvider smoke = run_smoke_fake_provider(kProviderArtifact);
  EXPECT_EQ(provider_post(smoke, body).status, 200);
}

TEST(FakeProviderLifecycle, ProvidersAreIndependentAndStopCleanly) {
  FakeProvider first = run_smoke_fake_provider("first");
  FakeProvider second = run_fake_provider("", FakeProviderMode::Cache);
  EXPECT_NE(first.base_url(), second.base_url());
  const std::string body = ov::json::dump(provider_opening());
  EXPECT_EQ(provider_post(second, body).status, 401);
  EXPECT_EQ(provider_post(first, body).status, 200);

  stop_fake_provider(second);
  stop_fake_provider(second);  // a second stop does nothing
  EXPECT_EQ(provider_post(first, body).status, 200);
  const std::string refused = ov::testing::error_of([&] { provider_post(second, body); });
  EXPECT_NE(refused, "") << "the stopped provider still answers";

  // A provider stopped right after it started (before its accept loop may run) still ends.
  for (int i = 0; i < 20; ++i) {
    FakeProvider brief = run_smoke_fake_provider("");
    stop_fake_provider(brief);
  }
}

}  // namespace
}  // namespace ov::eval
