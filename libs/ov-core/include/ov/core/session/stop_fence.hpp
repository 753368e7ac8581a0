// ov/core/session/stop_fence.hpp: the durable Stop state of sessions.db and the fences that
// keep admitted work from crossing a Stop recorded after it was admitted.
//
// A Stop leaves durable traces: a global Stop raises the `epoch` of the
// `runtime_control_epochs` row "global_stop"; a Stop of one session adds a
// `session_autonomy_pauses` row (open until Continue sets `resumed_at`). Work admitted in the
// foreground captures a `StopFence` when it is admitted and checks it again inside the
// transaction that writes it:
//
//   StopFence fence = capture_stop_fence(writer.db(), session_id);
//   ...                                         // later, in the write transaction
//   if (!admission_survives_stop_fence(writer.db(), session_id, fence))
//     throw ov::Error("foreground request crossed a durable Stop fence");
//
// The session lineage is the session and every ancestor reached through
// `sessions.parent_session_id` (a cycle ends the walk). Every function takes a connection the
// caller holds (the writer or a reader); the answers hold only inside the caller's
// transaction. SQLite errors propagate as exceptions.
// Thread safety: plain functions; the connection belongs to the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/session/session_queries.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace ov::core::session {

// The durable Stop state seen when work was admitted. Plain data that may travel with the
// work between threads; it keeps only the SHA-256 of the session id, so that work of an
// incognito session carries no session identity. Callers create it with capture_stop_fence
// and hand it on; they do not inspect the fields.
struct StopFence {
  // Pause rows (open and resumed) of the session's lineage at capture; 0 without a session.
  std::uint64_t lineage_pause_count = 0;
  // The global Stop epoch at capture.
  std::uint64_t global_stop_epoch = 0;
  // Of the lineage's pause rows, those whose `global_stop_epoch` is set and at most
  // `global_stop_epoch`; 0 without a session.
  std::uint64_t lineage_global_stop_pause_count = 0;
  // SHA-256 of the session id the fence was captured for; nothing without a session.
  std::optional<std::array<std::uint8_t, 32>> session_digest;

  friend bool operator==(const StopFence&, const StopFence&) = default;
};

// The three numbers of a fence as seen for one session.
struct StopFenceView {
  std::uint64_t lineage_pause_count = 0;
  std::uint64_t global_stop_epoch = 0;
  std::uint64_t lineage_global_stop_pause_count = 0;
  friend bool operator==(const StopFenceView&, const StopFenceView&) = default;
};

// One `session_autonomy_pauses` row read back (the columns id, session_id, goal_id,
// workflow_run_ids_json, subagent_run_ids_json, created_at, resumed_at, in this order).
struct AutonomyPause {
  std::string id;
  std::string session_id;
  std::optional<std::string> goal_id;
  std::vector<std::string> workflow_run_ids;
  std::vector<std::string> subagent_run_ids;
  std::string created_at;
  std::optional<std::string> resumed_at;
  friend bool operator==(const AutonomyPause&, const AutonomyPause&) = default;
};

// The `epoch` of the "global_stop" row of `runtime_control_epochs`, a stored value below 0
// read as 0. A missing row is an ov::Error.
std::uint64_t current_global_stop_epoch(SQLite::Database& db);

// The same epoch as stored, negative values unchanged, for checks that compare it with a
// recorded value. A missing row is an ov::Error.
std::int64_t stored_global_stop_epoch(SQLite::Database& db);

// The session stop epoch: the number of `session_autonomy_pauses` rows of the session, open
// or resumed.
std::int64_t count_autonomy_pauses(SQLite::Database& db, std::string_view session_id);

// The lineage pause count: pause rows (open and resumed) of the session and its ancestors.
// A session without a row has an empty lineage and counts 0.
std::uint64_t count_lineage_pauses(SQLite::Database& db, std::string_view session_id);

// The pause rows of the lineage whose `global_stop_epoch` is set and at most `epoch`.
// Throws "global Stop epoch exceeds SQLite INTEGER range" for an epoch above 2^63 - 1,
// before any query runs.
std::uint64_t count_lineage_global_stop_pauses(SQLite::Database& db, std::string_view session_id,
                                               std::uint64_t epoch);

// Whether any pause row of the session's lineage is open (`resumed_at` IS NULL).
bool lineage_has_open_pause(SQLite::Database& db, std::string_view session_id);

// The guard that spawning and resuming a sub-agent of `parent_session_id` passes. Throws
// ov::Error "Imported Codex conversations are read-only" for an imported parent, and "Parent
// session is paused by Stop; use Continue before spawning or resuming sub-agents" while any
// session of the parent's lineage has an open pause.
void ensure_subagent_launch_allowed(SQLite::Database& db, std::string_view parent_session_id);

// The fence of now: the global epoch read first, then (with a session) the lineage counts
// against that epoch and the session's digest. Without a session only the epoch.
StopFence capture_stop_fence(SQLite::Database& db, std::optional<std::string_view> session_id);

// The fence's numbers when it was captured for `session_id`; otherwise (0, its epoch, 0).
// Pure.
StopFenceView stop_fence_view(const StopFence& fence, std::string_view session_id);

// True while `fence` still holds for `session_id`: the global epoch has not advanced past
// the fence's, and every pause added to the lineage since then belongs to a global Stop of
// an epoch the fence had already seen. False when a durable Stop was recorded after the
// capture. A fence captured without a session, or for another session, counts as having
// seen no pauses. SQLite errors are thrown, never read as false.
bool admission_survives_stop_fence(SQLite::Database& db, std::string_view session_id,
                                   const StopFence& fence);

// The list of run ids stored in a `*_run_ids_json` column: a JSON array of strings. Anything
// else throws ColumnConversionError (session_queries.hpp) for `column` (source type "Text").
std::vector<std::string> parse_run_id_list(std::string_view text, int column);

// Reads the current row of `row`, a statement selecting the seven AutonomyPause columns in
// order. The first column that does not convert ends the read with its error.
AutonomyPause read_autonomy_pause(SQLite::Statement& row);

}  // namespace ov::core::session
