// ov/core/session/project_store.hpp: reading projects from the session database.
//
// The project store is a view of sessions.db: it is open once start-up has published the
// process's SessionDB. Projects are written by the project feature; the core only reads them
// to find a session's workspace.
//
//   if (auto project = ov::core::session::get_project(*db, "p1")) use(project->working_dir);
//
// Thread safety: any thread; reads use a pool reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core::session {

class SessionDB;

struct ProjectRecord {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::optional<std::string> default_agent_id;
  std::optional<std::string> default_model_id;
  std::int64_t created_at = 0;  // Unix milliseconds
  std::int64_t updated_at = 0;
  bool archived = false;
  std::optional<std::string> logo;
  std::optional<std::string> working_dir;
  std::vector<std::string> linked_dirs;  // from linked_dirs_json
  std::int64_t sort_order = 0;
};

// The project row with `project_id`, or nothing. Throws on a read error, and when the stored
// linked directories are not a JSON array of strings.
std::optional<ProjectRecord> get_project(SessionDB& db, std::string_view project_id);

// The process's project store: the published SessionDB, or nullptr before start-up opened it.
std::shared_ptr<SessionDB> project_store();

}  // namespace ov::core::session
