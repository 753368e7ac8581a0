// ov/core/session/session_context.hpp: the provider-neutral conversation context of a session
// (`sessions.context_json`) and its compare-and-set writers.
//
// Every write of the context raises `context_revision` by exactly one, so a turn, a
// compaction and a recovery that raced cannot overwrite each other silently: each writer
// names the state it started from (the revision, or the old text) and changes nothing when
// that state is gone.
//
//   std::optional<std::string> old = load_session_context_json(db, session_id);
//   std::string compacted = compact(old);
//   if (!replace_session_context_if_unchanged(db, session_id, compacted, old)) {
//     ...  // another writer changed the context meanwhile; start again from the new text
//   }
//
// Thread safety: every function may be called from any thread; each locks the writer itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::core::session {

class SessionDB;

// The session's context text. Nothing for a session that never committed one, a missing
// session, or a private research session (its context is never handed out). A failed read
// of the row is logged and reads as nothing; a failure of the research check is thrown.
std::optional<std::string> load_session_context_json(SessionDB& db, std::string_view session_id);

// Replaces the context when the session is still at `expected_revision`, clears
// `context_run_id` and renews `updated_at`; returns the new revision (expected + 1).
// Throws ov::Error "context revision conflict for session <id>" when the revision moved on or
// the session is missing, the research guard's error for a private research session, and
// SQLite errors. Nothing changes when it throws.
std::int64_t replace_session_context_at_revision(SessionDB& db, std::string_view session_id,
                                                 std::int64_t expected_revision,
                                                 std::string_view new_context_json);

// Replaces the context when it still holds `old_context_json` (nothing: when it is still
// NULL), raises the revision, clears `context_run_id` and, in the same transaction, the
// session's compaction-recovery requirement; `updated_at` is left alone. Returns false, with
// nothing changed, when the context changed in between. SQLite errors are thrown and roll
// the whole write back.
bool replace_session_context_if_unchanged(SessionDB& db, std::string_view session_id,
                                          std::string_view new_context_json,
                                          std::optional<std::string_view> old_context_json);

}  // namespace ov::core::session
