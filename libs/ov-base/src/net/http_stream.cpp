#include "ov/base/http_stream.hpp"

#include <exception>
#include <limits>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "ov/base/channel.hpp"
#include "ov/base/thread_name.hpp"

namespace ov::http {
namespace {

// What the transfer thread hands to the reader, in this order: one Head, any number of
// Chunks, then End or Failed.
struct Event {
  enum class Kind { Head, Chunk, End, Failed };
  Kind kind = Kind::End;
  int status = 0;
  std::vector<Header> headers;
  std::string data;
  std::exception_ptr error;
};

// Thrown inside the client's callbacks when the reader has gone: aborts the transfer.
struct ReaderGone {};

}  // namespace

struct StreamingResponse::Impl {
  // One slot: the transfer waits while the reader has not taken the last chunk, so the
  // body is held at most one chunk ahead of the reader.
  Channel<Event> events{1};
  std::stop_source stop;  // requested on release; ends the transfer promptly
  std::optional<std::stop_callback<std::function<void()>>> caller_stop;
  std::jthread transfer;  // declared last: joined first on destruction

  Response head;  // status, headers and URL; the body arrives through `events`
  bool finished = false;

  void end() {
    finished = true;
    stop.request_stop();
    events.close();  // wakes a transfer waiting to hand over a chunk
    if (transfer.joinable()) transfer.join();
  }
  ~Impl() { end(); }
};

namespace {

// Runs one request on the transfer thread, turning its head, body and outcome into events.
void run_transfer(const HttpClient& client, Request request, Channel<Event>& events) {
  bool head_sent = false;
  const auto hand_over = [&](Event e) {
    if (events.send(std::move(e)) != SendStatus::Sent) throw ReaderGone{};
  };
  request.on_head = [&](int status, const std::vector<Header>& headers) {
    head_sent = true;
    hand_over(Event{.kind = Event::Kind::Head, .status = status, .headers = headers});
  };
  request.on_body = [&](std::string_view chunk) {
    hand_over(Event{.kind = Event::Kind::Chunk, .data = std::string(chunk)});
  };
  try {
    Response response = client.send(request);
    if (!head_sent) {
      hand_over(Event{.kind = Event::Kind::Head, .status = response.status, .headers = std::move(response.headers)});
    }
    hand_over(Event{.kind = Event::Kind::End});
  } catch (const ReaderGone&) {
    // Released before the end: nobody is left to tell.
  } catch (...) {
    // A transfer aborted because the reader left ends as a "callback" or "cancelled"
    // error; the send below then finds the channel closed and the error goes nowhere.
    events.send(Event{.kind = Event::Kind::Failed, .error = std::current_exception()});
  }
}

}  // namespace

StreamingResponse::StreamingResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamingResponse::StreamingResponse(StreamingResponse&&) noexcept = default;
StreamingResponse& StreamingResponse::operator=(StreamingResponse&&) noexcept = default;
StreamingResponse::~StreamingResponse() = default;

StreamingResponse StreamingResponse::open(const HttpClient& client, Request request) {
  // A shared pointer that owns nothing: the caller keeps the client alive.
  return open(std::shared_ptr<const HttpClient>(std::shared_ptr<void>(), &client), std::move(request));
}

StreamingResponse StreamingResponse::open(std::shared_ptr<const HttpClient> client, Request request) {
  auto impl = std::make_unique<Impl>();
  impl->head.url = request.url;
  if (request.stop.stop_possible()) {
    impl->caller_stop.emplace(request.stop, [source = impl->stop]() mutable { source.request_stop(); });
  }
  request.stop = impl->stop.get_token();
  request.follow_redirects = false;
  Channel<Event>& events = impl->events;
  impl->transfer = start_named_thread(
      "ov-http-stream", [client = std::move(client), request = std::move(request), &events](std::stop_token) mutable {
        run_transfer(*client, std::move(request), events);
      });

  // The transfer always ends with an event (or finds the channel closed), so this wait
  // ends with the transfer; the request's time-outs and stop token bound it.
  std::optional<Event> first = impl->events.receive();
  OV_ASSERT(first.has_value(), "the transfer ended without a word");
  if (first->kind == Event::Kind::Failed) std::rethrow_exception(first->error);
  OV_ASSERT(first->kind == Event::Kind::Head, "a response body came before its head");
  impl->head.status = first->status;
  impl->head.headers = std::move(first->headers);
  return StreamingResponse(std::move(impl));
}

int StreamingResponse::status() const { return impl_->head.status; }
const std::vector<Header>& StreamingResponse::headers() const { return impl_->head.headers; }
const std::string& StreamingResponse::url() const { return impl_->head.url; }
std::optional<std::string> StreamingResponse::header(std::string_view name) const {
  return impl_->head.header(name);
}

std::optional<std::string> StreamingResponse::next_chunk() {
  while (impl_ && !impl_->finished) {
    std::optional<Event> e = impl_->events.receive();
    if (!e || e->kind == Event::Kind::End) {
      impl_->end();
      return std::nullopt;
    }
    if (e->kind == Event::Kind::Failed) {
      impl_->end();
      std::rethrow_exception(e->error);
    }
    if (e->kind == Event::Kind::Chunk && !e->data.empty()) return std::move(e->data);
  }
  return std::nullopt;
}

void StreamingResponse::release() {
  if (impl_) impl_->end();
}

LimitedBody read_response_limited(StreamingResponse response, std::size_t limit) {
  LimitedBody out;
  while (true) {
    std::optional<std::string> chunk;
    try {
      chunk = response.next_chunk();
    } catch (const std::exception& e) {
      throw Error(fmt::format("Stream read error: {}", e.what()));
    }
    if (!chunk) break;
    const std::uint64_t n = chunk->size();
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    out.total_bytes = n > kMax - out.total_bytes ? kMax : out.total_bytes + n;
    const std::size_t room = limit > out.bytes.size() ? limit - out.bytes.size() : 0;
    if (chunk->size() <= room) {
      out.bytes += *chunk;
      continue;
    }
    out.bytes.append(*chunk, 0, room);
    out.truncated = true;
    break;
  }
  // Stops the transfer now rather than when `response` goes out of scope.
  response.release();
  return out;
}

std::string read_response_bytes_limited(StreamingResponse response, std::size_t limit) {
  return read_response_limited(std::move(response), limit).bytes;
}

std::string read_response_text_limited(StreamingResponse response, std::size_t limit) {
  return decode_utf8_lossy(read_response_limited(std::move(response), limit).bytes);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Length and the range of the second byte, which rules out overlong forms, surrogates
    // and values past U+10FFFF at the earliest byte.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      len = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      len = 3;
      if (lead == 0xe0) lo = 0xa0;
      if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      len = 4;
      if (lead == 0xf0) lo = 0x90;
      if (lead == 0xf4) hi = 0x8f;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they are valid; the maximal prefix that cannot be
    // completed is one replacement, and the byte that broke it starts afresh.
    std::size_t taken = 1;
    while (taken < len && i + taken < bytes.size()) {
      const unsigned char c = byte(i + taken);
      const bool ok = taken == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xbf);
      if (!ok) break;
      ++taken;
    }
    if (taken == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

}  // namespace ov::http
