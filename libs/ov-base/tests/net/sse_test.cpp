#include "ov/base/sse.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <ostream>
#include <string>
#include <vector>

#include "ov/testing/loopback_server.hpp"
#include "ov/base/http_client.hpp"
#include "ov/base/http_stream.hpp"

namespace ov::sse {

// Readable failure output.
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{event=\"" << e.event << "\", data=\"" << e.data << "\", id=" << (e.id ? *e.id : "-")
      << ", retry=" << (e.retry ? std::to_string(*e.retry) : "-") << "}";
}

namespace {

using namespace std::string_literals;

std::vector<SseEvent> parse_in_pieces(std::string_view body, const std::vector<std::size_t>& cuts,
                                      bool* unfinished = nullptr) {
  SseParser parser;
  std::vector<SseEvent> events;
  const auto sink = [&](const SseEvent& e) { events.push_back(e); };
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    parser.feed(body.substr(at, cut - at), sink);
    at = cut;
  }
  parser.feed(body.substr(at), sink);
  const bool left = parser.finish();
  if (unfinished != nullptr) *unfinished = left;
  return events;
}

std::vector<SseEvent> parse_whole(std::string_view body) { return parse_in_pieces(body, {}); }

SseEvent data_event(std::string data, std::string event = {}) {
  return SseEvent{.event = std::move(event), .data = std::move(data)};
}

TEST(SseParserTest, DecodesTheFormatsFieldsAndLineEnds) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<SseEvent> events;
  };
  const std::vector<Case> cases = {
      {"lf", "data: a\n\ndata: b\n\n", {data_event("a"), data_event("b")}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {data_event("a"), data_event("b")}},
      {"lone cr", "data: a\r\rdata: b\r\r", {data_event("a"), data_event("b")}},
      {"multi-line data joined with lf", "data: one\ndata: two\ndata:\n\n", {data_event("one\ntwo\n")}},
      {"only one space removed", "data:  two spaces\n\n", {data_event(" two spaces")}},
      {"no space after colon", "data:x\n\n", {data_event("x")}},
      {"value keeps later colons", "data: {\"a\":1}\n\n", {data_event("{\"a\":1}")}},
      {"named event", "event: ping\ndata: {}\n\n", {data_event("{}", "ping")}},
      {"comments and unknown fields ignored", ": keep-alive\nfoo: bar\ndata: x\n\n", {data_event("x")}},
      {"event without data is not dispatched", "event: nothing\n\ndata: y\n\n", {data_event("y")}},
      {"field without colon", "data\n\n", {data_event("")}},
      {"byte-order mark skipped once", "\xEF\xBB\xBF" "data: a\n\n", {data_event("a")}},
      {"unfinished last event dropped", "data: a\n\ndata: b\n", {data_event("a")}},
      {"id and retry", "id: 7\nretry: 1500\ndata: a\n\n",
       {SseEvent{.event = "", .data = "a", .id = "7", .retry = 1500}}},
      {"bad retry and id with nul ignored", "retry: 1x\nid: a\0b\ndata: a\n\n"s, {data_event("a")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_whole(c.body), c.events);
  }
}

// However the body is cut (inside a field name, between CR and LF, inside a multi-byte
// character), the events are the same, each delivered once.
TEST(SseParserTest, EveryCutOfTheBodyGivesTheSameEvents) {
  const std::string body =
      "\xEF\xBB\xBF: hi\r\nevent: delta\r\ndata: {\"content\":\"h\xC3\xA9llo\"}\r\n\r\n"
      "data: line one\rdata: line two\r\rid: 9\ndata: [DONE]\n\n";
  const std::vector<SseEvent> expected = parse_whole(body);
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[0], data_event("{\"content\":\"h\xC3\xA9llo\"}", "delta"));
  EXPECT_EQ(expected[1], data_event("line one\nline two"));
  EXPECT_EQ(expected[2], (SseEvent{.event = "", .data = "[DONE]", .id = "9"}));
  for (std::size_t a = 0; a <= body.size(); ++a) {
    for (std::size_t b = a; b <= body.size(); ++b) {
      SCOPED_TRACE(::testing::Message() << "cuts at " << a << " and " << b);
      ASSERT_EQ(parse_in_pieces(body, {a, b}), expected);
    }
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < body.size(); ++i) every_byte.push_back(i);
  EXPECT_EQ(parse_in_pieces(body, every_byte), expected);
}

// A CR ending one chunk and an LF starting the next are one line end, not a line end and a
// blank line (which would dispatch a half-built event early).
TEST(SseParserTest, CrLfSplitBetweenChunksIsOneLineEnd) {
  SseParser parser;
  std::vector<SseEvent> events;
  const auto sink = [&](const SseEvent& e) { events.push_back(e); };
  parser.feed("event: x\r", sink);
  parser.feed("\ndata: 1\r", sink);
  parser.feed("\n", sink);
  EXPECT_TRUE(events.empty());
  parser.feed("\r\n", sink);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], data_event("1", "x"));
}

TEST(SseParserTest, ALargeEventInSmallChunksIsDecodedOnceAndHeldOnce) {
  const std::string payload(1 << 20, 'x');
  const std::string body = "data: " + payload + "\n\n";
  SseParser parser;
  std::vector<SseEvent> events;
  std::size_t largest_buffer = 0;
  for (std::size_t at = 0; at < body.size(); at += 1024) {
    parser.feed(std::string_view(body).substr(at, 1024), [&](const SseEvent& e) { events.push_back(e); });
    largest_buffer = std::max(largest_buffer, parser.buffered_bytes());
  }
  EXPECT_FALSE(parser.finish());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, payload);
  // Only the unfinished line is held, never a second copy of it.
  EXPECT_LE(largest_buffer, body.size());
  EXPECT_EQ(parser.buffered_bytes(), 0u);
}

TEST(SseParserTest, FinishTellsWhetherAnEventWasCutOff) {
  struct Case {
    const char* name;
    std::string body;
    bool unfinished;
  };
  const std::vector<Case> cases = {
      {"complete", "data: a\n\n", false},
      {"field line without blank line", "data: a\n", true},
      {"line without terminator", "data: a", true},
      {"trailing comment only", "data: a\n\n: bye", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool unfinished = false;
    parse_in_pieces(c.body, {}, &unfinished);
    EXPECT_EQ(unfinished, c.unfinished);
  }
}

TEST(SseParserTest, LimitsStopAnUnboundedLineOrEvent) {
  {
    SseParser parser(SseLimits{.max_line_bytes = 16, .max_event_bytes = 1024});
    parser.feed("data: 0123456789", [](const SseEvent&) {});
    try {
      parser.feed("abcdef", [](const SseEvent&) {});
      FAIL() << "a 22-byte line passed a 16-byte limit";
    } catch (const SseError& e) {
      EXPECT_EQ(e.code(), "line_too_long");
    }
  }
  {
    SseParser parser(SseLimits{.max_line_bytes = 1024, .max_event_bytes = 10});
    try {
      parser.feed("data: 123456\ndata: 7890\n\n", [](const SseEvent&) {});
      FAIL() << "11 bytes of data passed a 10-byte limit";
    } catch (const SseError& e) {
      EXPECT_EQ(e.code(), "event_too_large");
    }
  }
}

TEST(SseReaderTest, PullsEventsFromAStreamingResponseCutAnywhere) {
  // The body is sent in pieces that cut through field names and line ends.
  const std::vector<std::string> pieces = {"da", "ta: {\"n\":1}\r", "\n\r\nevent: e\nda", "ta: 2\n", "\ndata: tail\n"};
  ov::testing::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
        for (const std::string& p : pieces) {
          sink.write(p.data(), p.size());
        }
        sink.done();
        return true;
      });
    });
  });
  http::HttpClient client(ov::testing::loopback_options());
  http::StreamingResponse response = http::StreamingResponse::open(client, {.url = server.url("/events")});
  ASSERT_EQ(response.status(), 200);
  SseReader reader(response);
  std::vector<SseEvent> events;
  while (std::optional<SseEvent> e = reader.next()) events.push_back(*e);
  EXPECT_EQ(events, (std::vector<SseEvent>{data_event("{\"n\":1}"), data_event("2", "e")}));
  EXPECT_TRUE(reader.ended_mid_event());
  EXPECT_FALSE(reader.next().has_value());
}

}  // namespace
}  // namespace ov::sse
