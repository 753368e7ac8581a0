#include "ov/core/session/tool_activations.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <string>

#include "ov/core/session/session_db.hpp"

namespace ov::core::session {

void clear_session_tool_activations(SessionDB& db, std::string_view session_id) {
  auto writer = db.lock_writer();
  SQLite::Statement clear(writer.db(), "DELETE FROM session_tool_activation WHERE session_id = ?1");
  clear.bind(1, std::string(session_id));
  clear.exec();
}

}  // namespace ov::core::session
