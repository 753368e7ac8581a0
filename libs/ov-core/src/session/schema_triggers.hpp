// Triggers that the schema steps keep in their current form on every open.
//
// A batch of pairs "DROP TRIGGER IF EXISTS name;" + "CREATE TRIGGER name ... END;" would
// rewrite the schema at every open, even when nothing changed, and every rewrite costs a
// write of the schema pages and a sync. Each pair runs here only when the trigger is missing
// or its stored text differs from the current one, which leaves the same schema behind.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <string_view>

namespace ov::core::session {

// The part of a CREATE TRIGGER statement that SQLite keeps after "CREATE TRIGGER ": from the
// trigger's name to its END, without "IF NOT EXISTS" and the closing semicolon.
inline std::string_view trigger_body(std::string_view create) {
  constexpr std::string_view kCreate = "CREATE TRIGGER ";
  constexpr std::string_view kIfNotExists = "IF NOT EXISTS ";
  const auto start = create.find(kCreate);
  if (start == std::string_view::npos) return {};
  create.remove_prefix(start + kCreate.size());
  if (create.starts_with(kIfNotExists)) create.remove_prefix(kIfNotExists.size());
  while (!create.empty() && (create.back() == ';' || create.back() == '\n' || create.back() == ' ')) {
    create.remove_suffix(1);
  }
  return create;
}

// Runs each drop-and-create pair of `batch` whose trigger is missing or stored differently.
// Text outside the pairs is not allowed in `batch`.
inline void replace_changed_triggers(SQLite::Database& db, std::string_view batch) {
  constexpr std::string_view kDrop = "DROP TRIGGER IF EXISTS ";
  SQLite::Statement stored(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
  for (auto pos = batch.find(kDrop); pos != std::string_view::npos;) {
    const auto next = batch.find(kDrop, pos + kDrop.size());
    const std::string_view pair = batch.substr(pos, next == std::string_view::npos ? next : next - pos);
    const auto semicolon = pair.find(';');
    const std::string name(pair.substr(kDrop.size(), semicolon - kDrop.size()));
    const std::string_view create = pair.substr(semicolon + 1);
    stored.reset();
    stored.bind(1, name);
    const bool same = stored.executeStep() &&
                      stored.getColumn(0).getString() == "CREATE TRIGGER " + std::string(trigger_body(create));
    stored.reset();
    if (!same) db.exec(std::string(pair));
    pos = next;
  }
}

}  // namespace ov::core::session
