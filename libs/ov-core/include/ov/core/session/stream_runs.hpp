// ov/core/session/stream_runs.hpp: the durable records of a turn's streamed reply — stream
// runs, their provider attempts and the context checkpoints written while they run.
//
// A stream run is one row of `chat_stream_runs`; its `run_id` is also the persistence run id
// that the turn's messages carry. Each request sent to a provider inside the run is an
// attempt (a row of `chat_stream_attempts`, numbered from 1; attempt number 0 means "no
// attempt yet"). Runs and attempts keep the watermarks `accepted_seq`, `durable_seq`,
// `checkpoint_seq` (and, for runs, `committed_seq`); every write to a run or an attempt is
// guarded by `status = 'running'`, so each leaves "running" exactly once.
//
//   // inside the transaction that persists the user's prompt:
//   PersistenceRun run = create_stream_run(writer.db(), request, admission);
//   ...
//   insert_stream_attempt(db, run.run_id, 1, "provider", "model", "shape");
//   interrupt_stream_run(db, run.run_id, ChatTurnStatus::Interrupted, "user_stop", std::nullopt);
//
// Functions that take a SessionDB lock the writer (writes) or take a reader (reads)
// themselves; functions that take a connection run on the caller's connection and inside its
// transaction. SQLite errors propagate as exceptions.
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/session/stop_fence.hpp"
#include "ov/core/session/stream_journal.hpp"
#include "ov/core/session/turn_source.hpp"
#include "ov/core/session/turns.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

class SessionDB;

// One `chat_stream_runs` row as read (without `base_context_json`).
struct StreamRunRecord {
  std::string run_id;
  std::string session_id;
  std::string source;  // a ChatSource name as stored
  std::optional<std::string> stream_id;
  std::optional<std::string> turn_id;
  std::string status;  // "running", "interrupted", "failed", "committed" or "recovered"
  std::int64_t accepted_seq = 0;
  std::int64_t durable_seq = 0;
  std::int64_t checkpoint_seq = 0;
  std::int64_t committed_seq = 0;
  std::optional<std::string> provider_shape;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> error;

  friend bool operator==(const StreamRunRecord&, const StreamRunRecord&) = default;
};

// One `chat_stream_attempts` row as read.
struct StreamAttemptRecord {
  std::string run_id;
  std::int64_t attempt_no = 0;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_shape;
  std::string status;  // "running", "superseded", "failed", "succeeded", "interrupted", "recovered"
  std::int64_t accepted_seq = 0;
  std::int64_t durable_seq = 0;
  std::int64_t checkpoint_seq = 0;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> error;

  friend bool operator==(const StreamAttemptRecord&, const StreamAttemptRecord&) = default;
};

// What create_stream_run is asked to create.
struct StreamRunRequest {
  std::string run_id;
  std::string session_id;
  ov::core::ChatSource source = ov::core::ChatSource::Desktop;
  std::string stream_id;
  std::optional<std::string> turn_id;
  std::string provider_shape;
};

// The run a turn writes into, owned by the turn.
struct PersistenceRun {
  std::string run_id;
  // The session's `context_revision` when the run was created: the base the turn's commit
  // compares against.
  std::int64_t base_context_revision = 0;
  // The admission the run was created under (checked or taken by create_stream_run).
  StopFence admission;
  // False for an incognito session: the run exists only in memory and no row was written.
  bool persistent = true;
};

// A run with its attempts (ascending attempt number) and its journal decoded into events.
struct StreamRunSnapshot {
  StreamRunRecord run;
  std::vector<StreamAttemptRecord> attempts;
  std::vector<DecodedStreamEvent> events;
};

// Creates the run of a turn on the caller's connection, inside the caller's transaction (the
// caller commits or rolls back). Refuses a missing session ("cannot create persistence run
// for missing session <id>"), a second active turn or stream (ensure_no_active_turn, the
// request's own turn excepted), a "session_tool" run while the session's lineage has an open
// autonomy pause ("Target session '<id>' is paused; use Continue before starting its
// delegated stream") and, when `admission` is given, a durable Stop recorded since
// ("foreground request crossed a durable Stop fence"); without one, an admission is taken
// now. An incognito session gets a run with `persistent` false and nothing
// is written. Otherwise inserts the run (a duplicate run id is SQLite's constraint error) and,
// for a turn, claims the personal-assistant work the turn consumes.
PersistenceRun create_stream_run(SQLite::Database& db, const StreamRunRequest& request,
                                 const std::optional<StopFence>& admission);

// Ends a running run without committing anything, in one transaction on the writer: the run
// takes `status` ("interrupted" or "failed" only, else "interrupt_stream_run requires
// interrupted or failed status" before anything is locked), its turn is settled. A run that
// is not running fails with "interrupt run update affected 0 rows" and nothing changes.
void interrupt_stream_run(SessionDB& db, std::string_view run_id, ChatTurnStatus status,
                          const std::optional<std::string>& interrupt_reason,
                          const std::optional<std::string>& error);

// The session's run with the greatest `started_at`, read on a reader; nothing without runs.
std::optional<StreamRunRecord> latest_stream_run(SessionDB& db, std::string_view session_id);

// The stored status text of a run, read on a reader; nothing for an unknown run.
std::optional<std::string> stream_run_status(SessionDB& db, std::string_view run_id);

// A run with its attempts and decoded journal, read on one reader. Nothing for an unknown
// run and for a private research execution's run. Journal damage (checksum, range,
// continuity) is an error whose text is the decoder's note.
std::optional<StreamRunSnapshot> load_chat_stream_run(SessionDB& db, std::string_view run_id);

// The same run and attempts with `events` left empty: for start-up recovery, which decodes
// the journal itself so that a damaged journal still settles the run through its intact
// prefix instead of leaving it running for good.
std::optional<StreamRunSnapshot> load_stream_run_with_attempts(SessionDB& db, std::string_view run_id);

// The run's attempts in ascending attempt number, on the caller's connection.
std::vector<StreamAttemptRecord> load_stream_attempts(SQLite::Database& db, std::string_view run_id);

// A new attempt of a running run: status "running" with `accepted_seq`, `durable_seq` and
// `checkpoint_seq` equal to the run's `durable_seq`, which is returned. Attempt numbers start
// at 1. Throws ov::Error when the run is not running (or unknown); a repeated attempt number
// is SQLite's constraint error. The SessionDB form locks the writer and runs one transaction;
// the connection form runs inside the caller's transaction.
std::int64_t insert_stream_attempt(SessionDB& db, std::string_view run_id, std::int64_t attempt_no,
                                   const std::optional<std::string>& provider_id,
                                   const std::optional<std::string>& model_id,
                                   const std::optional<std::string>& provider_shape);
std::int64_t insert_stream_attempt(SQLite::Database& db, std::string_view run_id,
                                   std::int64_t attempt_no,
                                   const std::optional<std::string>& provider_id,
                                   const std::optional<std::string>& model_id,
                                   const std::optional<std::string>& provider_shape);

// A trusted context checkpoint of a running attempt: inserts or replaces the
// `chat_stream_context_checkpoints` row (run, attempt, `through_seq`) with `context_json`, then
// sets `checkpoint_seq` of the running attempt and of the running run to `through_seq`. Exactly
// one row of each must change, else "attempt checkpoint update affected <n> rows" /
// "run checkpoint update affected <n> rows" and nothing stays written. The SessionDB form
// locks the writer and runs one transaction; the connection form runs inside the caller's.
void write_stream_context_checkpoint(SessionDB& db, std::string_view run_id, std::int64_t attempt_no,
                                     std::int64_t through_seq, std::string_view context_json);
void write_stream_context_checkpoint(SQLite::Database& db, std::string_view run_id,
                                     std::int64_t attempt_no, std::int64_t through_seq,
                                     std::string_view context_json);

}  // namespace ov::core::session
