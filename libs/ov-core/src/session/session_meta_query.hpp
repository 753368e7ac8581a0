// The session summary query shared by the session handle and the session records.
#pragma once

#include <optional>
#include <string_view>

#include "ov/core/session/session_records.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace ov::core::session {

// The summary query without a WHERE clause; callers append their own conditions.
extern const char* const kSessionSummarySelect;

// Maps one row of kSessionSummarySelect.
SessionMeta session_meta_from_row(SQLite::Statement& row);

// The summary of `session_id`, or nothing when no row matches.
std::optional<SessionMeta> read_session_meta(SQLite::Database& db, std::string_view session_id);

}  // namespace ov::core::session
