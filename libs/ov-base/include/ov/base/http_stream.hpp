// ov/base/http_stream.hpp: responses whose body is read as it arrives, and reading a body
// under a byte limit.
//
// `StreamingResponse::open` sends one request and returns as soon as the response head is
// in; the body stays on the wire until it is pulled chunk by chunk. `read_response_limited`
// pulls at most `limit` bytes and then drops the transfer, so no response can make the
// process hold more of its body than the caller allows.
//
//   ov::http::StreamingResponse r = ov::http::StreamingResponse::open(client, {.url = url});
//   if (r.status() == 200) {
//     ov::http::LimitedBody body = ov::http::read_response_limited(std::move(r), 1 << 20);
//     if (body.truncated) { ... body.bytes holds the first MiB ... }
//   }
//
// Thread safety: a StreamingResponse belongs to one thread at a time; the free functions
// keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/http_client.hpp"

namespace ov::http {

// A response whose head has arrived and whose body is still being received. The transfer
// runs on a thread of its own and waits while a received chunk has not been taken, so at
// most one chunk is held ahead of the reader. Destroying the response (or `release`) ends
// the transfer at once without reading the rest of the body. A moved-from response may only
// be destroyed, assigned, released or asked for chunks (it has none).
class StreamingResponse {
 public:
  // Sends `request` through `client`, never following a redirect (the response of a
  // redirect is returned like any other), and waits for the response head. `request.on_head`,
  // `on_body` and `follow_redirects` are replaced; its stop token still ends the transfer.
  // The client must outlive the response. Throws HttpError as HttpClient::send does.
  static StreamingResponse open(const HttpClient& client, Request request);
  // As above, the response keeping the client alive.
  static StreamingResponse open(std::shared_ptr<const HttpClient> client, Request request);

  StreamingResponse(StreamingResponse&&) noexcept;
  StreamingResponse& operator=(StreamingResponse&&) noexcept;
  ~StreamingResponse();

  int status() const;
  const std::vector<Header>& headers() const;  // in arrival order
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  const std::string& url() const;  // the URL requested

  // The next piece of the body (never empty); nullopt once the body has ended, the
  // transfer failed or the response was released. Throws HttpError when the transfer fails
  // (once; later calls give nullopt). Chunk sizes are the transport's.
  std::optional<std::string> next_chunk();

  // Ends the transfer without reading further; later next_chunk calls give nullopt.
  void release();

 private:
  struct Impl;
  explicit StreamingResponse(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The result of a bounded read.
struct LimitedBody {
  std::string bytes;              // the body's first bytes, never more than the limit
  std::uint64_t total_bytes = 0;  // bytes of every chunk received, saturating at the maximum
  bool truncated = false;         // a chunk did not fit under the limit
  friend bool operator==(const LimitedBody&, const LimitedBody&) = default;
};

// Reads the body chunk by chunk. A chunk that fits in the room left under `limit` is kept
// whole; the first one that does not is kept up to the limit, `truncated` is set and
// reading stops there (the rest of the body is never read). Consumes the response. Throws
// ov::Error "Stream read error: {transport error}" when the transfer fails; the bytes read
// until then are dropped.
LimitedBody read_response_limited(StreamingResponse response, std::size_t limit);

// read_response_limited's bytes alone: a cut-off body is not marked.
std::string read_response_bytes_limited(StreamingResponse response, std::size_t limit);

// Those bytes as text: every sequence that is not UTF-8 (a character cut at the limit
// included) becomes one U+FFFD, as a browser decodes it.
std::string read_response_text_limited(StreamingResponse response, std::size_t limit);

// The decoding read_response_text_limited uses: each maximal ill-formed subsequence of
// `bytes` is replaced by U+FFFD, well-formed text is kept as it is.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace ov::http
