// ov/core/session/tool_activations.hpp: the deferred tools a session activated through tool
// search (`session_tool_activation`), which later turns of the session offer again.
//
// Thread safety: any thread; writes take the database's writer.
#pragma once

#include <string_view>

namespace ov::core::session {

class SessionDB;

// Deletes the session's activation rows. SQLite errors are thrown.
void clear_session_tool_activations(SessionDB& db, std::string_view session_id);

}  // namespace ov::core::session
