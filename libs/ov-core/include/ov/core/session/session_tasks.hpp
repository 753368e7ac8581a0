// ov/core/session/session_tasks.hpp: reading a session's task list (the `tasks` rows the task
// tools keep).
//
//   for (const SessionTask& t : list_session_tasks(db, session_id)) { ... }
//
// Thread safety: any thread; reads on one reader connection of the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core::session {

class SessionDB;

struct SessionTask {
  std::int64_t id = 0;
  std::string content;
  std::optional<std::string> active_form;
  std::optional<std::string> batch_id;
  std::string status;  // "pending", "in_progress", "completed", ...
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const SessionTask&, const SessionTask&) = default;
};

// The session's tasks in id order. SQLite errors are thrown.
std::vector<SessionTask> list_session_tasks(SessionDB& db, std::string_view session_id);

}  // namespace ov::core::session
