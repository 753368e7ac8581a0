// journal_bench: the cost of projecting a stream run's journal into messages, on a fresh
// sessions.db in a temporary directory.
//
// Each round journals one attempt of `events` stream events (blocks of 100: thinking and text
// deltas, tool calls with their results, usage events) through the journal writer, then
// projects the attempt in one transaction on the writer, twice:
//   first projection   milliseconds, rows changed
//   second projection  milliseconds, rows changed (0: the rows are there already)
//
//   journal_bench [events=10000] [rounds=5]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "ov/base/sqlite.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stream_journal.hpp"
#include "ov/core/session/stream_runs.hpp"

#include "bench_turn_events.hpp"

namespace {

using ov::bench::Clock;
using ov::bench::ms_since;
using ov::core::session::JournalBatch;
using ov::core::session::JournalEvent;
using ov::core::session::SessionDB;

struct Round {
  double first_ms = 0;
  int first_changes = 0;
  double second_ms = 0;
  int second_changes = 0;
};

Round journal_bench_round(SessionDB& db, int events, int round) {
  const std::string session = ov::core::session::create_session(db, "ov-main").id;
  const std::string run = fmt::format("bench-run-{}", round);
  {
    auto w = db.lock_writer();
    ov::sqlite::in_transaction(
        w.db(),
        [&] {
          ov::core::session::create_stream_run(
              w.db(),
              ov::core::session::StreamRunRequest{
                  .run_id = run, .session_id = session, .stream_id = "stream-" + run, .provider_shape = "anthropic"},
              std::nullopt);
        },
        ov::sqlite::TransactionMode::Immediate);
  }
  ov::core::session::insert_stream_attempt(db, run, 1, "provider", "model", "anthropic");

  std::vector<JournalBatch> batches;
  for (std::uint64_t first = 1; first <= static_cast<std::uint64_t>(events); first += 100) {
    JournalBatch batch{.run_id = run, .attempt_no = 1, .block_no = static_cast<std::uint32_t>(batches.size())};
    const std::uint64_t last = std::min<std::uint64_t>(first + 99, events);
    batch.seq_start = first;
    batch.seq_end = last;
    for (std::uint64_t seq = first; seq <= last; ++seq) batch.events.push_back({.seq = seq, .event = ov::bench::turn_event(seq)});
    batches.push_back(std::move(batch));
  }
  ov::core::session::append_journal_batches(db, batches);

  Round out;
  auto project = [&](double& ms, int& changes) {
    auto w = db.lock_writer();
    const int before = w.db().getTotalChanges();
    const auto start = Clock::now();
    ov::sqlite::in_transaction(
        w.db(),
        [&] { ov::core::session::project_stream_attempt(w.db(), run, 1, session, "desktop", std::nullopt); },
        ov::sqlite::TransactionMode::Immediate);
    ms = ms_since(start);
    changes = w.db().getTotalChanges() - before;
  };
  project(out.first_ms, out.first_changes);
  project(out.second_ms, out.second_changes);
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (events < 1 || rounds < 1) return 2;

  char pattern[] = "/tmp/journal-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;
  int status = 0;
  {
    auto db = SessionDB::open(dir / "sessions.db");
    std::vector<double> first;
    std::vector<double> second;
    for (int round = 0; round < rounds; ++round) {
      const Round r = journal_bench_round(*db, events, round);
      first.push_back(r.first_ms);
      second.push_back(r.second_ms);
      fmt::print("round {}: first projection {:>8.1f} ms  {:>6} rows changed   second {:>8.1f} ms  {:>6} rows changed\n",
                 round + 1, r.first_ms, r.first_changes, r.second_ms, r.second_changes);
      if (r.second_changes != 0) status = 1;
    }
    fmt::print("{} events: first projection median {:.1f} ms, second projection median {:.1f} ms\n", events,
               median(first), median(second));
  }
  std::filesystem::remove_all(dir);
  return status;
}
