#include "ov/base/sse.hpp"

#include <fmt/core.h>

#include <cstring>
#include <limits>
#include <utility>

#include "ov/base/http_stream.hpp"

namespace ov::sse {

namespace {

constexpr std::string_view kSseByteOrderMark = "\xEF\xBB\xBF";

// The next position at or after `from` holding `c`, or `size` when there is none.
std::size_t sse_find_byte(const char* data, std::size_t from, std::size_t size, char c) {
  if (from >= size) return size;
  const void* hit = std::memchr(data + from, c, size - from);
  return hit == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(hit) - data);
}

[[noreturn]] void sse_line_too_long(std::size_t limit) {
  throw SseError("line_too_long", fmt::format("SSE line exceeds {} bytes", limit));
}

}  // namespace

SseParser::SseParser(SseLimits limits) : limits_(limits) {}

void SseParser::feed(std::string_view chunk, const Sink& sink) {
  const char* data = chunk.data();
  const std::size_t size = chunk.size();
  std::size_t pos = 0;
  if (size == 0) return;  // an empty piece must not forget a pending CR
  if (after_cr_) {
    after_cr_ = false;
    if (data[0] == '\n') pos = 1;  // the LF of a CR LF cut between chunks
  }
  // Each byte of the chunk is scanned once: the next CR and the next LF are looked up with
  // memchr and remembered until the scan passes them, so a chunk without one of the two is
  // not searched again for every line. Bytes of an unfinished line are copied once into
  // line_ and never searched again when more of the line arrives.
  std::size_t next_lf = sse_find_byte(data, pos, size, '\n');
  std::size_t next_cr = sse_find_byte(data, pos, size, '\r');
  std::size_t start = pos;
  while (true) {
    if (next_lf < start) next_lf = sse_find_byte(data, start, size, '\n');
    if (next_cr < start) next_cr = sse_find_byte(data, start, size, '\r');
    const std::size_t end = next_lf < next_cr ? next_lf : next_cr;
    if (end >= size) break;
    const std::size_t piece = end - start;
    if (line_.empty()) {
      if (piece > limits_.max_line_bytes) sse_line_too_long(limits_.max_line_bytes);
      take_line(std::string_view(data + start, piece), sink);
    } else {
      if (line_.size() + piece > limits_.max_line_bytes) sse_line_too_long(limits_.max_line_bytes);
      line_.append(data + start, piece);
      std::string line = std::move(line_);
      line_.clear();
      take_line(line, sink);
    }
    std::size_t after = end + 1;
    if (data[end] == '\r') {
      if (after < size) {
        if (data[after] == '\n') ++after;
      } else {
        after_cr_ = true;
      }
    }
    start = after;
  }
  if (start < size) {
    if (line_.size() + (size - start) > limits_.max_line_bytes) sse_line_too_long(limits_.max_line_bytes);
    line_.append(data + start, size - start);
  }
}

void SseParser::take_line(std::string_view line, const Sink& sink) {
  if (first_line_) {
    first_line_ = false;
    if (line.substr(0, kSseByteOrderMark.size()) == kSseByteOrderMark) line.remove_prefix(kSseByteOrderMark.size());
  }
  if (line.empty()) {
    dispatch(sink);
    return;
  }
  if (line.front() == ':') return;  // comment (keep-alive)
  pending_fields_ = true;
  std::string_view field = line;
  std::string_view value;
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    const std::size_t extra = value.size() + (has_data_ ? 1 : 0);
    if (data_.size() + extra > limits_.max_event_bytes) {
      throw SseError("event_too_large", fmt::format("SSE event data exceeds {} bytes", limits_.max_event_bytes));
    }
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_.emplace(value);
  } else if (field == "retry") {
    bool digits = !value.empty();
    std::uint64_t ms = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      ms = ms > (std::numeric_limits<std::uint64_t>::max() - d) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : ms * 10 + d;
    }
    if (digits) retry_ = ms;
  }
}

void SseParser::dispatch(const Sink& sink) {
  if (id_) last_event_id_ = *id_;
  if (!has_data_) {
    reset_event();
    return;
  }
  SseEvent event{std::move(event_), std::move(data_), std::move(id_), retry_};
  reset_event();
  sink(event);
}

void SseParser::reset_event() {
  event_.clear();
  data_.clear();
  id_.reset();
  retry_.reset();
  has_data_ = false;
  pending_fields_ = false;
}

bool SseParser::finish() {
  const bool unfinished = pending_fields_ || (!line_.empty() && line_.front() != ':');
  reset_event();
  line_.clear();
  after_cr_ = false;
  first_line_ = true;
  return unfinished;
}

SseReader::SseReader(http::StreamingResponse& response, SseLimits limits) : response_(response), parser_(limits) {}

std::optional<SseEvent> SseReader::next() {
  while (ready_.empty()) {
    if (ended_) return std::nullopt;
    std::optional<std::string> chunk = response_.next_chunk();
    if (!chunk) {
      ended_ = true;
      ended_mid_event_ = parser_.finish();
      return std::nullopt;
    }
    parser_.feed(*chunk, [this](const SseEvent& event) { ready_.push_back(event); });
  }
  SseEvent event = std::move(ready_.front());
  ready_.pop_front();
  return event;
}

}  // namespace ov::sse
