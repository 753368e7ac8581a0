// message_bench: the cost of writing conversation messages one by one through append_message
// and of full-text search over a large message table, on a fresh data directory in /tmp.
//
// Rounds:
//   append_message    messages per second, each its own committed write (writer lock, research
//                     check, insert, updated_at touch; assistant replies also classify the
//                     session for the unread announcement)
//   full-text search  latency per query (mean, median, 95th percentile) of messages_fts MATCH
//                     over N messages, joined back to the visible rows of one session and
//                     ranked, on a reader
//
//   message_bench [messages=100000] [appends=500] [queries=200]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "ov/core/session/messages.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ov::core::session::MessageRole;
using ov::core::session::NewMessage;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const std::vector<std::string>& words() {
  static const std::vector<std::string> list = {
      "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet",
      "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo", "sierra", "tango",
      "uniform", "victor", "whiskey", "xray", "yankee", "zulu", "compile", "deploy", "refactor",
      "database", "session", "message", "kernel", "network", "render", "schedule", "budget"};
  return list;
}

std::string sentence(std::mt19937& rng, int length) {
  std::uniform_int_distribution<std::size_t> pick(0, words().size() - 1);
  std::string text;
  for (int i = 0; i < length; ++i) {
    if (i) text += ' ';
    text += words()[pick(rng)];
  }
  return text;
}

NewMessage make_message(int n, std::mt19937& rng) {
  NewMessage m;
  m.role = n % 2 == 0 ? MessageRole::User : MessageRole::Assistant;
  m.content = fmt::format("{} token{}", sentence(rng, 30), n);
  return m;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int appends = argc > 2 ? std::atoi(argv[2]) : 500;
  const int queries = argc > 3 ? std::atoi(argv[3]) : 200;
  if (total < 1 || appends < 1 || queries < 1) {
    std::fprintf(stderr, "usage: message_bench [messages>0] [appends>0] [queries>0]\n");
    return 2;
  }

  char pattern[] = "/tmp/message-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;
  // Everything the code under test reads or writes stays in the temporary directory.
  ::setenv("OV_DATA_DIR", dir.c_str(), 1);
  auto db = ov::core::session::SessionDB::open(dir / "sessions.db");
  const std::string session = ov::core::session::create_session(*db, "ov-main").id;
  std::mt19937 rng(42);
  int written = 0;

  auto start = Clock::now();
  for (int i = 0; i < appends; ++i) {
    ov::core::session::append_message(*db, session, make_message(written++, rng));
  }
  double elapsed = seconds_since(start);
  fmt::print("append_message:    {:>8} messages  {:>10.0f} /s\n", appends, appends / elapsed);

  // Fill the table quickly: the same insert inside transactions of 1,000.
  start = Clock::now();
  const std::string timestamp = ov::core::session::session_timestamp_now();
  while (written < total) {
    auto w = db->lock_writer();
    SQLite::Transaction tx(w.db());
    for (int i = 0; i < 1000 && written < total; ++i) {
      ov::core::session::insert_message(w.db(), session, make_message(written++, rng), timestamp);
    }
    tx.commit();
  }
  fmt::print("filled to {} messages in {:.1f} s\n", written, seconds_since(start));

  std::vector<double> latencies;
  std::int64_t hits = 0;
  {
    auto r = db->acquire_reader();
    SQLite::Statement st(r.db(),
                         "SELECT m.id FROM messages_fts JOIN assistant_visible_messages AS m "
                         "ON m.id = messages_fts.rowid WHERE messages_fts MATCH ?1 AND m.session_id = ?2 "
                         "ORDER BY rank LIMIT 50");
    std::uniform_int_distribution<int> pick(0, written - 1);
    for (int q = 0; q < queries; ++q) {
      // Alternate a rare term (one message) and a two-word phrase (many messages).
      const std::string term =
          q % 2 == 0 ? fmt::format("token{}", pick(rng)) : fmt::format("\"{}\"", sentence(rng, 2));
      const auto query_start = Clock::now();
      st.bind(1, term);
      st.bind(2, session);
      while (st.executeStep()) ++hits;
      st.reset();
      latencies.push_back(1000.0 * seconds_since(query_start));
    }
  }
  double sum = 0;
  for (double l : latencies) sum += l;
  fmt::print("search ({} messages, {} queries): mean {:.3f} ms  p50 {:.3f} ms  p95 {:.3f} ms  ({} rows)\n",
             written, queries, sum / static_cast<double>(queries), percentile(latencies, 0.5),
             percentile(latencies, 0.95), hits);

  db.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
