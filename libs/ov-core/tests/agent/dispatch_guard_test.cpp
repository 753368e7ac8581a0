#include "ov/core/agent/dispatch_guard.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ov/base/http_client.hpp"
#include "ov/base/log.hpp"
#include "ov/core/session/prompt_cache_key.hpp"
#include "ov/testing/log_capture.hpp"
#include "ov/testing/loopback_server.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

using namespace std::chrono_literals;
using JsonValue = nlohmann::json;

// Records every dispatch record; fails the stage it is told to.
class RecordingClaim final : public DispatchClaim {
 public:
  std::optional<DispatchRecord::Stage> fail_at;
  void record(const DispatchRecord& record) override {
    {
      std::lock_guard lock(m_);
      records_.push_back(record);
    }
    if (fail_at && *fail_at == record.stage) {
      throw ov::Error(record.stage == DispatchRecord::Stage::Claim ? "durability sink closed" : "sink gone");
    }
  }
  std::vector<DispatchRecord> records() const {
    std::lock_guard lock(m_);
    return records_;
  }

 private:
  mutable std::mutex m_;
  std::vector<DispatchRecord> records_;
};


class DispatchGuardTest : public ::testing::Test {
 protected:
  DispatchGuardTest()
      : client_(http::ClientOptions{.policy = ssrf::SsrfPolicy::AllowPrivate, .no_proxy = true}),
        body_(make_prepared_body({.request_shape = compaction::RequestShape::OpenAiChat,
                                  .provider_family = compaction::ProviderKind::OpenAiChat,
                                  .model_id = "fake-model",
                                  .round = 3},
                                 JsonValue{{"model", "fake-model"}, {"stream", true}})) {}

  http::Request post(const std::string& url) const {
    return http::Request{.method = "POST",
                         .url = url,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = std::string(body_.bytes())};
  }

  ov::testing::TempDataDir data_;
  http::HttpClient client_;
  std::atomic<bool> cancel_{false};
  RecordingClaim claim_;
  PreparedRequestBody body_;
};

TEST_F(DispatchGuardTest, StopWhileWaitingForHeadersIsDispatchUnknownWithinAboutACheckPeriod) {
  ov::testing::Gate release;
  std::atomic<bool> arrived{false};
  ov::testing::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
      arrived = true;
      release.wait();  // stall before any header is sent
      res.set_content("{}", "application/json");
    });
  });
  DispatchGuard guard(kChatCompletionsDispatchProfile, body_, cancel_, claim_);
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!arrived && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(30ms);
    stopped_at = std::chrono::steady_clock::now();
    cancel_ = true;
  });
  try {
    guard.send(client_, post(server.url("/v1/chat/completions")));
    ADD_FAILURE() << "the send outlived a Stop";
  } catch (const ProviderDispatchUnknown& e) {
    EXPECT_EQ(e.message(), "cancelled after dispatch claim and before response headers");
    EXPECT_STREQ(e.what(),
                 "provider request dispatch outcome is unknown: cancelled after dispatch claim and before response "
                 "headers");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong failure: " << e.what();
  }
  const auto noticed_after = std::chrono::steady_clock::now() - stopped_at;
  stopper.join();
  release.open();
  EXPECT_TRUE(arrived);
  EXPECT_LT(noticed_after, 400ms) << "a Stop must be noticed within about one 100 ms check";
  const std::vector<DispatchRecord> records = claim_.records();
  ASSERT_EQ(records.size(), 1u);  // claimed, never reported as started
  EXPECT_EQ(records[0].stage, DispatchRecord::Stage::Claim);
  EXPECT_EQ(records[0].identity, dispatch_identity(body_));
}

TEST_F(DispatchGuardTest, AFailedClaimSendsNothing) {
  std::atomic<int> hits{0};
  ov::testing::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("{}", "application/json");
    });
  });
  claim_.fail_at = DispatchRecord::Stage::Claim;
  DispatchGuard guard(kChatCompletionsDispatchProfile, body_, cancel_, claim_);
  try {
    guard.send(client_, post(server.url("/v1/chat/completions")));
    FAIL() << "sent after a failed claim";
  } catch (const ProviderDefinitelyNotSent& e) {
    EXPECT_STREQ(e.what(), "provider request was definitely not sent: durability sink closed");
  }
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(DispatchGuardTest, AnEndpointThePolicyRefusesIsJudgedBeforeTheClaim) {
  std::atomic<int> hits{0};
  ov::testing::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("{}", "application/json");
    });
  });
  const http::HttpClient strict(http::ClientOptions{.policy = ssrf::SsrfPolicy::Strict, .no_proxy = true});
  DispatchGuard guard(kChatCompletionsDispatchProfile, body_, cancel_, claim_);
  try {
    guard.send(strict, post(server.url("/v1/chat/completions")));
    FAIL() << "a loopback endpoint passed the strict policy";
  } catch (const ProviderDefinitelyNotSent& e) {
    FAIL() << "a refusal is the request's own error: " << e.what();
  } catch (const ProviderDispatchUnknown& e) {
    FAIL() << "a refusal is the request's own error: " << e.what();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "SSRF policy Strict blocked 127.0.0.1 (Loopback)");
  }
  EXPECT_TRUE(claim_.records().empty());
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(DispatchGuardTest, SendFailuresAfterTheClaimAreDispatchUnknown) {
  std::string refused_url;
  {
    ov::testing::LoopbackServer gone([](httplib::Server&) {});
    refused_url = gone.url("/v1/chat/completions");
  }  // nothing listens there any more
  {
    DispatchGuard guard(kChatCompletionsDispatchProfile, body_, cancel_, claim_);
    EXPECT_THROW(guard.send(client_, post(refused_url)), ProviderDispatchUnknown);
    EXPECT_EQ(claim_.records().size(), 1u);
  }
  {
    // A header value the client refuses fails the send after the claim, not before it.
    DispatchGuard guard(kChatCompletionsDispatchProfile, body_, cancel_, claim_);
    http::Request request = post(refused_url);
    request.headers.push_back({"Authorization", "Bearer a\r\nInjected: 1"});
    EXPECT_THROW(guard.send(client_, std::move(request)), ProviderDispatchUnknown);
  }
}

TEST_F(DispatchGuardTest, ResponseStartIsReportedWithTheFallbackRequestId) {
  ov::testing::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("request-id", "req_fallback");
      res.set_content("data: [DONE]\n\n", "text/event-stream");
    });
  });
  {
    DispatchGuard guard(kChatCompletionsDispatchProfile, body_, cancel_, claim_);
    guard.send(client_, post(server.url("/v1/chat/completions")));
    EXPECT_EQ(guard.request_id(), "req_fallback");
    EXPECT_EQ(guard.captured_headers()["x-request-id"], "req_fallback");
    const std::vector<DispatchRecord> records = claim_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].stage, DispatchRecord::Stage::ResponseStarted);
    EXPECT_EQ(records[1].provider_request_id, "req_fallback");
    EXPECT_EQ(records[1].status, 200);
    EXPECT_EQ(records[1].identity, records[0].identity);
  }
  RecordingClaim failing;
  failing.fail_at = DispatchRecord::Stage::ResponseStarted;
  DispatchGuard guard(kChatCompletionsDispatchProfile, body_, cancel_, failing);
  try {
    guard.send(client_, post(server.url("/v1/chat/completions")));
    FAIL() << "a failed response report was ignored";
  } catch (const ProviderDispatchUnknown& e) {
    EXPECT_EQ(e.message(), "sink gone");
  }
}

TEST_F(DispatchGuardTest, SuccessfulStreamIsHandedOverChunkByChunkAndLoggedAtDebug) {
  ov::testing::LogCapture logs(data_.path());
  ASSERT_TRUE(logs.installed());
  const std::vector<std::string> parts = {"data: {\"a\":1}\n\n", "data: [DONE]\n\n"};
  ov::testing::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("x-ratelimit-remaining-requests", "99");
      res.set_header("openai-model", "gpt-x");
      res.set_header("openai-version", "bad\x01value");
      res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
        for (const std::string& p : parts) sink.write(p.data(), p.size());
        sink.done();
        return true;
      });
    });
  });
  DispatchGuard guard(kChatCompletionsDispatchProfile, body_, cancel_, claim_);
  std::string received;
  const StreamRoundResult result =
      run_guarded_exchange(guard, client_, post(server.url("/v1/chat/completions")), [&](DispatchGuard& g) {
        while (true) {
          DispatchGuard::Chunk c = g.next_chunk();
          if (c.kind != DispatchGuard::Chunk::Kind::Data) break;
          received += c.data;
        }
        StreamRoundResult r;
        r.text = "decoded";
        return r;
      });
  EXPECT_EQ(result.text, "decoded");
  EXPECT_EQ(received, parts[0] + parts[1]);

  const std::vector<ov::testing::LogRow> rows = logs.rows();
  const auto it = std::find_if(rows.begin(), rows.end(),
                               [](const ov::testing::LogRow& r) { return r.source == "agent::chat_openai_chat::response"; });
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->level, "debug");
  EXPECT_EQ(it->category, "agent");
  EXPECT_EQ(it->message, fmt::format("OpenAI Chat API response: status=200, request_id=-, ttfb={}ms", guard.ttfb_ms()));
  const JsonValue details = JsonValue::parse(it->details);
  EXPECT_EQ(details["status"], 200);
  EXPECT_EQ(details["request_id"], "-");
  EXPECT_EQ(details["round"], 3);
  const JsonValue& headers = details["response_headers"];
  EXPECT_EQ(headers["x-request-id"], "-");
  EXPECT_EQ(headers["x-ratelimit-remaining-requests"], "99");
  EXPECT_EQ(headers["openai-model"], "gpt-x");
  EXPECT_TRUE(headers["openai-version"].is_null());  // not visible ASCII
  EXPECT_TRUE(headers["retry-after"].is_null());
  EXPECT_EQ(headers.size(), 11u);
}

TEST_F(DispatchGuardTest, ErrorStatusBecomesProviderApiErrorAndTheBodyIsNeverLogged) {
  ov::testing::LogCapture logs(data_.path());
  ASSERT_TRUE(logs.installed());
  const std::string secret = "sk-live-SECRET-ECHO-0123456789";
  const std::string error_body =
      R"({"error":{"message":"slow down, key )" + secret + R"(","type":"rate_limit_error","code":"rate_limited"}})";
  std::string retry_after = "7";
  ov::testing::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 429;
      res.set_header("retry-after", retry_after);
      res.set_header("x-request-id", "req_429");
      res.set_content(error_body, "application/json");
    });
  });
  struct Case {
    std::string retry_after;
    std::optional<std::uint64_t> expected_ms;
  };
  for (const Case& c : {Case{"7", 7000}, Case{"Sun, 06 Nov 1994 08:49:37 GMT", 0}, Case{"later", std::nullopt}}) {
    SCOPED_TRACE(c.retry_after);
    retry_after = c.retry_after;
    DispatchGuard guard(kChatCompletionsDispatchProfile, body_, cancel_, claim_);
    try {
      run_guarded_exchange(guard, client_, post(server.url("/v1/chat/completions")),
                           [](DispatchGuard&) -> StreamRoundResult { throw std::logic_error("decoded an error"); });
      FAIL() << "an error status was taken as a stream";
    } catch (const ProviderApiError& e) {
      const ProviderApiError::Fields& f = e.fields();
      EXPECT_EQ(f.provider, "OpenAI Chat");
      EXPECT_EQ(f.status, 429);
      EXPECT_EQ(f.code, "rate_limited");
      EXPECT_EQ(f.error_type, "rate_limit_error");
      EXPECT_EQ(f.message, "slow down, key " + secret);
      EXPECT_FALSE(f.transport);
      EXPECT_EQ(f.retry_after_ms, c.expected_ms);
      EXPECT_EQ(e.retry_after_ms(), c.expected_ms);
      EXPECT_EQ(e.kind(), FailureKind::RateLimit);
      EXPECT_EQ(f.display, "OpenAI Chat API error (429): slow down, key " + secret);
    }
  }

  const std::vector<ov::testing::LogRow> rows = logs.rows();
  int error_rows = 0;
  for (const ov::testing::LogRow& r : rows) {
    EXPECT_EQ(r.message.find("SECRET"), std::string::npos) << r.message;
    EXPECT_EQ(r.details.find("SECRET"), std::string::npos) << r.details;
    if (r.source != "agent::chat_openai_chat::error") continue;
    ++error_rows;
    EXPECT_EQ(r.level, "error");
    EXPECT_EQ(r.message, "OpenAI Chat API error (429)");
    const JsonValue details = JsonValue::parse(r.details);
    EXPECT_EQ(details, (JsonValue{{"status", 429},
                             {"error_bytes", error_body.size()},
                             {"error_fingerprint", audit_fingerprint("openai-chat-error", error_body).substr(0, 16)},
                             {"round", 3}}));
  }
  EXPECT_EQ(error_rows, 3);
}

// A hostile or broken server cannot make the process hold an error body of any size.
TEST_F(DispatchGuardTest, AnOversizedErrorBodyIsReadOnlyUpToTheCap) {
  const std::string huge(3u << 20, 'z');
  ov::testing::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      res.set_content(huge, "text/plain");
    });
  });
  DispatchGuard guard(kChatCompletionsDispatchProfile, body_, cancel_, claim_);
  guard.send(client_, post(server.url("/v1/chat/completions")));
  ASSERT_EQ(guard.status(), 502);
  const std::optional<std::string> body = guard.read_error_body();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->size(), kMaxErrorBodyBytes);
  EXPECT_EQ(guard.error_for(*body).fields().display, "OpenAI Chat API error (502): request failed");
}

TEST_F(DispatchGuardTest, CancellationOutsideTheHeaderWaitGivesTheCancelledRound) {
  {
    // Set before anything: nothing claimed, nothing sent.
    std::atomic<bool> already{true};
    DispatchGuard guard(kChatCompletionsDispatchProfile, body_, already, claim_);
    const StreamRoundResult r = run_guarded_exchange(guard, client_, post("http://127.0.0.1:9/none"),
                                                     [](DispatchGuard&) { return StreamRoundResult{}; });
    EXPECT_EQ(r.stop_reason, "cancelled");
    EXPECT_TRUE(claim_.records().empty());
  }
  ov::testing::Gate release;
  std::atomic<bool> first_part_sent{false};
  ov::testing::LoopbackServer server([&](httplib::Server& s) {
    const auto stalling = [&](int status) {
      return [&, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_chunked_content_provider("application/json", [&](std::size_t offset, httplib::DataSink& sink) {
          if (offset == 0) {
            sink.write("{\"error\":", 9);
            first_part_sent = true;
            return true;
          }
          release.wait();
          sink.done();
          return true;
        });
      };
    };
    s.Post("/error", stalling(500));
    s.Post("/stream", stalling(200));
  });
  std::chrono::steady_clock::time_point stopped_at;
  const auto stop_after_first_part = [&] {
    return std::thread([&] {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!first_part_sent && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(30ms);
      stopped_at = std::chrono::steady_clock::now();
      cancel_ = true;
    });
  };
  {
    // While the error body is read.
    std::thread stopper = stop_after_first_part();
    DispatchGuard guard(kChatCompletionsDispatchProfile, body_, cancel_, claim_);
    const StreamRoundResult r = run_guarded_exchange(guard, client_, post(server.url("/error")),
                                                     [](DispatchGuard&) { return StreamRoundResult{}; });
    const auto noticed_after = std::chrono::steady_clock::now() - stopped_at;
    stopper.join();
    EXPECT_EQ(r.stop_reason, "cancelled");
    EXPECT_LT(noticed_after, 400ms);
  }
  cancel_ = false;
  first_part_sent = false;
  {
    // While a 2xx body is read: the next chunk reports the cancellation.
    std::thread stopper = stop_after_first_part();
    DispatchGuard guard(kChatCompletionsDispatchProfile, body_, cancel_, claim_);
    guard.send(client_, post(server.url("/stream")));
    std::vector<DispatchGuard::Chunk::Kind> kinds;
    while (kinds.size() < 5) {
      kinds.push_back(guard.next_chunk().kind);
      if (kinds.back() != DispatchGuard::Chunk::Kind::Data) break;
    }
    const auto noticed_after = std::chrono::steady_clock::now() - stopped_at;
    stopper.join();
    EXPECT_EQ(kinds.back(), DispatchGuard::Chunk::Kind::Cancelled);
    EXPECT_LT(noticed_after, 400ms);
  }
  release.open();
}

}  // namespace
}  // namespace ov::core
