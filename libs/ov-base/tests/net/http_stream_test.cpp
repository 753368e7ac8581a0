#include "ov/base/http_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "ov/testing/loopback_server.hpp"

namespace ov::http {
namespace {

using ov::testing::loopback_options;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class HttpStreamTest : public ::testing::Test {
 protected:
  ~HttpStreamTest() override {
    hold_.open();  // lets held handlers finish before the server stops
  }

  // Runs `fn` on another thread and fails the test when it has not finished within a
  // deadline well under the time a held handler waits: a read that went on past where it
  // should stop would wait on the held server, and is then let go to report its result.
  template <class F>
  auto within_deadline(F fn) {
    auto done = std::async(std::launch::async, std::move(fn));
    if (done.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "did not finish within the deadline";
      hold_.open();
    }
    return done.get();
  }

  ov::testing::Gate hold_;             // opened by the test or at its end
  ov::testing::Gate endless_stopped_;  // opened when the endless handler's writes fail
  std::atomic<std::uint64_t> endless_written_{0};
  static constexpr std::uint64_t kEndlessCap = 256u << 20;

  ov::testing::LoopbackServer server_{[this](httplib::Server& s) {
    // "/chunks?sizes=4,4,2&hold=1": one chunk per size, then (with hold) no end until the
    // test opens the gate.
    s.Get("/chunks", [this](const httplib::Request& req, httplib::Response& res) {
      std::vector<std::size_t> sizes;
      std::istringstream list(req.get_param_value("sizes"));
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoul(item));
      const bool hold = req.has_param("hold");
      res.set_chunked_content_provider("application/octet-stream", [this, sizes, hold](std::size_t, httplib::DataSink& sink) {
        char next = 'a';
        for (const std::size_t n : sizes) {
          const std::string chunk(n, next++);
          if (!sink.write(chunk.data(), chunk.size())) return false;
        }
        if (hold) hold_.wait(30s);
        sink.done();
        return true;
      });
    });
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        const std::string chunk(16 * 1024, 'x');
        while (endless_written_ < kEndlessCap && sink.write(chunk.data(), chunk.size())) endless_written_ += chunk.size();
        endless_stopped_.open();
        return false;
      });
    });
    s.Get("/held-body", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 203;
      res.set_header("X-Head", "early");
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        hold_.wait(30s);
        sink.write("body", 4);
        sink.done();
        return true;
      });
    });
    // Promises 100 bytes, sends 10, then drops the connection.
    s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        return sink.write("0123456789", 10);
      });
    });
    s.Get("/text", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_param_value("body"), "text/plain; charset=utf-8");
    });
  }};
  HttpClient client_{loopback_options()};

  StreamingResponse open(const std::string& path) {
    return StreamingResponse::open(client_, Request{.url = server_.url(path)});
  }
};

TEST_F(HttpStreamTest, BoundedReadKeepsWhatFitsAndStopsAtTheFirstChunkThatDoesNot) {
  struct Case {
    const char* name;
    std::string query;  // server chunks; "hold" keeps the body open after them
    std::size_t limit;
    LimitedBody expected;
  };
  const Case cases[] = {
      {"cut inside the third chunk", "sizes=4,4,4&hold=1", 10, {"aaaabbbbcc", 12, true}},
      {"ends exactly at the limit", "sizes=4,4,2", 10, {"aaaabbbbcc", 10, false}},
      {"under the limit", "sizes=3", 10, {"aaa", 3, false}},
      {"empty body, zero limit", "sizes=", 0, {"", 0, false}},
      {"any byte over a zero limit", "sizes=3&hold=1", 0, {"", 3, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LimitedBody got =
        within_deadline([&] { return read_response_limited(open("/chunks?" + c.query), c.limit); });
    EXPECT_EQ(got.bytes, c.expected.bytes);
    EXPECT_EQ(got.total_bytes, c.expected.total_bytes);
    EXPECT_EQ(got.truncated, c.expected.truncated);
  }
}

TEST_F(HttpStreamTest, EndlessBodyIsCutAtTheLimitAndTheTransferDropped) {
  constexpr std::size_t kLimit = 100 * 1000;
  const LimitedBody got = within_deadline([&] { return read_response_limited(open("/endless"), kLimit); });
  EXPECT_EQ(got.bytes, std::string(kLimit, 'x'));
  EXPECT_TRUE(got.truncated);
  // At most the chunk that crossed the limit was received beyond it.
  EXPECT_GT(got.total_bytes, kLimit);
  EXPECT_LT(got.total_bytes, kLimit + 64 * 1024);
  // The server notices the dropped connection long before its cap.
  ASSERT_TRUE(endless_stopped_.wait()) << "the server kept sending";
  EXPECT_LT(endless_written_.load(), kEndlessCap);

  // The two narrower forms read the same way.
  EXPECT_EQ(within_deadline([&] { return read_response_bytes_limited(open("/endless"), 5); }), "xxxxx");
}

TEST_F(HttpStreamTest, HeadIsAvailableBeforeTheBodyArrives) {
  StreamingResponse r = within_deadline([&] { return open("/held-body"); });
  EXPECT_EQ(r.status(), 203);
  EXPECT_EQ(r.header("x-head"), "early");
  EXPECT_EQ(r.url(), server_.url("/held-body"));
  hold_.open();
  EXPECT_EQ(read_response_bytes_limited(std::move(r), 100), "body");
}

TEST_F(HttpStreamTest, FailuresAreReported) {
  // A body that ends before its announced length.
  std::string message;
  try {
    read_response_limited(open("/short"), 1000);
  } catch (const Error& e) {
    message = e.what();
  }
  EXPECT_THAT(message, StartsWith("Stream read error: request to " + server_.url("/short") + " failed: "));

  // The caller's stop ends a transfer that waits on the server.
  std::stop_source stop;
  StreamingResponse held = StreamingResponse::open(client_, Request{.url = server_.url("/held-body"), .stop = stop.get_token()});
  stop.request_stop();
  try {
    held.next_chunk();
    ADD_FAILURE() << "a stopped transfer gave a chunk";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.code(), "cancelled");
  }
  EXPECT_EQ(held.next_chunk(), std::nullopt);

  // A request that cannot be sent fails in open, as send would.
  ClientOptions strict = loopback_options();
  strict.policy = ssrf::SsrfPolicy::Strict;
  HttpClient strict_client(strict);
  try {
    StreamingResponse::open(strict_client, Request{.url = server_.url("/text")});
    ADD_FAILURE() << "a refused request was opened";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.code(), "blocked");
  }
}

TEST_F(HttpStreamTest, TextCutInsideACharacterEndsInOneReplacement) {
  // "aé€": 'a', C3 A9, E2 82 AC.
  const std::string body = "a\xC3\xA9\xE2\x82\xAC";
  std::string path = "/text?body=";
  for (const char c : body) path += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  EXPECT_EQ(read_response_text_limited(open(path), 5), "a\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(read_response_text_limited(open(path), 100), body);
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalBadSequenceOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"valid text kept", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"cut three-byte character", "a\xE2\x82", "a" + fffd},
      {"cut four-byte character", "\xF0\x9F\x98", fffd},
      {"cut character then ASCII", "\xE2\x82z", fffd + "z"},
      {"lone continuation bytes", "\x80\x80", fffd + fffd},
      {"overlong form", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"invalid lead byte", "\xFFz", fffd + "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
  }
}

}  // namespace
}  // namespace ov::http
