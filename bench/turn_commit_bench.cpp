// turn_commit_bench: the end of a long turn — importing the part of its stream that went to
// the emergency spool and committing the turn — on a fresh sessions.db in a temporary data
// directory.
//
// Each round streams one attempt of `events` stream events (blocks of 100: thinking and text
// deltas, tool calls with their results, usage events). The first blocks reach the journal;
// the last `spooled` events went to the run's spool file instead. Then, timed:
//   spool import   the spooled blocks moved into the journal, the spool removed
//   commit         commit_assistant_turn: the journal projected into messages, the reply,
//                  context, turn, usage and run written in one transaction
// and a second run whose whole stream is already in the journal is committed alone.
//
//   turn_commit_bench [events=10000] [spooled=2000] [rounds=5]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ov/base/sqlite.hpp"
#include "ov/core/session/assistant_commit.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stream_journal.hpp"
#include "ov/core/session/stream_runs.hpp"
#include "ov/core/session/stream_spool.hpp"

#include "bench_turn_events.hpp"

namespace {

using ov::bench::Clock;
using ov::bench::ms_since;
namespace session = ov::core::session;

// A session with a running run of one attempt; returns the session id.
std::string turn_commit_bench_run(session::SessionDB& db, const std::string& run) {
  const std::string id = session::create_session(db, "ov-main").id;
  auto w = db.lock_writer();
  ov::sqlite::in_transaction(
      w.db(),
      [&] {
        session::create_stream_run(w.db(),
                                   session::StreamRunRequest{.run_id = run,
                                                             .session_id = id,
                                                             .stream_id = "stream-" + run,
                                                             .provider_shape = "chat_completions"},
                                   std::nullopt);
        session::insert_stream_attempt(w.db(), run, 1, "provider", "model", "chat_completions");
      },
      ov::sqlite::TransactionMode::Immediate);
  return id;
}

std::vector<session::JournalBatch> turn_commit_bench_batches(const std::string& run, int events) {
  std::vector<session::JournalBatch> batches;
  for (std::uint64_t first = 1; first <= static_cast<std::uint64_t>(events); first += 100) {
    session::JournalBatch batch{.run_id = run, .attempt_no = 1, .block_no = batches.size()};
    const std::uint64_t last = std::min<std::uint64_t>(first + 99, events);
    batch.seq_start = first;
    batch.seq_end = last;
    for (std::uint64_t seq = first; seq <= last; ++seq) {
      batch.events.push_back({.seq = seq, .event = ov::bench::turn_event(seq)});
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

session::AssistantCommitReceipt turn_commit_bench_commit(session::SessionDB& db, const std::string& id,
                                                         const std::string& run, int events) {
  session::AssistantTurnCommit commit;
  commit.session_id = id;
  commit.context_json = R"([{"role":"user","content":"go"},{"role":"assistant","content":"done"}])";
  commit.persistence_run_id = run;
  commit.attempt_no = 1;
  commit.expected_context_revision = 0;
  commit.final_seq = events;
  commit.final_assistant_message = session::NewMessage{.role = session::MessageRole::Assistant, .content = "done"};
  session::TurnUsageRecord usage;
  usage.kind = "chat";
  usage.input_tokens = 1200;
  usage.output_tokens = 40;
  commit.usage = usage;
  return session::commit_assistant_turn(db, commit);
}

struct Round {
  double import_ms = 0;
  double commit_ms = 0;
  double journal_only_ms = 0;
};

Round turn_commit_bench_round(session::SessionDB& db, int events, int spooled, int round) {
  Round out;
  {
    const std::string run = fmt::format("00000000-0000-4000-8000-{:012}", round * 2);
    const std::string id = turn_commit_bench_run(db, run);
    std::vector<session::JournalBatch> batches = turn_commit_bench_batches(run, events);
    const std::size_t to_spool = std::min<std::size_t>(batches.size(), static_cast<std::size_t>(spooled + 99) / 100);
    const std::vector<session::JournalBatch> journalled(batches.begin(), batches.end() - to_spool);
    session::append_journal_batches(db, journalled);
    for (auto it = batches.end() - to_spool; it != batches.end(); ++it) session::append_stream_spool(run, *it);

    const auto start = Clock::now();
    session::import_stream_spool(db, run);
    out.import_ms = ms_since(start);
    const auto commit_start = Clock::now();
    turn_commit_bench_commit(db, id, run, events);
    out.commit_ms = ms_since(commit_start);
  }
  {
    const std::string run = fmt::format("00000000-0000-4000-8000-{:012}", round * 2 + 1);
    const std::string id = turn_commit_bench_run(db, run);
    session::append_journal_batches(db, turn_commit_bench_batches(run, events));
    const auto start = Clock::now();
    turn_commit_bench_commit(db, id, run, events);
    out.journal_only_ms = ms_since(start);
  }
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int spooled = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (events < 1 || spooled < 0 || rounds < 1) return 2;

  char pattern[] = "/tmp/turn-commit-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;
  ::setenv("OV_DATA_DIR", pattern, 1);  // the spool lives under the data directory
  {
    auto db = session::SessionDB::open(dir / "sessions.db");
    std::vector<double> barrier;
    std::vector<double> alone;
    for (int round = 0; round < rounds; ++round) {
      const Round r = turn_commit_bench_round(*db, events, spooled, round);
      barrier.push_back(r.import_ms + r.commit_ms);
      alone.push_back(r.journal_only_ms);
      fmt::print("round {}: spool import {:>7.1f} ms  commit {:>7.1f} ms  (total {:>7.1f} ms)   "
                 "commit without spool {:>7.1f} ms\n",
                 round + 1, r.import_ms, r.commit_ms, r.import_ms + r.commit_ms, r.journal_only_ms);
    }
    fmt::print("{} events ({} spooled): import + commit median {:.1f} ms, commit without spool median {:.1f} ms\n",
               events, spooled, median(barrier), median(alone));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
