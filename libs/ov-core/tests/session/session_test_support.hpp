// Small helpers that the session tests share: counting rows and building messages.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "ov/core/session/messages.hpp"

namespace ov::core::session::test {

// The first column of the first row of `sql`, a COUNT(*) or another integer query.
inline std::int64_t count(SQLite::Database& db, const std::string& sql) { return db.execAndGet(sql).getInt64(); }

// The pattern of a timestamp the store writes for "now": UTC with an offset of +00:00 and
// milliseconds, microseconds, nanoseconds or no fraction (POSIX extended, for MatchesRegex).
inline constexpr const char* kNowTimestampPattern =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.([0-9]{3}|[0-9]{6}|[0-9]{9}))?\\+00:00";

// A new message of `role` with text `content`.
inline NewMessage message(MessageRole role, std::string content = "text") {
  NewMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

}  // namespace ov::core::session::test
