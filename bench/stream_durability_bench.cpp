// stream_durability_bench: a turn's stream through its coordinator and the durability writer,
// on a fresh sessions.db in a temporary directory.
//
// Each round streams one turn of `events` events (mostly text deltas, with thinking deltas,
// tool calls and their results and usage events) as fast as one producer thread can, then
// runs the end of the turn as the agent runtime does: the final barrier (flush), the spool
// import and the commit of the turn in one transaction. Printed per round:
//   accept    per-event latency of record_stream_event (p50, p99, max) and events per second
//   barrier   milliseconds of the final flush
//   commit    milliseconds of the spool import and commit_assistant_turn
//   end       barrier + commit (the figure that must stay within 200 ms)
//
//   stream_durability_bench [events=10000] [rounds=5]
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

#include "ov/base/ids.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/core/session/assistant_commit.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stream_runs.hpp"

#include "bench_turn_events.hpp"

namespace {

using ov::bench::Clock;
using ov::bench::ms_since;
using ov::core::chat_engine::StreamCoordinator;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  char pattern[] = "/tmp/ov-durability-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir(pattern);
  ::setenv("OV_DATA_DIR", pattern, 1);
  auto db = ov::core::session::SessionDB::open(dir / "sessions.db");
  const std::string session_id = ov::core::session::create_session(*db, "ov-main").id;

  std::printf("stream_durability_bench: %llu events per turn, %d rounds\n", static_cast<unsigned long long>(events),
              rounds);
  std::vector<double> ends;
  for (int round = 0; round < rounds; ++round) {
    const std::string run = ov::new_uuid_v4();
    const std::string turn = ov::new_uuid_v4();
    {
      auto w = db->lock_writer();
      ov::sqlite::in_transaction(
          w.db(),
          [&] {
            SQLite::Statement st(w.db(),
                                 "INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at, "
                                 "user_message_id) VALUES (?1, ?2, 'desktop', 'running', 't', 't', 1)");
            st.bind(1, turn);
            st.bind(2, session_id);
            st.exec();
            ov::core::session::create_stream_run(w.db(),
                                                 {.run_id = run,
                                                  .session_id = session_id,
                                                  .stream_id = "stream-" + run,
                                                  .turn_id = turn,
                                                  .provider_shape = "openai_chat"},
                                                 std::nullopt);
          },
          ov::sqlite::TransactionMode::Immediate);
    }
    const std::int64_t revision =
        db->acquire_reader().db().execAndGet("SELECT context_revision FROM sessions WHERE id = '" + session_id + "'").getInt64();
    auto c = StreamCoordinator::from_admission({.session_id = session_id,
                                                .run_id = run,
                                                .stream_id = "stream-" + run,
                                                .turn_id = turn,
                                                .session_db = db,
                                                .context_revision = revision});
    c->begin_attempt("provider", "model", "openai_chat");

    std::vector<std::string> texts;
    texts.reserve(events);
    for (std::uint64_t seq = 1; seq <= events; ++seq) texts.push_back(ov::bench::turn_event(seq));
    std::vector<double> accept_us;
    accept_us.reserve(events);
    const auto stream_start = Clock::now();
    for (const std::string& text : texts) {
      const auto t0 = Clock::now();
      c->record_stream_event(text);
      accept_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double stream_ms = ms_since(stream_start);

    const auto barrier_start = Clock::now();
    const std::uint64_t durable = c->flush(ov::core::chat_engine::kFlushBeforeCommit);
    const double barrier_ms = ms_since(barrier_start);

    const auto commit_start = Clock::now();
    c->reconcile_spool_to_sqlite();
    ov::core::session::AssistantTurnCommit commit;
    commit.session_id = session_id;
    commit.context_json = R"([{"content":"hi","role":"user"}])";
    commit.persistence_run_id = run;
    commit.attempt_no = c->attempt_no();
    commit.turn_id = turn;
    commit.expected_context_revision = c->context_revision();
    commit.final_seq = static_cast<std::int64_t>(durable);
    commit.final_assistant_message = {.role = ov::core::session::MessageRole::Assistant, .content = "done"};
    const auto receipt = ov::core::session::commit_assistant_turn(*db, commit);
    c->mark_committed(receipt.durable_seq);
    const double commit_ms = ms_since(commit_start);
    ends.push_back(barrier_ms + commit_ms);

    std::printf(
        "round %d: accept p50 %.1f us, p99 %.1f us, max %.0f us, %.0f events/s | barrier %.1f ms | commit %.1f ms | "
        "end %.1f ms\n",
        round + 1, percentile(accept_us, 0.5), percentile(accept_us, 0.99), percentile(accept_us, 1.0),
        static_cast<double>(events) / (stream_ms / 1000.0), barrier_ms, commit_ms, barrier_ms + commit_ms);
  }
  std::printf("end of turn (barrier + commit): median %.1f ms, worst %.1f ms\n", percentile(ends, 0.5),
              percentile(ends, 1.0));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
