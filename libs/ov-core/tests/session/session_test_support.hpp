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

// A new message of `role` with text `content`.
inline NewMessage message(MessageRole role, std::string content = "text") {
  NewMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

}  // namespace ov::core::session::test
