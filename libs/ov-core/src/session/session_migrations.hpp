// Bringing sessions.db to the current schema when it opens: from an empty file, or from a
// file an older release wrote, and repairing the rows a crash can leave behind.
//
// The steps run in a fixed order (later steps rely on the tables and columns of earlier ones)
// and group into as few write transactions as they can: each step runs in a savepoint of the
// open batch, so a failing step leaves nothing half done, while the steps before it stay
// committed. Steps that need the connection outside a transaction (a rebuild that turns
// foreign keys off, a WAL checkpoint, the workspace table migrations with their own
// transactions) commit the batch first.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

// user_version bits: one-time data migrations that have completed. Other bits are kept.
inline constexpr int kFtsRebuiltBit = 1;
inline constexpr int kTrigramRebuiltBit = 2;
inline constexpr int kUsageBackfilledBit = 4;

// Runs the whole sequence on the writer connection of a freshly opened database (no
// transaction open, foreign keys on). `turn_locks_dir` is created when missing; the repair of
// queued messages takes each session's turn lock there without waiting and skips sessions
// whose lock another process holds. Throws the first failing step's error; steps before it
// stay applied and every step is safe to run again.
void migrate_session_database(SQLite::Database& db, const std::filesystem::path& turn_locks_dir);

}  // namespace ov::core::session
