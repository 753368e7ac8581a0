// Throughput of the SSE parser: a stream of small provider-like events cut into chunks of
// several sizes, and single large events arriving in 1 KiB chunks (a parser that searched
// its carried-over line again for every chunk would slow down with the square of the event
// size; this one stays flat per byte).
//
//   build/bin/sse_bench
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/sse.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  std::uint64_t events = 0;
  std::uint64_t data_bytes = 0;
};

Run parse_stream(std::string_view body, std::size_t chunk) {
  ov::sse::SseParser parser;
  Run run;
  const auto start = Clock::now();
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    parser.feed(body.substr(at, chunk), [&](const ov::sse::SseEvent& e) {
      ++run.events;
      run.data_bytes += e.data.size();
    });
  }
  parser.finish();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

// Best of `repeats`, to keep a noisy neighbour from deciding the figure.
Run best_of(int repeats, std::string_view body, std::size_t chunk) {
  Run best;
  best.seconds = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const Run r = parse_stream(body, chunk);
    if (r.seconds < best.seconds) best = r;
  }
  return best;
}

double mb_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace

int main() {
  // About 64 MB of Chat Completions-like deltas, CRLF and LF line ends mixed, with keep-alive
  // comments now and then.
  std::string stream;
  stream.reserve(70u << 20);
  std::uint64_t n = 0;
  while (stream.size() < (64u << 20)) {
    stream += fmt::format(
        "data: {{\"id\":\"chatcmpl-{}\",\"object\":\"chat.completion.chunk\",\"choices\":[{{\"index\":0,"
        "\"delta\":{{\"content\":\"token {} of a streamed reply \"}},\"finish_reason\":null}}]}}{}",
        n, n, n % 3 == 0 ? "\r\n\r\n" : "\n\n");
    if (n % 97 == 0) stream += ": keep-alive\n\n";
    ++n;
  }
  fmt::print("SSE parser, stream of {} events, {:.1f} MB\n", n, static_cast<double>(stream.size()) / 1e6);
  for (const std::size_t chunk : {std::size_t{64}, std::size_t{1024}, std::size_t{16384}, stream.size()}) {
    const Run r = best_of(3, stream, chunk);
    fmt::print("  chunks of {:>9} B: {:8.1f} MB/s, {:10.0f} events/s ({} events)\n", chunk,
               mb_per_s(stream.size(), r.seconds), static_cast<double>(r.events) / r.seconds, r.events);
  }

  fmt::print("one large event in 1 KiB chunks (time per MB stays flat when nothing is rescanned)\n");
  for (const std::size_t mb : {1u, 4u, 16u}) {
    const std::string body = "data: " + std::string(mb << 20, 'x') + "\n\n";
    const Run pieces = best_of(3, body, 1024);
    const Run whole = best_of(3, body, body.size());
    // The floor: collecting the same bytes in 1 KiB appends and copying them once, which any
    // parser holding the event must do (fresh memory is costly to touch on some machines).
    double floor_seconds = 1e300;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      std::string held;
      for (std::size_t at = 0; at < body.size(); at += 1024) held.append(std::string_view(body).substr(at, 1024));
      std::string copy(held);
      floor_seconds = std::min(floor_seconds, std::chrono::duration<double>(Clock::now() - start).count());
      if (copy.size() != body.size()) return 1;
    }
    fmt::print("  {:>2} MB event: 1 KiB chunks {:8.1f} MB/s ({:.2f} ms/MB; plain appends {:.2f} ms/MB), "
               "one chunk {:8.1f} MB/s\n",
               mb, mb_per_s(body.size(), pieces.seconds), pieces.seconds * 1e3 / static_cast<double>(mb),
               floor_seconds * 1e3 / static_cast<double>(mb), mb_per_s(body.size(), whole.seconds));
  }
  return 0;
}
