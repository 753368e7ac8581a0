// ov/core/session/autonomy_pauses.hpp: finding the Stop that still holds a session.
//
// A Stop of a session adds a `session_autonomy_pauses` row that stays open until Continue sets
// its `resumed_at`. A pause of an ancestor (through `sessions.parent_session_id`) holds its
// descendants too.
//
//   if (std::optional<AutonomyPause> p = find_active_autonomy_pause(db, session_id)) { ... }
//
// Thread safety: any thread; reads on one reader connection of the store.
#pragma once

#include <optional>
#include <string_view>

#include "ov/core/session/stop_fence.hpp"

namespace ov::core::session {

class SessionDB;

// The newest open pause (by `created_at`, then row order) of the session or one of its
// ancestors; nothing when there is none. SQLite and conversion errors are thrown.
std::optional<AutonomyPause> find_active_autonomy_pause(SessionDB& db, std::string_view session_id);

}  // namespace ov::core::session
