// session_bench: the session database's write and search costs, on a fresh sessions.db in a
// temporary directory.
//
// Rounds:
//   single inserts     messages per second, one committed (synchronous FULL) insert each,
//                      through the writer lock
//   batched inserts    messages per second, 1,000 inserts per transaction, up to N messages
//   full-text search   milliseconds per query over N messages, word index and trigram index,
//                      on a reader
//
//   session_bench [messages=100000] [single-inserts=500] [queries=200]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "ov/core/session/session_db.hpp"

namespace {

using Clock = std::chrono::steady_clock;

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

void insert(SQLite::Database& db, const std::string& session, int n, std::mt19937& rng) {
  SQLite::Statement st(db,
                       "INSERT INTO messages (session_id, role, content, timestamp) VALUES (?1, ?2, ?3, ?4)");
  st.bind(1, session);
  st.bind(2, n % 2 == 0 ? "user" : "assistant");
  st.bind(3, fmt::format("{} token{}", sentence(rng, 30), n));
  st.bind(4, "2026-01-01T00:00:00+00:00");
  st.exec();
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int singles = argc > 2 ? std::atoi(argv[2]) : 500;
  const int queries = argc > 3 ? std::atoi(argv[3]) : 200;

  char pattern[] = "/tmp/session-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;
  auto db = ov::core::session::SessionDB::open(dir / "sessions.db");
  {
    auto w = db->lock_writer();
    w.db().exec("INSERT INTO sessions (id, created_at, updated_at) VALUES ('bench', 'now', 'now')");
  }
  std::mt19937 rng(42);
  int inserted = 0;

  auto start = Clock::now();
  for (int i = 0; i < singles; ++i) {
    auto w = db->lock_writer();
    insert(w.db(), "bench", inserted++, rng);
  }
  double elapsed = seconds_since(start);
  fmt::print("single inserts:   {:>8} messages  {:>10.0f} /s\n", singles, singles / elapsed);

  start = Clock::now();
  const int batched_start = inserted;
  while (inserted < total) {
    auto w = db->lock_writer();
    SQLite::Transaction tx(w.db());
    for (int i = 0; i < 1000 && inserted < total; ++i) insert(w.db(), "bench", inserted++, rng);
    tx.commit();
  }
  elapsed = seconds_since(start);
  fmt::print("batched inserts:  {:>8} messages  {:>10.0f} /s\n", inserted - batched_start,
             (inserted - batched_start) / elapsed);

  const std::pair<const char*, const char*> indexes[] = {
      {"word index", "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH ?1"},
      {"trigram index", "SELECT COUNT(*) FROM messages_trigram_fts WHERE messages_trigram_fts MATCH ?1"},
  };
  for (const auto& [name, sql] : indexes) {
    auto r = db->acquire_reader();
    SQLite::Statement st(r.db(), sql);
    std::uniform_int_distribution<int> pick(0, total - 1);
    std::int64_t hits = 0;
    start = Clock::now();
    for (int q = 0; q < queries; ++q) {
      // Alternate a rare term (one message) and a two-word phrase (many messages).
      const std::string term =
          q % 2 == 0 ? fmt::format("token{}", pick(rng)) : fmt::format("\"{}\"", sentence(rng, 2));
      st.bind(1, term);
      if (st.executeStep()) hits += st.getColumn(0).getInt64();
      st.reset();
    }
    elapsed = seconds_since(start);
    fmt::print("search, {:<13} {:>6} queries  {:>8.3f} ms/query  ({} rows matched)\n", name, queries,
               1000.0 * elapsed / queries, hits);
  }
  db.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
