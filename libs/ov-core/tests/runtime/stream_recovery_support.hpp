// Test support shared by the stream recovery tests and the crash child program: a session
// with a running chat turn, its stream run and first attempt, and journal batches of events.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/ids.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stream_journal.hpp"
#include "ov/core/session/stream_runs.hpp"

namespace ov::core::testing {

struct TestRun {
  std::string session_id;
  std::string run_id;
  std::string turn_id;
};

// A new session with a running chat turn, a running stream run of `source` and its running
// attempt 1 with `shape`.
inline TestRun start_test_run(session::SessionDB& db, std::string source = "desktop",
                              std::optional<std::string> shape = "anthropic") {
  TestRun run;
  run.session_id = session::create_session(db, "ov-main").id;
  run.run_id = ov::new_uuid_v4();
  run.turn_id = "turn-" + ov::new_short_id();
  {
    auto writer = db.lock_writer();
    SQLite::Transaction tx(writer.db());
    const std::string now = session::session_timestamp_now();
    SQLite::Statement turn(writer.db(),
                           "INSERT INTO chat_turns (id, session_id, source, status, stream_id, started_at, updated_at) "
                           "VALUES (?1, ?2, ?3, 'running', 'stream-1', ?4, ?4)");
    turn.bind(1, run.turn_id);
    turn.bind(2, run.session_id);
    turn.bind(3, source);
    turn.bind(4, now);
    turn.exec();
    session::StreamRunRequest request;
    request.run_id = run.run_id;
    request.session_id = run.session_id;
    request.source = parse_chat_turn_source(source);
    request.stream_id = "stream-1";
    request.turn_id = run.turn_id;
    request.provider_shape = shape.value_or("");
    session::create_stream_run(writer.db(), request, std::nullopt);
    if (!shape) {
      SQLite::Statement clear(writer.db(), "UPDATE chat_stream_runs SET provider_shape = NULL WHERE run_id = ?1");
      clear.bind(1, run.run_id);
      clear.exec();
    }
    tx.commit();
  }
  session::insert_stream_attempt(db, run.run_id, 1, "provider-1", "model-1", shape);
  return run;
}

// A stream event text as producers write it: compact, keys sorted.
inline std::string event_text(const nlohmann::json& event) { return event.dump(); }
inline std::string text_delta(const std::string& content) {
  return event_text({{"type", "text_delta"}, {"content", content}});
}

// A batch of one event per sequence number, starting at `first`.
inline session::JournalBatch journal_batch(const std::string& run_id, std::uint32_t block, std::uint64_t first,
                                           const std::vector<std::string>& events, std::uint32_t attempt = 1) {
  session::JournalBatch batch{.run_id = run_id, .attempt_no = attempt, .block_no = block, .seq_start = first};
  std::uint64_t seq = first;
  for (const std::string& event : events) batch.events.push_back({.seq = seq++, .event = event});
  batch.seq_end = seq - 1;
  return batch;
}

}  // namespace ov::core::testing
