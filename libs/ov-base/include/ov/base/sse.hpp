// ov/base/sse.hpp: reading server-sent events (the `text/event-stream` format) from a body
// that arrives in pieces of any size.
//
// `SseParser` is fed the body chunk by chunk and hands over each complete event once, in
// order. It keeps only the unfinished line and the event being assembled; every byte is
// looked at once, however the body is cut (an event split over many chunks is decoded once,
// and a long line arriving in small pieces is never searched again from its start).
//
//   ov::sse::SseParser parser;
//   while (auto chunk = response.next_chunk()) {
//     parser.feed(*chunk, [&](const ov::sse::SseEvent& e) { handle(e.event, e.data); });
//   }
//   parser.finish();  // an event not closed by a blank line is dropped, as the format says
//
// `SseReader` does the same over an ov::http::StreamingResponse for callers that simply
// pull one event after another.
//
// The rules are the format's: lines end with CR LF, LF or CR (a CR at the end of one chunk
// and an LF at the start of the next are one line end); a line starting with ":" is a
// comment; "field: value" loses one space after the colon; "data" lines are joined with LF;
// a blank line dispatches the event, and an event without data is not dispatched; "id"
// values holding NUL are ignored; "retry" takes only ASCII digits; a byte-order mark at the
// very start is skipped; other fields are ignored.
//
// Thread safety: a parser or reader belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ov/base/error.hpp"

namespace ov::http {
class StreamingResponse;
}  // namespace ov::http

namespace ov::sse {

// One dispatched event.
struct SseEvent {
  std::string event;  // the "event" field; empty when the event named no type ("message")
  std::string data;   // the "data" lines joined with LF, without a final LF
  std::optional<std::string> id;      // the "id" field of this event, when it had one
  std::optional<std::uint64_t> retry;  // the "retry" field of this event, when valid
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// A stream that breaks the parser's limits. code() is "line_too_long" or "event_too_large".
class SseError : public CodedError {
 public:
  using CodedError::CodedError;
};

struct SseLimits {
  // Bytes of one line (terminator excluded) and of one event's data. A stream past either
  // fails with SseError rather than making the process hold an unbounded amount of it.
  std::size_t max_line_bytes = std::size_t{64} << 20;
  std::size_t max_event_bytes = std::size_t{64} << 20;
};

class SseParser {
 public:
  using Sink = std::function<void(const SseEvent&)>;

  explicit SseParser(SseLimits limits = {});

  // Consumes `chunk` and calls `sink` once per event completed by it, in order. A sink that
  // throws stops the parse; the parser must then be discarded. Throws SseError on a limit.
  void feed(std::string_view chunk, const Sink& sink);

  // The body has ended. A last line without its terminator is taken as a line; an event
  // not closed by a blank line is discarded. Returns whether such an unfinished event (a
  // field line after the last dispatch) was discarded. The parser is reset.
  bool finish();

  // The last "id" seen in a dispatched event, kept across events as the format says.
  const std::string& last_event_id() const { return last_event_id_; }

  // Bytes held for the unfinished line and event (for tests and diagnostics).
  std::size_t buffered_bytes() const { return line_.size() + data_.size() + event_.size(); }

 private:
  void take_line(std::string_view line, const Sink& sink);
  void dispatch(const Sink& sink);
  void reset_event();

  SseLimits limits_;
  std::string line_;         // the unfinished line carried over from earlier chunks
  std::string event_;        // "event" of the event being assembled
  std::string data_;         // joined "data" of the event being assembled
  std::optional<std::string> id_;
  std::optional<std::uint64_t> retry_;
  std::string last_event_id_;
  bool has_data_ = false;    // at least one "data" line since the last dispatch
  bool pending_fields_ = false;  // any field line since the last dispatch
  bool after_cr_ = false;    // the previous chunk ended with CR: an LF next is the same line end
  bool first_line_ = true;   // the next line is the stream's first (a byte-order mark may lead)
};

// Pulls events from a streaming response, one at a time. The response must outlive the
// reader.
class SseReader {
 public:
  explicit SseReader(http::StreamingResponse& response, SseLimits limits = {});

  // The next event, or nullopt once the body has ended (the unfinished last event, if any,
  // dropped; `ended_mid_event` then tells). Throws what next_chunk throws, and SseError.
  std::optional<SseEvent> next();

  // After next() returned nullopt: the body stopped inside an event.
  bool ended_mid_event() const { return ended_mid_event_; }

 private:
  http::StreamingResponse& response_;
  SseParser parser_;
  std::deque<SseEvent> ready_;  // events of the last chunk not yet handed out
  bool ended_ = false;
  bool ended_mid_event_ = false;
};

}  // namespace ov::sse
