#include "ov/core/session/session_context.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <limits>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/redact.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/compaction_recovery.hpp"
#include "ov/core/session/research_guard.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core::session {

namespace {

constexpr std::int64_t kMaxRevision = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::optional<std::string> load_session_context_json(SessionDB& db, std::string_view session_id) {
  {
    auto reader = db.acquire_reader();
    if (is_research_session(reader.db(), session_id)) return std::nullopt;
  }
  auto writer = db.lock_writer();
  try {
    SQLite::Statement query(writer.db(), "SELECT context_json FROM sessions WHERE id = ?1");
    query.bind(1, std::string(session_id));
    if (!query.executeStep() || query.getColumn(0).isNull()) return std::nullopt;
    return query.getColumn(0).getString();
  } catch (const std::exception& e) {
    // Callers treat an unreadable context like a missing one; the compare-and-set writers
    // still refuse to overwrite whatever the row really holds.
    OV_LOG_WARN(ov::logging::LogExtras{.session_id = std::string(session_id)}, "session",
                "load_session_context_json", "reading the session context failed: {}",
                ov::redact_sensitive(ov::error_text(e)));
    return std::nullopt;
  }
}

std::int64_t replace_session_context_at_revision(SessionDB& db, std::string_view session_id,
                                                 std::int64_t expected_revision,
                                                 std::string_view new_context_json) {
  auto writer = db.lock_writer();
  require_current_research_execution(writer.db(), session_id, std::nullopt);
  // The new revision is computed here rather than as context_revision + 1 in SQL, where the
  // largest value would overflow into a floating-point revision.
  const std::int64_t next = expected_revision < kMaxRevision ? expected_revision + 1 : kMaxRevision;
  SQLite::Statement update(writer.db(), R"sql(
UPDATE sessions SET context_json = ?1, context_revision = ?2, context_run_id = NULL, updated_at = ?3
WHERE id = ?4 AND context_revision = ?5
)sql");
  update.bind(1, std::string(new_context_json));
  update.bind(2, static_cast<int64_t>(next));
  update.bind(3, session_timestamp_now());
  update.bind(4, std::string(session_id));
  update.bind(5, static_cast<int64_t>(expected_revision));
  if (update.exec() != 1) {
    throw ov::Error("context revision conflict for session " + std::string(session_id));
  }
  return next;
}

bool replace_session_context_if_unchanged(SessionDB& db, std::string_view session_id,
                                          std::string_view new_context_json,
                                          std::optional<std::string_view> old_context_json) {
  auto writer = db.lock_writer();
  bool replaced = false;
  ov::sqlite::in_transaction(writer.db(), [&] {
    // Two statements rather than "context_json IS ?" so that an old text never matches a NULL
    // context and the NULL form never matches a text.
    SQLite::Statement update(writer.db(), old_context_json ? R"sql(
UPDATE sessions SET context_json = ?1, context_run_id = NULL,
  context_revision = CASE WHEN context_revision < 9223372036854775807
                          THEN context_revision + 1 ELSE context_revision END
WHERE id = ?2 AND context_json = ?3
)sql"
                                                           : R"sql(
UPDATE sessions SET context_json = ?1, context_run_id = NULL,
  context_revision = CASE WHEN context_revision < 9223372036854775807
                          THEN context_revision + 1 ELSE context_revision END
WHERE id = ?2 AND context_json IS NULL
)sql");
    update.bind(1, std::string(new_context_json));
    update.bind(2, std::string(session_id));
    if (old_context_json) update.bind(3, std::string(*old_context_json));
    replaced = update.exec() == 1;
    if (replaced) {
      // The compacted context is what the recovery asked for: its requirement is met.
      set_compaction_recovery_requirement(writer.db(), session_id, CompactionRecoveryChange::Clear);
    }
  });
  return replaced;
}

}  // namespace ov::core::session
